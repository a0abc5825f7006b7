#pragma once
// The two label layouts as tables of drawing operations in printer dots, walked in order by
// the renderer. Plain data, so the layout can be checked without drawing.
#include <span>
#include <string_view>

namespace printrelay {

enum class DrawKind {
  Rectangle,      // outline with the pen, inside filled white; (x1, y1) to (x2, y2)
  Line,           // (x1, y1) to (x2, y2)
  FontSize,       // points
  Text,           // top-left of the character cell at (x1, y1)
  Picture,        // own size, top-left at (x1, y1)
  StretchPicture  // scaled into (x1, y1)-(x2, y2), right and bottom edges excluded
};

enum class TextSource { Fixed, Code, Pieces, Member, Area, Addr, Supplier };
enum class PictureSource { None, BottomBarcode, SideBarcode, Logo, TestBarcode };

struct DrawOp {
  DrawKind kind;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int points = 0;
  TextSource text = TextSource::Fixed;
  std::string_view fixedText = {};  // code page 936 bytes, for TextSource::Fixed
  PictureSource picture = PictureSource::None;
};

// 26 operations: frame, grid, captions, the six texts, two barcodes, the logo.
std::span<const DrawOp> ProductionLabelOps();
// 21 operations: frame, grid, captions, the six texts, one barcode.
std::span<const DrawOp> TestLabelOps();

}  // namespace printrelay
