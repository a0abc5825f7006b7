/*
 * Turns a print job's fields into a finished label value: the texts are copied, the piece counts
 * joined, and barcodes made from OrderNo.
 */
#include "label/production_label.h"

#include "label/local_texts.h"

namespace printrelay {

std::string PiecesText(std::string_view pieces) {
  return std::string(local_texts::kPiecesPrefix) + std::string(pieces) +
         std::string(local_texts::kPiecesSuffix);
}

ProductionLabel PrepareProductionLabel(const PrintJobRecord& fields) {
  // CurPcs "2" and SumPcs "5" go into the pieces line as "2/5".
  ProductionLabel label{.texts = {.Code = fields.Code,
                                  .Pieces = PiecesText(fields.CurPcs + "/" + fields.SumPcs),
                                  .Member = fields.Member,
                                  .Area = fields.Area,
                                  .Addr = fields.Addr,
                                  .Supplier = fields.Supplier},
                        .barcodes = MakeProductionBarcodes(fields.OrderNo)};
  // Checked before returning, so a failed check leaves no label.
  RequireBarcodesFit(fields.OrderNo, label.barcodes);
  return label;
}

}  // namespace printrelay
