#pragma once
// The station: the settings read once, the job records, the hand-off to the label routine,
// the printer, both listeners and the station watch, started and stopped in their designed
// order. No widget: a window shows it through StationReport, and a headless start has the
// station alone.
#include <QImage>
#include <QObject>
#include <QSizeF>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/station_settings.h"
#include "app/station_status.h"
#include "job/printed_label.h"
#include "label/cups_connection.h"
#include "languages/printer_language.h"
#include "service/http_server.h"
#include "service/job_state.h"

class QPainter;

namespace printrelay {

class DesignFile;
class IniFile;
class JobJournal;
class JobStore;
class LabelPrinter;
class NetworkQueue;
class PrintHandOff;
class StationMetrics;
struct StationFacts;
class StationWatch;
struct CupsStatus;
struct DesignLabel;
struct LoadedDesign;
struct HttpsSetup;
struct LabelTexts;
struct PrintJobRecord;
struct ProductionLabel;
struct StationReading;
struct StoredRequest;
struct WatchedQueues;

// The values read or derived at start. Texts are code page 936 bytes.
struct SettingsRecord {
  std::int32_t PrinterIndex = 1;
  std::string PrinterName;
  std::string ServerPort;
  std::string AutoRunName;
  std::string AutoRunPath;
};

struct StationOptions {
  // The settings file.
  std::string settingsPath;
  // The folder the autostart entry starts the program from.
  std::string programDir;
  // Test builds only: runs inside each production label right after its preview step, on the
  // main thread (the label waits for it).
  std::function<void()> afterLabelPreview;
  // Each reading of the printer by the station watch, on the main thread.
  std::function<void(const PrinterState&)> printerRead;
};

// The label the selected printer's design makes of the window's sample texts.
struct DesignSample {
  QImage page;                         // at the printer's usual 203 dpi
  std::string file;                    // the design's file
  double widthMm = 0, heightMm = 0;    // the label's size
  std::vector<std::string> leftBlank;  // what the sample texts cannot fill, and why
};

// What the station tells whoever shows it. Start-up calls come in the order of its steps;
// every call comes on the main thread. The defaults suit a station nobody sees: what the
// operator must know goes to standard error.
class StationReport {
 public:
  virtual ~StationReport() = default;

  // Start-up, step by step.
  virtual void SettingsFileChosen(const std::string& /*path*/) {}
  virtual void PortRead(const std::string& /*portText*/) {}
  virtual void PrinterNamed(const std::string& /*name*/) {}
  // The printer is selected; the port the station will listen on is known.
  virtual void PrinterSelected() {}
  virtual void AddressKnown() {}
  // An autostart entry exists (and is about to be rewritten for this copy of the program).
  virtual void AutostartFound() {}
  // Before the HTTPS port is opened: a certificate to trust or replace is worth seeing even
  // when the port is taken.
  virtual void HttpsPrepared(const HttpsSetup& /*https*/) {}
  // A step failed; the later ones did not run and the server is off.
  virtual void StartupFailed(const std::exception& error);

  // While it serves.
  // Once per run: a job record could not be written (the log has it already).
  virtual void JobRecordProblem(const std::string& /*message*/) {}
  // printed of total; total 0: no batch runs.
  virtual void BatchProgress(std::int64_t /*printed*/, std::int64_t /*total*/) {}
  // The queue and the last jobs as the watch last read them, and what to tell once.
  virtual void StationRead(const StationReading& /*reading*/, const StationView& /*view*/,
                           const std::optional<StationNotices::Notice>& /*notice*/) {}
  // A label about to print: its texts and the barcode the preview shows. A request's label
  // does not wait for it.
  virtual void LabelShown(const LabelTexts& /*texts*/, const QImage& /*barcode*/) {}
  // The printer could not be selected again before a label.
  virtual void PrinterUnusable();
  // The label design was read again after a change, or its change could not be used and the
  // last good design is kept (lastKept); any thread. The log has the line already.
  virtual void DesignNotice(const std::string& /*text*/, bool /*lastKept*/) {}
};

class Station : public QObject {
  Q_OBJECT
 public:
  explicit Station(StationOptions options);
  // Stops the watch first: its thread may still be reading through the journal and CUPS.
  ~Station() override;

  // Null: the defaults. The report must outlive the station or be replaced first.
  void SetReport(StationReport* report);

  // The start-up sequence, in its fixed order. The first step that fails ends it (reported);
  // the station then serves nothing but is still watched.
  void Start();
  bool StartupFailed() const { return startupFailed_; }
  // For the end of the process: requests still waiting for JobLock fail instead of printing,
  // then both listeners close; each waits at most 20 x 250 ms for its connection threads.
  bool SwitchServerOff();
  // For the end of the process, after SwitchServerOff: each network printer's worker stops,
  // one at a time, finishing a label it is writing (within the printer's time limit).
  void StopNetworkPrinters();

