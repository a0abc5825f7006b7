#include "text/integer_text.h"

#include "text/text_case.h"

namespace printrelay {
namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the hexadecimal digits after the prefix as a 32-bit pattern.
std::optional<std::uint32_t> ParseHexDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  int significant = 0;
  for (char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    if (significant > 0 || digit != 0) ++significant;
    if (significant > 8) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Reads decimal digits as a magnitude; anything beyond 2^31 fails for either sign.
std::optional<std::int64_t> ParseDecimalDigits(std::string_view digits) {
  constexpr std::int64_t kLargestMagnitude = 2147483648LL;
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (!IsDecimalDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kLargestMagnitude) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::int32_t> ParseIntegerText(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::string_view rest = text.substr(pos);

  std::size_t prefixLength = 0;
  if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    prefixLength = 1;
  } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    prefixLength = 2;
  }

  if (prefixLength > 0) {
    const auto pattern = ParseHexDigits(rest.substr(prefixLength));
    if (!pattern) return std::nullopt;
    // Unsigned arithmetic: negating the pattern 80000000 wraps instead of overflowing.
    const std::uint32_t bits = negative ? 0u - *pattern : *pattern;
    return static_cast<std::int32_t>(bits);
  }

  const auto magnitude = ParseDecimalDigits(rest);
  if (!magnitude) return std::nullopt;
  const std::int64_t value = negative ? -*magnitude : *magnitude;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace printrelay
