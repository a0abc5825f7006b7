#include "service/decoding.h"

#include <gtest/gtest.h>

#include <string>

namespace printrelay {
namespace {

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(DecodeParamText, PlusEscapesAndVanishingEscapes) {
  const DecodeCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a+b", "a b"},
      {"%41%62", "Ab"},
      {"%e5%BC%a0", "\xE5\xBC\xA0"},
      {"%G1y", "y"},   // a non-hex escape vanishes with both of its bytes
      {"%", ""},       // nothing to escape at the very end
      {"%4", "\x04"},  // one digit left: its value alone
      {"a%4", "a\x04"},
      {"%00x", "x"},  // a zero byte is never produced
      {"%0", ""},
      {"%FF", "\xFF"},
      {"%2B", "+"},   // an encoded plus survives the plus rule
      {"%+1x", "x"},  // "+1" is not hexadecimal: both bytes go
      {"%%41", "1"},  // the escape "%4" is not hexadecimal and takes both bytes
      {"%3D%26", "=&"},
      {"100%", "100"},
      {"x%4g", "x"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodeParamText(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(DecodeFormText, DecodesEscapesIncludingZeroAndPercent) {
  const DecodeCase cases[] = {
      {"", ""},
      {"A+B", "A B"},
      {"50%25", "50%"},
      {"50%%", "50%"},
      {"%%%%", "%%"},
      {"a%00b", std::string("a\0b", 3)},
      {"%e5%bc%A0", "\xE5\xBC\xA0"},
      {"%2B", "+"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodeFormText(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(DecodeFormText, MalformedEscapesFailWithTheirMessageAndPosition) {
  const DecodeCase cases[] = {
      {"100%", "Error decoding URL style (%XX) encoded string at position 4"},
      {"50%2", "Error decoding URL style (%XX) encoded string at position 3"},
      {"%", "Error decoding URL style (%XX) encoded string at position 1"},
      {"50%off", "Invalid URL encoded character (%of) at position 3"},
      {"%%%G1", "Invalid URL encoded character (%G1) at position 3"},
      {"ab%4%", "Invalid URL encoded character (%4%) at position 3"},
      {"x%+1", "Invalid URL encoded character (%+1) at position 2"},
      {"%41%4", "Error decoding URL style (%XX) encoded string at position 4"},
      {std::string("a%\0z", 4),
       std::string("Invalid URL encoded character (%\0z) at position 2", 49)},
  };
  for (const DecodeCase& c : cases) {
    try {
      DecodeFormText(c.input);
      ADD_FAILURE() << "no failure for " << c.input;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.message(), c.expected) << "input: " << c.input;
    }
  }
}

TEST(Utf8ToLocalText, ConvertsTheLenientUtf8ToCodePage936) {
  const DecodeCase cases[] = {
      {"", ""},
      {"ABC 123", "ABC 123"},
      {"\xE5\xBC\xA0", "\xD5\xC5"},                      // 张
      {"\xE5\xBC\xA0\xE4\xB8\x89", "\xD5\xC5\xC8\xFD"},  // 张三
      {"a\xE5\xBC", ""},                                 // cut off: the whole text goes
      {"\xE5", ""},
      {"\xC3", ""},
      {"\xD5\xC5", ""},          // 张 in code page 936, not UTF-8
      {"\xF0\x9F\x98\x80", ""},  // emoji: four bytes are never one character
      {"\xED\x95\x9C", "?"},     // 한 has no code page 936 form
      {"x\xED\x95\x9Cy", "x?y"},
      {"\xE2\x82\xAC", "\x80"},  // € is 0x80 in code page 936
      {"\xC1\x81", "A"},         // over-long "A" is accepted
      {"\xE0\x81\x81", "A"},
      {"\xC0\x80", std::string("\0", 1)},
      {"\xED\xA0\x80", "?"},         // a lone surrogate unit
      {"\xA4\xB8\x89", "\xC8\xFD"},  // unusual lead byte 0xA4 reads as 0xE4: 三
      {"\x9F\xBF", "?"},             // 0x9F leads a two-byte form: U+07FF
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(Utf8ToLocalText(c.input), c.expected) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace printrelay