  // From Start() on.
  HttpServer& IdHTTPServer1() { return *server_; }
  // The HTTPS listener and its certificate; null when HttpsPort is not set or could not be
  // prepared.
  HttpServer* HttpsServer() { return httpsServer_.get(); }
  const HttpsSetup* Https() const { return https_.get(); }
  const SettingsRecord& Settings() const { return settings_; }
  LabelPrinter& Printer() { return *printer_; }
  // The logo every production label carries, decoded once.
  const QImage& Logo() const { return logo_; }

  // The CUPS queue labels go to; empty when none is selected. Main thread only; other threads
  // read the copy each call leaves (with the options the setup dialog kept for it), so they
  // never wait for it.
  std::string SelectedQueue();
  // "<address>:<port>", the address the calling systems are to be given.
  std::string ServiceAddress() const;

  // Selects the printer again and applies the label page; a failure is only reported.
  void Setprint();
  // One production label: made ready, shown, then printed on the queue its Printer names
  // (empty: the selected queue). Any thread.
  PrintedLabel PrintJobLabel(const PrintJobRecord& PrintJob);
  // A label made ready on a request's thread: shown, then drawn and printed on the queue (empty:
  // the selected one) on the calling thread. Any thread: the preview's pause and the label's
  // exchanges with CUPS hold up this label's printer only.
  PrintedLabel PrintProductionLabel(const ProductionLabel& label, const std::string& queue = {});
  // The queue a request's labels go to: the selected one when it names none, else the one it
  // names when that is allowed and CUPS has it. Throws PrinterRefused naming the allowed
  // queues. Any thread.
  std::string ChoosePrinter(const std::string& named);
  // The queues a request may name, the selected one first. Main thread only.
  std::vector<std::string> AllowedQueues();
  // A label drawn from the design ([Label] Design), made ready on a request's thread; drawn and
  // printed at the design's size on the queue (empty: the selected one) on the calling thread.
  // Any thread.
  PrintedLabel PrintDesignLabel(const DesignLabel& label, const std::string& queue = {});
  // The selected printer's design filled with the window's sample texts; none when it prints
  // the built-in label. Main thread.
  std::optional<DesignSample> SelectedDesignSample();
  // The test label: selects the printer, shows the label, refuses it when its barcode would be
  // cut off, prints it. Throws with the reason.
  void PrintTestLabel(const LabelTexts& texts, const std::string& orderNo);

  // The operator's actions. Each throws when the settings file cannot be written.
  // Keeps the selected queue (its index and name) for the next start; returns its name.
  std::string SavePrinterChoice();
  // Saved as typed; the server keeps its port until the next start.
  void SavePort(const std::string& typed);
  void SetAutostart(bool on);
  void StopBatch();
  // The labels of the request still waiting in a network printer's own queue (not yet sent)
  // are dropped, and the station is read again; returns how many. A label already with a
  // printer, or on a CUPS queue, is left as it is.
  int CancelQueuedLabels(const StoredRequest& request);

