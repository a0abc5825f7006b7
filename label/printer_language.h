#pragma once
// A label as a printer without a driver takes it: one picture, one label, in the printer's
// own command language. Plain bytes; nothing here talks to a printer.
#include <optional>
#include <string>
#include <string_view>

#include "label/mono_picture.h"

namespace printrelay {

// Driver: CUPS renders the page through the queue's driver. The others are sent as they are.
enum class PrinterLanguage { Driver, Tspl, Zpl, Epl };

// The [Printer] Language setting: "TSPL", "ZPL", "EPL" or "Driver" in any letter case, empty
// meaning Driver; nullopt for anything else.
std::optional<PrinterLanguage> ParsePrinterLanguage(std::string_view text);

// The labels on the roll.
struct LabelStock {
  double widthMm = 0;
  double heightMm = 0;
  double gapMm = 0;  // between two labels, for the printer's gap sensor
  int dpi = 203;
};

// One copy of `picture`, its top-left corner on the label's top-left corner. Driver has no
// language of its own and gives an empty text.
std::string EncodeLabel(PrinterLanguage language, const MonoPicture& picture,
                        const LabelStock& stock);

std::string EncodeTspl(const MonoPicture& picture, const LabelStock& stock);
// The picture as a ^GFA field in ZPL's compressed hex.
std::string EncodeZpl(const MonoPicture& picture, const LabelStock& stock);
std::string EncodeEpl(const MonoPicture& picture, const LabelStock& stock);

}  // namespace printrelay
