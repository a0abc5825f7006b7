#include <gtest/gtest.h>

#include <QImage>
#include <functional>
#include <random>
#include <string>

#include "label/mono_image.h"
#include "languages/printer_language.h"
#include "support/label_decoders.h"

namespace printrelay {
namespace {

using testing::DecodeEpl;
using testing::DecodeTspl;
using testing::DecodeZpl;

const LabelStock kLabel{180.0, 83.0, 2.0, 203};

// A label-sized picture with what compresses badly and what compresses well: noise, blank
// and black rows, rows repeated, runs longer than ZPL's largest count, and a width that is
// not a whole number of bytes.
MonoPicture Sample(int width = 1439, int height = 120) {
  MonoPicture picture(width, height);
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool black = false;
      if (y < 10)
        black = random() % 3 == 0;  // noise
      else if (y < 20)
        black = true;  // black to the last dot
      else if (y < 40)
        black = x >= 3 && x < 1300;  // a long run, then white
      else if (y < 60)
        black = x % 16 < 5;  // the same row again and again
      else if (y < 80)
        black = x == width - 1;  // only the last dot
      else if (y >= 100)
        black = (x / 7 + y) % 5 == 0;
      if (black) picture.SetBlack(x, y);
    }
  }
  return picture;
}

// The decoded picture is the sample in whole bytes: the sample's dots, and white padding.
void ExpectSamePicture(const MonoPicture& decoded, const MonoPicture& sample) {
  ASSERT_EQ(decoded.width, sample.RowBytes() * 8);
  ASSERT_EQ(decoded.height, sample.height);
  int wrong = 0;
  for (int y = 0; y < decoded.height; ++y)
    for (int x = 0; x < decoded.width; ++x)
      wrong += decoded.Black(x, y) != (x < sample.width && sample.Black(x, y));
  EXPECT_EQ(wrong, 0);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PrinterLanguage, TheSettingNamesALanguageOrTheDriver) {
  struct Case {
    const char* text;
    std::optional<PrinterLanguage> language;
  };
  const Case cases[] = {
      {"", PrinterLanguage::Driver},
      {"Driver", PrinterLanguage::Driver},
      {"driver", PrinterLanguage::Driver},
      {"TSPL", PrinterLanguage::Tspl},
      {"tspl", PrinterLanguage::Tspl},
      {"ZPL", PrinterLanguage::Zpl},
      {"Zpl", PrinterLanguage::Zpl},
      {"EPL", PrinterLanguage::Epl},
      {"EPL2", std::nullopt},
      {"ZPL II", std::nullopt},
      {"TSP", std::nullopt},
      {"Drivers", std::nullopt},
      {"PDF", std::nullopt},
      {"T\xD3PL", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePrinterLanguage(c.text), c.language);
  }
}