 private:
  void ApplyPrinterSettings(const StationSettings& read);
  // [Label] Design: read at start; a design that cannot be read or drawn stops start-up.
  void OpenDesign(const std::string& setting, const std::string& settingsPath);
  // The design a label for the queue (empty: the selected one) is drawn from; null: the
  // built-in label. Any thread.
  DesignFile* DesignFor(const std::string& queue);
  // The design as it is on disk now; a change is told to the log and the report.
  std::shared_ptr<const LoadedDesign> CurrentDesign(DesignFile& file);
  // The design as it is on disk now, filled with the request's fields.
  DesignLabel PrepareFromDesign(DesignFile& file, const PrintJobRecord& job);
  // The label a print request's fields make, ready to print; throws with the reason.
  std::function<PrintedLabel()> PrepareLabel(const PrintJobRecord& job);
  void StartHttps(const AccessRules& rules);
  // The station's routes as the listeners answer them: each print request also refreshes the
  // station watch, and with `logRequests` writes its log line.
  RouteTable Routes(bool logRequests, bool metricsOpen);
  // GET /lastlabel.png: the last label printed, drawn again as it was drawn for the printer.
  HttpReply LastLabelPicture();
  // GET /preview: the label a print request with these fields would print, as a PNG at the
  // resolution of the last label printed (203 dpi before the first); prints nothing.
  HttpReply PreviewPicture(const HttpRequest& request);
  static HttpReply PngReply(const QImage& page);
  // `draw` makes the label just printed again; `dpi` is its printer's.
  void NoteLastLabel(std::function<QImage()> draw, int dpi);
  // GET /metrics: the counters and what the listeners hold now.
  std::string MetricsPage() const;
  // What GET /status says of the station itself; kept once the listeners are known.
  void NoteFacts(const AccessRules& rules);
  void OpenJobRecords(const std::string& settingsPath, std::int32_t maxMiB);
  void ReportJobRecordProblem(const std::string& message);
  StationReading ReadStation(const WatchedQueues& queues);
  // The allowed printers of the last reading, for /printers; waits for the first one at most
  // about one CUPS time limit. Any thread.
  std::optional<std::vector<StationPrinter>> LastPrinters();
  void ShowStation(const StationReading& reading);
  PrinterLanguage LanguageOf(const std::string& queue) const;
  // [Printer:NAME] Device=: the printers the station sends to itself, each with its queue and
  // worker, started once the job records are open.
  void OpenNetworkPrinters();
  // The network printer of that name; null: a CUPS queue (or none). Any thread.
  NetworkQueue* NetworkPrinterOf(const std::string& queue) const;
  // A label for a network printer: `draw` makes its page at the printer's resolution, and the
  // page's bytes go to the printer's queue. Any thread.
  PrintedLabel QueueNetworkLabel(NetworkQueue& printer, const std::optional<QSizeF>& designedMm,
                                 const std::function<void(QPainter&, int dpi)>& draw,
                                 const std::function<void(int dpi)>& noteLast);
  // The selected queue and the options the setup dialog kept for it, as the main thread last
  // read them. Any thread.
  struct SelectedPrinter {
    std::string queue;
    std::vector<std::pair<std::string, std::string>> options;
  };
  SelectedPrinter SelectedPrinterCopy();
  // One label on the queue (empty: the selected one), drawn by `draw` at `sizeMm` (none: the
  // built-in label's size), on the calling thread; counted in the metrics. Any thread.
  PrintedLabel PrintOn(const std::string& queue, std::optional<QSizeF> sizeMm,
                       const std::function<void(QPainter& painter, int dpi)>& draw);
  // The preview of a label about to print: at once on the main thread, else queued for it.
  void ShowLabel(const LabelTexts& texts, const QImage& barcode);

  StationOptions options_;
  StationReport defaultReport_;
  StationReport* report_ = &defaultReport_;
  std::unique_ptr<IniFile> iniFile_;
  SettingsRecord settings_;
  QImage logo_;
  // The selected queue's printer as the window's setup dialog and the test label use it; main
  // thread only.
  std::unique_ptr<LabelPrinter> printer_;
  // Each queue's printer for requests' labels, set up on its first label; the selected queue
  // has one too and prints with a copy of the dialog's options. A map entry is never removed.
  struct QueuePrinter;
  std::mutex queuePrintersMutex_;
  std::map<std::string, std::unique_ptr<QueuePrinter>> queuePrinters_;
  std::string allowedText_;  // [Printer] Allowed
  std::vector<PrinterSection> printerSections_;
  PrinterLanguage language_ = PrinterLanguage::Driver;  // [Printer] Language
  std::unique_ptr<DesignFile> design_;  // none: the built-in label
  // [Printer:QUEUE] Design, by queue; fixed once start-up has read them.
  std::map<std::string, std::unique_ptr<DesignFile>> queueDesigns_;
  CupsEndpoint cupsServer_;  // set at start-up, before anything asks CUPS
  std::unique_ptr<JobStore> jobStore_;
  std::unique_ptr<JobJournal> journal_;
  std::unique_ptr<PrintHandOff> handOff_;
  std::unique_ptr<CupsStatus> cupsStatus_;
  std::unique_ptr<HttpServer> server_;
  RouteTable routes_;  // both listeners answer by it
  std::unique_ptr<HttpsSetup> https_;
  std::unique_ptr<HttpServer> httpsServer_;
  std::unique_ptr<StationWatch> watch_;
  std::unique_ptr<StationMetrics> metrics_;
  // Fixed once start-up has opened them; stopped before the job records close.
  std::map<std::string, std::unique_ptr<NetworkQueue>> networkPrinters_;
  // Draws the last label printed again, as it was drawn for its printer; empty: none yet.
  std::mutex lastLabelMutex_;
  std::function<QImage()> lastLabel_;  // guarded by lastLabelMutex_
  int lastLabelDpi_ = 0;               // guarded by lastLabelMutex_; 0: none printed yet
  std::mutex lastLabelDrawingMutex_;
  std::mutex selectedQueueMutex_;
  SelectedPrinter selectedCopy_;  // guarded by selectedQueueMutex_
  std::mutex printersMutex_;
  std::condition_variable printersRead_;
  std::optional<std::vector<StationPrinter>> lastPrinters_;  // guarded by printersMutex_
  // Main thread: each printer's trouble as last logged; empty: none.
  std::map<std::string, std::string> troublesTold_;
  std::mutex factsMutex_;  // the event threads read the facts while start-up writes them
  std::unique_ptr<StationFacts> facts_;
  double startTimeSeconds_ = 0;  // Unix time
  StationNotices notices_;
  bool startupFailed_ = false;
};

}  // namespace printrelay
