#include "test_support.h"

#include <QProcess>
#include <QTemporaryDir>

#include "label/codepage.h"

namespace printrelay::test {

std::string DecodeWithZbar(const QImage& picture) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("code.png"));
  // zbar wants a light margin around the symbol, as a scanner would see it on paper.
  QImage framed(picture.width() + 40, picture.height() + 40, QImage::Format_RGB32);
  framed.fill(Qt::white);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) framed.setPixel(x + 20, y + 20, picture.pixel(x, y));
  if (!framed.save(path)) return "<not saved>";
  QProcess zbar;
  zbar.start(QStringLiteral(ZBARIMG_PATH), {QStringLiteral("-q"), QStringLiteral("--raw"), path});
  if (!zbar.waitForFinished(30000)) return "<zbarimg hung>";
  QByteArray out = zbar.readAllStandardOutput();
  if (out.endsWith('\n')) out.chop(1);
  return out.toStdString();
}

// Transparent pixels (a grabbed see-through widget) count as paper, not ink.
bool IsDark(const QImage& picture, int x, int y) {
  const QRgb pixel = picture.pixel(x, y);
  return qAlpha(pixel) >= 128 && qGray(pixel) < 128;
}

int InkIn(const QImage& picture, const QRect& area) {
  int ink = 0;
  const QRect clipped = area & picture.rect();
  for (int y = clipped.top(); y <= clipped.bottom(); ++y)
    for (int x = clipped.left(); x <= clipped.right(); ++x) ink += IsDark(picture, x, y);
  return ink;
}

std::string Local(const char* utf8) { return UnicodeToLocal(QString::fromUtf8(utf8)); }

}  // namespace printrelay::test
