#pragma once
// printRelay keeps every text as 8-bit bytes of one code page, 936 (GBK), and converts only
// where a text comes in as UTF-8 or goes out to be drawn or edited. This is the one place
// that knows the code page and talks to iconv.
#include <string>
#include <string_view>

namespace printrelay {

// The iconv name of the program's code page. glibc's GBK reads 0x80 as the euro sign, as
// Windows code page 936 does.
inline constexpr const char* kLocalCodePage = "GBK";

// Code page bytes to UTF-8. Never fails: a byte that does not start a readable character (a
// stray lead byte, raw bytes of an order number) becomes U+FFFD on its own, the rest is kept.
std::string LocalToUtf8(std::string_view local);

// UTF-8 to code page bytes. Never fails: a character the code page lacks, or a broken UTF-8
// sequence, becomes "?".
std::string Utf8ToLocal(std::string_view utf8);

}  // namespace printrelay
