#include "app/error_handler.h"

#include <QGuiApplication>
#include <QString>
#include <cstdio>

#include "label/codepage.h"
#include "label/local_texts.h"

namespace printrelay {

bool CanShowMessageBoxes() {
  return QGuiApplication::instance() != nullptr &&
         QGuiApplication::platformName() != QLatin1String("offscreen");
}

namespace {

void ExecBox(QWidget* parent, QMessageBox::Icon icon, std::string_view caption,
             const QString& text) {
  QMessageBox box(icon, LocalToUnicode(caption), text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, std::string_view caption,
                    std::string_view text) {
  const QString shown = LocalToUnicode(text);
  if (!CanShowMessageBoxes()) {
    std::fprintf(stderr, "%s: %s\n", LocalToUnicode(caption).toUtf8().constData(),
                 shown.toUtf8().constData());
    return;
  }
  ExecBox(parent, icon, caption, shown);
}

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

void ShowDefaultError(QWidget* parent, const std::string& message) {
  const QString text = LocalToUnicode(WithFullStop(message));
  std::fprintf(stderr, "%s\n", text.toUtf8().constData());
  std::fflush(stderr);
  if (CanShowMessageBoxes()) ExecBox(parent, QMessageBox::Critical, local_texts::kAppTitle, text);
}

void ShowDefaultError(QWidget* parent, const std::exception& error) {
  ShowDefaultError(parent, std::string(error.what()));
}

}  // namespace printrelay
