#include "languages/printer_status.h"

#include <array>
#include <charconv>
#include <vector>

namespace printrelay {
namespace {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';
constexpr char kEsc = '\x1b';

// Longest ZPL status string and EPL error line read before the reply is called malformed: the
// longest the manuals show is under 40 bytes, so anything much longer is not a status reply.
constexpr std::size_t kMaxReplyLine = 128;

// ZPL ~HS: where each value sits (0-based fields of strings 1 and 2).
constexpr std::size_t kZplPaperOut = 1, kZplPause = 2, kZplFormatsInBuffer = 4,
                      kZplPartialFormat = 7, kZplCorruptRam = 9, kZplUnderTemperature = 10,
                      kZplOverTemperature = 11;
constexpr std::size_t kZplString1Fields = kZplFormatsInBuffer + 1;  // at least, to be read
constexpr std::size_t kZplHeadUp = 2, kZplRibbonOut = 3, kZplLabelsRemaining = 8;
constexpr std::size_t kZplString2Fields = kZplLabelsRemaining + 1;

// TSPL ESC !? status byte.
constexpr unsigned kTsplHeadOpen = 0x01, kTsplPaperJam = 0x02, kTsplPaperOut = 0x04,
                   kTsplRibbonOut = 0x08, kTsplPause = 0x10, kTsplPrinting = 0x20,
                   kTsplCoverOpen = 0x40, kTsplOtherError = 0x80;

// EPL ^ee error codes that name a state the station reports; every other code but 00 (syntax,
// memory, sensor, temperature, ...) stops the printer too and is read as a printer error.
struct EplCode {
  int code;
  bool PrinterStatus::*flag;
};
constexpr std::array<EplCode, 5> kEplCodes{{
    {7, &PrinterStatus::paperOut},   // paper or ribbon empty: the printer cannot tell which
    {11, &PrinterStatus::headOpen},  // print head open
    {12, &PrinterStatus::paused},    // pause, or paused in peel mode
    {81, &PrinterStatus::paperJam},  // cutter jammed
    {84, &PrinterStatus::paperJam},  // excessive media feeding: the label does not come round
}};

PrinterStatusReading Incomplete() { return {}; }

PrinterStatusReading Malformed(std::string why) {
  PrinterStatusReading reading;
  reading.state = StatusReplyState::Malformed;
  reading.error = std::move(why);
  return reading;
}

PrinterStatusReading Complete(const PrinterStatus& status, std::size_t length) {
  PrinterStatusReading reading;
  reading.state = StatusReplyState::Complete;
  reading.status = status;
  reading.length = length;
  return reading;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A field of digits as a number; false when empty, not digits or too large.
bool Number(std::string_view field, int& value) {
  if (field.empty()) return false;
  for (char c : field)
    if (!Digit(c)) return false;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  return error == std::errc() && end == field.data() + field.size();
}

std::vector<std::string_view> Fields(std::string_view body) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = body.find(',');
    fields.push_back(body.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    body.remove_prefix(comma + 1);
  }
}

// One line that ends in LF (a CR before it dropped), starting at `from`. Incomplete while no LF
// came within kMaxReplyLine bytes; `after` is where the next byte after the LF is.
StatusReplyState Line(std::string_view bytes, std::size_t from, std::string_view& line,
                      std::size_t& after) {
  const std::size_t end = bytes.find('\n', from);
  if (end == std::string_view::npos)
    return bytes.size() - from > kMaxReplyLine ? StatusReplyState::Malformed
                                               : StatusReplyState::Incomplete;
  if (end - from > kMaxReplyLine) return StatusReplyState::Malformed;
  line = bytes.substr(from, end - from);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  after = end + 1;
  return StatusReplyState::Complete;
}

PrinterStatusReading ReadZpl(std::string_view bytes) {
  std::array<std::vector<std::string_view>, 3> strings;
  std::size_t at = 0;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const std::string which = "ZPL host status: string " + std::to_string(i + 1);
    if (at == bytes.size()) return Incomplete();
    if (bytes[at] != kStx) return Malformed(which + " does not start with STX");
    const std::size_t etx = bytes.find(kEtx, at + 1);
    if (etx == std::string_view::npos)
      return bytes.size() - at > kMaxReplyLine ? Malformed(which + " has no ETX") : Incomplete();
    if (etx - at > kMaxReplyLine) return Malformed(which + " is too long");
    const std::string_view line = bytes.substr(at + 1, etx - at - 1);
    for (char c : line)
      if (!Digit(c) && c != ',') return Malformed(which + " holds more than digits and commas");
    // ETX, then CR LF (a lone LF is taken too).
    std::size_t next = etx + 1;
    if (next < bytes.size() && bytes[next] == '\r') ++next;
    if (next == bytes.size()) return Incomplete();
    if (bytes[next] != '\n') return Malformed(which + " has no CR LF after ETX");
    const std::size_t after = next + 1;
    strings[i] = Fields(line);
    at = after;
  }
  const auto& one = strings[0];
  const auto& two = strings[1];
  if (one.size() < kZplString1Fields || two.size() < kZplString2Fields)
    return Malformed("ZPL host status: too few fields");
  auto flag = [](const std::vector<std::string_view>& fields, std::size_t i) {
    int value = 0;
    return i < fields.size() && Number(fields[i], value) && value != 0;
  };
  PrinterStatus status;
  status.paperOut = flag(one, kZplPaperOut);
  status.paused = flag(one, kZplPause);
  status.partialFormat = flag(one, kZplPartialFormat);
  status.otherError = flag(one, kZplCorruptRam) || flag(one, kZplUnderTemperature) ||
                      flag(one, kZplOverTemperature);
  status.headOpen = flag(two, kZplHeadUp);
  status.ribbonOut = flag(two, kZplRibbonOut);
  if (!Number(one[kZplFormatsInBuffer], status.formatsInBuffer) ||
      !Number(two[kZplLabelsRemaining], status.labelsRemaining))
    return Malformed("ZPL host status: a count is not a number");
  return Complete(status, at);
}

PrinterStatusReading ReadTspl(std::string_view bytes) {
  if (bytes.empty()) return Incomplete();
  const unsigned bits = static_cast<unsigned char>(bytes[0]);
  PrinterStatus status;
  status.headOpen = bits & (kTsplHeadOpen | kTsplCoverOpen);
  status.paperJam = bits & kTsplPaperJam;
  status.paperOut = bits & kTsplPaperOut;
  status.ribbonOut = bits & kTsplRibbonOut;
  status.paused = bits & kTsplPause;
  status.printing = bits & kTsplPrinting;
  status.otherError = bits & kTsplOtherError;
  return Complete(status, 1);
}

PrinterStatusReading ReadEpl(std::string_view bytes) {
  std::string_view line;
  std::size_t after = 0;
  const StatusReplyState state = Line(bytes, 0, line, after);
  if (state == StatusReplyState::Incomplete) return Incomplete();
  if (state == StatusReplyState::Malformed) return Malformed("EPL error report: line too long");
  PrinterStatus status;
  for (std::string_view field : Fields(line)) {
    int code = 0;
    if (field.size() != 2 || !Number(field, code))
      return Malformed("EPL error report: '" + std::string(field) + "' is not a two-digit code");
    if (code == 0) continue;
    bool known = false;
    for (const EplCode& c : kEplCodes)
      if (c.code == code) {
        status.*c.flag = true;
        known = true;
      }
    if (!known) status.otherError = true;
  }
  return Complete(status, after);
}

}  // namespace

