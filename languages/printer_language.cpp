/*
 * Writes a one-bit picture as a complete print job in TSPL, ZPL or EPL, and handles the names of
 * these languages. EncodeLabel picks the encoder; each sets the label size and gap handling first,
 * then places the picture at 0,0 and asks for one copy. TSPL and EPL carry the raw bits inverted,
 * while ZPL carries hex packed row by row through CompressedRow and AppendRun. RawQueueRefusal is
 * separate from the encoding and only explains why a queue does not suit a language.
 */
#include "languages/printer_language.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "text/text_case.h"

namespace printrelay {
namespace {

constexpr double kMmPerInch = 25.4;
// ZPL's repeat counts: G..Y stand for 1..19, g..z for 20..400 in steps of 20.
constexpr int kSmallRepeatMax = 19;
constexpr int kLargeRepeatStep = 20;
constexpr int kLargeRepeatMax = 400;

// Millimetres as the printers read them: at most two decimals, no trailing zeros, a point
// whatever the process locale says.
std::string Mm(double mm) {
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, mm, std::chars_format::fixed, 2);
  // Text that does not fit the buffer comes out empty. Two decimals are always written, so the
  // stripping below stops at the point and whole numbers keep their zeros: 180.00 becomes 180,
  // 2.50 becomes 2.5.
  std::string out(text, error == std::errc() ? end : text);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Rounds to the nearest dot: 180 mm at 203 dpi is 1438.6, giving 1439.
int Dots(double mm, int dpi) { return static_cast<int>(std::lround(mm * dpi / kMmPerInch)); }

std::string Number(long value) { return std::to_string(value); }

// The picture's bytes inverted: TSPL and EPL print a dot for a clear bit. The bits that pad
// a row to whole bytes stay white.
std::string InvertedBits(const MonoPicture& picture) {
  const int rowBytes = picture.RowBytes();
  // Marks the unused low bits of a row's last byte: a width of 12 leaves 4 of them, 0x0F, and a
  // multiple of 8 leaves none.
  const auto padding =
      static_cast<std::uint8_t>(0xFFu >> (picture.width % 8 == 0 ? 8 : picture.width % 8));
  std::string out(picture.bits.size(), '\0');
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.Row(y);
    char* to = out.data() + std::size_t(y) * rowBytes;
    for (int i = 0; i < rowBytes; ++i) to[i] = static_cast<char>(~row[i]);
    // A set bit is white after the inversion, so setting the padding bits keeps them unprinted
    // whatever the picture held there.
    if (rowBytes > 0) to[rowBytes - 1] = static_cast<char>(to[rowBytes - 1] | padding);
  }
  return out;
}

// Writes count copies of digit, count being at least 1. The largest single count is "zY", 400 +
// 19, so longer runs are split: 445 zeros become "z0", then "hK0" for 40 + 5. What remains after
// the loop is at least 20, never zero.
void AppendRun(std::string& out, char digit, int count) {
  while (count > kLargeRepeatMax + kSmallRepeatMax) {
    out += 'z';
    out += digit;
    count -= kLargeRepeatMax;
  }
  // A single digit needs no count.
  if (count == 1) {
    out += digit;
    return;
  }
  if (const int large = count / kLargeRepeatStep; large > 0) out += char('f' + large);
  if (const int small = count % kLargeRepeatStep; small > 0) out += char('F' + small);
  out += digit;
}

// One row in ZPL's compressed hex: runs as repeat counts, trailing zeros as ',' and
// trailing ones as '!'.
std::string CompressedRow(const std::uint8_t* row, int bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (bytes <= 0) return ",";
  std::string hex;
  hex.reserve(std::size_t(bytes) * 2);
  for (int i = 0; i < bytes; ++i) {
    hex += kHex[row[i] >> 4];
    hex += kHex[row[i] & 0xF];
  }
  // The fill replaces the whole run at the end of the row: bytes 00 FF 00 become "H0HF,", and an
  // all-zero row is just ",". A row that ends in another digit gets no fill, as its digits already
  // complete it.
  char fill = 0;
  std::size_t end = hex.size();
  if (hex.back() == '0' || hex.back() == 'F') {
    const char last = hex.back();
    while (end > 0 && hex[end - 1] == last) --end;
    fill = last == '0' ? ',' : '!';
  }
  std::string out;
  for (std::size_t i = 0; i < end;) {
    std::size_t j = i;
    while (j < end && hex[j] == hex[i]) ++j;
    AppendRun(out, hex[i], static_cast<int>(j - i));
    i = j;
  }
  if (fill) out += fill;
  return out;
}

}  // namespace

