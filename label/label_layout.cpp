#include "label/label_layout.h"

#include "label/local_texts.h"

namespace printrelay {
namespace {

using namespace local_texts;

constexpr DrawOp Rect(int x1, int y1, int x2, int y2) {
  return {DrawKind::Rectangle, x1, y1, x2, y2};
}
constexpr DrawOp Line(int x1, int y1, int x2, int y2) { return {DrawKind::Line, x1, y1, x2, y2}; }
constexpr DrawOp Font(int points) { return {DrawKind::FontSize, 0, 0, 0, 0, points}; }
constexpr DrawOp Caption(int x, int y, std::string_view text) {
  return {DrawKind::Text, x, y, 0, 0, 0, TextSource::Fixed, text};
}
constexpr DrawOp Text(int x, int y, TextSource source) {
  return {DrawKind::Text, x, y, 0, 0, 0, source};
}
constexpr DrawOp Picture(int x, int y, PictureSource source) {
  return {DrawKind::Picture, x, y, 0, 0, 0, TextSource::Fixed, {}, source};
}
constexpr DrawOp Stretch(int x1, int y1, int x2, int y2, PictureSource source) {
  return {DrawKind::StretchPicture, x1, y1, x2, y2, 0, TextSource::Fixed, {}, source};
}

constexpr DrawOp kProductionLabel[] = {
    Rect(20, 15, 770, 615),
    // The rows start at the left column's right side: the side barcode has the column.
    Line(120, 115, 770, 115),
    Line(120, 195, 770, 195),
    Line(120, 275, 770, 275),
    Line(120, 355, 770, 355),
    Line(120, 435, 770, 435),
    Line(120, 15, 120, 435),
    Line(250, 115, 250, 435),
    Font(14),
    Caption(130, 125, kCustomerCaption),
    Caption(130, 205, kAreaCaption),
    Caption(130, 285, kAddressCaption),
    Caption(130, 365, kSupplierCaption),
    Font(18),
    Text(130, 25, TextSource::Code),
    Text(420, 25, TextSource::Pieces),
    Font(14),
    Text(270, 125, TextSource::Member),
    Text(270, 205, TextSource::Area),
    Font(10),
    Text(270, 285, TextSource::Addr),
    Font(14),
    Text(270, 365, TextSource::Supplier),
    Picture(170, 455, PictureSource::BottomBarcode),
    Picture(35, 35, PictureSource::SideBarcode),
    Stretch(670, 19, 765, 112, PictureSource::Logo),
};

constexpr DrawOp kTestLabel[] = {
    Rect(20, 15, 770, 615),
    Line(20, 115, 770, 115),
    Line(20, 195, 770, 195),
    Line(20, 275, 770, 275),
    Line(20, 355, 770, 355),
    Line(20, 435, 770, 435),
    Line(190, 115, 190, 435),
    Font(18),
    Caption(30, 125, kCustomerCaption),
    Caption(30, 205, kAreaCaption),
    Caption(30, 285, kAddressCaption),
    Caption(30, 365, kSupplierCaption),
    Text(50, 25, TextSource::Code),
    Text(370, 25, TextSource::Pieces),
    // The values stand 5 dots above their captions, except the address.
    Text(210, 120, TextSource::Member),
    Text(210, 200, TextSource::Area),
    Font(14),
    Text(210, 285, TextSource::Addr),
    Font(18),
    Text(210, 360, TextSource::Supplier),
    Picture(80, 455, PictureSource::TestBarcode),
};

static_assert(std::size(kProductionLabel) == 26);
static_assert(std::size(kTestLabel) == 21);

// Where the frame (20, 15)-(770, 615) stops each barcode: the bottom ones run right from
// their place to it, the side one runs down its column to it (its column has no grid line
// across at the bottom, and the bottom barcode starts right of it).
constexpr int kFrameRight = 770;
constexpr int kFrameBottom = 615;

}  // namespace

PictureRoom RoomOf(PictureSource barcode) {
  switch (barcode) {
    case PictureSource::BottomBarcode:
      return {170, 455, kFrameRight, kFrameBottom};
    case PictureSource::SideBarcode:
      return {35, 35, 120, kFrameBottom};
    case PictureSource::TestBarcode:
      return {80, 455, kFrameRight, kFrameBottom};
    case PictureSource::None:
    case PictureSource::Logo:
      break;
  }
  return {};
}

bool FitsRoom(PictureSource barcode, int width, int height) {
  const PictureRoom room = RoomOf(barcode);
  return width <= room.right - room.left && height <= room.bottom - room.top;
}

std::span<const DrawOp> ProductionLabelOps() { return kProductionLabel; }
std::span<const DrawOp> TestLabelOps() { return kTestLabel; }

}  // namespace printrelay