std::string StatusQuery(PrinterLanguage language) {
  switch (language) {
    case PrinterLanguage::Zpl:
      return "~HS";
    case PrinterLanguage::Tspl:
      return std::string(1, kEsc) + "!?";
    case PrinterLanguage::Epl:
      return "^ee\r\n";  // taken only once its line ends
    case PrinterLanguage::Driver:
      break;
  }
  return {};
}

PrinterStatusReading ReadStatusReply(PrinterLanguage language, std::string_view bytes) {
  switch (language) {
    case PrinterLanguage::Zpl:
      return ReadZpl(bytes);
    case PrinterLanguage::Tspl:
      return ReadTspl(bytes);
    case PrinterLanguage::Epl:
      return ReadEpl(bytes);
    case PrinterLanguage::Driver:
      break;
  }
  return Malformed("a printer with a driver has no status reply");
}

std::string Trouble(const PrinterStatus& status) {
  const std::array<std::pair<bool, const char*>, 6> words{{
      {status.paperOut, "paper out"},
      {status.headOpen, "head open"},
      {status.ribbonOut, "ribbon out"},
      {status.paused, "paused"},
      {status.paperJam, "paper jam"},
      {status.otherError, "printer error"},
  }};
  std::string out;
  for (const auto& [stands, word] : words) {
    if (!stands) continue;
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

bool LabelsOut(const PrinterStatus& status) {
  return Trouble(status).empty() && !status.printing && status.labelsRemaining <= 0 &&
         status.formatsInBuffer <= 0 && !status.partialFormat;
}

}  // namespace printrelay
