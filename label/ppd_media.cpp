/*
 * Finds the size and margins of a PPD's default page. One pass splits the text into lines, keeping
 * the default's name and the lines that describe sizes. The lookup waits until the pass is over,
 * since the default may stand before the entries it names. A custom default carries its size in
 * its own name, while a listed one is matched by option.
 */
#include "label/ppd_media.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace printrelay {
namespace {

constexpr double kHundredthsMmPerPoint = 2540.0 / 72.0;

// One "*Keyword Option/Text: value" line, the value without its quotes.
struct PpdLine {
  // Views into the caller's PPD text, valid just as long as it is.
  std::string_view keyword, option, value;
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // With CRLF line ends the carriage return must go, or the closing quote would not be the last
  // character.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::optional<PpdLine> ParseLine(std::string_view line) {
  if (line.size() < 2 || line[0] != '*' || line[1] == '%') return std::nullopt;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(1, colon - 1);
  PpdLine parsed;
  const std::size_t space = head.find_first_of(" \t");
  parsed.keyword = head.substr(0, space);
  // The text after the slash is for display: "w288h234/Label" gives the option "w288h234".
  if (space != std::string_view::npos) {
    std::string_view option = Trim(head.substr(space));
    parsed.option = option.substr(0, option.find('/'));
  }
  std::string_view value = Trim(line.substr(colon + 1));
  // Quotes come off as a pair; a value that goes on past this line keeps its opening quote.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  parsed.value = value;
  return parsed;
}

// Numbers separated by blanks; nothing when one of them is not a number.
std::optional<std::vector<double>> Numbers(std::string_view text) {
  std::vector<double> numbers;
  for (text = Trim(text); !text.empty(); text = Trim(text)) {
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || !std::isfinite(number)) return std::nullopt;
    numbers.push_back(number);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    // A number must end at a blank or at the end, so "12x" voids the whole list. Empty text gives
    // an empty list, which is why callers check the count.
    if (!text.empty() && text.front() != ' ' && text.front() != '\t') return std::nullopt;
  }
  return numbers;
}

// Rounds to the nearest: 288 points become 10160.
int Hundredths(double points) {
  return static_cast<int>(std::lround(points * kHundredthsMmPerPoint));
}
// A margin a PPD states below zero is none.
int Margin(double points) { return std::max(0, Hundredths(points)); }

// "288x234", "4x3.25in", "101.6x82.55mm": width and length in points.
std::optional<std::pair<double, double>> CustomSize(std::string_view size) {
  // "mm" and "cm" must be tried before "m", which would otherwise match their last letter and
  // leave "82.55m", no number. "101.6x82.55mm" comes out as 288 by 234 points.
  constexpr std::pair<std::string_view, double> kUnits[] = {
      {"in", 72.0}, {"ft", 864.0}, {"cm", 72.0 / 2.54}, {"mm", 72.0 / 25.4}, {"m", 72.0 / 0.0254},
      {"pt", 1.0}};
  double scale = 1.0;
  for (const auto& [unit, points] : kUnits) {
    if (size.size() > unit.size() && size.substr(size.size() - unit.size()) == unit) {
      size.remove_suffix(unit.size());
      scale = points;
      break;
    }
  }
  const std::size_t x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  double width = 0, length = 0;
  const std::string_view w = size.substr(0, x), l = size.substr(x + 1);
  const auto wr = std::from_chars(w.data(), w.data() + w.size(), width);
  const auto lr = std::from_chars(l.data(), l.data() + l.size(), length);
  // Both numbers must use up their whole part, so trailing characters reject the size, as do zero,
  // negative and infinite values.
  if (wr.ec != std::errc() || wr.ptr != w.data() + w.size() || lr.ec != std::errc() ||
      lr.ptr != l.data() + l.size() || !(width > 0) || !(length > 0) || !std::isfinite(width) ||
      !std::isfinite(length))
    return std::nullopt;
  return std::pair{width * scale, length * scale};
}

}  // namespace

std::optional<MediaSize> PpdLoadedMedia(std::string_view ppd) {
  std::vector<PpdLine> lines;
  std::string_view wanted;
  while (!ppd.empty()) {
    const std::size_t end = ppd.find('\n');
    const std::string_view line = ppd.substr(0, end);
    // The last line may lack a newline; then all that remains is consumed and the loop ends.
    ppd.remove_prefix(end == std::string_view::npos ? ppd.size() : end + 1);
    const auto parsed = ParseLine(line);
    if (!parsed) continue;
    // When the keyword is repeated, the last one counts.
    if (parsed->keyword == "DefaultPageSize") wanted = parsed->value;
    if (parsed->keyword == "PaperDimension" || parsed->keyword == "ImageableArea" ||
        parsed->keyword == "HWMargins")
      lines.push_back(*parsed);
  }
  if (wanted.empty()) return std::nullopt;

  constexpr std::string_view kCustom = "Custom.";
  if (wanted.substr(0, kCustom.size()) == kCustom) {
    const auto size = CustomSize(wanted.substr(kCustom.size()));
    if (!size) return std::nullopt;
    MediaSize media{"", Hundredths(size->first), Hundredths(size->second)};
    // The four values run left, bottom, right, top. Without a usable line the margins stay 0.
    for (const PpdLine& line : lines) {
      const auto margins = line.keyword == "HWMargins" ? Numbers(line.value) : std::nullopt;
      if (!margins || margins->size() != 4) continue;
      media.left = Margin((*margins)[0]);
      media.bottom = Margin((*margins)[1]);
      media.right = Margin((*margins)[2]);
      media.top = Margin((*margins)[3]);
    }
    return media;
  }

  std::optional<std::vector<double>> dimension, area;
  for (const PpdLine& line : lines) {
    if (line.option != wanted) continue;
    if (line.keyword == "PaperDimension") dimension = Numbers(line.value);
    if (line.keyword == "ImageableArea") area = Numbers(line.value);
  }
  if (!dimension || dimension->size() != 2 || !((*dimension)[0] > 0) || !((*dimension)[1] > 0))
    return std::nullopt;
  const double width = (*dimension)[0], length = (*dimension)[1];
  MediaSize media{"", Hundredths(width), Hundredths(length)};
  // The area is given as two corners measured from the page's bottom left, so right and top are
  // what remains beyond the second corner: on a page 288 points wide, an area ending at 280 leaves
  // 8 points, or 282.
  if (area && area->size() == 4) {
    media.left = Margin((*area)[0]);
    media.bottom = Margin((*area)[1]);
    media.right = Margin(width - (*area)[2]);
    media.top = Margin(length - (*area)[3]);
  }
  return media;
}

}  // namespace printrelay