// A printer language only to a raw queue; the refusal names the queue and the command that
// makes a raw one for its device.
TEST(PrinterLanguage, APrinterLanguageNeedsARawQueue) {
  const struct {
    const char* name;
    PrinterLanguage language;
    const char* model;
    const char* device;
    std::string refusal;
  } cases[] = {
      {"raw queue", PrinterLanguage::Zpl, "Local Raw Printer", "socket://10.0.0.5:9100", ""},
      {"driver language anywhere", PrinterLanguage::Driver, "Zebra ZPL Label Printer", "", ""},
      {"model not known", PrinterLanguage::Tspl, "", "", ""},
      {"driver queue", PrinterLanguage::Zpl, "Zebra ZPL Label Printer", "socket://10.0.0.5:9100",
       "Printer Label is not a raw queue (its driver is Zebra ZPL Label Printer): [Printer] "
       "Language=ZPL needs a queue that passes the printer's language on unchanged; make one "
       "with: lpadmin -p Label -E -v socket://10.0.0.5:9100 -m raw"},
      {"IPP Everywhere queue, device not known", PrinterLanguage::Epl, "Label printer", "",
       "Printer Label is not a raw queue (its driver is Label printer): [Printer] Language=EPL "
       "needs a queue that passes the printer's language on unchanged; make one with: lpadmin "
       "-p Label -E -v URI -m raw"},
      {"TSPL", PrinterLanguage::Tspl, "Generic PDF Printer", "",
       "Printer Label is not a raw queue (its driver is Generic PDF Printer): [Printer] "
       "Language=TSPL needs a queue that passes the printer's language on unchanged; make one "
       "with: lpadmin -p Label -E -v URI -m raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawQueueRefusal(c.language, "Label", c.model, c.device), c.refusal);
  }
}

TEST(PrinterLanguage, EachLanguageCarriesThePictureDotForDot) {
  const struct {
    const char* name;
    PrinterLanguage language;
    std::function<MonoPicture(std::string_view)> decode;
  } languages[] = {
      {"TSPL", PrinterLanguage::Tspl, DecodeTspl},
      {"ZPL", PrinterLanguage::Zpl, DecodeZpl},
      {"EPL", PrinterLanguage::Epl, DecodeEpl},
  };
  for (const MonoPicture& sample : {Sample(), Sample(8, 3), Sample(1, 1), Sample(803, 90)}) {
    for (const auto& l : languages) {
      SCOPED_TRACE(std::string(l.name) + " " + std::to_string(sample.width));
      ExpectSamePicture(l.decode(EncodeLabel(l.language, sample, kLabel)), sample);
    }
  }
  EXPECT_EQ(EncodeLabel(PrinterLanguage::Driver, Sample(), kLabel), "");
}

TEST(PrinterLanguage, OneLabelOfTheLabelSizeWithGapSensing) {
  const MonoPicture picture(1439, 663);
  const std::string tspl = EncodeTspl(picture, kLabel);
  EXPECT_EQ(tspl.rfind("SIZE 180 mm,83 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\nBITMAP 0,0,180,663,0,", 0), 0u)
      << tspl.substr(0, 80);
  EXPECT_EQ(tspl.substr(tspl.size() - 11), "PRINT 1,1\r\n");
  EXPECT_EQ(Count(tspl, "PRINT"), 1u);

  const std::string zpl = EncodeZpl(picture, kLabel);
  EXPECT_EQ(zpl.rfind("^XA\n^PW1439\n^LL663\n^LH0,0\n^MNY\n^FO0,0^GFA,119340,119340,180,", 0), 0u)
      << zpl.substr(0, 80);
  EXPECT_EQ(zpl.substr(zpl.size() - 13), "^FS\n^PQ1\n^XZ\n");
  EXPECT_EQ(Count(zpl, "^XA"), 1u);

  const std::string epl = EncodeEpl(picture, kLabel);
  EXPECT_EQ(epl.rfind("\nN\nq1439\nQ663,16\nGW0,0,180,663,", 0), 0u) << epl.substr(0, 40);
  EXPECT_EQ(epl.substr(epl.size() - 4), "\nP1\n");

  // Another stock and resolution: sizes in millimetres keep their decimals, dots follow dpi.
  const LabelStock fourInch{101.6, 76.2, 3.0, 300};
  EXPECT_EQ(EncodeTspl(picture, fourInch).rfind("SIZE 101.6 mm,76.2 mm\r\nGAP 3 mm,0 mm\r\n", 0),
            0u);
  EXPECT_EQ(EncodeZpl(picture, fourInch).rfind("^XA\n^PW1200\n^LL900\n", 0), 0u);
  EXPECT_EQ(EncodeEpl(picture, fourInch).rfind("\nN\nq1200\nQ900,35\n", 0), 0u);
}

TEST(PrinterLanguage, ZplSendsABlankLabelInAFewBytes) {
  // Uncompressed, a blank 180 x 83 mm label is 238,680 hex digits.
  const std::string zpl = EncodeZpl(MonoPicture(1439, 663), kLabel);
  EXPECT_LT(zpl.size(), 1000u);
  const std::string sample = EncodeZpl(Sample(), kLabel);
  EXPECT_LT(sample.size(), Sample().bits.size());  // fewer characters than bytes, noise and all
}

TEST(LabelDecoders, ZplCompressionAsCupsWritesIt) {
  // Rows of 16 bytes (32 digits): counts that add up, fills, a repeated row, a blank row.
  const std::string job =
      "~DGR:TEST.GRF,64,16,\n"
      "gAIB9,\n"  // 20 x A, 3 x B, 9, then zeros
      ":\n"       // the row before again
      ",\n"       // blank
      "F0hN1!\n"  // F0, 47 x 1 ... too many for the row: runs over
      "^XA^FO8,2^XGR:TEST.GRF,1,1^FS^XZ";
  EXPECT_THROW(DecodeZpl(job), std::runtime_error);

  const std::string good =
      "~DGR:TEST.GRF,64,16,\n"
      "gAIB9,\n"
      ":\n"
      ",\n"
      "F0gM1!\n"  // F0, 27 x 1 (20 + 7), then ones to the end
      "^XA^LH0,0^FO8,2^XGR:TEST.GRF,1,1^FS^XZ";
  const MonoPicture picture = DecodeZpl(good);
  ASSERT_EQ(picture.width, 8 + 128);
  ASSERT_EQ(picture.height, 2 + 4);
  auto row = [&](int y) {
    std::string hex;
    for (int i = 1; i < picture.RowBytes(); ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", picture.Row(y)[i]);
      hex += two;
    }
    return hex;
  };
  EXPECT_EQ(row(2), "AAAAAAAAAAAAAAAAAAAABBB900000000");
  EXPECT_EQ(row(3), row(2));
  EXPECT_EQ(row(4), std::string(32, '0'));
  EXPECT_EQ(row(5), "F0111111111111111111111111111FFF");
}

TEST(LabelDecoders, CutOffJobsAreErrors) {
  const std::string tspl = EncodeTspl(Sample(64, 4), kLabel);
  const std::string zpl = EncodeZpl(Sample(64, 4), kLabel);
  const std::string epl = EncodeEpl(Sample(64, 4), kLabel);
  EXPECT_THROW(DecodeTspl(tspl.substr(0, tspl.size() - 20)), std::runtime_error);
  EXPECT_THROW(DecodeEpl(epl.substr(0, epl.size() - 20)), std::runtime_error);
  EXPECT_THROW(DecodeZpl(zpl.substr(0, zpl.find("^FS") - 3) + "^FS"), std::runtime_error);
}

TEST(MonoImage, DotsDarkerThanMidGreyAreBlack) {
  QImage page(6, 2, QImage::Format_RGB32);
  page.fill(Qt::white);
  page.setPixelColor(0, 0, QColor(0, 0, 0));
  page.setPixelColor(1, 0, QColor(127, 127, 127));
  page.setPixelColor(2, 0, QColor(128, 128, 128));
  page.setPixelColor(3, 0, QColor(255, 0, 0));  // pure red is dark: grey 76
  page.setPixelColor(4, 0, QColor(255, 255, 0));
  page.setPixelColor(5, 1, Qt::black);
  const MonoPicture picture = ToMonoPicture(page);
  ASSERT_EQ(picture.width, 6);
  ASSERT_EQ(picture.height, 2);
  const bool firstRow[] = {true, true, false, true, false, false};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(picture.Black(x, 0), firstRow[x]) << x;
  for (int x = 0; x < 6; ++x) EXPECT_EQ(picture.Black(x, 1), x == 5) << x;
}

}  // namespace
}  // namespace printrelay
