#include "label/barcode.h"

#include <zint.h>

#include <cstring>
#include <memory>

namespace printrelay {
namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};
using SymbolPtr = std::unique_ptr<zint_symbol, SymbolDeleter>;

}  // namespace

QImage MakeBarCode(int /*symbology*/, const char* text, int moduleWidth, int /*spare1*/,
                   int barHeight, int rotation, int /*spare2*/, int /*spare3*/) {
  if (text == nullptr || *text == '\0') return {};
  if (moduleWidth < 1) moduleWidth = 1;
  if (barHeight < 1) barHeight = 1;
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) rotation = 0;

  // zint rounds and rewrites height on every encode: one fresh symbol per picture.
  SymbolPtr symbol(ZBarcode_Create());
  if (!symbol) return {};
  symbol->symbology = BARCODE_CODE128;
  symbol->input_mode = DATA_MODE;  // the bytes as given, no character set guessing
  symbol->scale = static_cast<float>(moduleWidth) / 2.0f;  // zint's scale 1 is 2 px a module
  symbol->height = static_cast<float>(barHeight) / static_cast<float>(moduleWidth);  // modules
  symbol->show_hrt = 0;
  symbol->output_options |= BARCODE_QUIET_ZONES;

  const auto* data = reinterpret_cast<const unsigned char*>(text);
  const int length = static_cast<int>(std::strlen(text));
  if (ZBarcode_Encode_and_Buffer(symbol.get(), data, length, rotation) >= ZINT_ERROR) return {};
  if (symbol->bitmap == nullptr || symbol->bitmap_width <= 0 || symbol->bitmap_height <= 0) {
    return {};
  }
  // The bitmap belongs to the symbol: copy it out before the symbol goes.
  const QImage view(symbol->bitmap, symbol->bitmap_width, symbol->bitmap_height,
                    symbol->bitmap_width * 3, QImage::Format_RGB888);
  return view.convertToFormat(QImage::Format_RGB32);
}

}  // namespace printrelay
