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

// The room a barcode's picture (quiet zones included) has on its label, in printer dots, right
// and bottom exclusive: from where it is drawn to the frame. Within it the whole symbol is on
// the label; past it, the symbol runs over the frame and off the label, where the media's edge
// cuts it and no scanner reads it. Only the three barcodes have one.
struct PictureRoom {
  int left = 0, top = 0, right = 0, bottom = 0;
};
PictureRoom RoomOf(PictureSource barcode);
// Whether a picture of that size, drawn where the layout draws it, stays within its room.
bool FitsRoom(PictureSource barcode, int width, int height);

// 26 operations: frame, grid, captions, the six texts, two barcodes, the logo.
std::span<const DrawOp> ProductionLabelOps();
// 21 operations: frame, grid, captions, the six texts, one barcode.
std::span<const DrawOp> TestLabelOps();

}  // namespace printrelay
