#include "label/design_label.h"

#include <zint.h>

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>
#include <QTextLayout>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <memory>

#include "label/label_drawing.h"

namespace printrelay {
namespace {

using namespace design;

constexpr double kPointsPerInch = 72.0;
constexpr double kMmPerInch = 25.4;
// gLabels keeps a text this far from its box's left and right sides.
constexpr double kTextMarginPoints = 3.0;
// gLabels measures line spacing and shrunk sizes in Pango's units, 96 to the inch: a point of
// spacing there is 3/4 of a point on the label, and shrinking stops at half of such a point.
constexpr double kPangoPoint = 72.0 / 96.0;
// A text may reach this far past its box before it counts as not fitting: rounding, not
// overflow.
constexpr double kFitSlackPoints = 0.5;
// Human-readable text under a linear barcode.
constexpr double kBarcodeTextPoints = 8.0;

struct SymbolDeleter {
  void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};
using SymbolPtr = std::unique_ptr<zint_symbol, SymbolDeleter>;

const char* SymbologyName(Symbology symbology) {
  switch (symbology) {
    case Symbology::Code128:
      return "Code 128";
    case Symbology::Code39:
      return "Code 39";
    case Symbology::Code39Extended:
      return "Code 39 Extended";
    case Symbology::Ean13:
      return "EAN-13";
    case Symbology::QrCode:
      return "QR Code";
    case Symbology::DataMatrix:
      return "DataMatrix";
    case Symbology::Gs1_128:
      return "GS1-128";
  }
  return "a barcode";
}

// How a message names what filled an object: its fields, else the object itself.
std::string WhatFills(const TextPieces& pieces, const DesignObject& object) {
  std::vector<std::string> names;
  for (const TextPiece& piece : pieces) {
    if (piece.isField && std::find(names.begin(), names.end(), piece.text) == names.end())
      names.push_back(piece.text);
  }
  if (names.empty()) return object.name;
  std::string text = names.size() == 1 ? "The field " : "The fields ";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return text;
}

std::string Fill(const TextPieces& pieces, const DesignFieldLookup& fields) {
  std::string text;
  for (const TextPiece& piece : pieces) text += piece.isField ? fields(piece.text) : piece.text;
  return text;
}

// A text's font at sizePt points on a device of `dpi` dots to the inch, whatever resolution
// the device itself claims.
QFont FontOn(const TextObject& text, double sizePt, const QPaintDevice& device, int dpi) {
  QFont font(QString::fromStdString(text.fontFamily));
  font.setPointSizeF(sizePt * dpi / device.logicalDpiY());
  font.setWeight(text.bold ? QFont::Bold : QFont::Normal);
  font.setItalic(text.italic);
  font.setKerning(true);
  return font;
}

// Texts are measured for fitting on a page of this resolution, where a point is 10 pixels.
constexpr int kMeasureDpi = 720;
const QImage& MeasuringPage() {
  static const QImage page = [] {
    QImage image(1, 1, QImage::Format_RGB32);
    const int dotsPerMeter = static_cast<int>(kMeasureDpi / kMmPerInch * 1000.0 + 0.5);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    return image;
  }();
  return page;
}

// The typed lines word-wrapped at `width` dots as gLabels wraps them, line tops from 0.
struct LaidOutText {
  std::vector<std::unique_ptr<QTextLayout>> layouts;
  double height = 0;  // dots, first line's top to last line's bottom
  double widest = 0;  // dots
};

LaidOutText LayOut(const std::vector<QString>& lines, const TextObject& text, double sizePt,
                   const QPaintDevice& device, int dpi, double width) {
  LaidOutText out;
  const QFont font = FontOn(text, sizePt, device, dpi);
  const QFontMetricsF metrics(font, &device);
  const double lineHeight = metrics.ascent() + metrics.descent();
  const double pitch =
      lineHeight + (text.lineSpacing - 1) * sizePt * kPangoPoint * dpi / kPointsPerInch;
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  int count = 0;
  for (const QString& line : lines) {
    auto layout = std::make_unique<QTextLayout>(line, font, &device);
    layout->setTextOption(option);
    layout->beginLayout();
    for (QTextLine laid = layout->createLine(); laid.isValid(); laid = layout->createLine()) {
      laid.setLineWidth(width);
      laid.setPosition(QPointF(0, count * pitch));
      out.widest = std::max(out.widest, laid.naturalTextWidth());
      ++count;
    }
    layout->endLayout();
    out.layouts.push_back(std::move(layout));
  }
  out.height = count == 0 ? 0 : (count - 1) * pitch + lineHeight;
  return out;
}

// The widest typed line, unwrapped, in points.
double WidestLinePoints(const std::vector<QString>& lines, const TextObject& text, double sizePt) {
  const QImage& page = MeasuringPage();
  const QFontMetricsF metrics(FontOn(text, sizePt, page, kMeasureDpi), &page);
  double widest = 0;
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest * kPointsPerInch / kMeasureDpi;
}

void PrepareText(const DesignObject& object, const TextObject& text,
                 const DesignFieldLookup& fields, PreparedObject& prepared) {
  bool hasField = false;
  TextPieces allPieces;
  for (const TextPieces& line : text.lines) {
    const QString filled = QString::fromStdString(Fill(line, fields));
    // A value with line breaks breaks the line, as typed ones do.
    for (const QString& part : filled.split(u'\n')) prepared.lines.push_back(part);
    for (const TextPiece& piece : line) {
      hasField |= piece.isField;
      allPieces.push_back(piece);
    }
  }
  const double width = object.w - 2 * kTextMarginPoints;
  prepared.fontSize = text.fontSize;
  if (text.autoShrink) {
    // As gLabels shrinks: the widest line to the box's width, in half Pango points.
    const double widest = WidestLinePoints(prepared.lines, text, text.fontSize);
    if (widest > width && widest > 0 && width > 0) {
      const double fitting = text.fontSize * width / widest;
      prepared.fontSize = std::max(1.0, std::floor(fitting * kPangoPoint * 2) / 2 / kPangoPoint);
    }
    return;
  }
  if (!hasField) return;  // the designer saw this text as it prints
  const QImage& page = MeasuringPage();
  const double scale = static_cast<double>(kMeasureDpi) / kPointsPerInch;
  const LaidOutText laid =
      LayOut(prepared.lines, text, text.fontSize, page, kMeasureDpi, width * scale);
  const double slack = kFitSlackPoints * scale;
  if (laid.widest > width * scale + slack || laid.height > object.h * scale + slack) {
    throw DesignFillError(WhatFills(allPieces, object) + " does not fit its text on the label (" +
                          object.name + " does not shrink its text)");
  }
}

QImage PictureFromBytes(const std::string& bytes) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  return image;
}

QImage ReadPicture(const Design& design, const std::string& baseDir, const std::string& name) {
  if (const auto embedded = design.embedded.find(name); embedded != design.embedded.end())
    return PictureFromBytes(embedded->second);
  return QImage(QDir(QString::fromStdString(baseDir)).filePath(QString::fromStdString(name)));
}

void PrepareImage(const DesignObject& object, const ImageObject& image, const Design& design,
                  const DesignFieldLookup& fields, const std::string& baseDir,
                  const DesignPictures* pictures, PreparedObject& prepared) {
  std::string name = image.source;
  if (!image.field.empty()) {
    name = fields(image.field);
    // A caller names a picture beside the design, never a path elsewhere on the station.
    if (name.empty()) return;
    if (name.find('/') != std::string::npos || name == "." || name == ".." ||
        name.find('\0') != std::string::npos)
      throw DesignFillError("The field " + image.field +
                            " names a picture outside the design's folder");
  }
  // The design's own pictures were decoded with it; a field's is read for its label.
  const bool decoded = pictures != nullptr && image.field.empty() && pictures->count(name) != 0;
  prepared.picture = decoded ? pictures->at(name) : ReadPicture(design, baseDir, name);
  if (prepared.picture.isNull()) {
    throw DesignFillError((image.field.empty() ? object.name : "The field " + image.field) +
                          " names a picture that cannot be read: " + name);
  }
}

void PrepareBarcode(const DesignObject& object, const BarcodeObject& barcode,
                    const DesignFieldLookup& fields, PreparedObject& prepared) {
  const std::string data = Fill(barcode.data, fields);
  if (data.empty()) return;  // a field the request lacks prints nothing, as gLabels does
  SymbolPtr symbol(ZBarcode_Create());
  if (!symbol) throw DesignFillError("No memory for a barcode");
  symbol->input_mode = UNICODE_MODE;
  prepared.linear = true;
  switch (barcode.symbology) {
    case Symbology::Code128:
      symbol->symbology = BARCODE_CODE128;
      break;
    case Symbology::Code39:
      symbol->symbology = BARCODE_CODE39;
      symbol->option_2 = barcode.checksum ? 1 : 0;
      break;
    case Symbology::Code39Extended:
      symbol->symbology = BARCODE_EXCODE39;
      symbol->option_2 = barcode.checksum ? 1 : 0;
      break;
    case Symbology::Ean13:
      // Twelve digits get their check digit; thirteen must carry the right one.
      symbol->symbology = data.size() == 13 ? BARCODE_EANX_CHK : BARCODE_EANX;
      break;
    case Symbology::Gs1_128:
      symbol->symbology = BARCODE_GS1_128;
      symbol->input_mode = GS1_MODE;
      break;
    case Symbology::QrCode:
      symbol->symbology = BARCODE_QRCODE;
      prepared.linear = false;
      break;
    case Symbology::DataMatrix:
      symbol->symbology = BARCODE_DATAMATRIX;
      symbol->option_3 = DM_SQUARE;
      prepared.linear = false;
      break;
  }
  symbol->scale = 0.5f;  // one pixel a module: the drawing multiplies by whole dots
  symbol->height = 1;
  symbol->show_hrt = 0;
  symbol->guard_descent = 0;
  const int status =
      ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()), 0);
  if (status >= ZINT_ERROR || symbol->bitmap == nullptr) {
    throw DesignFillError(WhatFills(barcode.data, object) + " cannot be drawn as " +
                          SymbologyName(barcode.symbology) + ": " + symbol->errtxt);
  }
  const QImage bitmap(symbol->bitmap, symbol->bitmap_width, symbol->bitmap_height,
                      symbol->bitmap_width * 3, QImage::Format_RGB888);
  prepared.modules = (prepared.linear ? bitmap.copy(0, 0, bitmap.width(), 1) : bitmap.copy())
                         .convertToFormat(QImage::Format_RGB32);
  if (prepared.linear) {
    prepared.quietModules = 10;
    if (barcode.showText) prepared.humanText = QString::fromStdString(data);
  }
}

