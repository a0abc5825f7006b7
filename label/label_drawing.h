#pragma once
// Drawing of the production and test labels. One routine per label serves the printer and
// an in-memory image, so the layout can be checked pixel by pixel without a printer.
#include <QImage>
#include <QSize>
#include <string>

class QPainter;

namespace printrelay {

// The label page.
inline constexpr double kLabelWidthMm = 180.0;
inline constexpr double kLabelHeightMm = 83.0;

// A label's texts as code page 936 bytes, Pieces already in its printed form ("共1/3件").
struct LabelTexts {
  std::string Code, Pieces, Member, Area, Addr, Supplier;
};

// Coordinates are printer dots; dpi only sets the font sizes (s pt -> round(s * dpi / 72) px).
void DrawProductionLabel(QPainter& painter, int dpi, const LabelTexts& texts,
                         const QImage& bottomBarcode, const QImage& sideBarcode,
                         const QImage& logo);
void DrawTestLabel(QPainter& painter, int dpi, const LabelTexts& texts, const QImage& barcode);

// The barcodes of a production label, as it prints them: Code 128 of the order number at 2 dots
// a module, across the bottom band and down the left column.
struct ProductionBarcodes {
  QImage bottom, side;
};
ProductionBarcodes MakeProductionBarcodes(const std::string& orderNo);
// The test label's barcode, 3 dots a module.
QImage MakeTestBarcode(const std::string& orderNo);
// Throw std::runtime_error when a barcode runs past its room on the label, where it would be
// cut off and unreadable: "The order number is too long for the label: its barcode is 1246
// dots long at 2 dots a module, the label has room for 580". A missing barcode fits.
// An order number the encoder refuses (Code 128 holds no more than about a hundred
// characters) makes no barcode at all: "The order number is too long for a barcode".
void RequireBarcodesFit(const std::string& orderNo, const ProductionBarcodes& barcodes);
void RequireTestBarcodeFits(const std::string& orderNo, const QImage& barcode);

// The label page, 180 x 83 mm, in whole dots at dpi.
QSize LabelPageSizeInDots(int dpi);
// How far the drawing of either label reaches from the page's top-left, in dots: the frame
// with its pen. A text longer than its cell may run further.
QSize LabelDrawingExtent();
// s pt -> s * dpi / 72 px, halves away from zero.
int FontPixelSize(int points, int dpi);

// A white page of `dots` that says its resolution.
QImage BlankPage(QSize dots, int dpi);
// A white label page, 180 x 83 mm at dpi, that says its resolution.
QImage BlankLabelPage(int dpi);
// The same drawings on a BlankLabelPage.
QImage RenderProductionLabel(int dpi, const LabelTexts& texts, const QImage& bottomBarcode,
                             const QImage& sideBarcode, const QImage& logo);
QImage RenderTestLabel(int dpi, const LabelTexts& texts, const QImage& barcode);

// The logo compiled into the program, decoded with libjpeg; null when it cannot be decoded.
QImage LoadLogo();

}  // namespace printrelay
