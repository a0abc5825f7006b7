// The label on the queues people print to: CUPS's own label printer drivers (their output read
// back into a picture) and printers without a driver (the label in their own language).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "label/barcode.h"
#include "label/label_drawing.h"
#include "label/label_printer.h"
#include "label/mono_image.h"
#include "support/label_decoders.h"
#include "support/label_fields.h"
#include "support/virtual_printer.h"

namespace printrelay {
namespace {

using testing::BlackAt;
using testing::Capture;
using testing::DecodeEpl;
using testing::DecodeTspl;
using testing::DecodeZpl;
using testing::FieldsOutOfPlace;
using testing::LabelKind;
using testing::Near;
using testing::VirtualPrinter;
using testing::VirtualPrinterOptions;
namespace fs = std::filesystem;

constexpr int kDpi = 203;
constexpr const char* kOrderNo = "20231217-0001";

// The production label's fields, ASCII so that no font decides the test.
LabelTexts Texts() {
  return {"A7", "2/5", "South Hardware", "Guangzhou", "Tianhe Rd 123", "Dongguan"};
}

QImage BottomBarcode() { return MakeBarCode(3, kOrderNo, 2, 4, 150, 0, 3, 0); }
QImage SideBarcode() { return MakeBarCode(3, kOrderNo, 2, 4, 80, 90, 3, 0); }

// The label as the page routine draws it for the printer.
void DrawLabel(QPainter& painter, int dpi) {
  DrawProductionLabel(painter, dpi, Texts(), BottomBarcode(), SideBarcode(), LoadLogo());
}

// The same label drawn into a picture of its own, as the preview's page is.
MonoPicture Expected() {
  return ToMonoPicture(
      RenderProductionLabel(kDpi, Texts(), BottomBarcode(), SideBarcode(), LoadLogo()));
}

QImage ToImage(const MonoPicture& picture) {
  QImage image(picture.width, picture.height, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      if (picture.Black(x, y)) image.setPixel(x, y, qRgb(0, 0, 0));
  return image;
}

std::string Zbar(const QImage& part, const fs::path& dir) {
  QImage framed(part.width() + 40, part.height() + 40, QImage::Format_RGB32);
  framed.fill(Qt::white);
  QPainter(&framed).drawImage(20, 20, part);
  const fs::path file = dir / "part.png";
  framed.save(QString::fromStdString(file.string()));
  std::string out =
      Capture(std::string(ZBARIMG_PATH) + " -q --raw --nodbus '" + file.string() + "'");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The logo's place: a photo, which a driver dithers where the page routine thresholds it.
const QRect kLogo(670, 19, 95, 93);

// Dots of one picture that the other has nowhere within a dot of them, within the label's
// drawing and outside the logo: edges a rasteriser rounds the other way are not counted.
int DotsApart(const MonoPicture& printed, const MonoPicture& expected) {
  const QSize reach = LabelDrawingExtent();
  int apart = 0;
  for (int y = 0; y < reach.height(); ++y)
    for (int x = 0; x < reach.width(); ++x) {
      if (kLogo.contains(x, y)) continue;
      apart += !Near(expected, x, y, BlackAt(printed, x, y)) ||
               !Near(printed, x, y, BlackAt(expected, x, y));
    }
  return apart;
}

// The share of a field's dots a driver's own rendering of the text may move.
constexpr double kDriverTextTolerance = 0.08;

// What the label checks on the printed picture: the label at the top-left, 1:1, both barcodes
// readable where the layout puts them, frame and grid in place, every field in its own cell,
// and dot for dot the label the page routine draws (`tolerance`: the share of dots a driver's
// own rendering may move).
void ExpectTheLabel(const MonoPicture& printed, const fs::path& dir, double tolerance) {
  const QSize reach = LabelDrawingExtent();
  ASSERT_GE(printed.width, reach.width()) << "the label is cut off at the right";
  ASSERT_GE(printed.height, reach.height()) << "the label is cut off at the bottom";
  const QImage page = ToImage(printed);
  EXPECT_EQ(Zbar(page.copy(QRect(125, 440, 640, 172)), dir), kOrderNo) << "bottom barcode";
  EXPECT_EQ(Zbar(page.copy(QRect(24, 24, 93, 408)), dir), kOrderNo) << "side barcode";
  const struct {
    const char* name;
    int x, y;
    bool black;
  } points[] = {
      {"frame left", 20, 520, true},         {"frame right", 770, 520, true},
      {"frame top", 300, 15, true},          {"frame bottom", 300, 615, true},
      {"left of the frame", 14, 300, false}, {"above the frame", 300, 9, false},
      {"row line 1", 700, 115, true},        {"row line 5", 700, 435, true},
      {"left column", 120, 60, true},        {"value column", 250, 300, true},
      {"inside the frame", 600, 150, false},
  };
  for (const auto& p : points) EXPECT_EQ(printed.Black(p.x, p.y), p.black) << p.name;
  EXPECT_EQ(FieldsOutOfPlace(printed, Texts(), LabelKind::Production, kDpi,
                             tolerance > 0 ? kDriverTextTolerance : 0.0),
            std::vector<std::string>());
  const MonoPicture expected = Expected();
  // PRINTRELAY_KEEP_PICTURES=DIR keeps both pictures for a look (docs/ has one of them).
  if (const char* keep = getenv("PRINTRELAY_KEEP_PICTURES")) {
    ToImage(printed).save(QString::fromUtf8(keep) + "/printed.png");
    ToImage(expected).save(QString::fromUtf8(keep) + "/expected.png");
  }
  const int apart = DotsApart(printed, expected);
  EXPECT_LE(apart, tolerance * reach.width() * reach.height())
      << apart << " dots differ from the label the page routine draws";
}

class RealPrinters : public ::testing::Test {
 protected:
  void Select(const std::string& queue) {
    const auto& names = printer_.Printers();
    const auto it = std::find(names.begin(), names.end(), queue);
    ASSERT_NE(it, names.end()) << queue;
    printer_.SetPrinterIndex(static_cast<int>(it - names.begin()));
    printer_.ApplyLabelPageSetup();
  }
  void Print(const std::function<void(QPainter&, int)>& draw = DrawLabel) {
    QPainter& painter = printer_.BeginDoc();
    draw(painter, printer_.Dpi());
    printer_.EndDoc();
  }

  VirtualPrinter cups_{VirtualPrinterOptions{true, true}};
  LabelPrinter printer_;
};

// ---- through the queue's driver ----

TEST_F(RealPrinters, ZplDriverOnAnEightInchPrinterGetsTheWholeLabelAt180By83) {
  Select("Driver_ZPL_8in");
  Print();
  const std::string zpl = cups_.WaitForDeviceOutput("Driver_ZPL_8in");
  ASSERT_FALSE(zpl.empty()) << "the driver sent nothing";
  // 1439 dots (180 mm at 203 dpi) wide: not the 8.27 x 1 in strip CUPS hands back for 180 x 83.
  EXPECT_NE(zpl.find("^PW1439\n"), std::string::npos) << zpl.substr(zpl.size() - 120);
  const MonoPicture printed = DecodeZpl(zpl);
  EXPECT_EQ(printed.height, 663);
  ExpectTheLabel(printed, cups_.dir(), 0.002);
}

TEST_F(RealPrinters, ZplDriverOnAFourInchPrinterGetsTheLabelAtTheTopLeftOfItsOwnLabels) {
  Select("Driver_ZPL_4in");
  Print();
  const std::string zpl = cups_.WaitForDeviceOutput("Driver_ZPL_4in");
  ASSERT_FALSE(zpl.empty()) << "the driver sent nothing";
  EXPECT_NE(zpl.find("^PW812\n"), std::string::npos) << "4 x 5 in labels";
  const MonoPicture printed = DecodeZpl(zpl);
  EXPECT_EQ(printed.height, 1015);
  ExpectTheLabel(printed, cups_.dir(), 0.002);
}

TEST_F(RealPrinters, EplDriverGetsTheLabelAtTheTopLeftOfItsOwnLabels) {
  Select("Driver_EPL_4in");
  Print();
  const std::string epl = cups_.WaitForDeviceOutput("Driver_EPL_4in");
  ASSERT_FALSE(epl.empty()) << "the driver sent nothing";
  EXPECT_NE(epl.find("\nq816\n"), std::string::npos);
  ExpectTheLabel(DecodeEpl(epl), cups_.dir(), 0.002);
}

TEST_F(RealPrinters, TheTestLabelFollowsTheSameRules) {
  Select("Driver_ZPL_4in");
  const QImage barcode = MakeBarCode(3, "A0123", 3, 6, 150, 0, 3, 0);
  Print([&](QPainter& painter, int dpi) { DrawTestLabel(painter, dpi, Texts(), barcode); });
  const MonoPicture printed = DecodeZpl(cups_.WaitForDeviceOutput("Driver_ZPL_4in"));
  ASSERT_GE(printed.width, 773);
  ASSERT_GE(printed.height, 618);
  EXPECT_EQ(Zbar(ToImage(printed).copy(QRect(25, 440, 740, 172)), cups_.dir()), "A0123");
  EXPECT_TRUE(printed.Black(20, 300) && printed.Black(770, 300) && printed.Black(400, 195));
  EXPECT_EQ(FieldsOutOfPlace(printed, Texts(), LabelKind::Test, kDpi, kDriverTextTolerance),
            std::vector<std::string>());
}

TEST_F(RealPrinters, MediaTooSmallForTheLabelIsRefusedBeforeAnyJob) {
  // The 4-inch printer loaded with 4 x 3 in labels: the label's bottom would be cut off.
  ASSERT_EQ(cups_.Cups("lpadmin -p Driver_ZPL_4in -o PageSize=w288h216"), 0);
  Select("Driver_ZPL_4in");
  std::optional<std::string> error;
  try {
    printer_.BeginDoc();
  } catch (const PrinterError& e) {
    error = e.what();
  }
  ASSERT_TRUE(error.has_value()) << "a clipped label would have been printed";
  EXPECT_EQ(*error,
            "The label does not fit the printer's media: it needs 96.7 x 77.3 mm, the media is "
            "101.6 x 76.2 mm");
  EXPECT_FALSE(printer_.Printing());
  EXPECT_EQ(Capture("lpstat -o 2>&1; echo \"lpstat: $?\""), "lpstat: 0\n");
}

// ---- without a driver: the printer's own language on a raw queue ----

TEST_F(RealPrinters, RawQueueGetsTheLabelInEachLanguageDotForDot) {
  Select("Raw_Label");
  const struct {
    PrinterLanguage language;
    const char* start;
    std::function<MonoPicture(std::string_view)> decode;
  } languages[] = {
      {PrinterLanguage::Tspl, "SIZE 180 mm,83 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\n", DecodeTspl},
      {PrinterLanguage::Zpl, "^XA\n^PW1439\n^LL663\n", DecodeZpl},
      {PrinterLanguage::Epl, "\nN\nq1439\nQ663,16\n", DecodeEpl},
  };
  for (const auto& l : languages) {
    printer_.SetLanguage(l.language);
    Print();
  }
  const auto jobs = cups_.WaitForRawJobs("Raw_Label", 3);
  ASSERT_EQ(jobs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(languages[i].start);
    EXPECT_EQ(jobs[i].rfind(languages[i].start, 0), 0u) << jobs[i].substr(0, 40);
    const MonoPicture printed = languages[i].decode(jobs[i]);
    EXPECT_EQ(printed.height, 663);
    ExpectTheLabel(printed, cups_.dir(), 0.0);
  }
}

TEST_F(RealPrinters, TheLanguageCannotChangeUnderAnOpenDocument) {
  Select("Raw_Label");
  printer_.SetLanguage(PrinterLanguage::Tspl);
  printer_.BeginDoc();
  EXPECT_THROW(printer_.SetLanguage(PrinterLanguage::Zpl), PrinterError);
  EXPECT_EQ(printer_.Language(), PrinterLanguage::Tspl);
  printer_.AbortDoc();
}

}  // namespace
}  // namespace printrelay
