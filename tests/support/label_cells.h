#pragma once
// Where each field of a label belongs, stated here apart from the layout table and the drawing
// code, so that a label with a field in the wrong cell, shifted or missing cannot pass. Plain
// C++: the end-to-end tests read a PDF's text layer with it, without Qt.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace printrelay::testing {

enum class LabelKind { Production, Test };
enum class Field { Code, Pieces, Member, Area, Addr, Supplier };

// One field's place, in printer dots from the page's top-left.
struct FieldCell {
  Field field;
  const char* name;
  int left, top, right, bottom;  // the part of its grid cell it owns, lines excluded; right and
                                 // bottom exclusive
  int x, y;                      // top-left of the text
  int points;                    // font size
};
std::span<const FieldCell> FieldCells(LabelKind kind);

// A field's text as the label shows it (UTF-8).
struct FieldText {
  Field field;
  std::string text;
};

// Checks a page's text layer (`pdftotext -bbox` of the PDF) at `dpi`: every field's words must
// follow one another inside its cell, the first of them starting at the field's x. One line per
// field that is missing, elsewhere or shifted; empty when every field is in place. An empty text
// must have no word in its cell.
std::vector<std::string> TextLayerFieldsOutOfPlace(std::string_view bboxHtml, LabelKind kind,
                                                   const std::vector<FieldText>& texts,
                                                   int dpi = 203);

}  // namespace printrelay::testing
