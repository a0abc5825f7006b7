// The label on the queues people print to: CUPS's own label printer drivers (their output read
// back into a picture) and printers without a driver (the label in their own language).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "design/design_reader.h"
#include "label/barcode.h"
#include "label/design_label.h"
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
MonoPicture Expected(int dpi = kDpi) {
  return ToMonoPicture(
      RenderProductionLabel(dpi, Texts(), BottomBarcode(), SideBarcode(), LoadLogo()));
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
// own rendering may move). Above 203 dpi the texts, sized in points, are larger than the cells
// of the grid, which is in dots: there the drawing is checked dot for dot only.
void ExpectTheLabel(const MonoPicture& printed, const fs::path& dir, double tolerance,
                    int dpi = kDpi) {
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
  if (dpi == kDpi)
    EXPECT_EQ(FieldsOutOfPlace(printed, Texts(), LabelKind::Production, dpi,
                               tolerance > 0 ? kDriverTextTolerance : 0.0),
              std::vector<std::string>());
  const MonoPicture expected = Expected(dpi);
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
  // 180 mm at 203 dpi is 1438.6 dots: 1438 asked as the custom size 180 x 83 mm, 1439 as the
  // queue's default; not the 8.27 x 1 in strip CUPS hands back for 180 x 83.
  EXPECT_TRUE(zpl.find("^PW1438\n") != std::string::npos ||
              zpl.find("^PW1439\n") != std::string::npos)
      << zpl.substr(zpl.size() - 120);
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

// The window's test label: its barcode, frame and fields where they belong (`dpi` of the job).
QImage TestBarcode() { return MakeBarCode(3, "A0123", 3, 6, 150, 0, 3, 0); }
void DrawTheTestLabel(QPainter& painter, int dpi) {
  DrawTestLabel(painter, dpi, Texts(), TestBarcode());
}
void ExpectTheTestLabel(const MonoPicture& printed, const fs::path& dir, int dpi = kDpi) {
  ASSERT_GE(printed.width, 773) << "the test label is cut off at the right";
  ASSERT_GE(printed.height, 618) << "the test label is cut off at the bottom";
  EXPECT_EQ(Zbar(ToImage(printed).copy(QRect(25, 440, 740, 172)), dir), "A0123");
  EXPECT_TRUE(printed.Black(20, 300) && printed.Black(770, 300) && printed.Black(300, 15) &&
              printed.Black(300, 615))
      << "the frame";
  if (dpi != kDpi) return;
  EXPECT_TRUE(printed.Black(400, 195));
  EXPECT_EQ(FieldsOutOfPlace(printed, Texts(), LabelKind::Test, dpi, kDriverTextTolerance),
            std::vector<std::string>());
}

TEST_F(RealPrinters, TheTestLabelFollowsTheSameRules) {
  Select("Driver_ZPL_4in");
  Print(DrawTheTestLabel);
  ExpectTheTestLabel(DecodeZpl(cups_.WaitForDeviceOutput("Driver_ZPL_4in")), cups_.dir());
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

// ---- every stock a printer may be loaded with ----

// One queue loaded with one stock at one resolution: the label and the window's test label
// print whole at the top-left of that stock, or are refused before any job.
struct Stock {
  const char* name;
  const char* queue;
  const char* pageSize;  // lpadmin -o PageSize=…; empty: the queue as it was made
  int dpi;
  double widthIn, lengthIn;  // the stock: the page the printer must be sent
  const char* refusal;       // the message when nothing may print; null: it prints
};

void PrintTo(const Stock& stock, std::ostream* out) { *out << stock.name; }

constexpr char kTooSmall203[] =
    "The label does not fit the printer's media: it needs 96.7 x 77.3 mm, the media is ";
constexpr char kTooSmall300[] =
    "The label does not fit the printer's media: it needs 65.5 x 52.3 mm, the media is ";
std::string LoadedUnknown(const std::string& queue) {
  return "Printer " + queue +
         " does not say which labels it is loaded with, and the 180 x 83 mm label is larger than "
         "the largest media it takes (101.6 x 1270 mm): set the size of its labels with lpadmin "
         "-p " +
         queue +
         " -o PageSize=Custom.WIDTHxLENGTH (in points, e.g. Custom.288x234 for 4 x 3.25 in) or one "
         "of its own sizes (lpoptions -p " +
         queue + " -l)";
}

const std::string kZpl4x3At203 = std::string(kTooSmall203) + "101.6 x 76.2 mm";
const std::string kZpl4x2At203 = std::string(kTooSmall203) + "101.6 x 50.8 mm";
const std::string kZpl4x2At300 = std::string(kTooSmall300) + "101.6 x 50.8 mm";
const std::string kZplUnknown = LoadedUnknown("Driver_ZPL_4in");
const std::string kEplUnknown = LoadedUnknown("Driver_EPL_4in");

// The 4-inch rows of one driver's queue at one resolution.
#define FOUR_INCH_STOCKS(Q, QUEUE, DPI, SMALL3, SMALL2, UNKNOWN)                                 \
  Stock{#Q "_4x6in_named_" #DPI "dpi", QUEUE, "w288h432", DPI, 4, 6, nullptr},                   \
      Stock{#Q "_4x5in_named_" #DPI "dpi", QUEUE, "w288h360", DPI, 4, 5, nullptr},               \
      Stock{#Q "_4x4in_named_" #DPI "dpi", QUEUE, "w288h288", DPI, 4, 4, nullptr},               \
      Stock{#Q "_4x3in_named_" #DPI "dpi", QUEUE, "w288h216", DPI, 4, 3, SMALL3},                \
      Stock{#Q "_4x2in_named_" #DPI "dpi", QUEUE, "w288h144", DPI, 4, 2, SMALL2},                \
      Stock{#Q "_4x6in_custom_" #DPI "dpi", QUEUE, "Custom.288x432", DPI, 4, 6, nullptr},        \
      Stock{#Q "_4x3_25in_custom_" #DPI "dpi", QUEUE, "Custom.288x234", DPI, 4, 3.25, nullptr},  \
      Stock{#Q "_4x3in_custom_in_inches_" #DPI "dpi", QUEUE, "Custom.4x3in", DPI, 4, 3, SMALL3}, \
      Stock{#Q "_4x2in_custom_" #DPI "dpi", QUEUE, "Custom.288x144", DPI, 4, 2, SMALL2}, Stock { \
#Q "_unknown_stock_" #DPI "dpi", QUEUE, "Custom.none", DPI, 0, 0, UNKNOWN                    \
  }

const Stock kStocks[] = {
    FOUR_INCH_STOCKS(ZPL, "Driver_ZPL_4in", 203, kZpl4x3At203.c_str(), kZpl4x2At203.c_str(),
                     kZplUnknown.c_str()),
    // At 300 dpi the same dots are a smaller label: 4 x 3 in holds it.
    FOUR_INCH_STOCKS(ZPL, "Driver_ZPL_4in", 300, nullptr, kZpl4x2At300.c_str(),
                     kZplUnknown.c_str()),
    FOUR_INCH_STOCKS(EPL, "Driver_EPL_4in", 203, kZpl4x3At203.c_str(), kZpl4x2At203.c_str(),
                     kEplUnknown.c_str()),
    FOUR_INCH_STOCKS(EPL, "Driver_EPL_4in", 300, nullptr, kZpl4x2At300.c_str(),
                     kEplUnknown.c_str()),
    {"ZPL_8in_180x83mm_custom_203dpi", "Driver_ZPL_8in", "Custom.510.24x235.28", 203, 180 / 25.4,
     83 / 25.4, nullptr},
    {"ZPL_8in_180x83mm_custom_300dpi", "Driver_ZPL_8in", "Custom.510.24x235.28", 300, 180 / 25.4,
     83 / 25.4, nullptr},
    {"IPP_Everywhere_4x6in_only", "IPP_4x6in", "", 203, 4, 6, nullptr},
};

class OnEveryStock : public ::testing::TestWithParam<Stock> {
 protected:
  // One CUPS for every row: each row sets its queue's stock and resolution first.
  static void SetUpTestSuite() {
    cups_ = new VirtualPrinter(VirtualPrinterOptions{true, false, true});
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  static VirtualPrinter* cups_;
};
VirtualPrinter* OnEveryStock::cups_ = nullptr;

int Dots(double inches, int dpi) { return static_cast<int>(std::lround(inches * dpi)); }

TEST_P(OnEveryStock, TheWholeLabelAtTheStocksTopLeftOrARefusalBeforeAnyJob) {
  const Stock& stock = GetParam();
  const std::string queue = stock.queue;
  const bool driver = queue.rfind("Driver_", 0) == 0;
  if (*stock.pageSize != '\0')
    ASSERT_EQ(cups_->Cups("lpadmin -p " + queue + " -o PageSize=" + stock.pageSize), 0);
  if (driver)
    ASSERT_EQ(
        cups_->Cups("lpadmin -p " + queue + " -o Resolution=" + std::to_string(stock.dpi) + "dpi"),
        0);
  LabelPrinter printer;
  const auto& names = printer.Printers();
  const auto it = std::find(names.begin(), names.end(), queue);
  ASSERT_NE(it, names.end()) << queue;
  printer.SetPrinterIndex(static_cast<int>(it - names.begin()));
  printer.ApplyLabelPageSetup();

  const struct {
    const char* name;
    std::function<void(QPainter&, int)> draw;
    std::function<void(const MonoPicture&)> expect;
  } labels[] = {
      {"the label", DrawLabel,
       [&](const MonoPicture& printed) {
         ExpectTheLabel(printed, cups_->dir(), 0.002, stock.dpi);
       }},
      {"the test label", DrawTheTestLabel,
       [&](const MonoPicture& printed) { ExpectTheTestLabel(printed, cups_->dir(), stock.dpi); }},
  };
  for (const auto& label : labels) {
    SCOPED_TRACE(label.name);
    if (stock.refusal != nullptr) {
      std::optional<std::string> error;
      try {
        printer.BeginDoc();
      } catch (const PrinterError& e) {
        error = e.what();
      }
      EXPECT_EQ(error.value_or("printed"), stock.refusal);
      EXPECT_FALSE(printer.Printing());
      if (printer.Printing()) printer.AbortDoc();
      EXPECT_EQ(Capture("lpstat -o 2>&1; echo \"lpstat: $?\""), "lpstat: 0\n") << "a job was made";
      continue;
    }
    std::error_code ignored;
    fs::remove(cups_->JobsDir(queue) / "output", ignored);
    const std::size_t before = cups_->Jobs(queue).size();
    printer.PrintPage(label.draw);

    MonoPicture printed;
    const int width = Dots(stock.widthIn, stock.dpi), length = Dots(stock.lengthIn, stock.dpi);
    if (queue == "Driver_ZPL_4in" || queue == "Driver_ZPL_8in") {
      const std::string zpl = cups_->WaitForDeviceOutput(queue);
      ASSERT_FALSE(zpl.empty()) << "the driver sent nothing";
      const std::size_t pw = zpl.find("^PW");
      ASSERT_NE(pw, std::string::npos);
      EXPECT_NEAR(std::atoi(zpl.c_str() + pw + 3), width, 1) << "the page is not the stock's width";
      printed = DecodeZpl(zpl);
      EXPECT_NEAR(printed.height, length, 1) << "the page is not the stock's length";
    } else if (driver) {
      const std::string epl = cups_->WaitForDeviceOutput(queue);
      ASSERT_FALSE(epl.empty()) << "the driver sent nothing";
      const std::size_t q = epl.find("\nq");
      ASSERT_NE(q, std::string::npos);
      // EPL's width is in whole bytes of 8 dots.
      EXPECT_EQ(std::atoi(epl.c_str() + q + 2), (width + 7) / 8 * 8)
          << "the page is not the stock's width";
      printed = DecodeEpl(epl);
    } else {
      const auto jobs = cups_->WaitForJobs(queue, before + 1);
      ASSERT_EQ(jobs.size(), before + 1) << "the printer got nothing";
      const fs::path png = cups_->dir() / "page";
      Capture(std::string(PDFTOPPM_PATH) + " -r " + std::to_string(stock.dpi) +
              " -mono -png -singlefile '" + jobs.back().string() + "' '" + png.string() + "'");
      const QImage page(QString::fromStdString(png.string() + ".png"));
      ASSERT_FALSE(page.isNull()) << "the job's PDF could not be rendered";
      EXPECT_NEAR(page.width(), width, 1) << "the page is not the stock's width";
      EXPECT_NEAR(page.height(), length, 1) << "the page is not the stock's length";
      printed = ToMonoPicture(page);
    }
    label.expect(printed);
  }
}

INSTANTIATE_TEST_SUITE_P(Stocks, OnEveryStock, ::testing::ValuesIn(kStocks),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- labels drawn from designs, on every path ----

// The example designs' fields; the product label's code is its EAN-13.
const std::map<std::string, std::string> kDesignFields{{"Supplier", "Acme Tools"},
                                                       {"Member", "Jane Doe"},
                                                       {"OrderNO", "A7-2"},
                                                       {"Addr", "100 Main Street"},
                                                       {"Area", "East"},
                                                       {"SumPcs", "3"},
                                                       {"CurPcs", "2"}};

struct DesignPath {
  const char* design;  // in assets/designs
  const char* code;    // the Code field
  const char* queue;
  PrinterLanguage language;
  const char* pageSize;  // lpadmin -o PageSize=… first; empty: the queue as it is
  const char* refusal;   // the whole message when nothing may print; null: it prints
};

std::shared_ptr<const DesignLabel> PrepareExample(const DesignPath& path) {
  const std::string file = std::string(EXAMPLE_DESIGNS_DIR) + "/" + path.design;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto design = std::make_shared<const design::Design>(design::ReadDesign(bytes, file));
  auto fields = kDesignFields;
  fields["Code"] = path.code;
  return std::make_shared<const DesignLabel>(PrepareDesignLabel(
      design,
      [fields](std::string_view name) {
        const auto found = fields.find(std::string(name));
        return found == fields.end() ? std::string() : found->second;
      },
      ASSETS_DIR));
}

// Each barcode's region in dots: its object's box turned as the object is, with a margin.
std::vector<QRect> BarcodeRegions(const DesignLabel& label, int dpi) {
  std::vector<QRect> regions;
  const double k = dpi / 72.0;
  for (const design::DesignObject& object : label.design->objects) {
    if (!std::holds_alternative<design::BarcodeObject>(object.body)) continue;
    const design::Affine& m = object.matrix;
    const QTransform place(m.xx, m.yx, m.xy, m.yy, k * (object.x + m.x0), k * (object.y + m.y0));
    regions.push_back(place.mapRect(QRectF(0, 0, object.w * k, object.h * k))
                          .toAlignedRect()
                          .adjusted(-12, -12, 12, 12));
  }
  return regions;
}

// Dots of the printed picture within the design's label that differ from the drawn design
// (within a dot: a rasteriser's rounding), outside its pictures (a driver dithers a photo).
int DesignDotsApart(const MonoPicture& printed, const MonoPicture& expected,
                    const DesignLabel& label, int dpi) {
  std::vector<QRect> pictures;
  const double k = dpi / 72.0;
  for (const design::DesignObject& object : label.design->objects)
    if (std::holds_alternative<design::ImageObject>(object.body))
      pictures.push_back(QRectF(object.x * k, object.y * k, object.w * k, object.h * k)
                             .toAlignedRect()
                             .adjusted(-1, -1, 1, 1));
  int apart = 0;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) {
      if (std::any_of(pictures.begin(), pictures.end(),
                      [&](const QRect& r) { return r.contains(x, y); }))
        continue;
      apart += !Near(expected, x, y, BlackAt(printed, x, y)) ||
               !Near(printed, x, y, BlackAt(expected, x, y));
    }
  return apart;
}

void PrintTo(const DesignPath& path, std::ostream* out) {
  *out << path.design << " on " << path.queue << " " << PrinterLanguageName(path.language);
}

const std::string kBuiltInDesignOn4x3 =
    "The label does not fit the printer's media: it needs 180.1 x 83 mm, the media is 101.6 x 76.2 "
    "mm";

const DesignPath kDesignPaths[] = {
    // Raw queues get the drawn design itself, dot for dot.
    {"shipping-4x6.glabels", "A-0123", "Raw_Label", PrinterLanguage::Tspl, "", nullptr},
    {"shipping-4x6.glabels", "A-0123", "Raw_Label", PrinterLanguage::Zpl, "", nullptr},
    {"shipping-4x6.glabels", "A-0123", "Raw_Label", PrinterLanguage::Epl, "", nullptr},
    {"product-100x50.glabels", "5901234123457", "Raw_Label", PrinterLanguage::Tspl, "", nullptr},
    {"product-100x50.glabels", "5901234123457", "Raw_Label", PrinterLanguage::Zpl, "", nullptr},
    {"product-100x50.glabels", "5901234123457", "Raw_Label", PrinterLanguage::Epl, "", nullptr},
    {"builtin-label.glabels", "A-0123", "Raw_Label", PrinterLanguage::Tspl, "", nullptr},
    {"builtin-label.glabels", "A-0123", "Raw_Label", PrinterLanguage::Zpl, "", nullptr},
    {"builtin-label.glabels", "A-0123", "Raw_Label", PrinterLanguage::Epl, "", nullptr},
    // CUPS's drivers: 4-inch printers loaded with a stock the design fits, or one it does not.
    {"shipping-4x6.glabels", "A-0123", "Driver_ZPL_4in", PrinterLanguage::Driver, "w288h432",
     nullptr},
    {"product-100x50.glabels", "5901234123457", "Driver_ZPL_4in", PrinterLanguage::Driver,
     "w288h144", nullptr},
    {"builtin-label.glabels", "A-0123", "Driver_ZPL_4in", PrinterLanguage::Driver, "w288h216",
     kBuiltInDesignOn4x3.c_str()},
    {"shipping-4x6.glabels", "A-0123", "Driver_EPL_4in", PrinterLanguage::Driver, "w288h432",
     nullptr},
    {"product-100x50.glabels", "5901234123457", "Driver_EPL_4in", PrinterLanguage::Driver,
     "w288h144", nullptr},
    {"builtin-label.glabels", "A-0123", "Driver_EPL_4in", PrinterLanguage::Driver, "w288h216",
     kBuiltInDesignOn4x3.c_str()},
    {"builtin-label.glabels", "A-0123", "Driver_ZPL_8in", PrinterLanguage::Driver,
     "Custom.510.24x235.28", nullptr},
    {"shipping-4x6.glabels", "A-0123", "Driver_ZPL_8in", PrinterLanguage::Driver, "", nullptr},
    // An IPP Everywhere printer that takes 4 x 6 in labels only.
    {"shipping-4x6.glabels", "A-0123", "IPP_4x6in", PrinterLanguage::Driver, "", nullptr},
};

class DesignsOnEveryPath : public ::testing::TestWithParam<DesignPath> {
 protected:
  // One CUPS for every row, as the stocks table has.
  static void SetUpTestSuite() {
    cups_ = new VirtualPrinter(VirtualPrinterOptions{true, true, true});
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  static VirtualPrinter* cups_;
};
VirtualPrinter* DesignsOnEveryPath::cups_ = nullptr;

// The design printed on the path: its barcodes read from their regions as on the drawn design,
// and its picture is the drawn design at the printable area's top-left (dot for dot on a raw
// queue); or, where the loaded stock is too small, a refusal naming both sizes before any job.
TEST_P(DesignsOnEveryPath, PrintsTheDrawnDesignOrRefusesBeforeAnyJob) {
  const DesignPath& path = GetParam();
  const std::string queue = path.queue;
  if (*path.pageSize != '\0')
    ASSERT_EQ(cups_->Cups("lpadmin -p " + queue + " -o PageSize=" + path.pageSize), 0);
  const auto label = PrepareExample(path);
  LabelPrinter printer;
  const auto& names = printer.Printers();
  const auto it = std::find(names.begin(), names.end(), queue);
  ASSERT_NE(it, names.end()) << queue;
  printer.SetPrinterIndex(static_cast<int>(it - names.begin()));
  printer.ApplyLabelPageSetup();
  printer.SetLanguage(path.language);
  printer.SetDesignedLabelSize(
      QSizeF(label->design->width * 25.4 / 72, label->design->height * 25.4 / 72));
  const auto draw = [&](QPainter& painter, int dpi) { DrawDesignLabel(painter, dpi, *label); };

  if (path.refusal != nullptr) {
    std::optional<std::string> error;
    try {
      printer.PrintPage(draw);
    } catch (const PrinterError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.value_or("printed"), path.refusal);
    EXPECT_EQ(Capture("lpstat -o 2>&1; echo \"lpstat: $?\""), "lpstat: 0\n") << "a job was made";
    return;
  }
  std::error_code ignored;
  fs::remove(cups_->JobsDir(queue) / "output", ignored);
  const auto rawBefore = cups_->WaitForRawJobs(queue, 0, std::chrono::seconds(0));
  const std::size_t before = queue == "Raw_Label" ? rawBefore.size() : cups_->Jobs(queue).size();
  printer.PrintPage(draw);

  MonoPicture printed;
  if (queue == "Raw_Label") {
    const auto jobs = cups_->WaitForRawJobs(queue, before + 1);
    ASSERT_EQ(jobs.size(), before + 1) << "the printer got nothing";
    // The job that was not there before (the files' order is their names').
    const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const std::string& bytes) {
      return std::find(rawBefore.begin(), rawBefore.end(), bytes) == rawBefore.end();
    });
    ASSERT_NE(job, jobs.end());
    printed = path.language == PrinterLanguage::Tspl  ? DecodeTspl(*job)
              : path.language == PrinterLanguage::Zpl ? DecodeZpl(*job)
                                                      : DecodeEpl(*job);
  } else if (queue == "IPP_4x6in") {
    const auto jobs = cups_->WaitForJobs(queue, before + 1);
    ASSERT_EQ(jobs.size(), before + 1) << "the printer got nothing";
    const fs::path png = cups_->dir() / "design-page";
    Capture(std::string(PDFTOPPM_PATH) + " -r 203 -mono -png -singlefile '" + jobs.back().string() +
            "' '" + png.string() + "'");
    const QImage page(QString::fromStdString(png.string() + ".png"));
    ASSERT_FALSE(page.isNull()) << "the job's PDF could not be rendered";
    printed = ToMonoPicture(page);
  } else {
    const std::string bytes = cups_->WaitForDeviceOutput(queue);
    ASSERT_FALSE(bytes.empty()) << "the driver sent nothing";
    printed = queue == "Driver_EPL_4in" ? DecodeEpl(bytes) : DecodeZpl(bytes);
  }
  const QImage drawn = RenderDesignLabel(kDpi, *label);
  const MonoPicture expected = ToMonoPicture(drawn);
  // CUPS's EPL driver leaves out the page's white rows at the bottom: what it cut off, if any,
  // shows in the dots below.
  ASSERT_GE(printed.width, expected.width) << "the label is cut off at the right";
  if (queue != "Driver_EPL_4in")
    ASSERT_GE(printed.height, expected.height) << "the label is cut off at the bottom";
  const QImage page = ToImage(printed);
  // PRINTRELAY_KEEP_PICTURES=DIR keeps the label as it was read back from the printer's bytes,
  // cut to the design's size: "shipping-4x6 on Driver_ZPL_4in.png" (scripts/design-pictures.sh
  // makes the README's pictures from them).
  if (const char* keep = getenv("PRINTRELAY_KEEP_PICTURES")) {
    const std::string stem = fs::path(path.design).stem().string();
    page.copy(0, 0, expected.width, expected.height)
        .save(QString::fromStdString(std::string(keep) + "/" + stem + " on " + queue +
                                     (queue == "Raw_Label"
                                          ? " " + std::string(PrinterLanguageName(path.language))
                                          : std::string()) +
                                     ".png"));
  }
  for (const QRect& region : BarcodeRegions(*label, kDpi)) {
    const std::string want = Zbar(drawn.copy(region), cups_->dir());
    if (want.empty()) continue;  // zbar reads no DataMatrix: the dots below stand for it
    EXPECT_EQ(Zbar(page.copy(region), cups_->dir()), want);
  }
  const int apart = DesignDotsApart(printed, expected, *label, kDpi);
  if (queue == "Raw_Label") {
    EXPECT_EQ(apart, 0) << "dots that differ from the drawn design";
  } else {
    // A driver renders the PDF's texts itself: a few of their edges move.
    EXPECT_LE(apart, 0.002 * expected.width * expected.height)
        << apart << " dots differ from the drawn design";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DesignsOnEveryPath, ::testing::ValuesIn(kDesignPaths));

}  // namespace
}  // namespace printrelay
