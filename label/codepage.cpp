#include "label/codepage.h"

#include "text/code_page.h"

namespace printrelay {

QString LocalToUnicode(std::string_view local) {
  const std::string utf8 = LocalToUtf8(local);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string UnicodeToLocal(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Utf8ToLocal(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

}  // namespace printrelay
