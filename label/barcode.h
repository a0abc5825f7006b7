#pragma once
// Barcode pictures for the labels (Code 128).
#include <QImage>

namespace printrelay {

// Arguments as the label routines pass them: symbology (always 3), the text (8-bit, may be
// null), module width in dots, a spare argument, bar height in dots, rotation (0 or 90,
// clockwise), two spare arguments. Quiet zones are included, no human-readable text.
// Returns a null image for an empty text or a text the encoder refuses.
QImage MakeBarCode(int symbology, const char* text, int moduleWidth, int spare1, int barHeight,
                   int rotation, int spare2, int spare3);

}  // namespace printrelay
