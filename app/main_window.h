#pragma once
// TForm1: the program's one window, a view over the station: it shows the preview, the
// printer, the port, the last jobs and the running batch, and forwards the operator's actions.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/station.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace printrelay {

class PreviewPanel;
class TrayIcon;

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Shows the station from now on; build it before the station starts, so every start-up
  // step is shown.
  explicit TForm1(Station& station, QWidget* parent = nullptr);
  ~TForm1() override;

  // Shutdown, after the message loop: the tray icon goes.
  void FormDestroy();
  Station& station() const { return station_; }

  // The manual actions, callable directly; failures propagate (the slots show them).
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Label4Click();
  void CheckBox1Click();
  // The last-jobs list's menu: drops the labels of the request in that row that still wait
  // in a network printer's own queue; returns how many.
  int CancelQueuedLabels(int row);
  // The tray icon's buttons: left shows a hidden window, right brings it to the front.
  void TrayLeftClick();
  void TrayRightClick();

  // Controls, named as the operator's layout names them.
  PreviewPanel* Panel1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label3 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Image2 = nullptr;
  QLabel* Label4 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QPushButton* Button3 = nullptr;
  QLabel* Image3 = nullptr;
  QLabel* SettingsFileLabel = nullptr;  // which settings file is in use
  QLabel* HttpsLabel = nullptr;         // the HTTPS port, certificate file and fingerprint
  // Shown while a batch prints: "批量打印：k / n" and the button that stops it.
  QLabel* BatchLabel = nullptr;
  QPushButton* StopBatchButton = nullptr;
  // Under the printer's name: the state of its queue, red while labels cannot come out.
  QLabel* PrinterStateLabel = nullptr;
  // Under it, when requests may name other printers: each of them with its state, red while
  // one of them cannot print.
  QLabel* OtherPrintersLabel = nullptr;
  // The last print requests: time, order number, where their labels stand.
  QTreeWidget* JobsList = nullptr;
  TrayIcon* Tray() const { return tray_.get(); }

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Report;

  void CreateControls();
  void ShowServiceAddress();
  // printed of total; total 0 hides the batch row.
  void ShowBatchProgress(std::int64_t printed, std::int64_t total);
  void ShowSettingsFile(const std::string& path);
  void ShowHttps(const HttpsSetup& https);
  void ShowJobRecordProblem(const std::string& message);
  // The preview shows the label the selected printer prints: its design with the sample
  // texts, or the built-in label.
  void ShowSelectedLabel();
  // In the status line under the address; red when the change could not be used.
  void ShowDesignNotice(const std::string& text, bool lastKept);
  void ShowStation(const StationReading& reading, const StationView& view,
                   const std::optional<StationNotices::Notice>& notice);
  // Runs a handler the way the window's message loop does: an escaping error is shown.
  void RunHandler(const std::function<void()>& handler);

  Station& station_;
  std::unique_ptr<Report> report_;
  std::unique_ptr<TrayIcon> tray_;
  Qt::WindowStates shownState_ = Qt::WindowNoState;
  // The requests the last-jobs list shows, row by row.
  std::vector<StoredRequest> shownRequests_;
};

}  // namespace printrelay