QColor ColourOf(Colour colour) {
  return QColor(static_cast<int>(colour.rgba >> 24), static_cast<int>(colour.rgba >> 16 & 0xff),
                static_cast<int>(colour.rgba >> 8 & 0xff), static_cast<int>(colour.rgba & 0xff));
}

// A length in points as dots, to the nearest 1/1024 of a dot. A document's lengths are decimals
// of points: 20 dots is 7.0936 pt, which multiplies back to 20.00004 dots. An aliased pen whose
// edge lies on a dot's centre (a 5-dot line at 20 dots) takes that dot or leaves it by the last
// digit, so a length that names a dot must land on it exactly.
double Dots(double points, int dpi) {
  constexpr double kSteps = 1024;
  return std::round(points * dpi / kPointsPerInch * kSteps) / kSteps;
}

// A box's, an ellipse's and a line's pen in dots; none for an invisible or zero-width line.
QPen PenOf(double widthPt, Colour colour, int dpi, Qt::PenCapStyle cap) {
  if (!colour.Visible() || widthPt <= 0) return Qt::NoPen;
  return QPen(ColourOf(colour), Dots(widthPt, dpi), Qt::SolidLine, cap, Qt::MiterJoin);
}

// Where an object's own point (0, 0) and axes land in dots.
QTransform ObjectToDots(const DesignObject& object, int dpi) {
  const Affine& m = object.matrix;
  return QTransform(m.xx, m.yx, m.xy, m.yy, Dots(object.x + m.x0, dpi), Dots(object.y + m.y0, dpi));
}

