#include "label/label_drawing.h"

#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <stdexcept>

#include "assets/assets.h"
#include "label/barcode.h"
#include "label/codepage.h"
#include "label/fonts.h"
#include "label/jpeg_decoder.h"
#include "label/label_layout.h"

namespace printrelay {
namespace {

constexpr int kPenWidth = 5;
constexpr double kMmPerInch = 25.4;

struct Pictures {
  const QImage* bottomBarcode = nullptr;
  const QImage* sideBarcode = nullptr;
  const QImage* logo = nullptr;
  const QImage* testBarcode = nullptr;

  const QImage* Of(PictureSource source) const {
    switch (source) {
      case PictureSource::BottomBarcode:
        return bottomBarcode;
      case PictureSource::SideBarcode:
        return sideBarcode;
      case PictureSource::Logo:
        return logo;
      case PictureSource::TestBarcode:
        return testBarcode;
      case PictureSource::None:
        break;
    }
    return nullptr;
  }
};

const std::string& TextOf(const LabelTexts& texts, TextSource source) {
  switch (source) {
    case TextSource::Code:
      return texts.Code;
    case TextSource::Pieces:
      return texts.Pieces;
    case TextSource::Member:
      return texts.Member;
    case TextSource::Area:
      return texts.Area;
    case TextSource::Addr:
      return texts.Addr;
    case TextSource::Supplier:
      return texts.Supplier;
    case TextSource::Fixed:
      break;
  }
  static const std::string none;
  return none;
}

// The text's cell is opaque white with its top-left at (x, y): where it reaches over a
// grid line, that part of the line is hidden. One line, never clipped.
void DrawTextCell(QPainter& painter, int x, int y, std::string_view localText) {
  const QString text = LocalToUnicode(localText);
  if (text.isEmpty()) return;
  const QFontMetrics metrics = painter.fontMetrics();
  painter.fillRect(QRect(x, y, metrics.horizontalAdvance(text), metrics.height()), Qt::white);
  painter.drawText(QPoint(x, y + metrics.ascent()), text);
}

void DrawLabel(QPainter& painter, int dpi, std::span<const DrawOp> ops, const LabelTexts& texts,
               const Pictures& pictures) {
  static const bool fontsMapped = (InstallFontSubstitutions(), true);
  (void)fontsMapped;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  // Square caps carry a line's end to the outer edge of the line it meets, so the grid
  // joins the frame without notches; mitred joins keep the frame's corners square.
  painter.setPen(QPen(Qt::black, kPenWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.setBrush(Qt::white);
  QFont font(LabelFontFamily());
  font.setWeight(QFont::Normal);  // the size comes from each table's first FontSize

  for (const DrawOp& op : ops) {
    switch (op.kind) {
      case DrawKind::Rectangle:
        painter.drawRect(QRectF(op.x1, op.y1, op.x2 - op.x1, op.y2 - op.y1));
        break;
      case DrawKind::Line:
        painter.drawLine(QPointF(op.x1, op.y1), QPointF(op.x2, op.y2));
        break;
      case DrawKind::FontSize:
        font.setPixelSize(FontPixelSize(op.points, dpi));
        painter.setFont(font);
        break;
      case DrawKind::Text:
        DrawTextCell(painter, op.x1, op.y1,
                     op.text == TextSource::Fixed ? op.fixedText : TextOf(texts, op.text));
        break;
      case DrawKind::Picture:
        if (const QImage* image = pictures.Of(op.picture); image && !image->isNull()) {
          painter.drawImage(QPoint(op.x1, op.y1), *image);
        }
        break;
      case DrawKind::StretchPicture:
        if (const QImage* image = pictures.Of(op.picture); image && !image->isNull()) {
          painter.drawImage(QRect(op.x1, op.y1, op.x2 - op.x1, op.y2 - op.y1), *image);
        }
        break;
    }
  }
  painter.restore();
}

}  // namespace

QImage BlankLabelPage(int dpi) { return BlankPage(LabelPageSizeInDots(dpi), dpi); }

QImage BlankPage(QSize dots, int dpi) {
  QImage page(dots, QImage::Format_RGB32);
  page.fill(Qt::white);
  const int dotsPerMeter = static_cast<int>(dpi / kMmPerInch * 1000.0 + 0.5);
  page.setDotsPerMeterX(dotsPerMeter);
  page.setDotsPerMeterY(dotsPerMeter);
  return page;
}

QSize LabelPageSizeInDots(int dpi) {
  return {static_cast<int>(kLabelWidthMm * dpi / kMmPerInch + 0.5),
          static_cast<int>(kLabelHeightMm * dpi / kMmPerInch + 0.5)};
}

namespace {

// The module widths the label layouts are measured for: a change moves every barcode.
constexpr int kProductionModuleDots = 2;
constexpr int kTestModuleDots = 3;

void RequireFits(const std::string& orderNo, const QImage& barcode, PictureSource where,
                 int moduleDots, bool turned) {
  // An empty order number has never had a barcode: the label prints without one.
  if (barcode.isNull() && !orderNo.empty())
    throw std::runtime_error("The order number is too long for a barcode");
  if (barcode.isNull() || FitsRoom(where, barcode.width(), barcode.height())) return;
  const PictureRoom room = RoomOf(where);
  const int length = turned ? barcode.height() : barcode.width();
  const int roomLength = turned ? room.bottom - room.top : room.right - room.left;
  throw std::runtime_error("The order number is too long for the label: its barcode is " +
                           std::to_string(length) + " dots long at " +
                           std::to_string(moduleDots) + " dots a module, the label has room for " +
                           std::to_string(roomLength));
}

}  // namespace

ProductionBarcodes MakeProductionBarcodes(const std::string& orderNo) {
  return {MakeBarCode(3, orderNo.c_str(), kProductionModuleDots, 4, 150, 0, 3, 0),
          MakeBarCode(3, orderNo.c_str(), kProductionModuleDots, 4, 80, 90, 3, 0)};
}

QImage MakeTestBarcode(const std::string& orderNo) {
  return MakeBarCode(3, orderNo.c_str(), kTestModuleDots, 6, 150, 0, 3, 0);
}

void RequireBarcodesFit(const std::string& orderNo, const ProductionBarcodes& barcodes) {
  RequireFits(orderNo, barcodes.side, PictureSource::SideBarcode, kProductionModuleDots, true);
  RequireFits(orderNo, barcodes.bottom, PictureSource::BottomBarcode, kProductionModuleDots,
              false);
}

void RequireTestBarcodeFits(const std::string& orderNo, const QImage& barcode) {
  RequireFits(orderNo, barcode, PictureSource::TestBarcode, kTestModuleDots, false);
}

QSize LabelDrawingExtent() {
  int width = 0, height = 0;
  for (auto ops : {ProductionLabelOps(), TestLabelOps()}) {
    for (const DrawOp& op : ops) {
      int reach = 0;
      if (op.kind == DrawKind::Rectangle || op.kind == DrawKind::Line)
        reach = (kPenWidth + 1) / 2;
      else if (op.kind != DrawKind::StretchPicture)
        continue;
      width = std::max({width, op.x1 + reach, op.x2 + reach});
      height = std::max({height, op.y1 + reach, op.y2 + reach});
    }
  }
  return {width, height};
}

int FontPixelSize(int points, int dpi) {
  const long twice = 2L * points * dpi;  // 144ths of a pixel, so halves are exact
  return static_cast<int>(twice >= 0 ? (twice + 72) / 144 : -((-twice + 72) / 144));
}

void DrawProductionLabel(QPainter& painter, int dpi, const LabelTexts& texts,
                         const QImage& bottomBarcode, const QImage& sideBarcode,
                         const QImage& logo) {
  Pictures pictures;
  pictures.bottomBarcode = &bottomBarcode;
  pictures.sideBarcode = &sideBarcode;
  pictures.logo = &logo;
  DrawLabel(painter, dpi, ProductionLabelOps(), texts, pictures);
}

void DrawTestLabel(QPainter& painter, int dpi, const LabelTexts& texts, const QImage& barcode) {
  Pictures pictures;
  pictures.testBarcode = &barcode;
  DrawLabel(painter, dpi, TestLabelOps(), texts, pictures);
}

QImage RenderProductionLabel(int dpi, const LabelTexts& texts, const QImage& bottomBarcode,
                             const QImage& sideBarcode, const QImage& logo) {
  QImage page = BlankLabelPage(dpi);
  QPainter painter(&page);
  DrawProductionLabel(painter, dpi, texts, bottomBarcode, sideBarcode, logo);
  painter.end();
  return page;
}

QImage RenderTestLabel(int dpi, const LabelTexts& texts, const QImage& barcode) {
  QImage page = BlankLabelPage(dpi);
  QPainter painter(&page);
  DrawTestLabel(painter, dpi, texts, barcode);
  painter.end();
  return page;
}

QImage LoadLogo() {
  QFile file(QString::fromLatin1(kLogoResource));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return DecodeJpeg(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

}  // namespace printrelay
