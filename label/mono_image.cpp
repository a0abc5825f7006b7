/*
 * Turns each pixel's grey level into a dot by a fixed threshold, setting black ones in a picture
 * that starts out white.
 */
#include "label/mono_image.h"

namespace printrelay {
namespace {

// Grey levels below this are black.
constexpr int kBlackBelow = 128;

}  // namespace

MonoPicture ToMonoPicture(const QImage& page) {
  // Gives 32-bit pixels, so the QRgb cast below holds.
  const QImage rgb = page.convertToFormat(QImage::Format_RGB32);
  MonoPicture picture(rgb.width(), rgb.height());
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); ++x)
      if (qGray(line[x]) < kBlackBelow) picture.SetBlack(x, y);
  }
  return picture;
}

}  // namespace printrelay
