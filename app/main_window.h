#pragma once
// TForm1: the program's one window. Creating it runs the start-up sequence (FormCreate);
// it holds the manual actions, the tray icon, the HTTP server and the label routines.
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace printrelay {

struct CupsStatus;
class HttpServer;
struct HttpsSetup;
class IniFile;
class JobJournal;
class JobStore;
class PreviewPanel;
class PrintHandOff;
class StationNotices;
class StationWatch;
struct StationReading;
struct LabelTexts;
struct PrintJobRecord;
struct PrintedLabel;
struct PrintedPage;
class TrayIcon;
struct HttpReply;
struct HttpRequest;

// The window's values read or derived at start. Texts are code page 936 bytes.
struct SettingsRecord {
  std::int32_t PrinterIndex = 1;
  std::string PrinterName;
  std::string ServerPort;
  std::string AutoRunName;
  std::string AutoRunPath;
};
struct TForm1Options {
  // Where setting.ini and the autostart target are looked for; empty: the executable's folder.
  QString exeDir;
  // The settings file to use instead of setting.ini in exeDir; empty: that one.
  QString settingsFile;
  // A log line on standard error for each print request.
  bool logRequests = false;
  // Test builds only: runs inside each production label right after its preview step.
  std::function<void()> afterLabelPreview;
};

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm1(TForm1Options options = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  // Shutdown, after the message loop: the tray icon goes first, then the settings file.
  void FormDestroy();
  // Whether a start-up step failed (its message was shown); the server is then off.
  bool StartupFailed() const { return startupFailed_; }
  // Closes the listener and the connections; waits at most 20 x 250 ms for their threads.
  bool SwitchServerOff();
  HttpServer& IdHTTPServer1() { return *server_; }
  // The HTTPS listener and its certificate; null when HttpsPort is not set or could not be
  // prepared.
  HttpServer* HttpsServer() { return httpsServer_.get(); }
  const HttpsSetup* Https() const { return https_.get(); }

  bool GetLocalIP(std::string& address);
  // Selects the printer again and applies the label page; a failure is only shown.
  void Setprint();
  // One production label: shown in the preview, then printed. Main thread only.
  PrintedLabel PrintJobLabel(const PrintJobRecord& PrintJob);

  // The manual actions, callable directly; failures propagate (the slots show them).
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Label4Click();
  void CheckBox1Click();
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
  // The last print requests: time, order number, where their labels stand.
  QTreeWidget* JobsList = nullptr;
  TrayIcon* Tray() const { return tray_.get(); }

  SettingsRecord Settings;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void FormCreate();
  // [Printer] Language and CupsServer from the settings file, applied to the printer; throws
  // with the offending line when one is not understood.
  void ApplyPrinterSettings();
  // [Printer] CupsTimeout: seconds each exchange with CUPS may wait; throws like the others.
  void ApplyCupsTimeout();
  void ShowServiceAddress();
  // printed of total; total 0 hides the batch row.
  void ShowBatchProgress(std::int64_t printed, std::int64_t total);
  void ShowSettingsFile(const std::string& path);
  // The HTTPS listener beside the plain one, when the settings ask for it. Throws; the plain
  // listener is not touched.
  void StartHttps();
  // The job records beside the settings file; without them (a file that cannot be opened)
  // printing goes on, and a RequestId is remembered until the program ends.
  void OpenJobRecords(const std::string& settingsPath);
  // Once per run: a job record could not be written. Any thread.
  void ReportJobRecordProblem(const std::string& message);
  // The queue and the last jobs as the watch last read them.
  void ShowStation(const StationReading& reading);
  // Runs on the watch's thread: the selected queue and the last requests, states from CUPS.
  StationReading ReadStation(const std::string& queue);
  // Runs a handler the way the window's message loop does: an escaping error is shown.
  void RunHandler(const std::function<void()>& handler);
  // The one way a label reaches the printer: the preview shows texts and barcode, then
  // beforePrint runs, then draw paints the label as one job. What is shown is what is drawn.
  PrintedPage ShowAndPrint(const LabelTexts& texts, const QImage& barcode,
                    const std::function<void()>& beforePrint,
                    const std::function<void(QPainter&, int dpi)>& draw);

  TForm1Options options_;
  // The settings file, open from start-up until FormDestroy.
  std::unique_ptr<IniFile> iniFile_;
  QImage logo_;  // decoded once; the picture Image2 holds
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<JobStore> jobStore_;
  std::unique_ptr<JobJournal> journal_;
  std::unique_ptr<PrintHandOff> handOff_;
  std::unique_ptr<CupsStatus> cupsStatus_;
  std::unique_ptr<HttpServer> server_;
  std::function<HttpReply(const HttpRequest&)> serverHandler_;  // both listeners answer with it
  std::unique_ptr<HttpsSetup> https_;
  std::unique_ptr<HttpServer> httpsServer_;
  std::unique_ptr<StationWatch> watch_;
  std::unique_ptr<StationNotices> notices_;
  Qt::WindowStates shownState_ = Qt::WindowNoState;
  bool startupFailed_ = false;
};

}  // namespace printrelay
