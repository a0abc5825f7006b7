#include "error_handler.h"

#include <iconv.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <cerrno>
#include <cstdio>

namespace printrelay {
namespace {

// 标签打印服务程序, the application title, as every message box caption.
const char* const kCaption = "\xE6\xA0\x87\xE7\xAD\xBE\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\x8D"
                             "\xE5\x8A\xA1\xE7\xA8\x8B\xE5\xBA\x8F";

// Code page 936 bytes to UTF-8; a byte GBK cannot read becomes U+FFFD and the rest is kept.
std::string LocalToUtf8(const std::string& local) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return local;
  std::string out;
  char* in = const_cast<char*>(local.data());
  std::size_t inLeft = local.size();
  char buffer[256];
  while (inLeft > 0) {
    char* o = buffer;
    std::size_t oLeft = sizeof buffer;
    std::size_t r = ::iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++in;
      --inLeft;
    }
  }
  ::iconv_close(cd);
  return out;
}

// Nobody can close a modal box on the offscreen platform (a headless run or a test): there the
// message goes to standard error only.
bool CanShowBoxes() {
  return QGuiApplication::instance() != nullptr &&
         QGuiApplication::platformName() != QLatin1String("offscreen");
}

}  // namespace

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

void ShowDefaultError(QWidget* parent, const std::string& message) {
  const std::string text = LocalToUtf8(WithFullStop(message));
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!CanShowBoxes()) return;
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kCaption), QString::fromStdString(text),
                  QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ShowDefaultError(QWidget* parent, const std::exception& error) {
  ShowDefaultError(parent, std::string(error.what()));
}

}  // namespace printrelay