void DrawText(QPainter& painter, int dpi, const DesignObject& object, const TextObject& text,
              const PreparedObject& prepared) {
  const double k = dpi / kPointsPerInch;
  const double width = (object.w - 2 * kTextMarginPoints) * k;
  const LaidOutText laid =
      LayOut(prepared.lines, text, prepared.fontSize, *painter.device(), dpi, width);
  double top = 0;
  if (text.verticalAlign == VerticalAlign::Center) top = (object.h * k - laid.height) / 2;
  if (text.verticalAlign == VerticalAlign::Bottom) top = object.h * k - laid.height;
  // The margin is whatever brings the text's start to its own 1/1024 of a dot, as the object's
  // place is (Dots): a text at a whole dot stays there, its glyphs not shaded a fraction over.
  const double place = object.x + object.matrix.x0;
  const double margin = Dots(place + kTextMarginPoints, dpi) - Dots(place, dpi);
  painter.setPen(ColourOf(text.colour));
  for (const auto& layout : laid.layouts) {
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      double left = margin;
      if (text.justify == Justify::Center) left += (width - line.naturalTextWidth()) / 2;
      if (text.justify == Justify::Right) left += width - line.naturalTextWidth();
      // Each line is drawn as the built-in label draws a text: from its baseline on a whole dot,
      // in device dots where the object is only moved (a fractional translation shades the
      // glyphs differently), so the built-in label's design prints the same dots.
      const double baseline = std::round(top + line.y() + line.ascent());
      const QString part = layout->text().mid(line.textStart(), line.textLength());
      painter.setFont(layout->font());
      const QTransform placed = painter.transform();
      if (placed.type() <= QTransform::TxTranslate) {
        painter.resetTransform();
        painter.drawText(placed.map(QPointF(left, baseline)), part);
        painter.setTransform(placed);
      } else {
        painter.drawText(QPointF(left, baseline), part);
      }
    }
  }
}