std::string RawQueueRefusal(PrinterLanguage language, std::string_view queue,
                            std::string_view makeAndModel, std::string_view deviceUri) {
  // An unknown model is let through, since nothing shows that the queue has a driver.
  if (language == PrinterLanguage::Driver || makeAndModel.empty() ||
      makeAndModel == kRawQueueModel)
    return {};
  // Driver has already returned above, so the last case can only be EPL.
  const char* name = language == PrinterLanguage::Tspl  ? "TSPL"
                     : language == PrinterLanguage::Zpl ? "ZPL"
                                                        : "EPL";
  const std::string q(queue);
  return "Printer " + q + " is not a raw queue (its driver is " + std::string(makeAndModel) +
         "): [Printer] Language=" + name +
         " needs a queue that passes the printer's language on unchanged; make one with: "
         "lpadmin -p " + q + " -E -v " + std::string(deviceUri.empty() ? "URI" : deviceUri) +
         " -m raw";
}

std::optional<PrinterLanguage> ParsePrinterLanguage(std::string_view text) {
  if (text.empty() || EqualsIgnoringCase(text, "Driver")) return PrinterLanguage::Driver;
  if (EqualsIgnoringCase(text, "TSPL")) return PrinterLanguage::Tspl;
  if (EqualsIgnoringCase(text, "ZPL")) return PrinterLanguage::Zpl;
  if (EqualsIgnoringCase(text, "EPL")) return PrinterLanguage::Epl;
  return std::nullopt;
}

std::string_view PrinterLanguageName(PrinterLanguage language) {
  switch (language) {
    case PrinterLanguage::Tspl:
      return "TSPL";
    case PrinterLanguage::Zpl:
      return "ZPL";
    case PrinterLanguage::Epl:
      return "EPL";
    case PrinterLanguage::Driver:
      break;
  }
  return "Driver";
}

std::string EncodeLabel(PrinterLanguage language, const MonoPicture& picture,
                        const LabelStock& stock) {
  switch (language) {
    case PrinterLanguage::Tspl:
      return EncodeTspl(picture, stock);
    case PrinterLanguage::Zpl:
      return EncodeZpl(picture, stock);
    case PrinterLanguage::Epl:
      return EncodeEpl(picture, stock);
    case PrinterLanguage::Driver:
      break;
  }
  // Reached for Driver, which has no bytes to send.
  return {};
}

std::string EncodeTspl(const MonoPicture& picture, const LabelStock& stock) {
  std::string out;
  out += "SIZE " + Mm(stock.widthMm) + " mm," + Mm(stock.heightMm) + " mm\r\n";
  out += "GAP " + Mm(stock.gapMm) + " mm,0 mm\r\n";
  out += "CLS\r\n";
  // The picture's data is binary and may hold any byte, line ends included, so its extent follows
  // from the row bytes and height given here.
  out += "BITMAP 0,0," + Number(picture.RowBytes()) + "," + Number(picture.height) + ",0,";
  out += InvertedBits(picture);
  out += "\r\nPRINT 1,1\r\n";
  return out;
}

std::string EncodeZpl(const MonoPicture& picture, const LabelStock& stock) {
  const int rowBytes = picture.RowBytes();
  // Counts the bytes before compression, so it does not depend on how short the hex gets.
  const std::string total = Number(long(rowBytes) * picture.height);
  std::string out = "^XA\n";
  out += "^PW" + Number(Dots(stock.widthMm, stock.dpi)) + "\n";
  out += "^LL" + Number(Dots(stock.heightMm, stock.dpi)) + "\n";
  out += "^LH0,0\n";
  out += "^MNY\n";  // labels with gaps between them: web sensing
  out += "^FO0,0^GFA," + total + "," + total + "," + Number(rowBytes) + ",";
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.Row(y);
    // A row equal to the one above is sent as a single ':'. The first row has none above it and is
    // always written out.
    if (y > 0 && std::equal(row, row + rowBytes, picture.Row(y - 1))) {
      out += ':';
      continue;
    }
    out += CompressedRow(row, rowBytes);
  }
  out += "^FS\n^PQ1\n^XZ\n";
  return out;
}

std::string EncodeEpl(const MonoPicture& picture, const LabelStock& stock) {
  // The leading line feed ends whatever a previous sender left half written.
  std::string out = "\nN\n";
  // Width, length and gap are in dots here, where TSPL takes millimetres: a 2 mm gap at 203 dpi is
  // 16.
  out += "q" + Number(Dots(stock.widthMm, stock.dpi)) + "\n";
  out += "Q" + Number(Dots(stock.heightMm, stock.dpi)) + "," +
         Number(Dots(stock.gapMm, stock.dpi)) + "\n";
  out += "GW0,0," + Number(picture.RowBytes()) + "," + Number(picture.height) + ",";
  out += InvertedBits(picture);
  out += "\nP1\n";
  return out;
}

}  // namespace printrelay
