#pragma once
// Cutting blanks off the ends of a text. Bytes only, so the outcome never depends on the
// process's locale.
#include <string_view>

namespace printrelay {

// Spaces and tabs: what a header value or a settings file entry may carry around it.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Every byte up to the space: control characters count as blanks too, as for a typed number.
constexpr bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

// Cuts the bytes `leading` accepts off the front and those `trailing` accepts off the back.
template <typename Leading, typename Trailing>
constexpr std::string_view Trim(std::string_view text, Leading leading, Trailing trailing) {
  while (!text.empty() && leading(text.front())) text.remove_prefix(1);
  while (!text.empty() && trailing(text.back())) text.remove_suffix(1);
  return text;
}

template <typename Blank>
constexpr std::string_view Trim(std::string_view text, Blank blank) {
  return Trim(text, blank, blank);
}

constexpr std::string_view TrimBlanks(std::string_view text) { return Trim(text, IsBlank); }

}  // namespace printrelay
