#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>

#include "label/barcode.h"
#include "label/label_printer.h"
#include "support/virtual_printer.h"

namespace printrelay {
namespace {

using testing::Capture;
using testing::VirtualPrinter;
namespace fs = std::filesystem;

const std::string kFirst = "Label_Printer_1";
const std::string kDefault = "Label_Printer_2";  // the virtual printer's system default

// The message of the PrinterError that `action` throws; nullopt when it throws none.
std::optional<std::string> ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PrinterError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// A label-like drawing: frame, grid line and a Code 128 barcode of `text` at 2 dots a module.
void DrawSample(QPainter& painter, const char* text) {
  painter.setPen(QPen(Qt::black, 5));
  painter.setBrush(Qt::white);
  painter.drawRect(20, 15, 750, 600);
  painter.drawLine(120, 435, 770, 435);
  painter.drawImage(170, 455, MakeBarCode(3, text, 2, 4, 150, 0, 3, 0));
}

void PrintSample(LabelPrinter& printer, const char* text) {
  printer.PrintPage([text](QPainter& painter, int) { DrawSample(painter, text); });
}

class LabelPrinterTest : public ::testing::Test {
 protected:
  VirtualPrinter cups_;
  LabelPrinter printer_;
};

// ---- the printer list and the selection ----

TEST_F(LabelPrinterTest, ListsTheConfiguredQueuesSortedAndReadsThemOnce) {
  ASSERT_EQ(printer_.Printers(), (std::vector<std::string>{kFirst, kDefault}));
  // A queue added later (sorting first) moves nothing: positions stay as first read.
  ASSERT_EQ(cups_.Cups("lpadmin -p Label_Printer_0 -E -v ipp://localhost:9/ipp/print -m raw"), 0);
  EXPECT_EQ(printer_.Printers(), (std::vector<std::string>{kFirst, kDefault}));
}

TEST_F(LabelPrinterTest, SelectsByIndexWithMinusOneForTheDefault) {
  struct Case {
    int asked;
    int selected;                 // when it succeeds
    const char* error = nullptr;  // when it fails
  };
  const Case cases[] = {
      {-1, 1},
      {0, 0},
      {1, 1},
      {2, -1, "Printer index out of range"},
      {-2, -1, "Printer index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    LabelPrinter printer;  // each row is the first selection of its own printer object
    const auto error = ErrorOf([&] { printer.SetPrinterIndex(c.asked); });
    if (c.error) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(printer.PrinterIndex(), -1);
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(printer.PrinterIndex(), c.selected);
    }
  }
}

TEST_F(LabelPrinterTest, MinusOneKeepsTheDefaultFoundByTheFirstSelection) {
  printer_.SetPrinterIndex(0);
  ASSERT_EQ(cups_.Cups("lpadmin -d " + kFirst), 0);
  printer_.SetPrinterIndex(-1);
  EXPECT_EQ(printer_.PrinterIndex(), 1);
}

TEST_F(LabelPrinterTest, WithoutADefaultTheFirstSelectionAndEveryDocumentFail) {
  // Deleting the default queue leaves CUPS without one.
  ASSERT_EQ(cups_.Cups("lpadmin -x " + kDefault), 0);
  const std::string noDefault = "There is no default printer currently selected";
  EXPECT_EQ(ErrorOf([&] { printer_.SetPrinterIndex(0); }), noDefault);
  EXPECT_EQ(ErrorOf([&] { printer_.SetPrinterIndex(-1); }), noDefault);
  EXPECT_EQ(ErrorOf([&] { printer_.ApplyLabelPageSetup(); }), noDefault);
  EXPECT_EQ(ErrorOf([&] { printer_.BeginDoc(); }), noDefault);
  EXPECT_FALSE(printer_.Printing());
  EXPECT_EQ(printer_.PrinterIndex(), -1);
}

TEST_F(LabelPrinterTest, ADefaultMissingFromTheListCountsAsNone) {
  ASSERT_EQ(printer_.Printers().size(), 2u);  // read before the new default exists
  ASSERT_EQ(cups_.Cups("lpadmin -p Label_Printer_3 -E -v ipp://localhost:9/ipp/print -m raw"), 0);
  ASSERT_EQ(cups_.Cups("lpadmin -d Label_Printer_3"), 0);
  EXPECT_EQ(ErrorOf([&] { printer_.SetPrinterIndex(0); }),
            "There is no default printer currently selected");
}

TEST_F(LabelPrinterTest, AQueueGoneSinceItsSelectionIsNotValid) {
  printer_.SetPrinterIndex(0);
  ASSERT_EQ(cups_.Cups("lpadmin -x " + kFirst), 0);
  EXPECT_EQ(ErrorOf([&] { printer_.BeginDoc(); }), "Printer selected is not valid");
  EXPECT_FALSE(printer_.Printing());
}

// A printer language is refused for a queue with a driver, whether the queue is selected or
// chosen in the dialog; a raw queue takes it.
TEST_F(LabelPrinterTest, APrinterLanguageIsRefusedForAQueueWithADriver) {
  printer_.SetLanguage(PrinterLanguage::Zpl);
  const auto selected = ErrorOf([&] { printer_.SetPrinterIndex(0); });
  ASSERT_TRUE(selected.has_value()) << "a driver queue was selected for ZPL";
  EXPECT_EQ(selected->rfind("Printer " + kFirst + " is not a raw queue (its driver is ", 0), 0u)
      << *selected;
  EXPECT_NE(selected->find("lpadmin -p " + kFirst + " -E -v ipp://"), std::string::npos)
      << *selected;
  EXPECT_EQ(printer_.PrinterIndex(), -1);

  QTimer::singleShot(0, [] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
        dialog->done(QDialog::Accepted);
  });
  const auto chosen = ErrorOf([&] { printer_.RunSetupDialog(nullptr); });
  ASSERT_TRUE(chosen.has_value()) << "a driver queue was chosen for ZPL";
  EXPECT_NE(chosen->find(" is not a raw queue "), std::string::npos) << *chosen;
  EXPECT_EQ(printer_.PrinterIndex(), -1);

