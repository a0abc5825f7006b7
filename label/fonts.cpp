#include "label/fonts.h"

#include <QFont>
#include <QStringList>

namespace printrelay {
namespace {
constexpr char16_t kInstalledCjkFamily[] = u"WenQuanYi Micro Hei";
}

QString LabelFontFamily() { return QString::fromUtf16(u"\u5FAE\u8F6F\u96C5\u9ED1"); }

QString SansSerifFontFamily() { return QStringLiteral("MS Sans Serif"); }

void InstallFontSubstitutions() {
  const QString target = QString::fromUtf16(kInstalledCjkFamily);
  for (const QString& family : {LabelFontFamily(), SansSerifFontFamily()}) {
    if (!QFont::substitutes(family).contains(target)) QFont::insertSubstitution(family, target);
  }
}

}  // namespace printrelay
