/*
 * Turns the byte stream of one connection into whole labels and status queries, and a printer's
 * state into reply bytes. Feed appends to pending_; Next works on its front, moving bytes into
 * label_ through Take until a command completes the label and EmitLabel hands it over. Queries are
 * cut out of pending_ without entering label_. When more bytes are needed Next returns false and
 * keeps its state, so a caller drains it until false and feeds again. StatusReply shares nothing
 * with the reader.
 */
#include "simulator/raw_port.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace printrelay {
namespace {

constexpr char kEsc = '\x1b';
// A command line longer than this without its end is not a command: it is taken as it is, so
// a stream of garbage cannot make the printer hold it all while it waits for a line feed.
constexpr std::size_t kMaxCommandLine = 4096;

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a command that has only partly arrived, such as "BITM",
  // compares unequal and is never read out of range.
  return text.substr(0, prefix.size()) == prefix;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// `count` comma-separated non-negative numbers from `text` (blanks around them allowed) into
// `values`; false when there are fewer or one is not a number.
bool Numbers(std::string_view text, std::size_t count, long* values) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\r')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\r')) item.remove_suffix(1);
    // The order of the tests below matters: from_chars leaves values[i] unset on an error, so its
    // sign is looked at last. Comparing `end` with the item's end refuses trailing characters, as
    // in "12a".
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), values[i]);
    if (item.empty() || error != std::errc() || end != item.data() + item.size() || values[i] < 0)
      return false;
    if (comma == std::string_view::npos) return i + 1 == count;
    text.remove_prefix(comma + 1);
  }
  return true;
}

// The size of a graphic's data, rowBytes × rows; 0 when it is not one a label can hold (the
// header is then read as any other command).
std::size_t GraphicBytes(long rowBytes, long rows) {
  // Dividing the limit instead of multiplying the sizes keeps the check from overflowing. With 50
  // bytes a row the most rows accepted are 67108864 / 50 = 1342177.
  if (rowBytes <= 0 || rows <= 0 || rowBytes > long(kMaxLabelBytes) ||
      rows > long(kMaxLabelBytes) / rowBytes)
    return 0;
  return std::size_t(rowBytes) * std::size_t(rows);
}

}  // namespace

void RawPortReader::Take(std::size_t n) {
  label_.append(pending_, 0, n);
  pending_.erase(0, n);
  // The limit is checked after the append. formatStart_ is an offset into label_ and has to be
  // reset with it, or the substr in NextZpl would start past the end and throw.
  if (label_.size() > kMaxLabelBytes) {
    std::fprintf(stderr, "network-label-printer: dropped %zu bytes that never made a label\n",
                 label_.size());
    label_.clear();
    formatStart_ = 0;
  }
}

bool RawPortReader::EmitLabel(RawPortItem& item) {
  item.kind = RawPortItem::Kind::Label;
  item.bytes = std::move(label_);
  // A moved-from string has an unspecified value; clearing it makes the next label start empty.
  label_.clear();
  formatStart_ = 0;
  return true;
}

bool RawPortReader::Next(RawPortItem& item) {
  switch (language_) {
    case PrinterLanguage::Zpl:
      return NextZpl(item);
    case PrinterLanguage::Tspl:
      return NextTspl(item);
    case PrinterLanguage::Epl:
      return NextEpl(item);
    case PrinterLanguage::Driver:
      break;
  }
  // This language has no stream to cut, so the bytes are discarded rather than piling up.
  pending_.clear();
  return false;
}

