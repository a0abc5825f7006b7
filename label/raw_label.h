#pragma once
// A label as a printer without a driver gets it: the page it is drawn on, and that page in the
// printer's language. A raw CUPS queue and a network label printer get the same bytes.
#include <QImage>
#include <QSizeF>
#include <optional>
#include <string>

#include "languages/printer_language.h"

namespace printrelay {

// The gap between two labels on the roll, for the printer's gap sensor.
inline constexpr double kLabelGapMm = 2.0;

// A white page at dpi: the built-in label's 180 x 83 mm, or a designed label's own size.
QImage RawLabelPage(int dpi, const std::optional<QSizeF>& designedMm);
// The drawn page as one label in `language` (not Driver), with its size and gap.
std::string RawLabelBytes(PrinterLanguage language, const QImage& page, int dpi,
                          const std::optional<QSizeF>& designedMm);

}  // namespace printrelay
