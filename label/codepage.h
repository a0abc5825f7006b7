#pragma once
// The code page texts (text/code_page.h) where Qt draws or edits them.
#include <QString>
#include <string>
#include <string_view>

namespace printrelay {

// Never fails: bytes the code page cannot read become U+FFFD one at a time, the rest is kept.
// The error handler shows its messages through it.
QString LocalToUnicode(std::string_view local);
// Never fails: characters the code page lacks become "?".
std::string UnicodeToLocal(const QString& text);

}  // namespace printrelay
