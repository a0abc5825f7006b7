#pragma once
// A label drawn from a gLabels design: its merge fields filled, its texts fitted and its
// barcodes encoded once, as a value; then drawn in printer dots by one routine that serves the
// preview, the PDF for a driver and the raw picture. Barcodes keep whole dots per module, so
// they stay scannable at 203 dpi.
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "design/design.h"

class QPainter;

namespace printrelay {

// A field's value (UTF-8) by the name the design gives it; empty for a field the request lacks.
using DesignFieldLookup = std::function<std::string(std::string_view name)>;

// What a request's data cannot become on this design: "The field OrderNO cannot be drawn as
// EAN-13: …", "The field Addr does not fit its text on the label (…)". Nothing is printed.
class DesignFillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One object made ready: a text's lines and the size it is drawn at, a barcode's modules.
struct PreparedObject {
  std::vector<QString> lines;  // a text's typed lines, fields filled
  double fontSize = 0;         // points, after shrinking
  // A barcode: one bit per module, rows from the top; a linear symbol has one row.
  QImage modules;
  bool linear = false;
  int quietModules = 0;  // a linear symbol's quiet zone on either side, within its width
  QString humanText;     // printed under a linear symbol whose design shows its text
  QImage picture;        // an image object
};

struct DesignLabel {
  std::shared_ptr<const design::Design> design;
  std::vector<PreparedObject> objects;  // one per design object, in order
};

// The pictures a design names itself (not through a field), decoded once, by name; `baseDir`
// is where those named by file are read. Throws DesignFillError naming the object of one that
// cannot be read.
using DesignPictures = std::map<std::string, QImage>;
DesignPictures LoadDesignPictures(const design::Design& design, const std::string& baseDir);

// Fills and checks every object. Pictures come from `pictures` where it has them, else are read
// (from `baseDir` for a file). Throws DesignFillError; with `leftBlank` (a picture for the
// operator, never for printing) an object that cannot be filled is left blank instead and the
// reason added there.
DesignLabel PrepareDesignLabel(std::shared_ptr<const design::Design> design,
                               const DesignFieldLookup& fields, const std::string& baseDir = {},
                               const DesignPictures* pictures = nullptr,
                               std::vector<std::string>* leftBlank = nullptr);

// The design's label in whole dots at dpi.
QSize DesignPageSizeInDots(const design::Design& design, int dpi);
// Draws the label with its top-left at the painter's origin, one device pixel a printer dot.
void DrawDesignLabel(QPainter& painter, int dpi, const DesignLabel& label);
// The same on a white page of the label's size that says its resolution.
QImage RenderDesignLabel(int dpi, const DesignLabel& label);

}  // namespace printrelay
