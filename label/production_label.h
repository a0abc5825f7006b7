#pragma once
// One production label made ready to show and print, as a value: its texts as the label shows
// them and its two barcodes, checked to fit. Made once, on the request's thread; the main thread
// shows and prints it as it is.
#include <string>
#include <string_view>

#include "job/print_job.h"
#include "label/label_drawing.h"

namespace printrelay {

struct ProductionLabel {
  LabelTexts texts;
  ProductionBarcodes barcodes;
};

// Throws std::runtime_error, as RequireBarcodesFit does, for a label whose barcode would be
// cut off.
ProductionLabel PrepareProductionLabel(const PrintJobRecord& fields);

// The pieces line as the label prints it: "共<pieces>件" (code page 936).
std::string PiecesText(std::string_view pieces);

}  // namespace printrelay