void DrawBarcode(QPainter& painter, int dpi, const DesignObject& object,
                 const PreparedObject& prepared) {
  if (prepared.modules.isNull()) return;
  const double k = dpi / kPointsPerInch;
  const int width = static_cast<int>(std::floor(object.w * k));
  const int height = static_cast<int>(std::floor(object.h * k));
  const int columns = prepared.modules.width();
  // Modules stay whole dots and the symbol is never scaled after, so it is drawn in a whole
  // dot: the object's place rounded.
  QTransform placed = painter.transform();
  placed.setMatrix(placed.m11(), placed.m12(), 0, placed.m21(), placed.m22(), 0,
                   std::round(placed.dx()), std::round(placed.dy()), 1);
  painter.setTransform(placed);
  if (prepared.linear) {
    // zint leaves some symbols' own quiet zones white in the row (EAN-13's 11 and 7 modules):
    // those count towards the quiet zone, which is only made up to its width.
    const auto white = [&](int column) { return qGray(prepared.modules.pixel(column, 0)) >= 128; };
    int leading = 0, trailing = 0;
    while (leading < columns && white(leading)) ++leading;
    while (trailing < columns - leading && white(columns - 1 - trailing)) ++trailing;
    const int addLeft = std::max(0, prepared.quietModules - leading);
    const int addRight = std::max(0, prepared.quietModules - trailing);
    const int total = columns + addLeft + addRight;
    const int module = std::max(1, width / total);
    int bars = height;
    if (!prepared.humanText.isEmpty()) {
      QFont font(QStringLiteral("DejaVu Sans"));
      font.setPointSizeF(kBarcodeTextPoints * dpi / painter.device()->logicalDpiY());
      painter.setFont(font);
      const QFontMetricsF metrics(font, painter.device());
      bars = std::max(1, height - static_cast<int>(std::ceil(metrics.height())));
      painter.setPen(Qt::black);
      painter.drawText(QRectF(0, bars, width, height - bars), Qt::AlignHCenter | Qt::AlignTop,
                       prepared.humanText);
    }
    const int left = std::max(0, (width - total * module) / 2) + addLeft * module;
    painter.drawImage(QPoint(left, 0), prepared.modules.scaled(columns * module, bars));
  } else {
    const int module = std::max(1, std::min(width / columns, height / prepared.modules.height()));
    painter.drawImage(QPoint(0, 0), prepared.modules.scaled(columns * module,
                                                            prepared.modules.height() * module));
  }
}

}  // namespace

DesignPictures LoadDesignPictures(const Design& design, const std::string& baseDir) {
  DesignPictures pictures;
  for (const DesignObject& object : design.objects) {
    const auto* image = std::get_if<ImageObject>(&object.body);
    if (image == nullptr || !image->field.empty() || pictures.count(image->source)) continue;
    QImage picture = ReadPicture(design, baseDir, image->source);
    if (picture.isNull())
      throw DesignFillError(object.name + " names a picture that cannot be read: " + image->source);
    pictures.emplace(image->source, std::move(picture));
  }
  return pictures;
}