  ASSERT_EQ(cups_.Cups("lpadmin -p Label_Printer_0 -E -v socket://127.0.0.1:9 -m raw"), 0);
  LabelPrinter raw;
  raw.SetLanguage(PrinterLanguage::Zpl);
  EXPECT_EQ(ErrorOf([&] { raw.SetPrinterIndex(0); }), std::nullopt);
  EXPECT_EQ(raw.PrinterIndex(), 0);
}

// ---- the document ----

TEST_F(LabelPrinterTest, TheLabelPageIsOnePageOf180By83MillimetresInPrinterDots) {
  printer_.SetPrinterIndex(-1);
  printer_.ApplyLabelPageSetup();
  QPainter& painter = printer_.BeginDoc();
  EXPECT_TRUE(printer_.Printing());
  EXPECT_EQ(printer_.Dpi(), 203);  // the queue's own resolution, not Qt's 1200
  // 180 x 83 mm at 203 dpi, give or take Qt's rounding to whole points.
  EXPECT_NEAR(painter.device()->width(), 1438, 3);
  EXPECT_NEAR(painter.device()->height(), 663, 3);
  DrawSample(painter, "20231217-0001");
  printer_.EndDoc();
  EXPECT_FALSE(printer_.Printing());
  EXPECT_EQ(printer_.Dpi(), 0);

  const auto jobs = cups_.WaitForJobs(kDefault, 1);
  ASSERT_EQ(jobs.size(), 1u);
  const std::string info = Capture(std::string(PDFINFO_PATH) + " '" + jobs[0].string() + "'");
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  std::smatch size;
  ASSERT_TRUE(std::regex_search(info, size, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)")))
      << info;
  EXPECT_NEAR(std::stod(size[1]), 510.24, 1.0);
  EXPECT_NEAR(std::stod(size[2]), 235.28, 1.0);

  // What was drawn comes back off the page: the barcode reads as its text.
  const fs::path png = cups_.dir() / "page";
  Capture(std::string(PDFTOPPM_PATH) + " -r 203 -png -singlefile '" + jobs[0].string() + "' '" +
          png.string() + "'");
  const QImage page(QString::fromStdString(png.string() + ".png"));
  ASSERT_FALSE(page.isNull());
  EXPECT_NEAR(page.width(), 1438, 3);
  EXPECT_EQ(page.pixelColor(20, 300), QColor(Qt::black)) << "frame's left side";
  EXPECT_EQ(Capture(std::string(ZBARIMG_PATH) + " -q --raw --nodbus '" + png.string() + ".png'"),
            "20231217-0001\n");
}

TEST_F(LabelPrinterTest, EachLabelIsAJobOfItsOwnOnTheSelectedQueue) {
  printer_.SetPrinterIndex(0);
  printer_.ApplyLabelPageSetup();
  PrintSample(printer_, "A7-1");
  PrintSample(printer_, "A7-2");
  EXPECT_EQ(cups_.WaitForJobs(kFirst, 2).size(), 2u);
  EXPECT_TRUE(cups_.Jobs(kDefault).empty());
}

TEST_F(LabelPrinterTest, OneDocumentAtATime) {
  printer_.SetPrinterIndex(-1);
  printer_.BeginDoc();
  const std::string busy = "Printing in progress";
  EXPECT_EQ(ErrorOf([&] { printer_.BeginDoc(); }), busy);
  EXPECT_EQ(ErrorOf([&] { printer_.SetPrinterIndex(0); }), busy);
  EXPECT_EQ(ErrorOf([&] { printer_.ApplyLabelPageSetup(); }), busy);
  EXPECT_EQ(ErrorOf([&] { printer_.RunSetupDialog(nullptr); }), busy);
  EXPECT_EQ(printer_.PrinterIndex(), 1);

  // A drawing that failed half-way is dropped: its job is cancelled, the next label prints.
  printer_.AbortDoc();
  EXPECT_FALSE(printer_.Printing());
  // So is one whose drawing throws inside PrintPage, which passes the failure on.
  EXPECT_THROW(printer_.PrintPage([](QPainter&, int) { throw std::runtime_error("drawing"); }),
               std::runtime_error);
  EXPECT_FALSE(printer_.Printing());
  // lpstat's status too: a CUPS that does not answer must not read as one without jobs.
  EXPECT_EQ(Capture("lpstat -o 2>&1; echo \"lpstat: $?\""), "lpstat: 0\n")
      << "the aborted jobs still wait in CUPS";
  PrintSample(printer_, "NEXT");
  EXPECT_EQ(cups_.WaitForJobs(kDefault, 1).size(), 1u);
}

// ---- CUPS saying no ----

TEST_F(LabelPrinterTest, ARejectingQueueFailsWithCupsReasonAndTheNextLabelPrints) {
  printer_.SetPrinterIndex(-1);
  ASSERT_EQ(cups_.Cups("cupsreject " + kDefault), 0);
  const auto error = ErrorOf([&] { PrintSample(printer_, "REJECTED"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("not accepting jobs"), std::string::npos) << *error;
  EXPECT_FALSE(printer_.Printing());

  ASSERT_EQ(cups_.Cups("cupsaccept " + kDefault), 0);
  EXPECT_EQ(ErrorOf([&] { PrintSample(printer_, "ACCEPTED"); }), std::nullopt);
  EXPECT_EQ(cups_.WaitForJobs(kDefault, 1).size(), 1u);
}

// The job exists, then CUPS refuses its document: here the queue, and with it the job, went
// away meanwhile, which CUPS only answers once it has the whole document, at its end.
TEST_F(LabelPrinterTest, ADocumentCupsRefusesAtItsEndIsAFailure) {
  printer_.SetPrinterIndex(0);
  QPainter& painter = printer_.BeginDoc();
  DrawSample(painter, "REFUSED");
  ASSERT_EQ(cups_.Cups("lpadmin -x " + kFirst), 0);
  const auto refused = ErrorOf([&] { printer_.EndDoc(); });
  ASSERT_TRUE(refused.has_value()) << "a refused document was taken for a printed label";
  EXPECT_FALSE(refused->empty());
  EXPECT_FALSE(printer_.Printing());

  printer_.SetPrinterIndex(1);
  EXPECT_EQ(ErrorOf([&] { PrintSample(printer_, "NEXT"); }), std::nullopt);
  EXPECT_EQ(cups_.WaitForJobs(kDefault, 1).size(), 1u);
}

TEST_F(LabelPrinterTest, ACupsThatIsGoneIsAFailureNeverASuccess) {
  printer_.SetPrinterIndex(-1);

  cups_.StopCupsd();
  const auto atStart = ErrorOf([&] { printer_.BeginDoc(); });
  ASSERT_TRUE(atStart.has_value());
  EXPECT_EQ(atStart->rfind("CUPS is not reachable at ", 0), 0u) << *atStart;
  EXPECT_FALSE(printer_.Printing());

  // Gone between the start of the document and its end.
  cups_.StartCupsd();
  QPainter& painter = printer_.BeginDoc();
  DrawSample(painter, "LOST");
  cups_.StopCupsd();
  const auto atEnd = ErrorOf([&] { printer_.EndDoc(); });
  ASSERT_TRUE(atEnd.has_value());
  EXPECT_EQ(atEnd->rfind("CUPS is not reachable at ", 0), 0u) << *atEnd;
  EXPECT_FALSE(printer_.Printing());

  cups_.StartCupsd();
  EXPECT_EQ(ErrorOf([&] { PrintSample(printer_, "BACK"); }), std::nullopt);
  const auto jobs = cups_.WaitForJobs(kDefault, 1);
  ASSERT_EQ(jobs.size(), 1u);
}

// ---- the setup dialog ----

TEST_F(LabelPrinterTest, TheSetupDialogConfirmedSelectsItsQueueAndCancelledChangesNothing) {
  printer_.SetPrinterIndex(0);
  auto answer = [](int result) {
    QTimer::singleShot(0, [result] {
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
          dialog->done(result);
    });
  };
  answer(QDialog::Rejected);
  EXPECT_FALSE(printer_.RunSetupDialog(nullptr));
  EXPECT_EQ(printer_.PrinterIndex(), 0);

  answer(QDialog::Accepted);
  EXPECT_TRUE(printer_.RunSetupDialog(nullptr));
  EXPECT_EQ(printer_.PrinterIndex(), 0);
  EXPECT_EQ(printer_.Printers().size(), 2u);
}

TEST_F(LabelPrinterTest, TheSetupDialogOpensWithTheChoicesConfirmedLastTime) {
  printer_.SetPrinterIndex(0);
  // Answers the dialog after setting its copies (when given); returns the copies it showed.
  auto answer = [](std::optional<int> copies, int& shown) {
    QTimer::singleShot(0, [copies, &shown] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (!dialog || !dialog->isVisible()) continue;
        auto* spin = dialog->findChild<QSpinBox*>(QStringLiteral("copies"));
        shown = spin ? spin->value() : -1;
        if (spin && copies) spin->setValue(*copies);
        dialog->accept();
      }
    });
  };
  int shown = 0;
  answer(2, shown);
  ASSERT_TRUE(printer_.RunSetupDialog(nullptr));
  ASSERT_EQ(shown, 1) << "the dialog has no copies box to drive";
  for (int again = 0; again < 2; ++again) {
    answer(std::nullopt, shown);
    ASSERT_TRUE(printer_.RunSetupDialog(nullptr));
    EXPECT_EQ(shown, 2) << "confirmation " << again + 2;
  }
}

TEST_F(LabelPrinterTest, AQueueChosenInTheDialogPrintsWithoutASystemDefault) {
  ASSERT_EQ(cups_.Cups("lpadmin -x " + kDefault), 0);
  QTimer::singleShot(0, [] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
        dialog->accept();
  });
  ASSERT_TRUE(printer_.RunSetupDialog(nullptr));
  ASSERT_EQ(printer_.PrinterIndex(), 0);
  printer_.SetPrinterIndex(printer_.PrinterIndex());
  printer_.ApplyLabelPageSetup();
  EXPECT_EQ(ErrorOf([&] { PrintSample(printer_, "CHOSEN"); }), std::nullopt);
  EXPECT_EQ(cups_.WaitForJobs(kFirst, 1).size(), 1u);
}

}  // namespace
}  // namespace printrelay