bool RawPortReader::NextZpl(RawPortItem& item) {
  for (;;) {
    if (pending_.empty()) return false;
    // Only blanks ahead of a label are dropped. Once label_ holds something, such as a setup
    // format without a field, line ends go into it like other data.
    if (label_.empty() && (pending_[0] == '\r' || pending_[0] == '\n' || pending_[0] == ' ')) {
      // The line end after ^XZ: between labels, part of neither.
      pending_.erase(0, 1);
      continue;
    }
    if (pending_[0] != '^' && pending_[0] != '~') {
      // A command's parameters and data run up to the next command.
      const std::size_t next = pending_.find_first_of("^~");
      Take(next == std::string::npos ? pending_.size() : next);
      continue;
    }
    // A command is told by its first three bytes, which may be split over two reads; nothing is
    // taken until they are all here.
    if (pending_.size() < 3) return false;
    const std::string command = pending_.substr(0, 3);
    if (command == "~HS") {
      pending_.erase(0, 3);
      item = {RawPortItem::Kind::StatusQuery, {}};
      return true;
    }
    // Noted before Take, so that the offset points at the ^XA itself. After a held "^XA^XZ" of 6
    // bytes the next format starts at 6.
    if (command == "^XA") formatStart_ = label_.size();
    Take(3);
    if (command != "^XZ") continue;
    // Only the format just closed is searched for a field. Without one it stays in label_ and goes
    // out ahead of the next format that prints.
    const std::string_view format = std::string_view(label_).substr(formatStart_);
    for (std::string_view field : {"^FO", "^FT", "^GF", "^XG"})
      if (format.find(field) != std::string_view::npos) return EmitLabel(item);
  }
}

RawPortReader::Step RawPortReader::TakeGraphic(std::size_t prefix, std::size_t fields,
                                               bool dataOnNextLine) {
  std::size_t at = prefix, commas = 0;
  while (at < pending_.size() && commas < fields && pending_[at] != '\n')
    commas += pending_[at++] == ',';
  const bool lineEnded = at < pending_.size() && pending_[at] == '\n';
  // Too few commas may mean that the rest of the header is still to come. A line end or an
  // overlong header settles that it is no graphic, and the caller then reads it as an ordinary
  // command line.
  if (commas < fields && !(dataOnNextLine && lineEnded))
    return lineEnded || at >= kMaxCommandLine ? Step::NotGraphic : Step::Wait;
  // For "GW0,0,2,3" and a line feed, the scan stops at 9 with three commas: the header ends at 9,
  // data starts at 10, and 2 × 3 = 6 bytes make 16 to take. With a fourth comma instead, the scan
  // stops at 10 and both offsets come out the same.
  const std::size_t headerEnd = commas == fields ? at - 1 : at;
  const std::size_t dataAt = commas == fields ? at : at + 1;
  long v[8];
  const std::string_view header = std::string_view(pending_).substr(prefix, headerEnd - prefix);
  const std::size_t data = Numbers(header, fields, v) ? GraphicBytes(v[2], v[3]) : 0;
  if (data == 0) return Step::NotGraphic;
  // Nothing has been taken yet, so the header is simply parsed again when more data has come.
  if (pending_.size() < dataAt + data) return Step::Wait;
  Take(dataAt + data);
  return Step::Taken;
}

std::size_t RawPortReader::CommandLineEnd() {
  const std::size_t lf = pending_.find('\n');
  // A found end is at least 1, which leaves 0 free to mean that there is no line to handle.
  if (lf != std::string::npos) return lf + 1;
  if (pending_.size() >= kMaxCommandLine) Take(pending_.size());
  return 0;
}

bool RawPortReader::NextTspl(RawPortItem& item) {
  for (;;) {
    if (pending_.empty()) return false;
    if (pending_[0] == kEsc) {
      // An escape counts as a command only here, at the start of one; the same byte inside BITMAP
      // data has already been taken with the graphic.
      if (pending_.size() < 3) return false;
      const bool query = pending_.compare(0, 3, "\x1b!?") == 0;
      // The other immediate commands (reset, pause, feed) change nothing a test looks at.
      pending_.erase(0, 3);
      if (!query) continue;
      item = {RawPortItem::Kind::StatusQuery, {}};
      return true;
    }
    // BITMAP x,y,rowBytes,rows,mode, then rowBytes × rows bytes of data.
    if (StartsWith(pending_, "BITMAP ")) {
      const Step step = TakeGraphic(7, 5, false);
      if (step == Step::Wait) return false;
      if (step == Step::Taken) continue;
    }
    // A BITMAP header that is not a valid graphic lands here too, as does the line end left after
    // a graphic's data.
    const std::size_t end = CommandLineEnd();
    if (end == 0) return false;
    // Looked at before Take, which erases the line from pending_.
    const bool print = StartsWith(pending_, "PRINT");
    Take(end);
    if (print) return EmitLabel(item);
  }
}