DesignLabel PrepareDesignLabel(std::shared_ptr<const Design> design,
                               const DesignFieldLookup& fields, const std::string& baseDir,
                               const DesignPictures* pictures,
                               std::vector<std::string>* leftBlank) {
  DesignLabel label;
  label.objects.resize(design->objects.size());
  for (std::size_t i = 0; i < design->objects.size(); ++i) {
    const DesignObject& object = design->objects[i];
    PreparedObject& prepared = label.objects[i];
    try {
      if (const auto* text = std::get_if<TextObject>(&object.body))
        PrepareText(object, *text, fields, prepared);
      else if (const auto* barcode = std::get_if<BarcodeObject>(&object.body))
        PrepareBarcode(object, *barcode, fields, prepared);
      else if (const auto* image = std::get_if<ImageObject>(&object.body))
        PrepareImage(object, *image, *design, fields, baseDir, pictures, prepared);
    } catch (const DesignFillError& error) {
      if (leftBlank == nullptr) throw;
      prepared = PreparedObject();  // nothing of it is drawn
      leftBlank->push_back(error.what());
    }
  }
  label.design = std::move(design);
  return label;
}

QSize DesignPageSizeInDots(const Design& design, int dpi) {
  return {static_cast<int>(design.width * dpi / kPointsPerInch + 0.5),
          static_cast<int>(design.height * dpi / kPointsPerInch + 0.5)};
}

void DrawDesignLabel(QPainter& painter, int dpi, const DesignLabel& label) {
  painter.save();
  const QTransform base = painter.transform();
  for (std::size_t i = 0; i < label.objects.size(); ++i) {
    const DesignObject& object = label.design->objects[i];
    const PreparedObject& prepared = label.objects[i];
    painter.setTransform(ObjectToDots(object, dpi) * base);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (const auto* box = std::get_if<BoxObject>(&object.body)) {
      painter.setPen(PenOf(box->lineWidth, box->line, dpi, Qt::SquareCap));
      painter.setBrush(box->fill.Visible() ? QBrush(ColourOf(box->fill)) : QBrush(Qt::NoBrush));
      painter.drawRect(QRectF(0, 0, Dots(object.w, dpi), Dots(object.h, dpi)));
    } else if (const auto* ellipse = std::get_if<EllipseObject>(&object.body)) {
      painter.setPen(PenOf(ellipse->lineWidth, ellipse->line, dpi, Qt::SquareCap));
      painter.setBrush(ellipse->fill.Visible() ? QBrush(ColourOf(ellipse->fill))
                                               : QBrush(Qt::NoBrush));
      painter.drawEllipse(QRectF(0, 0, Dots(object.w, dpi), Dots(object.h, dpi)));
    } else if (const auto* line = std::get_if<LineObject>(&object.body)) {
      painter.setPen(PenOf(line->lineWidth, line->line, dpi, Qt::FlatCap));
      painter.drawLine(QPointF(0, 0), QPointF(Dots(object.w, dpi), Dots(object.h, dpi)));
    } else if (const auto* text = std::get_if<TextObject>(&object.body)) {
      if (prepared.lines.empty()) continue;  // left blank
      painter.setRenderHint(QPainter::TextAntialiasing, true);
      DrawText(painter, dpi, object, *text, prepared);
    } else if (std::holds_alternative<ImageObject>(object.body)) {
      if (!prepared.picture.isNull())
        painter.drawImage(QRectF(0, 0, Dots(object.w, dpi), Dots(object.h, dpi)), prepared.picture);
    } else if (std::holds_alternative<BarcodeObject>(object.body)) {
      DrawBarcode(painter, dpi, object, prepared);
    }
  }
  painter.restore();
}

QImage RenderDesignLabel(int dpi, const DesignLabel& label) {
  QImage page = BlankPage(DesignPageSizeInDots(*label.design, dpi), dpi);
  QPainter painter(&page);
  DrawDesignLabel(painter, dpi, label);
  painter.end();
  return page;
}

}  // namespace printrelay
