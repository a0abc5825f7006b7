#include "label/design_label.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "design/design_reader.h"
#include "label/design_file.h"
#include "label/drawing/test_support.h"
#include "label/label_drawing.h"
#include "label/label_layout.h"
#include "support/temp_dir.h"

namespace printrelay {
namespace {

using printrelay::testing::Put;
using printrelay::testing::Slurp;
using printrelay::testing::TempDir;

constexpr int kDpi = 203;
constexpr double kMmPoints = 72 / 25.4;

// A one-label document of width x height mm holding `objects`, merged from a CSV.
std::string Document(const std::string& objects, double widthMm = 100, double heightMm = 50) {
  const std::string w = std::to_string(widthMm) + "mm", h = std::to_string(heightMm) + "mm";
  return R"(<?xml version="1.0"?>
<Glabels-document xmlns="http://glabels.org/xmlns/3.0/">
  <Template brand="Test" part="T" size="Other" width=")" +
         w + R"(" height=")" + h + R"(">
    <Label-rectangle id="0" width=")" +
         w + R"(" height=")" + h + R"(" round="0pt" x_waste="0pt" y_waste="0pt">
      <Layout nx="1" ny="1" x0="0pt" y0="0pt" dx="0pt" dy="0pt"/>
    </Label-rectangle>
  </Template>
  <Objects id="0" rotate="False">
)" + objects +
         R"(
  </Objects>
  <Merge type="Text/Comma/Line1Keys" src="fields.csv"/>
</Glabels-document>
)";
}

const char* kIdentity = R"(a0="1" a1="0" a2="0" a3="1" a4="0" a5="0")";

std::string TextObject(const std::string& place, const std::string& options,
                       const std::string& span, const std::string& content,
                       const std::string& matrix = kIdentity) {
  return "<Object-text " + place + " " + options + " " + matrix +
         R"(><Span font_family="DejaVu Sans" font_weight="Regular" font_italic="False" )"
         R"(color="0x000000ff" )" +
         span + ">" + content + "</Span></Object-text>";
}

// An object without content: its element name, attributes and matrix.
std::string Element(const std::string& name, const std::string& attributes,
                    const std::string& matrix = kIdentity) {
  return "<" + name + " " + attributes + " " + matrix + "/>";
}

using Fields = std::map<std::string, std::string>;

DesignFieldLookup LookupIn(const Fields& fields) {
  return [&fields](std::string_view name) {
    const auto found = fields.find(std::string(name));
    return found == fields.end() ? std::string() : found->second;
  };
}

std::string Run(const char* program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(QString::fromUtf8(program), arguments);
  if (!process.waitForFinished(120000)) return "<hung>";
  return process.readAllStandardOutput().toStdString();
}

bool HaveGlabels() {
  if (std::string(GLABELS_BATCH_PATH).find("NOTFOUND") == std::string::npos &&
      !std::string(GLABELS_BATCH_PATH).empty())
    return true;
  // Under CI every tool is installed: a missing oracle is a failure there.
  EXPECT_EQ(std::getenv("CI"), nullptr) << "glabels-3-batch is missing";
  return false;
}

// gLabels' own PDF of the document merged with one row of fields.
std::string GlabelsPdf(const TempDir& dir, const std::string& document, const Fields& fields) {
  std::string names, values;
  for (const auto& [name, value] : fields) {
    names += (names.empty() ? "" : ",") + name;
    values += (values.empty() ? "" : ",") + value;
  }
  if (fields.empty()) names = values = "Unused";
  Put(dir / "fields.csv", names + "\n" + values + "\n");
  Put(dir / "design.glabels", document);
  const std::string pdf = dir / "glabels.pdf";
  Run(GLABELS_BATCH_PATH,
      {"-o", QString::fromStdString(pdf), "-i", QString::fromStdString(dir / "fields.csv"),
       QString::fromStdString(dir / "design.glabels")});
  return pdf;
}

// The station's PDF of the same label, as a driver queue gets it: one page of the label's size,
// drawn in dots at 203 dpi.
std::string StationPdf(const TempDir& dir, const DesignLabel& label) {
  const std::string pdf = dir / "station.pdf";
  QPdfWriter writer(QString::fromStdString(pdf));
  writer.setResolution(kDpi);
  writer.setPageSize(QPageSize(QSizeF(label.design->width, label.design->height), QPageSize::Point,
                               QString(), QPageSize::ExactMatch));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter painter(&writer);
  DrawDesignLabel(painter, kDpi, label);
  painter.end();
  return pdf;
}

struct Word {
  double xMin, yMin, xMax, yMax;
};

std::map<std::string, Word> WordsOf(const std::string& pdf) {
  const QString html =
      QString::fromStdString(Run(PDFTOTEXT_PATH, {"-bbox", QString::fromStdString(pdf), "-"}));
  static const QRegularExpression word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::map<std::string, Word> words;
  for (auto it = word.globalMatch(html); it.hasNext();) {
    const auto match = it.next();
    words[match.captured(5).toStdString()] = {
        match.captured(1).toDouble(), match.captured(2).toDouble(), match.captured(3).toDouble(),
        match.captured(4).toDouble()};
  }
  return words;
}

QImage Raster(const TempDir& dir, const std::string& pdf) {
  const std::string prefix = dir / "page";
  Run(PDFTOPPM_PATH, {"-r", QString::number(kDpi), "-png", "-singlefile",
                      QString::fromStdString(pdf), QString::fromStdString(prefix)});
  return QImage(QString::fromStdString(prefix + ".png"));
}

