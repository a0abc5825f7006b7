#pragma once
#include <QImage>
#include <QRect>
#include <string>

namespace printrelay::test {

// What zbarimg reads in the picture (raw bytes, trailing newline removed); empty when none.
std::string DecodeWithZbar(const QImage& picture);
// Number of pixels darker than mid-grey inside area.
int InkIn(const QImage& picture, const QRect& area);
bool IsDark(const QImage& picture, int x, int y);
// The UTF-8 text as code page 936 bytes.
std::string Local(const char* utf8);

}  // namespace printrelay::test
