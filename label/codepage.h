#pragma once
// printRelay keeps every text as 8-bit code page 936 bytes (GBK) and converts only where
// Qt draws or edits it.
#include <QString>
#include <string>
#include <string_view>

namespace printrelay {

// Never fails: bytes GBK cannot read (a stray lead byte, raw bytes of an order number)
// become U+FFFD one at a time, the rest is kept.
QString LocalToUnicode(std::string_view local);
// Characters GBK lacks become "?".
std::string UnicodeToLocal(const QString& text);

}  // namespace printrelay
