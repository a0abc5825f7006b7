#pragma once
// The program's message boxes. The default error handler is a modal stop box captioned
// "标签打印服务程序" with the error's message, a full stop appended when the message's last
// byte is above "."; every such message is also written to standard error, so a headless run
// says what went wrong. Texts are code page 936 bytes.
#include <QMessageBox>
#include <exception>
#include <string>
#include <string_view>

class QWidget;

namespace printrelay {

// False without a screen (the offscreen platform: a headless run or a test): nobody could
// close a box there.
bool CanShowMessageBoxes();

// A modal box with one OK button, its text shown as plain text. With no screen to show it on
// (the offscreen platform: a headless run or a test) nobody could close it, so the caption and
// text go to standard error instead and the program carries on.
void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, std::string_view caption,
                    std::string_view text);

// The message as shown (8-bit, code page 936), with the full-stop rule applied.
std::string WithFullStop(const std::string& message);
void ShowDefaultError(QWidget* parent, const std::string& message);
// For a caught exception; messages are code page 936 bytes.
void ShowDefaultError(QWidget* parent, const std::exception& error);

}  // namespace printrelay
