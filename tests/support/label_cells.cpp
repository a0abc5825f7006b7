#include "support/label_cells.h"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace printrelay::testing {
namespace {

// Cells stop 4 dots short of a grid line's middle: a 5-dot line reaches 2 dots to either
// side, and a driver's rendering of it a dot more.
//
// Production label: the left column holds the side barcode and the captions, the values stand
// right of x = 250; the top row holds the code, the piece text and (right of 670) the logo.
constexpr FieldCell kProduction[] = {
    {Field::Code, "Code", 124, 19, 415, 112, 130, 25, 18},
    {Field::Pieces, "piece text", 415, 19, 668, 112, 420, 25, 18},
    {Field::Member, "customer", 254, 119, 767, 192, 270, 125, 14},
    {Field::Area, "area", 254, 199, 767, 272, 270, 205, 14},
    {Field::Addr, "address", 254, 279, 767, 352, 270, 285, 10},
    {Field::Supplier, "supplier", 254, 359, 767, 432, 270, 365, 14},
};

// Test label: no side barcode, so the captions start at the frame and the values at x = 190.
constexpr FieldCell kTest[] = {
    {Field::Code, "Code", 24, 19, 365, 112, 50, 25, 18},
    {Field::Pieces, "piece text", 365, 19, 767, 112, 370, 25, 18},
    {Field::Member, "customer", 194, 119, 767, 192, 210, 120, 18},
    {Field::Area, "area", 194, 199, 767, 272, 210, 200, 18},
    {Field::Addr, "address", 194, 279, 767, 352, 210, 285, 14},
    {Field::Supplier, "supplier", 194, 359, 767, 432, 210, 360, 18},
};

// How far a word's box may stand from where the text is drawn: a PDF word box starts at the
// glyph's origin, give or take its side bearing.
constexpr double kSlackDots = 6;

struct Word {
  double left, top, right, bottom;  // dots
  std::string text;
};

std::string Unescape(std::string text) {
  static const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                                 {"&quot;", "\""}, {"&#39;", "'"},
                                                                 {"&apos;", "'"},  {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities)
    for (std::size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + 1))
      text.replace(at, std::string_view(entity).size(), plain);
  return text;
}

std::vector<Word> Words(std::string_view html, int dpi) {
  static const std::regex word(
      R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
  const double scale = dpi / 72.0;
  std::vector<Word> words;
  const std::string text(html);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    words.push_back({std::stod(m[1]) * scale, std::stod(m[2]) * scale, std::stod(m[3]) * scale,
                     std::stod(m[4]) * scale, Unescape(m[5])});
  }
  return words;
}

std::vector<std::string> Split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> parts;
  for (std::string part; in >> part;) parts.push_back(part);
  return parts;
}

bool Inside(const Word& w, const FieldCell& cell) {
  const double cx = (w.left + w.right) / 2, cy = (w.top + w.bottom) / 2;
  return cx >= cell.left && cx < cell.right && cy >= cell.top && cy < cell.bottom;
}

std::string Where(const Word& w) {
  std::ostringstream out;
  out << "(" << std::lround(w.left) << ", " << std::lround(w.top) << ")";
  return out.str();
}

}  // namespace

std::span<const FieldCell> FieldCells(LabelKind kind) {
  if (kind == LabelKind::Production) return kProduction;
  return kTest;
}

std::vector<std::string> TextLayerFieldsOutOfPlace(std::string_view bboxHtml, LabelKind kind,
                                                   const std::vector<FieldText>& texts, int dpi) {
  const std::vector<Word> words = Words(bboxHtml, dpi);
  std::vector<std::string> problems;
  for (const FieldText& field : texts) {
    const FieldCell* cell = nullptr;
    for (const FieldCell& c : FieldCells(kind))
      if (c.field == field.field) cell = &c;
    const std::vector<std::string> wanted = Split(field.text);
    std::vector<const Word*> inCell;
    for (const Word& w : words)
      if (Inside(w, *cell)) inCell.push_back(&w);
    std::ostringstream problem;
    problem << cell->name << " \"" << field.text << "\": ";
    if (wanted.empty()) {
      if (!inCell.empty()) {
        problem << "its cell holds \"" << inCell.front()->text << "\"";
        problems.push_back(problem.str());
      }
      continue;
    }
    // The field's words in a row, in its cell.
    bool found = false;
    for (std::size_t i = 0; i + wanted.size() <= inCell.size() && !found; ++i) {
      bool match = true;
      for (std::size_t k = 0; k < wanted.size() && match; ++k)
        match = inCell[i + k]->text == wanted[k];
      if (!match) continue;
      found = true;
      const Word& first = *inCell[i];
      if (std::abs(first.left - cell->x) > kSlackDots || first.top < cell->y - kSlackDots ||
          first.top > cell->y + 2 * kSlackDots) {
        problem << "starts at " << Where(first) << ", not at (" << cell->x << ", " << cell->y
                << ")";
        problems.push_back(problem.str());
      }
    }
    if (found) continue;
    problem << "not in its cell";
    for (const Word& w : words)
      if (w.text == wanted.front()) problem << "; \"" << w.text << "\" at " << Where(w);
    if (inCell.empty())
      problem << "; the cell is empty";
    else
      problem << "; the cell holds \"" << inCell.front()->text << "\"";
    problems.push_back(problem.str());
  }
  return problems;
}

}  // namespace printrelay::testing
