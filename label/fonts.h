#pragma once
// The Windows font names the window and the labels ask for, mapped to an installed CJK
// font so its own metrics (not a per-glyph fallback's) place the texts.
#include <QString>

namespace printrelay {

// "微软雅黑", the labels' and preview's font.
QString LabelFontFamily();
// "MS Sans Serif", the preview's piece text font.
QString SansSerifFontFamily();

// Maps both names to "WenQuanYi Micro Hei". Idempotent; needs a QGuiApplication.
void InstallFontSubstitutions();

}  // namespace printrelay
