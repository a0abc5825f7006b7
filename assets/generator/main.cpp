// Draws the program's pictures: the tray/window icon (and its sizes for the menu), the preview's
// grid background, the label logo (a progressive JPEG, as the label printer's driver expects to
// embed it) and the window's decorative picture. Usage: asset_generator OUTPUT_DIR
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace {

const char* const kCjkFamily = "WenQuanYi Micro Hei";

// The preview background, 368 x 291: every rule is two pixels wide at fixed rows and columns,
// which the preview's text boxes are placed against, so it is drawn with plain rectangles.
QImage DrawBackground() {
  QImage image(368, 291, QImage::Format_RGB888);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor black(0, 0, 0);
  const QColor stub(222, 222, 222);  // faint continuation of the lines in the margins

  const int hRules[] = {3, 51, 91, 131, 171, 211, 283};  // first row of each horizontal line
  for (int row : hRules) {
    p.fillRect(0, row, 4, 2, stub);
    p.fillRect(365, row, 3, 2, stub);
    p.fillRect(4, row, 361, 2, black);  // columns 4..364
  }
  for (int col : {4, 363}) {
    p.fillRect(col, 0, 2, 3, stub);
    p.fillRect(col, 285, 2, 6, stub);
    p.fillRect(col, 3, 2, 282, black);  // rows 3..284
  }
  p.fillRect(110, 51, 2, 162, black);  // rows 51..212

  QFont font(kCjkFamily);
  font.setPixelSize(20);
  font.setStyleStrategy(QFont::PreferAntialias);
  p.setFont(font);
  p.setPen(black);
  const char* captions[] = {"客户名称", "地区", "地址", "供应商"};
  for (int i = 0; i < 4; ++i) {
    const int top = 53 + 40 * i;  // first white row of the cell
    p.drawText(QRect(6, top, 104, 38), Qt::AlignCenter, QString::fromUtf8(captions[i]));
  }
  return image;
}

// A label printer with a label coming out of it; shared by the icon and the window picture.
void DrawPrinter(QPainter& p, const QRectF& box) {
  const double w = box.width(), h = box.height();
  auto at = [&](double fx, double fy) { return QPointF(box.left() + fx * w, box.top() + fy * h); };
  auto rect = [&](double fx, double fy, double fw, double fh) {
    return QRectF(at(fx, fy), QSizeF(fw * w, fh * h));
  };
  p.setRenderHint(QPainter::Antialiasing, true);
  const double line = std::max(1.0, w / 40.0);

  // Body.
  QLinearGradient body(at(0, 0.35), at(0, 0.9));
  body.setColorAt(0, QColor(74, 104, 150));
  body.setColorAt(1, QColor(40, 62, 98));
  p.setPen(QPen(QColor(24, 36, 60), line));
  p.setBrush(body);
  p.drawRoundedRect(rect(0.06, 0.36, 0.88, 0.52), w * 0.08, w * 0.08);
  // Slot.
  p.setBrush(QColor(20, 26, 40));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(rect(0.18, 0.42, 0.64, 0.06), w * 0.02, w * 0.02);
  // Status light.
  p.setBrush(QColor(90, 220, 120));
  p.drawEllipse(rect(0.78, 0.74, 0.07, 0.07));

  // The label leaving the slot, with a barcode and two text lines.
  const QRectF label = rect(0.24, 0.04, 0.52, 0.42);
  p.setPen(QPen(QColor(120, 120, 120), line * 0.6));
  p.setBrush(QColor(255, 253, 240));
  p.drawRect(label);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 30, 30));
  const double bw = label.width() / 26.0;
  const int pattern[] = {2, 1, 1, 2, 3, 1, 1, 1, 2, 2, 1, 3, 1, 1, 2};
  double x = label.left() + bw * 2;
  for (int i = 0; i < 15 && x < label.right() - bw * 2; ++i) {
    if (i % 2 == 0)
      p.drawRect(
          QRectF(x, label.top() + label.height() * 0.55, bw * pattern[i], label.height() * 0.32));
    x += bw * pattern[i];
  }
  p.setBrush(QColor(200, 60, 50));
  p.drawRect(QRectF(label.left() + bw * 2, label.top() + label.height() * 0.14,
                    label.width() * 0.45, label.height() * 0.12));
  p.setBrush(QColor(110, 110, 110));
  p.drawRect(QRectF(label.left() + bw * 2, label.top() + label.height() * 0.33,
                    label.width() * 0.65, label.height() * 0.08));
  // The body's front edge hides the label's lower end inside the printer.
  p.setBrush(body);
  p.drawRect(rect(0.1, 0.48, 0.8, 0.02));
}

