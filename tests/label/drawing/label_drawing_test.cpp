#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>

#include "label/barcode.h"
#include "label/codepage.h"
#include "label/fonts.h"
#include "label/label_drawing.h"
#include "label/label_layout.h"
#include "label/mono_image.h"
#include "support/label_fields.h"
#include "test_support.h"

namespace printrelay {
namespace {

using test::DecodeWithZbar;
using test::InkIn;
using test::IsDark;
using test::Local;

constexpr int kDpi = 203;
constexpr const char* kOrderNo = "20231217-0001";

LabelTexts SampleTexts() {
  LabelTexts texts;
  texts.Code = "A7";
  texts.Pieces = Local("共2/5件");
  texts.Member = Local("华南五金");
  texts.Area = Local("广州");
  texts.Addr = Local("天河区中山大道西123号");
  texts.Supplier = Local("东莞精工");
  return texts;
}

QImage SolidLogo() {
  QImage logo(133, 136, QImage::Format_RGB32);
  logo.fill(QColor(200, 0, 0));
  return logo;
}

QImage Production(const LabelTexts& texts, const char* orderNo = kOrderNo) {
  return RenderProductionLabel(kDpi, texts, MakeBarCode(3, orderNo, 2, 4, 150, 0, 3, 0),
                               MakeBarCode(3, orderNo, 2, 4, 80, 90, 3, 0), SolidLogo());
}

TEST(LabelPage, IsOneEightyByEightyThreeMillimetres) {
  EXPECT_EQ(LabelPageSizeInDots(203), QSize(1439, 663));
  EXPECT_EQ(LabelPageSizeInDots(300), QSize(2126, 980));
}

TEST(LabelFonts, PointsToPixelsHalvesAwayFromZero) {
  const struct {
    int points, dpi, pixels;
  } rows[] = {{10, 203, 28}, {14, 203, 39}, {18, 203, 51}, {10, 300, 42},
              {14, 300, 58}, {18, 300, 75}, {1, 36, 1},    {3, 12, 1}};
  for (const auto& row : rows) {
    EXPECT_EQ(FontPixelSize(row.points, row.dpi), row.pixels) << row.points << "pt " << row.dpi;
  }
}

TEST(LabelFonts, ChineseFontNameReachesTheCjkFont) {
  InstallFontSubstitutions();
  QFont font(LabelFontFamily());
  font.setPixelSize(39);
  EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("WenQuanYi Micro Hei"));
  EXPECT_TRUE(QFontMetrics(font).inFont(QChar(0x5BA2)));  // 客
}

// Where the production table puts lines, and where it leaves the page white.
TEST(ProductionLabel, FrameAndGridWhereTheTablePutsThem) {
  const QImage page = Production(SampleTexts());
  const struct {
    const char* name;
    QPoint at;
    bool dark;
  } rows[] = {
      {"frame left", {20, 520}, true},
      {"frame right", {770, 520}, true},
      {"frame top", {300, 15}, true},
      {"frame bottom", {300, 615}, true},
      {"frame corner is square", {18, 13}, true},
      {"outside the frame", {16, 300}, false},
      {"outside the frame below", {300, 619}, false},
      {"row line 1", {700, 115}, true},
      {"row line 2", {700, 195}, true},
      {"row line 3", {700, 275}, true},
      {"row line 4", {700, 355}, true},
      {"row line 5", {700, 435}, true},
      {"row lines start at the column, not the frame", {27, 195}, false},
      {"bottom band line starts at the column too", {27, 435}, false},
      {"left column's right side", {120, 60}, true},
      {"left column ends at the bottom band", {120, 445}, false},
      {"caption and value cells", {250, 300}, true},
      {"top band is undivided", {250, 105}, false},
      {"bottom band is undivided", {250, 450}, false},
      {"inside the frame is white", {600, 150}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsDark(page, row.at.x(), row.at.y()), row.dark) << row.name;
  }
  // Lines are 5 dots wide, centred on their coordinates.
  for (int y = 113; y <= 117; ++y) EXPECT_TRUE(IsDark(page, 600, y)) << y;
  EXPECT_FALSE(IsDark(page, 600, 111));
  EXPECT_FALSE(IsDark(page, 600, 119));
}

TEST(ProductionLabel, BothBarcodesDecodeToTheOrderNumber) {
  const QImage page = Production(SampleTexts());
  // The bottom one across the bottom band, the side one down the left column.
  const QImage bottom = page.copy(QRect(125, 440, 640, 172));
  const QImage side = page.copy(QRect(24, 24, 93, 408));
  EXPECT_EQ(DecodeWithZbar(bottom), kOrderNo);
  EXPECT_EQ(DecodeWithZbar(side), kOrderNo);
  // Bars run across the side column: ink changes down the column, not across it.
  const int downTheColumn = InkIn(page, QRect(75, 60, 1, 200));
  EXPECT_GT(downTheColumn, 40);
  EXPECT_LT(downTheColumn, 160);
  for (int y = 60; y < 260; ++y) {
    const int across = InkIn(page, QRect(40, y, 70, 1));
    EXPECT_TRUE(across == 0 || across == 70) << y;
  }
  EXPECT_EQ(InkIn(page, QRect(35, 35, 80, 18)), 0);  // quiet zone at its top
}

TEST(ProductionLabel, LogoIsStretchedIntoItsCorner) {
  const QImage page = Production(SampleTexts());
  const QColor logoRed(200, 0, 0);
  EXPECT_EQ(page.pixelColor(670, 19), logoRed);
  EXPECT_EQ(page.pixelColor(764, 111), logoRed);
  EXPECT_NE(page.pixelColor(669, 60), logoRed);
  EXPECT_NE(page.pixelColor(700, 18), logoRed);
  EXPECT_NE(page.pixelColor(765, 60), logoRed);
  EXPECT_NE(page.pixelColor(700, 112), logoRed);
}

TEST(ProductionLabel, CaptionsAreDrawnWithChineseGlyphs) {
  const QImage page = Production(SampleTexts());
  const QRect customer(125, 120, 120, 70), area(125, 200, 120, 70);
  const QRect address(125, 280, 120, 70), supplier(125, 360, 120, 70);
  for (const QRect& cell : {customer, area, address, supplier}) EXPECT_GT(InkIn(page, cell), 150);
  // 地区 and 地址 share their first character: replacement boxes would make them equal.
  const QRect firstChar(130, 0, 39, 45), secondChar(169, 0, 39, 45);
  EXPECT_EQ(page.copy(firstChar.translated(0, 205)), page.copy(firstChar.translated(0, 285)));
  EXPECT_NE(page.copy(secondChar.translated(0, 205)), page.copy(secondChar.translated(0, 285)));
}

TEST(ProductionLabel, LongAddressRunsOverTheFrameOnItsWhiteCell) {
  LabelTexts texts = SampleTexts();
  texts.Addr = Local("广州市天河区中山大道西一二三号华南五金贸易有限公司仓库B区十二号门东侧");
  const QImage page = Production(texts);
  QFont font(LabelFontFamily());
  font.setPixelSize(28);
  const int cellHeight = QFontMetrics(font).height();
  // Not clipped: ink beyond the frame's right side.
  EXPECT_GT(InkIn(page, QRect(780, 285, 300, cellHeight)), 50);
  // The frame line is hidden wherever the cell covers it, bar the glyphs' own ink.
  const QRect frameUnderCell(768, 286, 5, cellHeight - 2);
  EXPECT_LT(InkIn(page, frameUnderCell), frameUnderCell.width() * frameUnderCell.height() / 2);
  // Above and below the cell the frame is whole.
  EXPECT_EQ(InkIn(page, QRect(768, 240, 5, 20)), 100);
}

TEST(ProductionLabel, LongCodeRunsUnderThePieceText) {
  LabelTexts shortCode = SampleTexts();
  LabelTexts longCode = SampleTexts();
  longCode.Code = "WAREHOUSE-B-SHELF-0042-XL";
  const QImage withShort = Production(shortCode);
  const QImage withLong = Production(longCode);
  QFont font(LabelFontFamily());
  font.setPixelSize(51);
  const QFontMetrics metrics(font);
  const QRect pieceCell(420, 25, metrics.horizontalAdvance(LocalToUnicode(longCode.Pieces)),
                        metrics.height());
  // The piece text is drawn after the code and its cell covers the code's tail.
  EXPECT_EQ(withLong.copy(pieceCell), withShort.copy(pieceCell));
  EXPECT_GT(InkIn(withLong, QRect(pieceCell.right() + 5, 30, 60, 40)), 0);
}

TEST(ProductionLabel, MissingBarcodesLeaveTheirPlacesBlank) {
  const QImage page = RenderProductionLabel(kDpi, SampleTexts(), QImage(), QImage(), QImage());
  EXPECT_EQ(InkIn(page, QRect(125, 440, 640, 172)), 0);
  EXPECT_EQ(InkIn(page, QRect(24, 24, 93, 408)), 0);
  EXPECT_EQ(InkIn(page, QRect(670, 19, 95, 93)), 0);
}

TEST(TestLabel, FrameGridAndBarcodeWhereItsTableSays) {
  LabelTexts texts = SampleTexts();
  texts.Pieces = Local("共3件");
  const QImage page = RenderTestLabel(kDpi, texts, MakeBarCode(3, "A0123", 3, 6, 150, 0, 3, 0));
  const struct {
    const char* name;
    QPoint at;
    bool dark;
  } rows[] = {
      {"frame left", {20, 520}, true},
      {"row lines run from the frame", {27, 115}, true},
      {"row line 5 from the frame", {27, 435}, true},
      {"caption and value cells", {190, 300}, true},
      {"no production column", {120, 300}, false},
      {"no production cell split", {250, 300}, false},
      {"cell split ends at the bottom band", {190, 445}, false},
      {"no logo", {700, 60}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsDark(page, row.at.x(), row.at.y()), row.dark) << row.name;
  }
  EXPECT_EQ(DecodeWithZbar(page.copy(QRect(25, 440, 740, 172))), "A0123");
  EXPECT_EQ(InkIn(page, QRect(24, 24, 93, 88)) > 0, true);  // the code at (50, 25)
}

// Each barcode's room starts where its table draws it.
TEST(LabelLayouts, EachBarcodeRoomStartsAtItsPicture) {
  for (auto ops : {ProductionLabelOps(), TestLabelOps()}) {
    for (const DrawOp& op : ops) {
      if (op.kind != DrawKind::Picture) continue;
      const PictureRoom room = RoomOf(op.picture);
      EXPECT_EQ(room.left, op.x1);
      EXPECT_EQ(room.top, op.y1);
    }
  }
}

// A barcode that runs past the frame is cut off: refused, with its length and the room. At
// 2 dots a module a letter takes 22 dots; the side barcode (580 dots of room) is the first to
// run out.
TEST(ProductionLabel, BarcodesThatRunPastTheFrameAreRefused) {
  struct Row {
    const char* name;
    std::string orderNo;
    std::string error;  // empty: fits
  };
  const Row rows[] = {
      {"no order number: no barcode, as ever", "", ""},
      {"a usual order number", "20231217-0001", ""},
      {"21 letters: 572 dots", std::string(21, 'K'), ""},
      {"22 letters: 594 dots",
       std::string(22, 'K'),
       "The order number is too long for the label: its barcode is 594 dots long at 2 dots a "
       "module, the label has room for 580"},
      {"more than Code 128 holds", std::string(200, 'K'),
       "The order number is too long for a barcode"},
  };
  for (const Row& row : rows) {
    std::string error;
    try {
      RequireBarcodesFit(row.orderNo, MakeProductionBarcodes(row.orderNo));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, row.error) << row.name;
  }
  // The test label's barcode, 3 dots a module, has 690 dots across the bottom band.
  EXPECT_NO_THROW(RequireTestBarcodeFits("A7-12", MakeTestBarcode("A7-12")));
  EXPECT_THROW(RequireTestBarcodeFits(std::string(20, 'K'), MakeTestBarcode(std::string(20, 'K'))),
               std::runtime_error);
}

// Each operation of both tables leaves its mark on the page where it says: a line or frame
// its ink at its middle, a text or picture ink where it starts.
TEST(LabelLayouts, RendererDrawsEveryOperation) {
  const QImage bottom = MakeBarCode(3, kOrderNo, 2, 4, 150, 0, 3, 0);
  const QImage side = MakeBarCode(3, kOrderNo, 2, 4, 80, 90, 3, 0);
  const QImage testBarcode = MakeBarCode(3, "A0123", 3, 6, 150, 0, 3, 0);
  const struct {
    const char* name;
    std::span<const DrawOp> ops;
    QImage page;
  } labels[] = {
      {"production", ProductionLabelOps(),
       RenderProductionLabel(kDpi, SampleTexts(), bottom, side, SolidLogo())},
      {"test", TestLabelOps(), RenderTestLabel(kDpi, SampleTexts(), testBarcode)},
  };
  for (const auto& label : labels) {
    bool fontSet = false;
    for (const DrawOp& op : label.ops) {
      SCOPED_TRACE(std::string(label.name) + " operation at (" + std::to_string(op.x1) + ", " +
                   std::to_string(op.y1) + ")");
      switch (op.kind) {
        case DrawKind::FontSize:
          fontSet = true;
          break;
        case DrawKind::Rectangle:
          EXPECT_TRUE(IsDark(label.page, (op.x1 + op.x2) / 2, op.y1));
          EXPECT_TRUE(IsDark(label.page, op.x1, (op.y1 + op.y2) / 2));
          break;
        case DrawKind::Line:
          EXPECT_TRUE(IsDark(label.page, (op.x1 + op.x2) / 2, (op.y1 + op.y2) / 2));
          break;
        case DrawKind::Text:
          EXPECT_TRUE(fontSet) << "a text before any font size";
          EXPECT_GT(InkIn(label.page, QRect(op.x1, op.y1, 60, 40)), 0);
          break;
        case DrawKind::Picture:
        case DrawKind::StretchPicture:
          EXPECT_GT(InkIn(label.page, QRect(op.x1, op.y1, 80, 80)), 0);
          break;
      }
    }
  }
}

// Every field in the cell the layout gives it, checked against the field drawn alone there;
// the check itself must see a swap, a gap and a shift.
TEST(LabelFields, EachFieldIsInItsOwnCell) {
  const LabelTexts given = SampleTexts();
  LabelTexts swapped = given;
  std::swap(swapped.Member, swapped.Supplier);
  LabelTexts noAddress = given;
  noAddress.Addr.clear();
  LabelTexts shiftedCode = given;
  shiftedCode.Code = " " + given.Code;
  const QImage testBarcode = MakeBarCode(3, "A0123", 3, 6, 150, 0, 3, 0);
  const struct {
    const char* name;
    const LabelTexts& drawn;
    std::size_t problems;
  } cases[] = {
      {"as given", given, 0},
      {"customer and supplier swapped", swapped, 2},
      {"address missing", noAddress, 1},
      {"code one blank to the right", shiftedCode, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto production = testing::FieldsOutOfPlace(ToMonoPicture(Production(c.drawn)), given,
                                                       testing::LabelKind::Production, kDpi);
    EXPECT_EQ(production.size(), c.problems) << ::testing::PrintToString(production);
    const auto test = testing::FieldsOutOfPlace(
        ToMonoPicture(RenderTestLabel(kDpi, c.drawn, testBarcode)), given,
        testing::LabelKind::Test, kDpi);
    EXPECT_EQ(test.size(), c.problems) << ::testing::PrintToString(test);
  }
}

}  // namespace
}  // namespace printrelay
