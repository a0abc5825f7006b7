// One label made ready and drawn, from the built-in layout and from designs: the built-in
// label's own drawing next to the same label drawn from its shipped design, as a 203-dpi
// picture (what a printer language gets) and as the PDF page a driver queue gets. The ratio
// design / built-in is the cost of drawing from a design.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "design/design_reader.h"
#include "job/print_job.h"
#include "label/design_label.h"
#include "label/label_drawing.h"
#include "label/production_label.h"
#include "text/code_page.h"

namespace {

using namespace printrelay;

constexpr int kDpi = 203;

PrintJobRecord SampleFields() {
  PrintJobRecord fields;
  fields.Code = Utf8ToLocal("SH-0755");
  fields.Supplier = Utf8ToLocal("上海某某包装材料有限公司");
  fields.Member = Utf8ToLocal("深圳市某某电子有限公司");
  fields.Area = Utf8ToLocal("华南区");
  fields.Addr = Utf8ToLocal("广东省深圳市南山区科技园南区高新南七道 18 号 3 栋 502 室");
  fields.OrderNo = "20231217-0001-3";
  fields.SumPcs = "12";
  fields.CurPcs = "3";
  return fields;
}

DesignFieldLookup LookupIn(const PrintJobRecord& job) {
  return [&job](std::string_view name) -> std::string {
    if (name == "Code") return LocalToUtf8(job.Code);
    if (name == "Supplier") return LocalToUtf8(job.Supplier);
    if (name == "Member") return LocalToUtf8(job.Member);
    if (name == "Area") return LocalToUtf8(job.Area);
    if (name == "Addr") return LocalToUtf8(job.Addr);
    if (name == "OrderNO") return job.OrderNo;
    if (name == "SumPcs") return job.SumPcs;
    if (name == "CurPcs") return job.CurPcs;
    return {};
  };
}

std::shared_ptr<const design::Design> Example(const std::string& file) {
  const std::string path = std::string(EXAMPLE_DESIGNS_DIR) + "/" + file;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::make_shared<const design::Design>(design::ReadDesign(bytes.str(), path));
}

QByteArray Pdf(QSizeF mm, const std::function<void(QPainter&)>& draw) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setResolution(kDpi);
  writer.setPageLayout(
      QPageLayout(QPageSize(mm, QPageSize::Millimeter), QPageLayout::Portrait, QMarginsF()));
  QPainter painter(&writer);
  draw(painter);
  painter.end();
  return buffer.data();
}

void BuiltInPicture(benchmark::State& state) {
  const PrintJobRecord fields = SampleFields();
  const QImage logo = LoadLogo();
  for (auto _ : state) {
    const ProductionLabel label = PrepareProductionLabel(fields);
    benchmark::DoNotOptimize(
        RenderProductionLabel(kDpi, label.texts, label.barcodes.bottom, label.barcodes.side, logo));
  }
}

void BuiltInPdf(benchmark::State& state) {
  const PrintJobRecord fields = SampleFields();
  const QImage logo = LoadLogo();
  for (auto _ : state) {
    const ProductionLabel label = PrepareProductionLabel(fields);
    benchmark::DoNotOptimize(Pdf(QSizeF(kLabelWidthMm, kLabelHeightMm), [&](QPainter& painter) {
      DrawProductionLabel(painter, kDpi, label.texts, label.barcodes.bottom, label.barcodes.side,
                          logo);
    }));
  }
}

// code: the Code field, for designs that make a barcode of it that takes only some texts.
void DesignPicture(benchmark::State& state, const char* file, const char* code) {
  PrintJobRecord fields = SampleFields();
  if (code != nullptr) fields.Code = code;
  const auto design = Example(file);
  const DesignPictures pictures = LoadDesignPictures(*design, ASSETS_DIR);
  for (auto _ : state) {
    const DesignLabel label = PrepareDesignLabel(design, LookupIn(fields), ASSETS_DIR, &pictures);
    benchmark::DoNotOptimize(RenderDesignLabel(kDpi, label));
  }
}

void DesignPdf(benchmark::State& state, const char* file) {
  const PrintJobRecord fields = SampleFields();
  const auto design = Example(file);
  const QSizeF mm(design->width * 25.4 / 72, design->height * 25.4 / 72);
  const DesignPictures pictures = LoadDesignPictures(*design, ASSETS_DIR);
  for (auto _ : state) {
    const DesignLabel label = PrepareDesignLabel(design, LookupIn(fields), ASSETS_DIR, &pictures);
    benchmark::DoNotOptimize(
        Pdf(mm, [&](QPainter& painter) { DrawDesignLabel(painter, kDpi, label); }));
  }
}

}  // namespace

BENCHMARK(BuiltInPicture)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DesignPicture, builtin, "builtin-label.glabels", nullptr)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BuiltInPdf)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DesignPdf, builtin, "builtin-label.glabels")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DesignPicture, shipping, "shipping-4x6.glabels", nullptr)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DesignPicture, product, "product-100x50.glabels", "5901234123457")
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
