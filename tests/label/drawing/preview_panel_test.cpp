#include <gtest/gtest.h>

#include <QLabel>

#include <algorithm>
#include <cctype>

#include "label/preview_panel.h"
#include "test_support.h"

namespace printrelay {
namespace {

using Field = PreviewPanel::Field;
using test::InkIn;
using test::Local;

TEST(PreviewPanel, StartsWithSampleTextsAndNoBarcode) {
  PreviewPanel panel;
  EXPECT_EQ(panel.geometry(), QRect(27, 0, 369, 313));
  EXPECT_EQ(panel.Text(Field::Pieces), Local("共1/3件"));
  EXPECT_EQ(panel.PCSLabel->text(), QString::fromUtf8("共1/3件"));
  const std::string code = panel.Text(Field::Code);
  ASSERT_GE(code.size(), 2u);
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(code[0])));
  EXPECT_TRUE(std::all_of(code.begin() + 1, code.end(), [](char c) { return std::isdigit(c); }));
  for (Field field : {Field::Member, Field::Area, Field::Addr, Field::Supplier}) {
    EXPECT_FALSE(panel.Text(field).empty());
    EXPECT_GE(static_cast<unsigned char>(panel.Text(field)[0]), 0x81);  // Chinese
  }
  EXPECT_TRUE(panel.Barcode().isNull());
  const QImage shown = panel.grab().toImage();
  EXPECT_GT(InkIn(shown, QRect(24, 8, 113, 41)), 50);
}

TEST(PreviewPanel, FieldsHaveTheirBoxesFontsAndAlignment) {
  PreviewPanel panel;
  const struct {
    QLabel* label;
    QRect box;
    int pixelSize;
    bool bold;
    Qt::Alignment horizontal;
  } rows[] = {
      {panel.CodeLabel, {24, 8, 113, 41}, 29, true, Qt::AlignLeft},
      {panel.PCSLabel, {168, 8, 161, 41}, 32, true, Qt::AlignLeft},
      {panel.MemberLabel, {112, 50, 241, 38}, 29, false, Qt::AlignHCenter},
      {panel.AreaLabel, {112, 96, 241, 38}, 24, false, Qt::AlignHCenter},
      {panel.AddrLabel, {112, 136, 241, 38}, 19, false, Qt::AlignHCenter},
      {panel.SupplierLabel, {112, 176, 241, 38}, 24, false, Qt::AlignHCenter},
  };
  for (const auto& row : rows) {
    const QString name = row.label->objectName();
    EXPECT_EQ(row.label->geometry(), row.box) << name.toStdString();
    EXPECT_EQ(row.label->font().pixelSize(), row.pixelSize) << name.toStdString();
    EXPECT_EQ(row.label->font().bold(), row.bold) << name.toStdString();
    EXPECT_EQ(row.label->alignment(), Qt::AlignTop | row.horizontal) << name.toStdString();
    EXPECT_FALSE(row.label->wordWrap());
  }
  EXPECT_EQ(panel.Image1->geometry(), QRect(-2, 0, 360, 290));
  EXPECT_EQ(panel.barcodeImg->geometry(), QRect(24, 217, 313, 64));
}

TEST(PreviewPanel, TextsComeBackByteForByte) {
  PreviewPanel panel;
  const std::string rows[] = {"", Local("共/件"), "A7-\xFF\xB9", Local("华南五金")};
  for (const std::string& text : rows) {
    panel.SetText(Field::Member, text);
    EXPECT_EQ(panel.Text(Field::Member), text);
  }
}

// A customer name from a request must show as typed, never as markup.
TEST(PreviewPanel, MarkupInATextIsShownAsPlainText) {
  PreviewPanel panel;
  panel.SetText(Field::Member, "<b>X</b>");
  EXPECT_EQ(panel.MemberLabel->textFormat(), Qt::PlainText);
  EXPECT_EQ(panel.MemberLabel->text(), QStringLiteral("<b>X</b>"));
  // Shown as markup it would be one bold X, about 20 pixels wide; as typed it is eight
  // characters.
  const QImage shown = panel.MemberLabel->grab().toImage();
  int left = shown.width(), right = -1;
  for (int x = 0; x < shown.width(); ++x) {
    if (InkIn(shown, QRect(x, 0, 1, shown.height())) > 0) {
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  EXPECT_GT(right - left, 80);
}

TEST(PreviewPanel, WideCentredTextIsCutEquallyOnBothSides) {
  PreviewPanel panel;
  // Dots sit on the baseline only; the one tall character must land in the middle.
  const std::string dots(80, '.');
  panel.SetText(Field::Member, dots + Local("中") + dots);
  EXPECT_EQ(panel.MemberLabel->size(), QSize(241, 38));
  const QImage shown = panel.MemberLabel->grab().toImage();
  const QRect upperHalf(0, 0, 241, 15);
  EXPECT_GT(InkIn(shown, QRect(105, 0, 31, 15)), 10);
  EXPECT_EQ(InkIn(shown, upperHalf), InkIn(shown, QRect(105, 0, 31, 15)));
  // The dots reach both edges.
  EXPECT_GT(InkIn(shown, QRect(0, 15, 10, 23)), 0);
  EXPECT_GT(InkIn(shown, QRect(231, 15, 10, 23)), 0);
}

TEST(PreviewPanel, BarcodeIsCentredAtItsOwnSizeAndClipped) {
  const struct {
    const char* name;
    QSize picture;
    QPoint offset;  // of the picture's top-left inside the 313 x 64 box
  } rows[] = {
      {"smaller", {100, 40}, {106, 12}},
      {"150 rows show rows 43 to 106", {200, 150}, {56, -43}},
      {"wider than the box shows its middle", {400, 64}, {-43, 0}},
      {"odd difference rounds toward zero", {312, 63}, {0, 0}},
  };
  for (const auto& row : rows) {
    PreviewPanel panel;
    // Each pixel says where it came from: red = column % 256, green = row.
    QImage picture(row.picture, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x % 256, y, 77));
    panel.SetBarcode(picture);
    EXPECT_EQ(panel.Barcode(), picture) << row.name;
    const QImage shown = panel.grab(QRect(24, 217, 313, 64)).toImage();
    for (QPoint at : {QPoint(0, 0), QPoint(312, 63), QPoint(156, 32)}) {
      const QPoint source = at - row.offset;
      if (!picture.rect().contains(source)) continue;
      EXPECT_EQ(shown.pixel(at), picture.pixel(source))
          << row.name << " at " << at.x() << "," << at.y();
    }
  }
  PreviewPanel panel;
  panel.SetBarcode(QImage());
  EXPECT_TRUE(panel.Barcode().isNull());
}

}  // namespace
}  // namespace printrelay
