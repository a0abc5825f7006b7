// From the raw fields of a print request to what the printer gets: the fields read as the
// service reads them, a label drawn from them as the program draws it, and the picture in a
// printer language. The input is cut at its first two NUL bytes into content type, query
// and body, as for fuzz_params.
#include <QGuiApplication>
#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "label/barcode.h"
#include "label/label_drawing.h"
#include "label/local_texts.h"
#include "label/mono_image.h"
#include "languages/printer_language.h"
#include "service/decoding.h"
#include "service/request_fields.h"

using namespace printrelay;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::SplitRequestInput(data, size);

  PrintJobRecord fields;
  try {
    fields = ReadPrintFields(BuildParamList(ChooseParamText(parts[0], parts[1], parts[2])), true);
  } catch (const DecodeError&) {
    return 0;
  }
  const LabelTexts texts{fields.Code,
                         std::string(local_texts::kPiecesPrefix) + fields.CurPcs + "/" +
                             fields.SumPcs + std::string(local_texts::kPiecesSuffix),
                         fields.Member,
                         fields.Area,
                         fields.Addr,
                         fields.Supplier};
  // One label and one language per input, picked by its length, so that each run stays short.
  static const QImage logo = LoadLogo();
  const char* orderNo = fields.OrderNo.c_str();
  const QImage page =
      size % 2 ? RenderTestLabel(203, texts, MakeBarCode(3, orderNo, 3, 6, 150, 0, 3, 0))
               : RenderProductionLabel(203, texts, MakeBarCode(3, orderNo, 2, 4, 150, 0, 3, 0),
                                       MakeBarCode(3, orderNo, 2, 4, 80, 90, 3, 0), logo);
  constexpr PrinterLanguage kLanguages[] = {PrinterLanguage::Tspl, PrinterLanguage::Zpl,
                                            PrinterLanguage::Epl};
  const LabelStock stock{kLabelWidthMm, kLabelHeightMm, 2.0, 203};
  (void)EncodeLabel(kLanguages[size / 2 % 3], ToMonoPicture(page), stock);
  return 0;
}
