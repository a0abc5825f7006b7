/*
 * Makes the blank page a label is drawn on, then turns the drawn page into printer bytes. Both
 * steps need the same dpi and designedMm, or the announced size differs from the picture.
 */
#include "label/raw_label.h"

#include "label/label_drawing.h"
#include "label/mono_image.h"

namespace printrelay {

QImage RawLabelPage(int dpi, const std::optional<QSizeF>& designedMm) {
  if (!designedMm) return BlankLabelPage(dpi);
  constexpr double kMmPerInch = 25.4;
  // The cast truncates, so adding 0.5 rounds: 50 mm at 203 dpi is 399.6, giving 400 dots.
  const QSize dots(static_cast<int>(designedMm->width() * dpi / kMmPerInch + 0.5),
                   static_cast<int>(designedMm->height() * dpi / kMmPerInch + 0.5));
  return BlankPage(dots, dpi);
}

std::string RawLabelBytes(PrinterLanguage language, const QImage& page, int dpi,
                          const std::optional<QSizeF>& designedMm) {
  const QSizeF labelMm = designedMm.value_or(QSizeF(kLabelWidthMm, kLabelHeightMm));
  const LabelStock stock{labelMm.width(), labelMm.height(), kLabelGapMm, dpi};
  return EncodeLabel(language, ToMonoPicture(page), stock);
}

}  // namespace printrelay
