#pragma once
// The notification-area icon: tip "标签打印服务ID:" + the port as read at start, left button
// shows the window, right button brings it to the front, no menu.
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <string>
#include <string_view>

namespace printrelay {

// The tip field holds 63 bytes of code page 936 text. A double-byte character that would be
// cut in two at the limit is dropped whole, so the tip never ends in half a character.
inline constexpr std::size_t kTrayTipBytes = 63;

std::string CutLocalText(std::string_view localText, std::size_t maxBytes);
// The tip as code page 936 bytes, already cut.
std::string TrayTipText(const std::string& serverPort);
// The application's icon with a warning sign over its lower right quarter.
QIcon WarningIcon();

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  TrayIcon(const std::string& serverPort, std::function<void()> onLeftClick,
           std::function<void()> onRightClick, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Adding it is never a failure: without a notification area there is simply no icon.
  void Add();
  void Remove();
  // Whether an icon is really there for the operator to click (a notification area exists).
  bool Shown() const;

  // While labels cannot come out: the warning icon, and the trouble (code page 936) as the
  // tip's second line. Empty: the usual icon and tip again.
  void ShowTrouble(const std::string& trouble);
  // A message from the icon: a trouble that began, or (recovered) the one that ended.
  void Tell(bool recovered, const std::string& text);

  // What the operator sees, for the tests.
  QString ToolTip() const { return icon_.toolTip(); }
  bool ShowsTrouble() const { return troubled_; }
  QIcon Icon() const { return icon_.icon(); }
  int MessagesTold() const { return messagesTold_; }

 private:
  QSystemTrayIcon icon_;
  std::string tip_;  // the usual tip, code page 936
  bool troubled_ = false;
  int messagesTold_ = 0;
  std::function<void()> onLeftClick_, onRightClick_;
};

}  // namespace printrelay
