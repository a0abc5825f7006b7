#include "text/integer_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace printrelay {
namespace {

struct IntegerCase {
  std::string text;
  std::optional<std::int32_t> expected;
};

TEST(IntegerText, AcceptsExactlyTheIntegerTexts) {
  const IntegerCase cases[] = {
      // decimal, signs and leading spaces
      {"0", 0},
      {"8989", 8989},
      {"   42", 42},
      {"+7", 7},
      {"-7", -7},
      {"  -12", -12},
      {"007", 7},
      {"-0000000000000001", -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // hexadecimal prefixes
      {"$10", 16},
      {"x1F", 31},
      {"X1f", 31},
      {"0x2", 2},
      {"0XfF", 255},
      {"-$10", -16},
      {"+0x10", 16},
      {"$FFFFFFFF", -1},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"-$FFFFFFFF", 1},
      {"$000000001", 1},
      {"$100000000", std::nullopt},
      {"0x123456789", std::nullopt},
      // what is refused
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"-$", std::nullopt},
      {"3 ", std::nullopt},
      {"3a", std::nullopt},
      {"\t3", std::nullopt},
      {"3\t", std::nullopt},
      {"+-3", std::nullopt},
      {"- 3", std::nullopt},
      {"$G", std::nullopt},
      {"0x1g", std::nullopt},
      {"1.5", std::nullopt},
      {"00x1", std::nullopt},
      {"$$1", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const IntegerCase& c : cases) {
    EXPECT_EQ(ParseIntegerText(c.text), c.expected) << "text: \"" << c.text << "\"";
    EXPECT_EQ(IsIntegerText(c.text), c.expected.has_value()) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace printrelay