bool RawPortReader::NextEpl(RawPortItem& item) {
  for (;;) {
    if (pending_.empty()) return false;
    // GWx,y,rowBytes,rows then the data after a fourth comma or on the next line.
    if (StartsWith(pending_, "GW")) {
      const Step step = TakeGraphic(2, 4, true);
      if (step == Step::Wait) return false;
      if (step == Step::Taken) continue;
    }
    const std::size_t end = CommandLineEnd();
    if (end == 0) return false;
    std::string_view line = std::string_view(pending_).substr(0, end - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "^ee") {
      pending_.erase(0, end);
      item = {RawPortItem::Kind::StatusQuery, {}};
      return true;
    }
    // The digit keeps other commands that begin with P from ending the label. `line` is a view
    // into pending_, so it must not be used after Take.
    const bool print = line.size() >= 2 && line[0] == 'P' && Digit(line[1]);
    Take(end);
    if (print) return EmitLabel(item);
  }
}

std::string StatusReply(PrinterLanguage language, const PrinterStatus& status) {
  auto bit = [](bool b) { return b ? '1' : '0'; };
  switch (language) {
    case PrinterLanguage::Zpl: {
      char text[160];
      // Clamped to what the three-digit and eight-digit fields can show, so the reply keeps its
      // fixed width.
      const int formats = std::min(std::max(status.formatsInBuffer, 0), 999);
      const int remaining = std::min(std::max(status.labelsRemaining, 0), 99999999);
      // The "\x02" literals stand apart because a hex escape runs on over following digits:
      // "\x02030" would be read as one escape.
      std::snprintf(text, sizeof text,
                    "\x02"
                    "030,%c,%c,1245,%03d,0,0,%c,000,0,0,%c\x03\r\n"
                    "\x02"
                    "001,0,%c,%c,0,0,0,0,%08d,1,000\x03\r\n"
                    "\x02"
                    "1234,0\x03\r\n",
                    bit(status.paperOut || status.paperJam), bit(status.paused), formats,
                    bit(status.partialFormat), bit(status.otherError), bit(status.headOpen),
                    bit(status.ribbonOut), remaining);
      return text;
    }
    case PrinterLanguage::Tspl: {
      unsigned byte = 0;
      if (status.headOpen) byte |= 0x01;
      if (status.paperJam) byte |= 0x02;
      if (status.paperOut) byte |= 0x04;
      if (status.ribbonOut) byte |= 0x08;
      if (status.paused) byte |= 0x10;
      if (status.printing) byte |= 0x20;
      if (status.otherError) byte |= 0x80;
      // Built by length, since an idle printer's byte is 0 and would make an empty C string. Head
      // open with paper out gives 0x01 | 0x04 = 0x05.
      return std::string(1, static_cast<char>(byte));
    }
    case PrinterLanguage::Epl: {
      std::string codes;
      auto add = [&codes](const char* code) {
        if (!codes.empty()) codes += ',';
        codes += code;
      };
      // Codes are joined in this order: paper out with the head open gives "07,11".
      if (status.paperOut || status.ribbonOut) add("07");
      if (status.headOpen) add("11");
      if (status.paused) add("12");
      if (status.paperJam) add("84");
      if (status.otherError) add("99");
      return (codes.empty() ? "00" : codes) + "\r\n";
    }
    case PrinterLanguage::Driver:
      break;
  }
  return {};
}

}  // namespace printrelay
