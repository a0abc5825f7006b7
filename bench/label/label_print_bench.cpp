// Per label: the time from BeginDoc to the job accepted by CUPS (EndDoc returned) for a
// production label, side by side with `lp` of the same page to the same queue, and the
// rendering alone. The three are measured in turns, so a load that comes and goes on the
// machine falls on all of them alike.
//
//   label_print_bench QUEUE ROUNDS PAGE_OUT [LANGUAGE]
//
// QUEUE is a position in the printer list or a queue name. LANGUAGE (TSPL, ZPL, EPL; default
// Driver) is how the label is sent: a PDF page for the queue's driver, or the label in that
// language as a raw job; PAGE_OUT receives that page and lp sends it the same way.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "label/barcode.h"
#include "label/codepage.h"
#include "label/label_drawing.h"
#include "label/label_printer.h"
#include "label/mono_image.h"
#include "languages/printer_language.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using printrelay::LabelTexts;

struct Label {
  LabelTexts texts;
  QImage bottom, side, logo;
};

Label SampleLabel() {
  using printrelay::UnicodeToLocal;
  Label label;
  label.texts = {
      UnicodeToLocal(QStringLiteral("SH-0755")),
      UnicodeToLocal(QStringLiteral("共3/12件")),
      UnicodeToLocal(QStringLiteral("深圳市某某电子有限公司")),
      UnicodeToLocal(QStringLiteral("华南区")),
      UnicodeToLocal(QStringLiteral("广东省深圳市南山区科技园南区高新南七道 18 号 3 栋 502 室")),
      UnicodeToLocal(QStringLiteral("上海某某包装材料有限公司"))};
  label.bottom = printrelay::MakeBarCode(3, "20231217-0001-3", 2, 4, 150, 0, 3, 0);
  label.side = printrelay::MakeBarCode(3, "20231217-0001-3", 2, 4, 80, 90, 3, 0);
  label.logo = printrelay::LoadLogo();
  return label;
}

void Draw(QPainter& painter, int dpi, const Label& label) {
  printrelay::DrawProductionLabel(painter, dpi, label.texts, label.bottom, label.side, label.logo);
}

// The page as LabelPrinter renders it, without CUPS: a PDF of 180 x 83 mm at dpi.
QByteArray Render(int dpi, const Label& label) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setResolution(dpi);
  writer.setPageLayout(
      QPageLayout(QPageSize(QSizeF(printrelay::kLabelWidthMm, printrelay::kLabelHeightMm),
                            QPageSize::Millimeter),
                  QPageLayout::Portrait, QMarginsF()));
  QPainter painter(&writer);
  Draw(painter, dpi, label);
  painter.end();
  return buffer.data();
}

// The page as LabelPrinter sends it in a printer language.
QByteArray RenderRaw(printrelay::PrinterLanguage language, int dpi, const Label& label) {
  QImage page = printrelay::BlankLabelPage(dpi);
  QPainter painter(&page);
  Draw(painter, dpi, label);
  painter.end();
  const std::string bytes =
      printrelay::EncodeLabel(language, printrelay::ToMonoPicture(page),
                              {printrelay::kLabelWidthMm, printrelay::kLabelHeightMm, 2.0, dpi});
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int RunLp(const std::string& queue, const std::string& page, bool raw) {
  std::vector<const char*> argv = {"lp", "-s", "-d", queue.c_str()};
  if (raw) argv.insert(argv.end(), {"-o", "raw"});
  argv.insert(argv.end(), {page.c_str(), nullptr});
  pid_t pid;
  if (posix_spawnp(&pid, "lp", nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s QUEUE ROUNDS PAGE_OUT [LANGUAGE]\n", argv[0]);
    return 2;
  }
  const std::string wanted = argv[1];
  const int rounds = std::atoi(argv[2]);
  const std::string pdfPath = argv[3];
  const auto language = printrelay::ParsePrinterLanguage(argc == 5 ? argv[4] : "");
  if (!language) {
    std::fprintf(stderr, "unknown language %s\n", argv[4]);
    return 2;
  }
  const bool raw = *language != printrelay::PrinterLanguage::Driver;

  printrelay::LabelPrinter printer;
  printer.SetLanguage(*language);
  int index = std::atoi(wanted.c_str());
  if (wanted.find_first_not_of("0123456789") != std::string::npos) {
    const auto& names = printer.Printers();
    index = static_cast<int>(std::find(names.begin(), names.end(), wanted) - names.begin());
  }
  printer.SetPrinterIndex(index);
  const std::string queue = printer.Printers().at(printer.PrinterIndex());
  const Label label = SampleLabel();

  // The lp floor prints the very page LabelPrinter sends.
  printer.ApplyLabelPageSetup();
  int dpi = 0;
  {
    QPainter& painter = printer.BeginDoc();
    dpi = printer.Dpi();
    Draw(painter, dpi, label);
    printer.EndDoc();
  }
  QFile out(QString::fromStdString(pdfPath));
  out.open(QIODevice::WriteOnly);
  out.write(raw ? RenderRaw(*language, dpi, label) : Render(dpi, label));
  out.close();

  std::vector<double> print, lp, render;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    printer.SetPrinterIndex(printer.PrinterIndex());  // what Setprint does before each label
    printer.ApplyLabelPageSetup();
    printer.SetPrinterIndex(printer.PrinterIndex());
    QPainter& painter = printer.BeginDoc();
    Draw(painter, printer.Dpi(), label);
    printer.EndDoc();
    print.push_back(Ms(Clock::now() - start));

    start = Clock::now();
    if (RunLp(queue, pdfPath, raw) != 0) {
      std::fprintf(stderr, "lp failed\n");
      return 1;
    }
    lp.push_back(Ms(Clock::now() - start));

    start = Clock::now();
    const QByteArray page = raw ? RenderRaw(*language, dpi, label) : Render(dpi, label);
    render.push_back(Ms(Clock::now() - start));
    if (page.isEmpty()) return 1;
  }

  const double p = Median(print), l = Median(lp), r = Median(render);
  std::printf("queue %s, %s, %d dpi, %d rounds, page %lld bytes (medians)\n", queue.c_str(),
              raw ? argv[4] : "PDF for the driver", dpi, rounds,
              static_cast<long long>(QFile(QString::fromStdString(pdfPath)).size()));
  std::printf("label BeginDoc..EndDoc  %8.2f ms\n", p);
  std::printf("lp of the same page     %8.2f ms\n", l);
  std::printf("render alone            %8.2f ms\n", r);
  std::printf("ratio label / lp        %8.2f\n", p / l);
  return 0;
}