DesignLabel Prepare(const std::string& document, const Fields& fields) {
  auto design = std::make_shared<const design::Design>(design::ReadDesign(document, "test"));
  return PrepareDesignLabel(design, LookupIn(fields));
}

// Every word gLabels prints stands within 1 mm of where the station prints it.
TEST(DesignLabelOracle, TextsStandWhereGlabelsPutsThem) {
  if (!HaveGlabels()) GTEST_SKIP();
  const std::string at = R"(x="10mm" y="5mm" w="60mm" h="30mm")";
  const std::string plain = R"(auto_shrink="False")";
  const std::string size12 = R"(font_size="12" line_spacing="1")";
  const struct {
    const char* name;
    std::string objects;
    Fields fields;
  } rows[] = {
      {"left top",
       TextObject(at, R"(justify="Left" valign="Top" )" + plain, size12, "Alpha ${A}"),
       {{"A", "Beta"}}},
      {"centre centre",
       TextObject(at, R"(justify="Center" valign="Center" )" + plain, size12, "Gamma ${A}"),
       {{"A", "Delta"}}},
      {"right bottom",
       TextObject(at, R"(justify="Right" valign="Bottom" )" + plain, size12, "Epsilon ${A}"),
       {{"A", "Zeta"}}},
      {"large",
       TextObject(at, R"(justify="Left" valign="Top" )" + plain,
                  R"(font_size="20" line_spacing="1")", "Eta <Field name=\"A\"/>"),
       {{"A", "Theta"}}},
      {"typed lines, spacing 1.5",
       TextObject(at, R"(justify="Left" valign="Top" )" + plain,
                  R"(font_size="10" line_spacing="1.5")", "Iota<NL/>Kappa<NL/>${A}"),
       {{"A", "Lambda"}}},
      {"wrapped at the box",
       TextObject(R"(x="5mm" y="5mm" w="30mm" h="30mm")", R"(justify="Left" valign="Top" )" + plain,
                  size12, "${A}"),
       {{"A", "Mu Nu Xi Omicron Pi Rho"}}},
      {"shrunk to the box",
       TextObject(R"(x="5mm" y="5mm" w="30mm" h="10mm")",
                  R"(justify="Left" valign="Top" auto_shrink="True")",
                  R"(font_size="20" line_spacing="1")", "${A}"),
       {{"A", "SigmaTauUpsilonPhi"}}},
      {"turned a quarter",
       TextObject(R"(x="95mm" y="5mm" w="40mm" h="8mm")", R"(justify="Left" valign="Top" )" + plain,
                  size12, "Chi ${A}", R"(a0="0" a1="1" a2="-1" a3="0" a4="0" a5="0")"),
       {{"A", "Psi"}}},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string document = Document(row.objects);
    const auto expected = WordsOf(GlabelsPdf(dir, document, row.fields));
    const auto actual = WordsOf(StationPdf(dir, Prepare(document, row.fields)));
    ASSERT_FALSE(expected.empty()) << row.name << ": gLabels printed no text";
    for (const auto& [text, want] : expected) {
      const auto found = actual.find(text);
      ASSERT_NE(found, actual.end()) << row.name << ": the station lacks \"" << text << "\"";
      const Word& got = found->second;
      EXPECT_NEAR(got.xMin, want.xMin, kMmPoints) << row.name << ": " << text;
      EXPECT_NEAR(got.yMin, want.yMin, kMmPoints) << row.name << ": " << text;
      EXPECT_NEAR(got.xMax, want.xMax, kMmPoints) << row.name << ": " << text;
      EXPECT_NEAR(got.yMax, want.yMax, kMmPoints) << row.name << ": " << text;
    }
    EXPECT_EQ(actual.size(), expected.size()) << row.name;
  }
}

std::string Text(const QRect& r) {
  return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
         std::to_string(r.left()) + "+" + std::to_string(r.top());
}

