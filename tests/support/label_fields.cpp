#include "support/label_fields.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <sstream>

#include "label/codepage.h"
#include "label/fonts.h"
#include "label/mono_image.h"

namespace printrelay::testing {
namespace {

// Dots a cell may differ by whatever the tolerance: specks where a driver's rendering of a
// grid line's end reaches into the cell.
constexpr int kSpeckDots = 8;

const std::string& TextOf(const LabelTexts& texts, Field field) {
  switch (field) {
    case Field::Code:
      return texts.Code;
    case Field::Pieces:
      return texts.Pieces;
    case Field::Member:
      return texts.Member;
    case Field::Area:
      return texts.Area;
    case Field::Addr:
      return texts.Addr;
    case Field::Supplier:
      break;
  }
  return texts.Supplier;
}

// The field alone on a blank page: the label's font at the cell's size, its character cell's
// top-left at the cell's text position, no smoothing, as a thermal head prints it.
MonoPicture FieldAlone(const FieldCell& cell, const std::string& local, int dpi) {
  InstallFontSubstitutions();
  QImage page = BlankLabelPage(dpi);
  QPainter painter(&page);
  painter.setRenderHint(QPainter::Antialiasing, false);
  QFont font(LabelFontFamily());
  font.setWeight(QFont::Normal);
  font.setPixelSize(FontPixelSize(cell.points, dpi));
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(QPoint(cell.x, cell.y + QFontMetrics(font).ascent()), LocalToUnicode(local));
  painter.end();
  return ToMonoPicture(page);
}

}  // namespace

bool BlackAt(const MonoPicture& picture, int x, int y) {
  return x >= 0 && y >= 0 && x < picture.width && y < picture.height && picture.Black(x, y);
}

bool Near(const MonoPicture& picture, int x, int y, bool black) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (BlackAt(picture, x + dx, y + dy) == black) return true;
  return false;
}

std::vector<std::string> FieldsOutOfPlace(const MonoPicture& printed, const LabelTexts& texts,
                                          LabelKind kind, int dpi, double tolerance) {
  std::vector<std::string> problems;
  for (const FieldCell& cell : FieldCells(kind)) {
    const std::string& text = TextOf(texts, cell.field);
    const MonoPicture expected = FieldAlone(cell, text, dpi);
    int ink = 0, missing = 0, extra = 0;
    QRect amiss;  // where the dots that differ are
    for (int y = cell.top; y < cell.bottom; ++y)
      for (int x = cell.left; x < cell.right; ++x) {
        const bool want = BlackAt(expected, x, y), have = BlackAt(printed, x, y);
        const bool lacking = want && !Near(printed, x, y, true);
        const bool surplus = have && !Near(expected, x, y, true);
        ink += want;
        missing += lacking;
        extra += surplus;
        if (lacking || surplus) amiss |= QRect(x, y, 1, 1);
      }
    if (missing + extra <= kSpeckDots + tolerance * ink) continue;
    std::ostringstream problem;
    problem << cell.name << " \"" << LocalToUnicode(text).toStdString() << "\": of its " << ink
            << " dots " << missing << " are missing from its cell, which has " << extra
            << " dots more; they differ within (" << amiss.left() << ", " << amiss.top() << ")-("
            << amiss.right() << ", " << amiss.bottom() << ")";
    problems.push_back(problem.str());
  }
  return problems;
}

}  // namespace printrelay::testing
