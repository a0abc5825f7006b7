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
// The setting's spelling: "Driver", "TSPL", "ZPL", "EPL".
std::string_view PrinterLanguageName(PrinterLanguage language);

// What CUPS reports as the printer-make-and-model of a queue without a driver.
inline constexpr std::string_view kRawQueueModel = "Local Raw Printer";

// Why the queue cannot take `language` (empty when it can: the language is Driver, the queue
// is raw, or its model is not known). A printer language must reach the printer unchanged, and
// a queue with a driver would run it through its filters: nothing or garbage comes out while
// CUPS reports the job done. The text names the queue and how to make a raw one for its
// device (`deviceUri`, "URI" when not known).
std::string RawQueueRefusal(PrinterLanguage language, std::string_view queue,
                            std::string_view makeAndModel, std::string_view deviceUri);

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