// The ink's bounding box within area, in dots; empty when there is none.
QRect InkBox(const QImage& page, const QRect& area) {
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
  const QRect clipped = area & page.rect();
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      if (!test::IsDark(page, x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect DotsOf(double xMm, double yMm, double wMm, double hMm) {
  const double k = kDpi / 25.4;
  return QRect(static_cast<int>(std::floor(xMm * k)), static_cast<int>(std::floor(yMm * k)),
               static_cast<int>(std::ceil(wMm * k)), static_cast<int>(std::ceil(hMm * k)));
}

// Boxes, lines and ellipses land within 2 dots of gLabels' on a 203-dpi picture of each.
TEST(DesignLabelOracle, ShapesStandWhereGlabelsPutsThem) {
  if (!HaveGlabels()) GTEST_SKIP();
  const struct {
    const char* name;
    std::string object;
    QRect area;  // where to look, in dots: the shape and a margin around it
  } rows[] = {
      {"box, 2 pt line",
       Element("Object-box", R"(x="10mm" y="10mm" w="30mm" h="15mm" line_width="2pt" )"
                             R"(line_color="0x000000ff" fill_color="0x00000000")"),
       DotsOf(5, 5, 40, 25)},
      {"filled box, no line",
       Element("Object-box", R"(x="50mm" y="10mm" w="20mm" h="20mm" line_width="0pt" )"
                             R"(line_color="0x00000000" fill_color="0x000000ff")"),
       DotsOf(45, 5, 30, 30)},
      {"horizontal line",
       Element("Object-line", R"(x="10mm" y="35mm" dx="60mm" dy="0mm" line_width="3pt" )"
                              R"(line_color="0x000000ff")"),
       DotsOf(5, 30, 70, 10)},
      {"slanted line",
       Element("Object-line", R"(x="10mm" y="20mm" dx="30mm" dy="20mm" line_width="1pt" )"
                              R"(line_color="0x000000ff")"),
       DotsOf(5, 15, 40, 30)},
      {"ellipse",
       Element("Object-ellipse", R"(x="60mm" y="20mm" w="30mm" h="20mm" line_width="2pt" )"
                                 R"(line_color="0x000000ff" fill_color="0x00000000")"),
       DotsOf(55, 15, 40, 30)},
      {"box turned a quarter",
       Element("Object-box",
               R"(x="40mm" y="5mm" w="30mm" h="10mm" line_width="2pt" )"
               R"(line_color="0x000000ff" fill_color="0x00000000")",
               R"(a0="0" a1="1" a2="-1" a3="0" a4="0" a5="0")"),
       DotsOf(25, 0, 20, 40)},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string document = Document(row.object);
    const QImage expected = Raster(dir, GlabelsPdf(dir, document, {}));
    const QImage actual = RenderDesignLabel(kDpi, Prepare(document, {}));
    const QRect want = InkBox(expected, row.area), got = InkBox(actual, row.area);
    ASSERT_FALSE(want.isEmpty()) << row.name << ": gLabels drew nothing there";
    SCOPED_TRACE(std::string(row.name) + ": gLabels " + Text(want) + ", station " + Text(got));
    EXPECT_LE(std::abs(got.left() - want.left()), 2) << row.name;
    EXPECT_LE(std::abs(got.top() - want.top()), 2) << row.name;
    EXPECT_LE(std::abs(got.right() - want.right()), 2) << row.name;
    EXPECT_LE(std::abs(got.bottom() - want.bottom()), 2) << row.name;
    // Same ink, not only the same outline: a stroke of the wrong width shows here.
    const int wantInk = test::InkIn(expected, row.area), gotInk = test::InkIn(actual, row.area);
    EXPECT_NEAR(gotInk, wantInk, wantInk / 10 + 20) << row.name;
  }
}

// Each barcode decodes to the same data from its own region of both pictures, and the station's
// symbol stands in the object's box where gLabels' does. gLabels' backends draw other bars (and
// scale them freely), so the bars themselves are not compared.
TEST(DesignLabelOracle, BarcodesReadTheSameAsGlabels) {
  if (!HaveGlabels()) GTEST_SKIP();
  const struct {
    const char* name;
    std::string object;
    QRect box;  // the object's, in dots
    Fields fields;
    std::string data;
  } rows[] = {
      {"Code 128 from a field",
       Element(
           "Object-barcode",
           R"(x="10mm" y="5mm" w="80mm" h="15mm" style="Code128" backend="gnu-barcode" text="False" checksum="True" color="0x000000ff" field="OrderNO")"),
       DotsOf(10, 5, 80, 15),
       {{"OrderNO", "20231217-0001"}},
       "20231217-0001"},
      {"Code 39",
       Element(
           "Object-barcode",
           R"(x="10mm" y="5mm" w="80mm" h="15mm" style="Code39" backend="built-in" text="False" checksum="False" color="0x000000ff" field="Code")"),
       DotsOf(10, 5, 80, 15),
       {{"Code", "A0123"}},
       "A0123"},
      {"QR Code",
       Element(
           "Object-barcode",
           R"(x="10mm" y="5mm" w="30mm" h="30mm" style="IEC18004" backend="libqrencode" text="False" checksum="True" color="0x000000ff" field="Url")"),
       DotsOf(10, 5, 30, 30),
       {{"Url", "https://example.com/o/A7-12"}},
       "https://example.com/o/A7-12"},
      {"EAN-13",
       Element(
           "Object-barcode",
           R"(x="10mm" y="5mm" w="50mm" h="25mm" style="EAN-13" backend="gnu-barcode" text="False" checksum="True" color="0x000000ff" field="Ean")"),
       DotsOf(10, 5, 50, 25),
       {{"Ean", "5901234123457"}},
       "5901234123457"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string document = Document(row.object);
    const QImage expected = Raster(dir, GlabelsPdf(dir, document, row.fields));
    const QImage actual = RenderDesignLabel(kDpi, Prepare(document, row.fields));
    const QRect area = row.box.adjusted(-40, -40, 40, 40);
    EXPECT_EQ(test::DecodeWithZbar(expected.copy(area)), row.data) << row.name << " (gLabels)";
    EXPECT_EQ(test::DecodeWithZbar(actual.copy(area)), row.data) << row.name;
    const QRect want = InkBox(expected, area), got = InkBox(actual, area);
    SCOPED_TRACE(std::string(row.name) + ": gLabels " + Text(want) + ", station " + Text(got));
    // Whole dots a module make the symbol up to a module per module narrower than gLabels'
    // freely scaled one, and linear bars fill the box's height where gLabels leaves a margin:
    // the symbol keeps to the object's box, centred across it where gLabels centres it, over
    // gLabels' symbol.
    EXPECT_TRUE(row.box.adjusted(-1, -1, 1, 1).contains(got));
    EXPECT_NEAR(got.center().x(), want.center().x(), want.width() / 8 + 4);
    EXPECT_TRUE(got.intersects(want));
    EXPECT_GE(got.width(), want.width() * 3 / 4);
  }
}

// Where the oracle cannot judge: Debian's gLabels has no GS1-128 (only its zint backend draws it)
// and zbar does not read DataMatrix. GS1-128 is decoded by zbar; a DataMatrix is read back
// module by module from the picture and compared with zint's own encoding of the data, which
// also shows every module is whole dots.
TEST(DesignLabel, BarcodesTheOracleCannotRead) {
  {
    const std::string document = Document(Element(
        "Object-barcode",
        R"(x="10mm" y="5mm" w="80mm" h="20mm" style="GS1-128" backend="zint" text="False" checksum="True" color="0x000000ff" data="[01]${Gtin}[10]${Lot}")"));
    const Fields fields{{"Gtin", "09501101530003"}, {"Lot", "A7"}};
    const QImage page = RenderDesignLabel(kDpi, Prepare(document, fields));
    const std::string read = test::DecodeWithZbar(page.copy(DotsOf(5, 0, 90, 30)));
    EXPECT_NE(read.find("0109501101530003"), std::string::npos) << read;
    EXPECT_NE(read.find("10A7"), std::string::npos) << read;
  }
  {
    const std::string document = Document(Element(
        "Object-barcode",
        R"(x="10mm" y="5mm" w="20mm" h="20mm" style="IEC16022" backend="libiec16022" text="False" checksum="True" color="0x000000ff" field="Lot")"));
    const Fields fields{{"Lot", "LOT-2026-12-18"}};
    const DesignLabel label = Prepare(document, fields);
    const QImage& modules = label.objects.at(0).modules;
    ASSERT_FALSE(modules.isNull());
    EXPECT_EQ(modules.width(), modules.height()) << "a square symbol, as gLabels draws";
    const QImage page = RenderDesignLabel(kDpi, label);
    const QRect ink = InkBox(page, DotsOf(5, 0, 30, 30));
    const QRect box = DotsOf(10, 5, 20, 20);
    EXPECT_EQ(ink.topLeft(), QPoint(qRound(10 * kDpi / 25.4), qRound(5 * kDpi / 25.4)))
        << "at the object's place, in a whole dot";
    const int module = ink.width() / modules.width();
    ASSERT_GE(module, 1);
    EXPECT_EQ(ink.width(), module * modules.width()) << "whole dots a module";
    EXPECT_GE(ink.width() + modules.width(), box.width()) << "as large as the box allows";
    int wrong = 0;
    for (int row = 0; row < modules.height(); ++row) {
      for (int column = 0; column < modules.width(); ++column) {
        const bool black = qGray(modules.pixel(column, row)) < 128;
        for (int dy = 0; dy < module; ++dy)
          for (int dx = 0; dx < module; ++dx)
            wrong += test::IsDark(page, ink.left() + column * module + dx,
                                  ink.top() + row * module + dy) != black;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

std::string FillErrorOf(const std::string& objects, const Fields& fields) {
  try {
    Prepare(Document(objects), fields);
  } catch (const DesignFillError& error) {
    return error.what();
  }
  return "(prepared)";
}

// What the request's data cannot become on the design is refused before anything prints, naming
// the field; what the request lacks prints empty, as gLabels prints it.
TEST(DesignLabel, RefusesDataTheDesignCannotHoldNamingTheField) {
  const std::string ean = Element(
      "Object-barcode",
      R"(x="0" y="0" w="40mm" h="20mm" style="EAN-13" backend="built-in" text="False" checksum="True" field="Ean")");
  const std::string tight = TextObject(R"(x="0" y="0" w="20mm" h="6mm")",
                                       R"(justify="Left" valign="Top" auto_shrink="False")",
                                       R"(font_size="12")", "No. ${OrderNO}");
  const std::string picture =
      Element("Object-image", R"(x="0" y="0" w="10mm" h="10mm" field="Picture")");
  const struct {
    const char* name;
    std::string objects;
    Fields fields;
    std::string message;  // empty: prepared
  } rows[] = {
      {"letters in EAN-13",
       ean,
       {{"Ean", "59012341234AB"}},
       "The field Ean cannot be drawn as EAN-13: "},
      {"wrong check digit",
       ean,
       {{"Ean", "5901234123458"}},
       "The field Ean cannot be drawn as EAN-13: "},
      {"good EAN-13", ean, {{"Ean", "5901234123457"}}, ""},
      {"absent barcode field", ean, {}, ""},
      {"text too long for its box",
       tight,
       {{"OrderNO", "20231217-0001-LONGER-STILL"}},
       "The field OrderNO does not fit its text on the label (Object-text 1 (line 9) does not "
       "shrink its text)"},
      {"text that fits", tight, {{"OrderNO", "A7"}}, ""},
      {"absent text field", tight, {}, ""},
      {"picture outside the design's folder",
       picture,
       {{"Picture", "../../etc/passwd"}},
       "The field Picture names a picture outside the design's folder"},
      {"picture that is not there",
       picture,
       {{"Picture", "missing.png"}},
       "The field Picture names a picture that cannot be read: missing.png"},
  };
  for (const auto& row : rows) {
    const std::string message = FillErrorOf(row.objects, row.fields);
    if (row.message.empty())
      EXPECT_EQ(message, "(prepared)") << row.name;
    else
      EXPECT_EQ(message.substr(0, row.message.size()), row.message) << row.name;
  }
}

// For a picture the operator looks at (never for printing), what cannot be filled is left blank
// and said, and the rest is drawn.
TEST(DesignLabel, APictureForTheOperatorLeavesBlankWhatCannotBeFilled) {
  const std::string document = Document(
      Element("Object-barcode",
              R"(x="0" y="0" w="40mm" h="20mm" style="EAN-13" backend="built-in" text="False" checksum="True" field="Code")") +
      TextObject(R"(x="0" y="25mm" w="20mm" h="6mm")",
                 R"(justify="Left" valign="Top" auto_shrink="False")", R"(font_size="12")",
                 "${OrderNO}") +
      TextObject(R"(x="0" y="35mm" w="60mm" h="10mm")",
                 R"(justify="Left" valign="Top" auto_shrink="False")", R"(font_size="12")",
                 "Code ${Code}"));
  auto design = std::make_shared<const design::Design>(design::ReadDesign(document, "test"));
  const Fields fields = {{"Code", "A01-0123"}, {"OrderNO", "20231217-0001-LONGER-STILL"}};
  EXPECT_THROW(PrepareDesignLabel(design, LookupIn(fields)), DesignFillError);
  std::vector<std::string> leftBlank;
  const DesignLabel label = PrepareDesignLabel(design, LookupIn(fields), {}, nullptr, &leftBlank);
  ASSERT_EQ(leftBlank.size(), 2u);
  EXPECT_NE(leftBlank[0].find("The field Code cannot be drawn as EAN-13"), std::string::npos);
  EXPECT_NE(leftBlank[1].find("The field OrderNO does not fit"), std::string::npos);
  EXPECT_TRUE(label.objects.at(0).modules.isNull());
  EXPECT_TRUE(label.objects.at(1).lines.empty());
  EXPECT_EQ(label.objects.at(2).lines, std::vector<QString>{QStringLiteral("Code A01-0123")});
  const QImage page = RenderDesignLabel(203, label);
  int dark = 0;
  for (int y = 0; y < page.height(); ++y)
    for (int x = 0; x < page.width(); ++x) dark += qGray(page.pixel(x, y)) < 128;
  EXPECT_GT(dark, 0) << "the text that could be filled is drawn";
  // Nothing where the barcode and the text left blank stand (the top 31 mm).
  int darkAbove = 0;
  for (int y = 0; y < 31 * 203 / 25.4; ++y)
    for (int x = 0; x < page.width(); ++x) darkAbove += qGray(page.pixel(x, y)) < 128;
  EXPECT_EQ(darkAbove, 0);
}

// A field the request lacks prints nothing where gLabels prints nothing; the fixed text around
// it stays.
TEST(DesignLabel, AbsentFieldsPrintEmpty) {
  const std::string document = Document(TextObject(
      R"(x="0" y="0" w="60mm" h="10mm")", R"(justify="Left" valign="Top" auto_shrink="False")",
      R"(font_size="12")", "[${Missing}]"));
  const DesignLabel label = Prepare(document, {});
  ASSERT_EQ(label.objects.at(0).lines.size(), 1u);
  EXPECT_EQ(label.objects.at(0).lines[0], QStringLiteral("[]"));
}

// The example designs shipped with the program print every field the request gives and
// barcodes that read back, each from its own region.
TEST(ExampleDesigns, PrintTheirFieldsAndReadableBarcodes) {
  Fields fields{{"Code", ""},
                {"Supplier", "Acme Tools"},
                {"Member", "Jane Doe"},
                {"OrderNO", "A7-2"},
                {"Addr", "100 Main Street"},
                {"Area", "East"},
                {"SumPcs", "3"},
                {"CurPcs", "2"}};
  const struct {
    const char* file;
    std::string code;
    std::vector<std::string> words;                        // in the PDF's text layer
    std::vector<std::pair<QRectF, std::string>> barcodes;  // region in mm, what it reads
  } rows[] = {
      {"builtin-label.glabels",
       "A-0123",
       {"A-0123", "Jane", "Doe", "East", "Acme", "Tools"},
       {{QRectF(20, 56, 160, 27), "A7-2"}, {QRectF(3, 3, 13, 75), "A7-2"}}},
      {"shipping-4x6.glabels",
       "A-0123",
       {"Jane", "Doe", "A7-2", "100", "Main", "Street", "East", "2", "of", "3"},
       {{QRectF(3, 68, 42, 42), "A7-2"}, {QRectF(3, 112, 98, 32), "400A7-2"}}},
      {"product-100x50.glabels",
       "5901234123457",
       {"Jane", "Doe", "Acme", "Tools", "A7-2"},
       {{QRectF(2, 23, 64, 27), "5901234123457"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    fields["Code"] = row.code;
    const std::string path = std::string(EXAMPLE_DESIGNS_DIR) + "/" + row.file;
    auto design = std::make_shared<const design::Design>(design::ReadDesign(Slurp(path), path));
    const DesignLabel label = PrepareDesignLabel(design, LookupIn(fields), ASSETS_DIR);
    TempDir dir;
    const auto words = WordsOf(StationPdf(dir, label));
    for (const std::string& word : row.words) EXPECT_TRUE(words.count(word)) << word;
    const QImage page = RenderDesignLabel(kDpi, label);
    for (const auto& [mm, data] : row.barcodes) {
      const QRect region = DotsOf(mm.x(), mm.y(), mm.width(), mm.height());
      EXPECT_NE(test::DecodeWithZbar(page.copy(region)).find(data), std::string::npos) << data;
    }
  }
}

// Where an axis-aligned stroke from `from` to `to` (dots) inks the picture: across it from a
// strip at its middle, within `reach`; along it, the dark run through its middle on its centre
// line, so ink that only lies near its ends (another object's) does not count.
QRect StrokeInk(const QImage& page, QPointF from, QPointF to, int reach) {
  const bool horizontal = from.y() == to.y();
  const QRectF span = QRectF(from, to).normalized();
  const QPoint middle = span.center().toPoint();
  const QRect section =
      horizontal
          ? InkBox(page, QRect(middle.x() - 2, qRound(span.top()) - reach, 5, 2 * reach + 1))
          : InkBox(page, QRect(qRound(span.left()) - reach, middle.y() - 2, 2 * reach + 1, 5));
  const QPoint step = horizontal ? QPoint(1, 0) : QPoint(0, 1);
  const int length = qRound(horizontal ? span.width() : span.height()) / 2 + reach;
  QPoint first = middle, last = middle;
  for (int i = 0; i < length && test::IsDark(page, (first - step).x(), (first - step).y()); ++i)
    first -= step;
  for (int i = 0; i < length && test::IsDark(page, (last + step).x(), (last + step).y()); ++i)
    last += step;
  return horizontal ? QRect(QPoint(first.x(), section.top()), QPoint(last.x(), section.bottom()))
                    : QRect(QPoint(section.left(), first.y()), QPoint(section.right(), last.y()));
}

// The example designs shipped with the program against gLabels itself, merged with one row of
// the same fields: every word within 1 mm of gLabels' (PDF text layer); every line and box side
// within 2 dots of gLabels' 203-dpi picture; every barcode gLabels draws reads the same from its
// own region on both, the station's symbol inside its object's box over gLabels' symbol.
// Debian's gLabels draws no GS1-128 (only its zint backend does) and zbar reads no DataMatrix:
// there the station's GS1-128 must read as its data; its DataMatrix is read back elsewhere.
TEST(ExampleDesignsOracle, StandWhereGlabelsPutsThem) {
  if (!HaveGlabels()) GTEST_SKIP();
  Fields fields{{"Supplier", "Acme Tools"},
                {"Member", "Jane Doe"},
                {"OrderNO", "A7-2"},
                {"Addr", "100 Main Street"},
                {"Area", "East"},
                {"SumPcs", "3"},
                {"CurPcs", "2"}};
  const struct {
    const char* file;
    std::string code;
  } rows[] = {{"builtin-label.glabels", "A-0123"},
              {"shipping-4x6.glabels", "A-0123"},
              {"product-100x50.glabels", "5901234123457"}};
  const double k = kDpi / 72.0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    fields["Code"] = row.code;
    const std::string path = std::string(EXAMPLE_DESIGNS_DIR) + "/" + row.file;
    const std::string document = Slurp(path);
    auto design = std::make_shared<const design::Design>(design::ReadDesign(document, path));
    const DesignLabel label = PrepareDesignLabel(design, LookupIn(fields), ASSETS_DIR);
    TempDir dir;
    // gLabels reads the design's pictures beside it, as the station does.
    std::filesystem::copy_file(std::string(ASSETS_DIR) + "/logo.jpg", dir / "logo.jpg");
    const std::string oraclePdf = GlabelsPdf(dir, document, fields);
    const auto expected = WordsOf(oraclePdf);
    const auto actual = WordsOf(StationPdf(dir, label));
    ASSERT_FALSE(expected.empty()) << "gLabels printed no text";
    // A barcode's own digits are the station's one word, gLabels' several: the symbol's read.
    std::vector<QRectF> symbols;
    for (const design::DesignObject& object : design->objects)
      if (std::holds_alternative<design::BarcodeObject>(object.body))
        symbols.emplace_back(object.x, object.y, object.w, object.h);
    for (const auto& [text, want] : expected) {
      const QPointF centre((want.xMin + want.xMax) / 2, (want.yMin + want.yMax) / 2);
      if (std::any_of(symbols.begin(), symbols.end(),
                      [&](const QRectF& r) { return r.contains(centre); }))
        continue;
      const auto found = actual.find(text);
      ASSERT_NE(found, actual.end()) << "the station lacks \"" << text << "\"";
      const Word& got = found->second;
      // The built-in label's 10-point address is drawn with the built-in drawing's glyph
      // advances, which its design must print dot for dot: a little narrower than gLabels' at
      // that size, so its third word starts 1.1 mm left of gLabels' (measured).
      const double near = std::string(row.file) == "builtin-label.glabels" && text == "Street"
                              ? 1.2 * kMmPoints
                              : kMmPoints;
      EXPECT_NEAR(got.xMin, want.xMin, near) << text;
      EXPECT_NEAR(got.yMin, want.yMin, kMmPoints) << text;
      EXPECT_NEAR(got.xMax, want.xMax, kMmPoints) << text;
      EXPECT_NEAR(got.yMax, want.yMax, kMmPoints) << text;
    }

    const QImage oracle = Raster(dir, oraclePdf);
    const QImage station = RenderDesignLabel(kDpi, label);
    // pdftoppm rounds the page up to whole dots where the station rounds to the nearest.
    ASSERT_LE(
        std::abs(oracle.height() - station.height()) + std::abs(oracle.width() - station.width()),
        1);
    for (const design::DesignObject& object : design->objects) {
      const QPointF at(object.x * k, object.y * k);
      std::vector<std::pair<QPointF, QPointF>> strokes;
      if (std::holds_alternative<design::LineObject>(object.body)) {
        strokes.push_back({at, at + QPointF(object.w * k, object.h * k)});
      } else if (std::holds_alternative<design::BoxObject>(object.body)) {
        const QPointF size(object.w * k, object.h * k);
        strokes = {{at, at + QPointF(size.x(), 0)},
                   {at + QPointF(0, size.y()), at + size},
                   {at, at + QPointF(0, size.y())},
                   {at + QPointF(size.x(), 0), at + size}};
      }
      for (const auto& [from, to] : strokes) {
        const QRect want = StrokeInk(oracle, from, to, 6), got = StrokeInk(station, from, to, 6);
        SCOPED_TRACE(object.name + ": gLabels " + Text(want) + ", station " + Text(got));
        ASSERT_FALSE(want.isEmpty()) << "gLabels drew nothing there";
        EXPECT_LE(std::abs(got.left() - want.left()), 2);
        EXPECT_LE(std::abs(got.top() - want.top()), 2);
        EXPECT_LE(std::abs(got.right() - want.right()), 2);
        EXPECT_LE(std::abs(got.bottom() - want.bottom()), 2);
      }
      const auto* barcode = std::get_if<design::BarcodeObject>(&object.body);
      if (barcode == nullptr) continue;
      const design::Affine& m = object.matrix;
      const QRect box =
          QTransform(m.xx, m.yx, m.xy, m.yy, k * (object.x + m.x0), k * (object.y + m.y0))
              .mapRect(QRectF(0, 0, object.w * k, object.h * k))
              .toAlignedRect();
      const QRect area = box.adjusted(-12, -12, 12, 12);
      const std::string read = test::DecodeWithZbar(station.copy(area));
      const std::string oracleRead = test::DecodeWithZbar(oracle.copy(area));
      SCOPED_TRACE(object.name + " reads \"" + read + "\", in gLabels \"" + oracleRead + "\"");
      if (barcode->symbology == design::Symbology::DataMatrix) continue;
      if (barcode->symbology == design::Symbology::Gs1_128) {
        EXPECT_EQ(oracleRead, "") << "gLabels drew a GS1-128 after all: compare it";
        EXPECT_EQ(read, "400" + fields["OrderNO"]);
        continue;
      }
      ASSERT_FALSE(oracleRead.empty()) << "gLabels drew no barcode there";
      EXPECT_EQ(read, oracleRead);
      // The symbols' outer boxes, inside the object's box (a frame may run along its edge).
      const QRect inside = box.adjusted(3, 3, -3, -3);
      const QRect want = InkBox(oracle, inside), got = InkBox(station, inside);
      EXPECT_TRUE(got.intersects(want)) << Text(got) << " over " << Text(want);
      EXPECT_GE(got.width(), want.width() * 3 / 4) << Text(got) << " to " << Text(want);
      EXPECT_GE(got.height(), want.height() * 3 / 4) << Text(got) << " to " << Text(want);
    }
  }
}

// The built-in label's shipped design draws what the built-in drawing draws, dot for dot: with
// the sample fields, Chinese ones, and fields long enough to run past their cells and off the
// label (the built-in drawing neither wraps nor shrinks them, so the design's texts reach past
// the label and do not either). Two things gLabels' model cannot say are left out of the
// comparison:
// - the barcodes: the built-in label draws 2 dots a module whatever the order number's length,
//   from a fixed place; a gLabels barcode fills its box, so the design draws the largest whole
//   dots a module its box holds, centred. There each must read as the order number.
// - a text cell's white ground: the built-in drawing blanks what lies under each text, so a
//   value running over the frame cuts the frame and the pieces hide the code under them; a
//   gLabels text has no ground. Only the overlong fields reach such a place.
TEST(BuiltInDesign, DrawsTheBuiltInLabelDotForDot) {
  const std::string path = std::string(EXAMPLE_DESIGNS_DIR) + "/builtin-label.glabels";
  auto design = std::make_shared<const design::Design>(design::ReadDesign(Slurp(path), path));
  const Fields sample{{"Code", "A7"},
                      {"Supplier", "Dongguan"},
                      {"Member", "South Hardware"},
                      {"OrderNO", "20231217-0001"},
                      {"Addr", "Tianhe Rd 123"},
                      {"Area", "Guangzhou"},
                      {"SumPcs", "5"},
                      {"CurPcs", "2"}};
  const Fields chinese{{"Code", "广州-7"},   {"Supplier", "东莞五金"}, {"Member", "南方五金商行"},
                       {"OrderNO", "A7-12"}, {"Addr", "天河路123号"},  {"Area", "广州"},
                       {"SumPcs", "12"},     {"CurPcs", "10"}};
  const Fields overlong{
      {"Code", "WH-2026-12-18-BAY-0042-LEFT"},
      {"Supplier", "Dongguan Precision Fasteners and Fittings Company Limited, Plant Two"},
      {"Member", "South China Hardware Wholesale Trading Company, Receiving Dock B"},
      {"OrderNO", "20231217-0001"},
      {"Addr",
       "Building 7, Tianhe Software Park, 123 Tianhe Road North, Tianhe District, "
       "Guangzhou, Guangdong Province 510000, People's Republic of China"},
      {"Area", "Guangzhou Tianhe District, South China Region, Zone Four, Aisle Twelve"},
      {"SumPcs", "1200"},
      {"CurPcs", "1199"}};
  const auto room = [](PictureSource barcode) {
    const PictureRoom r = RoomOf(barcode);
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
  };
  const std::vector<QRect> barcodes{room(PictureSource::BottomBarcode),
                                    room(PictureSource::SideBarcode)};
  const std::vector<QRect> grounds{
      QRect(766, 13, 8, 424),    // the frame right of the code and the values
      QRect(420, 17, 346, 96)};  // the pieces over the code
  const QImage logo = LoadLogo();
  const struct {
    const char* name;
    const Fields& fields;
    bool reachesCovered;  // a text runs where the built-in drawing covers it with another's cell
  } rows[] = {{"sample fields", sample, false},
              {"Chinese fields", chinese, false},
              {"overlong fields", overlong, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto local = [&](const char* name) { return test::Local(row.fields.at(name).c_str()); };
    const LabelTexts texts{
        .Code = local("Code"),
        .Pieces = test::Local(
            ("共" + row.fields.at("CurPcs") + "/" + row.fields.at("SumPcs") + "件").c_str()),
        .Member = local("Member"),
        .Area = local("Area"),
        .Addr = local("Addr"),
        .Supplier = local("Supplier")};
    const ProductionBarcodes codes = MakeProductionBarcodes(row.fields.at("OrderNO"));
    const QImage builtIn = RenderProductionLabel(kDpi, texts, codes.bottom, codes.side, logo);
    const QImage designed =
        RenderDesignLabel(kDpi, PrepareDesignLabel(design, LookupIn(row.fields), ASSETS_DIR));
    ASSERT_EQ(designed.size(), builtIn.size());
    std::vector<QRect> left = barcodes;
    if (row.reachesCovered) left.insert(left.end(), grounds.begin(), grounds.end());
    int apart = 0;
    QImage diff = builtIn.copy();
    for (int y = 0; y < builtIn.height(); ++y) {
      for (int x = 0; x < builtIn.width(); ++x) {
        const bool was = test::IsDark(builtIn, x, y);
        if (was == test::IsDark(designed, x, y) ||
            std::any_of(left.begin(), left.end(), [&](const QRect& r) { return r.contains(x, y); }))
          continue;
        ++apart;
        diff.setPixel(x, y, was ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
      }
    }
    // PRINTRELAY_KEEP_PICTURES=DIR keeps the pictures, the dots that differ in colour.
    if (const char* keep = std::getenv("PRINTRELAY_KEEP_PICTURES")) {
      const QString prefix = QString::fromUtf8(keep) + "/" + QString::fromUtf8(row.name);
      builtIn.save(prefix + " built-in.png");
      designed.save(prefix + " design.png");
      diff.save(prefix + " diff.png");
    }
    EXPECT_EQ(apart, 0) << "dots that differ between the built-in drawing and its design";
    for (const QRect& region : barcodes)
      EXPECT_EQ(test::DecodeWithZbar(designed.copy(region)), row.fields.at("OrderNO"));
  }
}

// A design changed on disk is read again, said once; a broken change keeps the last good design
// and says why; a file that did not change is not read again.
TEST(DesignFile, ReadsChangesAndKeepsTheLastGoodDesign) {
  TempDir dir;
  const std::string path = dir / "label.glabels";
  const auto write = [&](const std::string& bytes, int second) {
    Put(path, bytes);
    // Each version gets a time of its own, as a save a moment later would.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(second));
  };
  const std::string box = Element("Object-box", R"(x="0" y="0" w="1mm" h="1mm")");
  write(Document(box, 100, 50), 1);
  DesignFile file(path);
  std::vector<std::string> notices;
  const auto notice = [&](const std::string& text, bool) { notices.push_back(text); };

  const struct {
    const char* name;
    std::string bytes;   // empty: left as it is
    double width;        // mm of the design in use afterwards
    std::string notice;  // empty: none
  } steps[] = {
      {"unchanged", "", 100, ""},
      {"a new size", Document(box + box, 60, 40), 60, "read again after a change"},
      {"broken", "<Glabels-document><Objects", 60,
       "changed but cannot be used (" + path + ": it is not well-formed XML"},
      {"still broken, unchanged", "", 60, ""},
      {"mended", Document(box, 80, 30), 80, "read again after a change"},
  };
  int second = 2;
  for (const auto& step : steps) {
    notices.clear();
    if (!step.bytes.empty()) write(step.bytes, second++);
    const auto loaded = file.Current(notice);
    EXPECT_NEAR(loaded->design->width, step.width * kMmPoints, 1e-6) << step.name;
    if (step.notice.empty()) {
      EXPECT_TRUE(notices.empty()) << step.name << ": " << notices.front();
    } else {
      ASSERT_EQ(notices.size(), 1u) << step.name;
      EXPECT_NE(notices[0].find(step.notice), std::string::npos) << step.name << ": " << notices[0];
    }
  }
  EXPECT_THROW(DesignFile(dir / "missing.glabels"), design::DesignError);
  // A picture the design names is read with it: one that is not there is the design's fault.
  Put(dir / "logo.glabels",
      Document(Element("Object-image", R"(x="0" y="0" w="5mm" h="5mm" src="nowhere.png")")));
  try {
    DesignFile logo(dir / "logo.glabels");
    ADD_FAILURE() << "a design with a missing picture was read";
  } catch (const design::DesignError& error) {
    EXPECT_NE(
        std::string(error.what())
            .find("logo.glabels: Object-image 1 (line 9) names a picture that cannot be read: "
                  "nowhere.png"),
        std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace printrelay
