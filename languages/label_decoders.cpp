/*
 * Reads a ZPL, EPL or TSPL job back into one black and white picture. Each decoder walks the job
 * for its graphic commands and skips the others. The graphic data becomes a picture through
 * FromBytes, ZPL's hex being unpacked by ExpandZplHex first, and is kept with its position in a
 * list of parts. Compose then draws the parts together. Bad throws at the first contradiction, so
 * a caller gets a whole picture or an exception, and nothing is kept between calls.
 */
#include "languages/label_decoders.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "text/text_case.h"

namespace printrelay {
namespace {

// A decoded graphic and where its top-left corner goes on the label, in dots.
struct Placed {
  int x = 0, y = 0;
  MonoPicture picture;
};

[[noreturn]] void Bad(const std::string& why) { throw std::runtime_error(why); }

// Larger than any label a print head takes (a 8-inch head at 600 dpi is 4800 dots): a job that
// places a graphic farther out is read as broken, not drawn on a picture of gigabytes.
constexpr int kMaxDots = 32768;

// Works in two passes: the first checks the positions and finds the size, the second draws. Where
// graphics overlap, black stays black, because white dots are not drawn. A job without graphics
// gives a picture of 0 by 0.
MonoPicture Compose(const std::vector<Placed>& parts) {
  int width = 0, height = 0;
  for (const Placed& p : parts) {
    // Subtracting from the limit instead of adding to x or y avoids integer overflow for a huge
    // position.
    if (p.x < 0 || p.y < 0 || p.x > kMaxDots - p.picture.width || p.y > kMaxDots - p.picture.height)
      Bad("a graphic placed outside any label");
    width = std::max(width, p.x + p.picture.width);
    height = std::max(height, p.y + p.picture.height);
  }
  MonoPicture out(width, height);
  for (const Placed& p : parts)
    for (int y = 0; y < p.picture.height; ++y)
      for (int x = 0; x < p.picture.width; ++x)
        if (p.picture.Black(x, y)) out.SetBlack(p.x + x, p.y + y);
  return out;
}

// Comma-separated integers; throws unless there are at least `count`.
std::vector<int> Integers(std::string_view text, std::size_t count) {
  std::vector<int> values;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    int value = 0;
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    // The whole item must be used up, so "12a" and the empty item in "1,,2" are refused. A comma
    // at the very end passes, since the loop stops on empty text.
    if (error != std::errc() || end != item.data() + item.size())
      Bad("not a number: '" + std::string(item) + "'");
    values.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (values.size() < count) Bad("too few numbers in '" + std::string(text) + "'");
  return values;
}

// Makes a picture rowBytes * 8 dots wide, so the bits that pad a row count as part of its width:
// 12 dots sent in 2 bytes come back as 16. With clearIsBlack each byte is inverted, 0x0F becoming
// 0xF0. Bytes beyond the graphic are ignored.
MonoPicture FromBytes(std::string_view bytes, int rowBytes, int rows, bool clearIsBlack) {
  if (rowBytes <= 0 || rows < 0 || rowBytes > kMaxDots / 8 || rows > kMaxDots)
    Bad("bad graphic size");
  if (bytes.size() < std::size_t(rowBytes) * rows) Bad("graphic data cut off");
  MonoPicture picture(rowBytes * 8, rows);
  for (std::size_t i = 0; i < picture.bits.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    picture.bits[i] = clearIsBlack ? static_cast<std::uint8_t>(~byte) : byte;
  }
  return picture;
}

// ZPL's ASCII hex: G..Y repeat the next digit 1..19 times, g..z 20..400 times (counts add
// up), ',' fills the row with 0, '!' with 1, ':' repeats the row before.
MonoPicture ExpandZplHex(std::string_view data, int totalBytes, int rowBytes) {
  // Testing rowBytes first also keeps the remainder from dividing by zero.
  if (rowBytes <= 0 || totalBytes % rowBytes != 0) Bad("ZPL graphic: bad byte counts");
  const std::size_t digitsPerRow = std::size_t(rowBytes) * 2;
  std::vector<std::string> rows;
  std::string row;
  int repeat = 0;
  auto endRow = [&] {
    rows.push_back(row);
    row.clear();
  };
  for (char c : data) {
    if (c == '\r' || c == '\n' || c == ' ') continue;
    if (c >= 'G' && c <= 'Y') {
      // Counts add up until a digit uses them: "gJ5" is 20 + 4, so 24 times the digit 5.
      repeat += c - 'G' + 1;
    } else if (c >= 'g' && c <= 'z') {
      repeat += (c - 'g' + 1) * 20;
    } else if (c == ',' || c == '!') {
      if (repeat) Bad("ZPL graphic: a count before a fill");
      // A full row is closed as soon as its last digit arrives, so the row here is short or empty.
      // A fill right after a full row therefore makes a whole new row.
      row.append(digitsPerRow - row.size(), c == ',' ? '0' : 'F');
      endRow();
    } else if (c == ':') {
      if (repeat || !row.empty()) Bad("ZPL graphic: ':' inside a row");
      // On the first row there is nothing to repeat, so it is taken as all zeros.
      row = rows.empty() ? std::string(digitsPerRow, '0') : rows.back();
      endRow();
    } else if (HexDigitValue(c) >= 0) {
      row.append(repeat ? repeat : 1, c);
      repeat = 0;
      // A run may end a row but not continue into the next one.
      if (row.size() > digitsPerRow) Bad("ZPL graphic: a row runs over");
      if (row.size() == digitsPerRow) endRow();
    } else {
      Bad(std::string("ZPL graphic: unexpected '") + c + "'");
    }
  }
  if (!row.empty() || repeat) Bad("ZPL graphic: last row cut off");
  const int rowCount = totalBytes / rowBytes;
  if (int(rows.size()) != rowCount)
    Bad("ZPL graphic: " + std::to_string(rows.size()) + " rows, " + std::to_string(rowCount) +
        " announced");
  std::string bytes;
  // Every stored row has exactly digitsPerRow digits, an even number, so each digit read here has
  // its partner.
  for (const std::string& r : rows)
    for (std::size_t i = 0; i < r.size(); i += 2)
      bytes += static_cast<char>(HexDigitValue(r[i]) * 16 + HexDigitValue(r[i + 1]));
  return FromBytes(bytes, rowBytes, rowCount, false);
}

// The text up to the next command of the job (or its end).
std::string_view UntilCommand(std::string_view job, std::size_t from) {
  const std::size_t end = job.find_first_of("^~", from);
  return job.substr(from, end == std::string_view::npos ? job.size() - from : end - from);
}

}  // namespace

// Walks from one '^' or '~' to the next. Neither occurs in the hex, so a command's body ends where
// the next command starts. The label home and field origin stay in force until they are set again,
// and a graphic lands at their sum: ^LH10,0 with ^FO5,20 gives 15,20.
MonoPicture DecodeZpl(std::string_view job) {
  std::map<std::string, MonoPicture, std::less<>> stored;
  std::vector<Placed> parts;
  int homeX = 0, homeY = 0, fieldX = 0, fieldY = 0;
  std::size_t at = job.find_first_of("^~");
  while (at != std::string_view::npos) {
    if (at + 3 > job.size()) break;
    const std::string_view command = job.substr(at, 3);
    const std::string_view body = UntilCommand(job, at + 3);
    if (command == "~DG") {
      // name,total,rowbytes,data
      const std::size_t c1 = body.find(',');
      // A missing comma passes npos along the chain, so the one test on c3 covers all three.
      const std::size_t c2 = c1 == std::string_view::npos ? c1 : body.find(',', c1 + 1);
      const std::size_t c3 = c2 == std::string_view::npos ? c2 : body.find(',', c2 + 1);
      if (c3 == std::string_view::npos) Bad("~DG: header cut off");
      const auto sizes = Integers(body.substr(c1 + 1, c3 - c1 - 1), 2);
      // A later ~DG with the same name replaces the earlier graphic.
      stored[std::string(body.substr(0, c1))] =
          ExpandZplHex(body.substr(c3 + 1), sizes[0], sizes[1]);
    } else if (command == "^LH") {
      const auto xy = Integers(body, 2);
      homeX = xy[0];
      homeY = xy[1];
    } else if (command == "^FO") {
      const auto xy = Integers(body, 2);
      fieldX = xy[0];
      fieldY = xy[1];
    } else if (command == "^GF") {
      // A,binary bytes,total bytes,row bytes,data
      if (body.substr(0, 2) != "A,") Bad("^GF: only the ASCII form is read");
      std::size_t dataAt = 2;
      // Steps past three commas; 0 marks a missing one, as a real position is always above 2.
      for (int i = 0; i < 3 && dataAt != 0; ++i) {
        const std::size_t comma = body.find(',', dataAt);
        dataAt = comma == std::string_view::npos ? 0 : comma + 1;
      }
      if (dataAt == 0) Bad("^GF: header cut off");
      // The length is dataAt - 3 because the numbers start at 2 and the last comma is left out.
      const auto sizes = Integers(body.substr(2, dataAt - 3), 3);
      parts.push_back(
          {homeX + fieldX, homeY + fieldY, ExpandZplHex(body.substr(dataAt), sizes[1], sizes[2])});
    } else if (command == "^XG") {
      const std::string_view name = body.substr(0, body.find(','));
      // The graphic must have been stored earlier in the job, under exactly this name.
      auto it = stored.find(name);
      if (it == stored.end()) Bad("^XG: no graphic " + std::string(name));
      parts.push_back({homeX + fieldX, homeY + fieldY, it->second});
    }
    at = job.find_first_of("^~", at + 1);
  }
  return Compose(parts);
}

MonoPicture DecodeEpl(std::string_view job) {
  std::vector<Placed> parts;
  std::size_t at = 0;
  while (at < job.size()) {
    std::size_t lineEnd = job.find('\n', at);
    if (lineEnd == std::string_view::npos) lineEnd = job.size();
    // Data may itself hold a line feed and cut this line short. That does no harm, since only the
    // header is read from it.
    const std::string_view line = job.substr(at, lineEnd - at);
    if (line.substr(0, 2) != "GW") {
      at = lineEnd + 1;
      continue;
    }
    // GWx,y,rowbytes,rows then the data after a fourth comma or on the next line.
    std::size_t header = 2, commas = 0;
    while (header < line.size() && commas < 4) commas += line[header++] == ',';
    const bool dataOnLine = commas == 4;
    // For "GW0,0,3,2," the header ends at 10, so the seven characters "0,0,3,2" are read.
    const auto v = Integers(line.substr(2, (dataOnLine ? header - 1 : line.size()) - 2), 4);
    const std::size_t dataAt = dataOnLine ? at + header : lineEnd + 1;
    const std::size_t length = std::size_t(v[2]) * v[3];
    if (dataAt + length > job.size()) Bad("GW: data cut off");
    parts.push_back({v[0], v[1], FromBytes(job.substr(dataAt, length), v[2], v[3], true)});
    // Jumps over the data by its length, so bytes in it that look like a line or a command are not
    // read as one.
    at = dataAt + length;
  }
  return Compose(parts);
}

MonoPicture DecodeTspl(std::string_view job) {
  std::vector<Placed> parts;
  std::size_t at = 0;
  while (at < job.size()) {
    std::size_t lineEnd = job.find('\n', at);
    if (lineEnd == std::string_view::npos) lineEnd = job.size();
    if (job.substr(at, 7) != "BITMAP ") {
      at = lineEnd + 1;
      continue;
    }
    // BITMAP x,y,rowbytes,rows,mode,data
    std::size_t header = at + 7, commas = 0;
    while (header < job.size() && commas < 5) commas += job[header++] == ',';
    if (commas < 5) Bad("BITMAP: header cut off");
    const auto v = Integers(job.substr(at + 7, header - 1 - (at + 7)), 5);
    const std::size_t length = std::size_t(v[2]) * v[3];
    if (header + length > job.size()) Bad("BITMAP: data cut off");
    parts.push_back({v[0], v[1], FromBytes(job.substr(header, length), v[2], v[3], true)});
    at = header + length;
  }
  return Compose(parts);
}

}  // namespace printrelay
