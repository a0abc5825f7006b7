#include "app/tray_icon.h"

#include <QGuiApplication>
#include <QIcon>

#include "label/codepage.h"

namespace printrelay {

namespace {
// "标签打印服务ID:" in code page 936.
constexpr std::string_view kTipPrefix =
    "\xB1\xEA\xC7\xA9\xB4\xF2\xD3\xA1\xB7\xFE\xCE\xF1"
    "ID:";

bool IsLeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }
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

TrayIcon::TrayIcon(const std::string& serverPort, std::function<void()> onLeftClick,
                   std::function<void()> onRightClick, QObject* parent)
    : QObject(parent),
      onLeftClick_(std::move(onLeftClick)),
      onRightClick_(std::move(onRightClick)) {
  icon_.setIcon(QGuiApplication::windowIcon());
  icon_.setToolTip(LocalToUnicode(TrayTipText(serverPort)));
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

}  // namespace printrelay
