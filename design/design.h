#pragma once
// A label designed in gLabels 3, as values: the label's size and shape and the objects drawn on
// it, in the order they are drawn. Lengths are points (1/72 in), as the document's own unit;
// colours are 0xRRGGBBAA. No Qt, no files: the reader fills it, the drawing walks it.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace printrelay::design {

// A cairo-style affine matrix (gLabels' a0..a5): a point (x, y) of the object, measured from
// its position, lands at (xx*x + xy*y + x0, yx*x + yy*y + y0) from that position.
struct Affine {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
  bool operator==(const Affine&) const = default;
};

struct Colour {
  std::uint32_t rgba = 0x000000ffu;
  bool Visible() const { return (rgba & 0xffu) != 0; }
  bool operator==(const Colour&) const = default;
};

// Literal text, or the name of a merge field filled from the request.
struct TextPiece {
  bool isField = false;
  std::string text;  // UTF-8; for a field, its name
  bool operator==(const TextPiece&) const = default;
};
using TextPieces = std::vector<TextPiece>;

enum class Justify { Left, Center, Right };
enum class VerticalAlign { Top, Center, Bottom };

struct TextObject {
  std::vector<TextPieces> lines;  // the lines the designer typed; each may still wrap
  std::string fontFamily = "Sans";
  double fontSize = 10;  // points
  bool bold = false;
  bool italic = false;
  Colour colour;
  double lineSpacing = 1;
  Justify justify = Justify::Left;
  VerticalAlign verticalAlign = VerticalAlign::Top;
  bool autoShrink = false;
};

struct BoxObject {
  double lineWidth = 1;
  Colour line;
  Colour fill{0};
};
struct EllipseObject {
  double lineWidth = 1;
  Colour line;
  Colour fill{0};
};
struct LineObject {
  double lineWidth = 1;
  Colour line;
};

// A picture stored in the document (name), or a file named relative to the document, or one
// whose name comes from a merge field.
struct ImageObject {
  std::string source;
  std::string field;
};

enum class Symbology { Code128, Code39, Code39Extended, Ean13, QrCode, DataMatrix, Gs1_128 };

struct BarcodeObject {
  Symbology symbology = Symbology::Code128;
  bool showText = false;
  bool checksum = true;
  Colour colour;
  TextPieces data;
};

using ObjectBody =
    std::variant<TextObject, BoxObject, EllipseObject, LineObject, ImageObject, BarcodeObject>;

struct DesignObject {
  std::string name;  // how messages name it: "Object-barcode 3 (line 14)"
  double x = 0, y = 0;
  double w = 0, h = 0;  // for a line: its dx, dy
  Affine matrix;
  ObjectBody body;
};

enum class LabelShape { Rectangle, Round, Ellipse, Cd };

struct Design {
  std::string part;  // the template's brand and part, for messages
  LabelShape shape = LabelShape::Rectangle;
  double width = 0, height = 0;  // points
  double cornerRadius = 0;
  std::vector<DesignObject> objects;
  // Pictures the document carries, by name: the bytes as stored (decoded from base64).
  std::map<std::string, std::string> embedded;
};

}  // namespace printrelay::design
