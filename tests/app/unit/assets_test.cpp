/*
 * Checks the pictures and version strings built into the program against fixed expectations. The
 * pictures are looked at in two ways: decoded through QImage for size, colour and single pixels,
 * and as raw file bytes through Bytes for what decoding hides, such as PNG colour type and JPEG
 * scan structure. The tests share no state and can run in any order.
 */
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "assets/version.h"

namespace printrelay {
namespace {

QByteArray Bytes(const char* resource) {
  QFile file(resource);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << resource;
  return file.readAll();
}

// PNG IHDR: bit depth at byte 24, colour type at byte 25 (2 = RGB, 6 = RGBA).
std::pair<int, int> PngDepthAndColourType(const QByteArray& png) {
  // Needs at least 26 bytes. The calls below come after the loop that has shown each picture to
  // load.
  return {static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

TEST(Assets, PicturesLoadWithTheirSizesAndFormats) {
  struct Case {
    const char* resource;
    int width, height;
    bool alpha;
    bool colourContent;  // the grid background is black and white by design
  };
  const Case cases[] = {
      {kIconResource, 32, 32, true, true},
      {kBackgroundResource, 368, 291, false, false},
      {kLogoResource, 133, 136, false, true},
      {kWindowPictureResource, 443, 488, false, true},
  };
  for (const Case& c : cases) {
    QImage image(c.resource);
    // Ends the test at once, as a null image would fail every check after it.
    ASSERT_FALSE(image.isNull()) << c.resource;
    EXPECT_EQ(image.size(), QSize(c.width, c.height)) << c.resource;
    EXPECT_EQ(image.hasAlphaChannel(), c.alpha) << c.resource;
    EXPECT_EQ(!image.isGrayscale(), c.colourContent) << c.resource;
  }
  // Read from the file's header, because the decoded image's format need not be the one stored.
  EXPECT_EQ(PngDepthAndColourType(Bytes(kIconResource)), std::make_pair(8, 6));
  EXPECT_EQ(PngDepthAndColourType(Bytes(kBackgroundResource)), std::make_pair(8, 2));
  EXPECT_EQ(PngDepthAndColourType(Bytes(kWindowPictureResource)), std::make_pair(8, 2));
}

TEST(Assets, IconIsTransparentAroundItsPictogram) {
  QImage icon(kIconResource);
  // hasAlphaChannel tells only that the format can hold transparency, so pixels are sampled: two
  // top corners must be clear and a point inside opaque.
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(icon.pixel(31, 0)), 0);
  EXPECT_EQ(qAlpha(icon.pixel(16, 20)), 255);
}

TEST(Assets, LogoIsAProgressiveJpeg) {
  const QByteArray jpeg = Bytes(kLogoResource);
  ASSERT_GT(jpeg.size(), 4);
  EXPECT_EQ(jpeg.left(2), QByteArray("\xFF\xD8", 2));
  const int sof2 = jpeg.indexOf(QByteArray("\xFF\xC2", 2));
  const int sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
  // Has to stop the test: a missing marker gives -1, which would pass the order check below.
  ASSERT_GE(sof2, 0) << "no SOF2 marker";
  EXPECT_LT(sof2, sos);
  EXPECT_EQ(jpeg.indexOf(QByteArray("\xFF\xC0", 2)), -1) << "baseline frame present";
  // Scan data cannot imitate this marker, as an FF byte in it is followed by a stuffed 00.
  EXPECT_GT(jpeg.count(QByteArray("\xFF\xDA", 2)), 1) << "a progressive file has several scans";
}

TEST(Assets, BackgroundLinesWhereThePreviewExpectsThem) {
  // In this format each pixel has alpha 255, as qRgb gives, so whole values can be compared.
  const QImage bg = QImage(kBackgroundResource).convertToFormat(QImage::Format_RGB32);
  auto isBlack = [&](int x, int y) { return bg.pixel(x, y) == qRgb(0, 0, 0); };
  auto isWhite = [&](int x, int y) { return bg.pixel(x, y) == qRgb(255, 255, 255); };
  auto isStub = [&](int x, int y) {
    const int g = qGray(bg.pixel(x, y));
    // Grey between the limits, so neither a black line nor the white ground passes as a stub.
    return g > 160 && g < 250;
  };
  // Horizontal lines: frame rows 3-4 and 283-284, rules 51-52 ... 211-212, across the frame.
  for (int row : {3, 4, 51, 52, 91, 92, 131, 132, 171, 172, 211, 212, 283, 284}) {
    // The samples take in both frame columns at each side and points between them.
    for (int x : {4, 5, 60, 200, 362, 363, 364}) EXPECT_TRUE(isBlack(x, row)) << x << "," << row;
    EXPECT_TRUE(isStub(1, row)) << row;
    EXPECT_TRUE(isStub(366, row)) << row;
  }
  for (int row : {2, 5, 50, 53, 90, 93, 210, 213, 282, 285})
    EXPECT_TRUE(isWhite(200, row)) << row;
  // Frame columns 4-5 and 363-364 from row 3 to 284; stubs above and below.
  for (int col : {4, 5, 363, 364}) {
    for (int y : {3, 30, 150, 250, 284}) EXPECT_TRUE(isBlack(col, y)) << col << "," << y;
    EXPECT_TRUE(isStub(col, 1)) << col;
    EXPECT_TRUE(isStub(col, 288)) << col;
  }
  // Row 150 lies between the rules at 131-132 and 171-172, so only a vertical line could be black
  // there. The columns beside the frame lines fix their width at two.
  for (int col : {0, 3, 6, 362, 365, 367}) EXPECT_FALSE(isBlack(col, 150)) << col;
  // The vertical rule: columns 110-111, rows 51-212 only.
  for (int col : {110, 111}) {
    for (int y : {51, 70, 150, 212}) EXPECT_TRUE(isBlack(col, y)) << col << "," << y;
    EXPECT_TRUE(isWhite(col, 30));
    EXPECT_TRUE(isWhite(col, 250));
  }
  EXPECT_TRUE(isWhite(109, 70));
  EXPECT_TRUE(isWhite(112, 70));
  // A caption in each left cell, the right cells empty.
  for (int cell = 0; cell < 4; ++cell) {
    // Rules come every 40 rows and are 2 thick, leaving 38 rows a cell: cell 0 covers rows 53 to
    // 90, cell 3 rows 173 to 210.
    const int top = 53 + 40 * cell;
    int dark = 0, darkRight = 0;
    for (int y = top; y < top + 38; ++y) {
      for (int x = 6; x < 110; ++x) dark += qGray(bg.pixel(x, y)) < 128;
      // The limit is much stricter than for captions: even faint grey counts as a mark in a cell
      // that must be empty.
      for (int x = 112; x < 363; ++x) darkRight += qGray(bg.pixel(x, y)) < 250;
    }
    EXPECT_GT(dark, 40) << "caption " << cell;
    EXPECT_EQ(darkRight, 0) << "right cell " << cell;
  }
}

TEST(Assets, VersionRecord) {
  EXPECT_STREQ(kVersion, "1.0.0.0");
  EXPECT_STREQ(kDescription, "A Label printing service.");
}

}  // namespace
}  // namespace printrelay
