#include <gtest/gtest.h>

#include <zint.h>

#include <cstring>
#include <string>

#include "label/barcode.h"
#include "test_support.h"

namespace printrelay {
namespace {

using test::DecodeWithZbar;

QImage Bottom(const char* text) { return MakeBarCode(3, text, 2, 4, 150, 0, 3, 0); }
QImage Side(const char* text) { return MakeBarCode(3, text, 2, 4, 80, 90, 3, 0); }
QImage TestLabelCode(const char* text) { return MakeBarCode(3, text, 3, 6, 150, 0, 3, 0); }

// zint's own reading of a UTF-8 text as Latin-1 characters, as the bottom barcode is made.
QImage Utf8Symbol(const char* utf8) {
  zint_symbol* symbol = ZBarcode_Create();
  symbol->symbology = BARCODE_CODE128;
  symbol->input_mode = UNICODE_MODE;
  symbol->scale = 1.0f;
  symbol->height = 75.0f;
  symbol->show_hrt = 0;
  symbol->output_options |= BARCODE_QUIET_ZONES;
  QImage picture;
  if (ZBarcode_Encode_and_Buffer(symbol, reinterpret_cast<const unsigned char*>(utf8),
                                 static_cast<int>(std::strlen(utf8)), 0) < ZINT_ERROR) {
    picture = QImage(symbol->bitmap, symbol->bitmap_width, symbol->bitmap_height,
                     symbol->bitmap_width * 3, QImage::Format_RGB888)
                  .convertToFormat(QImage::Format_RGB32);
  }
  ZBarcode_Delete(symbol);
  return picture;
}

TEST(MakeBarCode, SizesFollowModuleWidthAndBarHeight) {
  const struct {
    const char* name;
    QImage picture;
    QSize size;
  } rows[] = {
      // 10 quiet modules each side at 2 dots a module: 20 dots each side.
      {"bottom, 13 characters", Bottom("20231217-0001"), {268 + 40, 150}},
      {"bottom, 5 characters", Bottom("A7-12"), {180 + 40, 150}},
      {"side runs down the page", Side("A7-12"), {80, 180 + 40}},
      {"test label, 3 dots a module", TestLabelCode("A7-12"), {270 + 60, 150}},
  };
  for (const auto& row : rows) EXPECT_EQ(row.picture.size(), row.size) << row.name;
}

// The bottom band leaves 600 dots from x 170 to the frame.
TEST(MakeBarCode, TwentyCharacterOrderNumberFitsTheBottomBand) {
  EXPECT_LE(Bottom("2023121700012345-100").width(), 600);
  EXPECT_LE(Bottom("SO-2023-12-17-000123").width(), 600);
}

TEST(MakeBarCode, NoPictureForNothingToEncodeOrARefusedText) {
  EXPECT_TRUE(MakeBarCode(3, nullptr, 2, 4, 150, 0, 3, 0).isNull());
  EXPECT_TRUE(Bottom("").isNull());
  EXPECT_TRUE(Bottom(std::string(200, '7').c_str()).isNull());  // beyond Code 128's length
}

// Order numbers are taken as the bytes received: bytes above 127 must reach the symbol
// unchanged (as ISO 8859-1 characters), not be re-read as UTF-8 or dropped.
TEST(MakeBarCode, RawBytesAreEncodedUnchanged) {
  const struct {
    const char* name;
    const char* bytes;
    const char* sameCharactersAsUtf8;
    std::string zbarReads;  // zbar ignores FNC4 and shows each byte's low 7 bits
  } rows[] = {
      {"Latin-1 letter", "A\xE9-1", "A\xC3\xA9-1", "Ai-1"},
      {"GBK bytes of 共件", "\xB9\xB2\xBC\xFE", "\xC2\xB9\xC2\xB2\xC2\xBC\xC3\xBE", "92<~"},
  };
  for (const auto& row : rows) {
    const QImage picture = Bottom(row.bytes);
    ASSERT_FALSE(picture.isNull()) << row.name;
    EXPECT_EQ(picture, Utf8Symbol(row.sameCharactersAsUtf8)) << row.name;
    EXPECT_EQ(DecodeWithZbar(picture), row.zbarReads) << row.name;
  }
}

TEST(MakeBarCode, PicturesDecodeBackToTheirText) {
  const struct {
    const char* name;
    QImage picture;
    std::string text;
  } rows[] = {
      {"bottom with batch suffix", Bottom("20231217-0001-3"), "20231217-0001-3"},
      {"side, turned", Side("A7-12"), "A7-12"},
      {"test label", TestLabelCode("A0123"), "A0123"},
      {"lower case and punctuation", Bottom("ab.c/d+e"), "ab.c/d+e"},
  };
  for (const auto& row : rows) EXPECT_EQ(DecodeWithZbar(row.picture), row.text) << row.name;
}

TEST(MakeBarCode, EachCallIsAFreshSymbol) {
  // zint rewrites a symbol's height while encoding; a reused symbol would drift.
  const QImage first = Bottom("A7-1");
  Side("A7-1");
  EXPECT_EQ(Bottom("A7-1"), first);
}

}  // namespace
}  // namespace printrelay
