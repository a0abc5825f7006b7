#include "app/tray_icon.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "assets/assets.h"
#include "label/codepage.h"

namespace printrelay {

namespace {
// "标签打印服务ID:" in code page 936.
constexpr std::string_view kTipPrefix =
    "\xB1\xEA\xC7\xA9\xB4\xF2\xD3\xA1\xB7\xFE\xCE\xF1"
    "ID:";

bool IsLeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

// 打印机无法出标签, 打印机恢复正常: the titles of the icon's messages.
constexpr std::string_view kTroubleTitle =
    "\xB4\xF2\xD3\xA1\xBB\xFA\xCE\xDE\xB7\xA8\xB3\xF6\xB1\xEA\xC7\xA9";
constexpr std::string_view kRecoveredTitle =
    "\xB4\xF2\xD3\xA1\xBB\xFA\xBB\xD6\xB8\xB4\xD5\xFD\xB3\xA3";
// How long a message stays up unless the desktop decides otherwise.
constexpr int kMessageMs = 10000;
}  // namespace

std::string CutLocalText(std::string_view localText, std::size_t maxBytes) {
  std::size_t end = 0;
  while (end < localText.size()) {
    const bool doubleByte =
        IsLeadByte(static_cast<unsigned char>(localText[end])) && end + 1 < localText.size();
    const std::size_t next = end + (doubleByte ? 2 : 1);
    if (next > maxBytes) break;
    end = next;
  }
  return std::string(localText.substr(0, end));
}

std::string TrayTipText(const std::string& serverPort) {
  return CutLocalText(std::string(kTipPrefix) + serverPort, kTrayTipBytes);
}

QIcon WarningIcon() {
  QPixmap picture(QString::fromLatin1(kIconResource));
  const qreal side = picture.width();
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  // A red triangle with a white "!" over the lower right: seen at a glance at 16 px too.
  const QRectF corner(side * 0.4, side * 0.4, side * 0.6, side * 0.6);
  QPainterPath triangle;
  triangle.moveTo(corner.center().x(), corner.top());
  triangle.lineTo(corner.right(), corner.bottom());
  triangle.lineTo(corner.left(), corner.bottom());
  triangle.closeSubpath();
  painter.setPen(QPen(Qt::white, side / 32.0));
  painter.setBrush(QColor(0xD0, 0x10, 0x10));
  painter.drawPath(triangle);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  const qreal x = corner.center().x();
  const qreal bar = side / 16.0;
  painter.drawRect(QRectF(x - bar / 2, corner.top() + corner.height() * 0.35, bar,
                          corner.height() * 0.35));
  painter.drawRect(QRectF(x - bar / 2, corner.top() + corner.height() * 0.78, bar, bar));
  painter.end();
  return QIcon(picture);
}

TrayIcon::TrayIcon(const std::string& serverPort, std::function<void()> onLeftClick,
                   std::function<void()> onRightClick, QObject* parent)
    : QObject(parent),
      onLeftClick_(std::move(onLeftClick)),
      onRightClick_(std::move(onRightClick)) {
  tip_ = TrayTipText(serverPort);
  icon_.setIcon(QGuiApplication::windowIcon());
  icon_.setToolTip(LocalToUnicode(tip_));
  connect(&icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && onLeftClick_) onLeftClick_();
            if (reason == QSystemTrayIcon::Context && onRightClick_) onRightClick_();
          });
}

TrayIcon::~TrayIcon() { Remove(); }

void TrayIcon::Add() {
  // The offscreen platform has no notification area; asking it only prints warnings.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  icon_.show();
}

void TrayIcon::Remove() { icon_.hide(); }

bool TrayIcon::Shown() const {
  return icon_.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::ShowTrouble(const std::string& trouble) {
  troubled_ = !trouble.empty();
  icon_.setIcon(troubled_ ? WarningIcon() : QGuiApplication::windowIcon());
  icon_.setToolTip(LocalToUnicode(troubled_ ? tip_ + "\n" + trouble : tip_));
}

void TrayIcon::Tell(bool recovered, const std::string& text) {
  ++messagesTold_;
  icon_.showMessage(LocalToUnicode(recovered ? kRecoveredTitle : kTroubleTitle),
                    LocalToUnicode(text),
                    recovered ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning,
                    kMessageMs);
}

}  // namespace printrelay
