#pragma once
// The program's default error handler: a modal stop box captioned "标签打印服务程序" with the
// error's message, a full stop appended when the message's last byte is above ".". Every
// such message is also written to standard error, so a headless run says what went wrong.
#include <exception>
#include <string>

class QWidget;

namespace printrelay {

// The message as shown (8-bit, code page 936), with the full-stop rule applied.
std::string WithFullStop(const std::string& message);
void ShowDefaultError(QWidget* parent, const std::string& message);
// For a caught exception; messages are code page 936 bytes.
void ShowDefaultError(QWidget* parent, const std::exception& error);

}  // namespace printrelay
