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

// The label page, 180 x 83 mm, in whole dots at dpi.
QSize LabelPageSizeInDots(int dpi);
// How far the drawing of either label reaches from the page's top-left, in dots: the frame
// with its pen. A text longer than its cell may run further.
QSize LabelDrawingExtent();
// s pt -> s * dpi / 72 px, halves away from zero.
int FontPixelSize(int points, int dpi);

// A white label page, 180 x 83 mm at dpi, that says its resolution.
QImage BlankLabelPage(int dpi);
// The same drawings on a BlankLabelPage.
QImage RenderProductionLabel(int dpi, const LabelTexts& texts, const QImage& bottomBarcode,
                             const QImage& sideBarcode, const QImage& logo);
QImage RenderTestLabel(int dpi, const LabelTexts& texts, const QImage& barcode);

// The logo compiled into the program, decoded with libjpeg; null when it cannot be decoded.
QImage LoadLogo();

}  // namespace printrelay
