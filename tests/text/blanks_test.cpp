#include "text/blanks.h"

#include <gtest/gtest.h>

#include <string_view>

namespace printrelay {
namespace {

TEST(Blanks, TrimCutsOnlyWhatItIsToldIsBlank) {
  const struct {
    std::string_view text, blanks, spaceOrControl;
  } rows[] = {
      {"", "", ""},
      {" \t8989\t ", "8989", "8989"},
      {"\r\n8989\x01", "\r\n8989\x01", "8989"},
      {"a b", "a b", "a b"},
      {"  \t ", "", ""},
      {"\xA1\xA1x", "\xA1\xA1x", "\xA1\xA1x"},  // bytes above 0x7F are text, never blanks
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TrimBlanks(row.text), row.blanks) << row.text;
    EXPECT_EQ(Trim(row.text, IsSpaceOrControl), row.spaceOrControl) << row.text;
  }
}

TEST(Blanks, EachEndMayHaveItsOwnRule) {
  const auto trailingReturn = [](char c) { return IsBlank(c) || c == '\r'; };
  EXPECT_EQ(Trim("\r v \r \r", IsBlank, trailingReturn), "\r v");
}

}  // namespace
}  // namespace printrelay