QImage DrawIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  DrawPrinter(p, QRectF(0, 0, size, size));
  return image;
}

// The sizes a desktop's menu and panels ask the icon theme for.
constexpr int kMenuIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

QImage DrawWindowPicture() {
  QImage image(443, 488, QImage::Format_RGB888);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 0, 488);
  sky.setColorAt(0, QColor(226, 238, 250));
  sky.setColorAt(1, QColor(180, 204, 232));
  p.fillRect(image.rect(), sky);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Desk.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(150, 116, 86));
  p.drawRect(QRectF(0, 400, 443, 88));
  p.setBrush(QColor(120, 90, 64));
  p.drawRect(QRectF(0, 400, 443, 10));
  // Shadow under the printer.
  p.setBrush(QColor(0, 0, 0, 50));
  p.drawEllipse(QRectF(50, 392, 343, 26));
  DrawPrinter(p, QRectF(36, 40, 371, 371));
  return image;
}

// The logo: a parcel seen from the front with "pR" on it.
QImage DrawLogo() {
  QImage image(133, 136, QImage::Format_RGB888);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath box;
  box.moveTo(66, 10);
  box.lineTo(122, 34);
  box.lineTo(122, 104);
  box.lineTo(66, 128);
  box.lineTo(11, 104);
  box.lineTo(11, 34);
  box.closeSubpath();
  p.setPen(QPen(QColor(60, 40, 20), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(QColor(214, 164, 96));
  p.drawPath(box);
  // Lid edges and tape.
  p.drawLine(QPointF(11, 34), QPointF(66, 58));
  p.drawLine(QPointF(122, 34), QPointF(66, 58));
  p.drawLine(QPointF(66, 58), QPointF(66, 128));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(196, 40, 36));
  QPainterPath tape;
  tape.moveTo(36, 21);
  tape.lineTo(47, 16);
  tape.lineTo(104, 41);
  tape.lineTo(93, 46);
  tape.closeSubpath();
  p.drawPath(tape);
  // "pR" on the front face.
  QFont font("DejaVu Sans");
  font.setPixelSize(34);
  font.setBold(true);
  p.setFont(font);
  p.setPen(QColor(255, 255, 255));
  p.drawText(QRectF(14, 64, 50, 40), Qt::AlignCenter, "pR");
  p.setPen(QColor(60, 40, 20));
  p.drawText(QRectF(12, 62, 50, 40), Qt::AlignCenter, "pR");
  return image;
}

// Progressive JPEG through libjpeg itself, so the label's logo decoder meets the same kind of
// file a customer's logo would be.
void WriteProgressiveJpeg(const QImage& source, const std::string& path) {
  const QImage image = source.convertToFormat(QImage::Format_RGB888);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot open " + path);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = image.width();
  cinfo.image_height = image.height();
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.constScanLine(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
}

void Save(const QImage& image, const std::string& path) {
  if (!image.save(QString::fromStdString(path), "PNG"))
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const std::string dir = argv[1];
  try {
    Save(DrawIcon(32), dir + "/icon.png");
    for (int size : kMenuIconSizes) {
      const std::string folder =
          dir + "/package/icons/" + std::to_string(size) + "x" + std::to_string(size);
      if (!QDir().mkpath(QString::fromStdString(folder)))
        throw std::runtime_error("cannot create " + folder);
      Save(DrawIcon(size), folder + "/printrelay.png");
    }
    Save(DrawBackground(), dir + "/background.png");
    Save(DrawWindowPicture(), dir + "/window.png");
    WriteProgressiveJpeg(DrawLogo(), dir + "/logo.jpg");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
