// From the raw fields of a print request to what the printer gets: the fields read as the
// service reads them, both labels drawn from them as the program draws them, and the picture in
// each printer language. The input is cut at its first two NUL bytes into content type, query
// and body, as for fuzz_params.
#include <QGuiApplication>
#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "label/barcode.h"
#include "label/label_drawing.h"
#include "label/local_texts.h"
#include "label/mono_image.h"
#include "label/printer_language.h"
#include "fuzz_input.h"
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

  PrintFields fields;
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
  static const QImage logo = LoadLogo();
  const char* orderNo = fields.OrderNO.c_str();
  const QImage production =
      RenderProductionLabel(203, texts, MakeBarCode(3, orderNo, 2, 4, 150, 0, 3, 0),
                            MakeBarCode(3, orderNo, 2, 4, 80, 90, 3, 0), logo);
  const QImage test = RenderTestLabel(203, texts, MakeBarCode(3, orderNo, 3, 6, 150, 0, 3, 0));

  const LabelStock stock{kLabelWidthMm, kLabelHeightMm, 2.0, 203};
  for (const QImage* page : {&production, &test}) {
    const MonoPicture picture = ToMonoPicture(*page);
    for (PrinterLanguage language :
         {PrinterLanguage::Tspl, PrinterLanguage::Zpl, PrinterLanguage::Epl})
      (void)EncodeLabel(language, picture, stock);
  }
  return 0;
}
