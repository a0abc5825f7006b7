#include "text/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace printrelay {
namespace {

TEST(CodePage, ConvertsBothWaysByteForByte) {
  const struct {
    std::string local;
    std::string utf8;
  } rows[] = {
      {"", ""},
      {"A7-12", "A7-12"},
      {"\xB9\xB2"
       "2/5\xBC\xFE",
       "共2/5件"},
      {"\x80", "€"},  // 0x80 is the euro sign, as on Windows
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"tab\there\r\n", "tab\there\r\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LocalToUtf8(row.local), row.utf8) << row.utf8;
    EXPECT_EQ(Utf8ToLocal(row.utf8), row.local) << row.utf8;
  }
}

// Both directions serve error messages and raw order numbers: they never fail, and what they
// cannot read costs one replacement each, never the characters around it.
TEST(CodePage, NeverFails) {
  const struct {
    const char* name;
    std::string local;
    std::string utf8;
  } unreadable[] = {
      {"stray lead byte at the end", "AB\xB9", "AB\xEF\xBF\xBD"},
      {"bad byte between characters", "\xB9\xB2\xFF\xBC\xFE", "共\xEF\xBF\xBD件"},
      {"two bad bytes", "\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& row : unreadable) EXPECT_EQ(LocalToUtf8(row.local), row.utf8) << row.name;

  const struct {
    const char* name;
    std::string utf8;
    std::string local;
  } lacking[] = {
      {"four-byte character", "a😀b", "a?b"},
      {"characters the code page lacks", "한국", "??"},
      {"cut-off sequence", "x\xE5\xBC", "x?"},
      {"stray continuation byte", "x\x80y", "x?y"},
  };
  for (const auto& row : lacking) EXPECT_EQ(Utf8ToLocal(row.utf8), row.local) << row.name;
}

}  // namespace
}  // namespace printrelay
