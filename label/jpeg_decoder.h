#pragma once
// The logo's decoder: libjpeg-turbo called directly (baseline and progressive files).
#include <QImage>
#include <string_view>

namespace printrelay {

// A null image when the data is not a JPEG libjpeg can read; never ends the process. A file
// cut short decodes as far as it goes, as libjpeg pads the rest.
QImage DecodeJpeg(std::string_view bytes);

}  // namespace printrelay
