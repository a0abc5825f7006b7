#pragma once
// What the simulated network label printer reads and says on its raw port, in plain C++: the
// stream a station sends cut into labels and status queries, and the printer's status reply
// in the bytes of the language's manual (as languages/printer_status.h reads them).
#include <cstddef>
#include <string>
#include <string_view>

#include "languages/printer_language.h"
#include "languages/printer_status.h"

namespace printrelay {

struct RawPortItem {
  enum class Kind { Label, StatusQuery };
  Kind kind = Kind::Label;
  // Label: the label's bytes, with whatever came before it since the last label (a graphic
  // stored ahead of the format, a setup line), as the printer would need them to print it.
  std::string bytes;
};

// A label larger than this is not one a station sends: the printer drops what it holds.
inline constexpr std::size_t kMaxLabelBytes = 64 * 1024 * 1024;

// Cuts the stream into items as the printer reads it:
//   ZPL  a format ^XA ... ^XZ that holds a field (^FO, ^FT, ^GF, ^XG) is a label (the line
//        end after ^XZ is dropped); ~HS a query.
//   TSPL the commands up to and with PRINT are a label; ESC !? between commands a query. The
//        binary data of BITMAP is skipped by its announced size.
//   EPL  the commands up to and with P<n> are a label; the line ^ee a query. The binary data
//        of GW is skipped by its announced size.
// Commands are read in upper case as the stations send them.
class RawPortReader {
 public:
  explicit RawPortReader(PrinterLanguage language) : language_(language) {}
  void Feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole item; false when the bytes for it have not all come yet.
  bool Next(RawPortItem& item);
  // Bytes taken but not yet part of a whole item.
  std::size_t Held() const { return pending_.size() + label_.size(); }

 private:
  bool NextZpl(RawPortItem& item);
  bool NextTspl(RawPortItem& item);
  bool NextEpl(RawPortItem& item);
  enum class Step { Taken, Wait, NotGraphic };
  // A graphic command at the start of pending_: `fields` comma-separated numbers after the
  // command's `prefix` bytes (rowBytes and rows the third and fourth), then rowBytes × rows
  // bytes of data after the last comma, or (dataOnNextLine) on the next line.
  Step TakeGraphic(std::size_t prefix, std::size_t fields, bool dataOnNextLine);
  // Where the command line at the start of pending_ ends (after its LF); 0 while it has not. A
  // line that runs past kMaxCommandLine is taken into the label as it is.
  std::size_t CommandLineEnd();
  // Moves the first n pending bytes into the label being read.
  void Take(std::size_t n);
  bool EmitLabel(RawPortItem& item);

  PrinterLanguage language_;
  std::string pending_;          // not read yet
  std::size_t at_ = 0;           // read up to here in pending_
  std::string label_;            // the label read so far
  std::size_t formatStart_ = 0;  // ZPL: where in label_ the open format began
};

// The printer's reply to StatusQuery(language) in the manual's bytes. ZPL has no jam flag: a
// jam is reported as paper out, as the printer sees no paper come round. EPL: "00" or the
// codes of what stands (07 paper or ribbon empty, 11 head open, 12 paused, 84 paper jam).
std::string StatusReply(PrinterLanguage language, const PrinterStatus& status);

}  // namespace printrelay
