#pragma once
// A picture of black and white dots, the way a thermal print head takes it: rows from the
// top, each packed eight dots to a byte with the leftmost dot in the high bit.
#include <cstdint>
#include <vector>

namespace printrelay {

struct MonoPicture {
  int width = 0;   // dots
  int height = 0;  // dots
  // height rows of RowBytes() bytes; a set bit is a black dot. Dots past width are white.
  std::vector<std::uint8_t> bits;

  MonoPicture() = default;
  MonoPicture(int widthDots, int heightDots)
      : width(widthDots),
        height(heightDots),
        bits(static_cast<std::size_t>(RowBytes()) * static_cast<std::size_t>(heightDots)) {}

  int RowBytes() const { return (width + 7) / 8; }
  const std::uint8_t* Row(int y) const { return bits.data() + std::size_t(y) * RowBytes(); }
  bool Black(int x, int y) const { return (Row(y)[x / 8] >> (7 - x % 8)) & 1; }
  void SetBlack(int x, int y) {
    bits[std::size_t(y) * RowBytes() + x / 8] |= std::uint8_t(0x80u >> (x % 8));
  }
  bool operator==(const MonoPicture&) const = default;
};

}  // namespace printrelay
