#pragma once
// The fuzzers' request input: content type, query and body, cut at the first two NUL bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace printrelay::fuzz {

inline std::array<std::string_view, 3> SplitRequestInput(const std::uint8_t* data,
                                                         std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, 3> parts;
  for (int i = 0; i < 2; ++i) {
    const std::size_t cut = rest.find('\0');
    parts[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  parts[2] = rest;
  return parts;
}

}  // namespace printrelay::fuzz
