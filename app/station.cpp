#include "app/station.h"

#include <QBuffer>
#include <QMessageBox>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/autostart.h"
#include "app/error_handler.h"
#include "app/ini_file.h"
#include "app/local_ip.h"
#include "app/main_thread_call.h"
#include "app/network_queue.h"
#include "app/printer_queues.h"
#include "app/request_log.h"
#include "app/station_watch.h"
#include "app/web_settings.h"
#include "app/window_texts.h"
#include "label/barcode.h"
#include "label/codepage.h"
#include "label/cups_server.h"
#include "label/cups_status.h"
#include "label/design_file.h"
#include "label/design_label.h"
#include "label/label_drawing.h"
#include "label/label_printer.h"
#include "label/local_texts.h"
#include "languages/printer_language.h"
#include "label/production_label.h"
#include "label/raw_label.h"
#include "label/socket_device.h"
#include "service/buffer_budget.h"
#include "service/decoding.h"
#include "service/job_journal.h"
#include "service/job_state.h"
#include "service/job_store.h"
#include "service/job_tracker.h"
#include "service/metrics.h"
#include "service/status_page.h"
#include "service/print_handoff.h"
#include "service/request_fields.h"
#include "service/request_handler.h"
#include "service/server_port.h"
#include "text/blanks.h"
#include "text/code_page.h"
#include "text/text_case.h"
#include "text/integer_text.h"
#include "assets/version.h"

namespace printrelay {

namespace {

namespace lt = local_texts;

// The job records' file, beside the settings file.
constexpr const char* kJobRecordsFileName = "printRelay.db";
// Pause after a label's preview is shown, before it is printed.
constexpr unsigned long kPreviewPauseMs = 100;
// A longer wait for CUPS is no time limit at all to a caller.
constexpr int kMaxCupsTimeoutSeconds = 3600;
// How often the station reads its queue from CUPS: a stop shows within this, a print's end
// at once.
constexpr std::chrono::milliseconds kStationReadEvery{2000};
// The last-jobs list: this many requests, and at most this many job states read from CUPS
// per reading (a long batch catches up over several).
constexpr std::int64_t kJobsShown = 5;
constexpr int kMaxJobReadsPerReading = 20;
// The autostart entry's plain name; a port other than the default is appended to it.
constexpr const char* kAutoRunName = "vnkprint";
// A station's watcher prints the window's test label (with its sample texts) and sees the
// last label drawn; both hold names and addresses, so both need the token.
constexpr std::string_view kTestLabelRoute = "/testlabel";
constexpr std::string_view kLastLabelRoute = "/lastlabel.png";
// What a print request would print, as a picture; it holds the request's names and addresses,
// so it needs the token as /print does.
constexpr std::string_view kPreviewRoute = "/preview";
// The resolution a preview is drawn at before any label has printed: what the printer takes a
// queue that says nothing of its own to be.
constexpr int kPreviewFallbackDpi = 203;
// A network label printer tells nothing of its resolution: labels are drawn for the common
// 203 dpi, as for a raw queue that says nothing.
constexpr int kNetworkPrinterDpi = 203;

// The window's test label as its sample lines make it: code, supplier, member, area, address,
// order number, pieces.
LabelTexts SampleTestLabelTexts() {
  const auto& lines = window_texts::kMemoSampleLines;
  return LabelTexts{.Code = std::string(lines[0]),
                    .Pieces = PiecesText(lines[6]),
                    .Member = std::string(lines[2]),
                    .Area = std::string(lines[3]),
                    .Addr = std::string(lines[4]),
                    .Supplier = std::string(lines[1])};
}

// The same sample lines as a request's fields, for a design.
PrintJobRecord SampleFields() {
  const auto& lines = window_texts::kMemoSampleLines;
  const std::string pieces(lines[6]);
  const std::size_t slash = pieces.find('/');
  PrintJobRecord fields;
  fields.Code = lines[0];
  fields.Supplier = lines[1];
  fields.Member = lines[2];
  fields.Area = lines[3];
  fields.Addr = lines[4];
  fields.OrderNo = lines[5];
  fields.CurPcs = pieces.substr(0, slash);
  if (slash != std::string::npos) fields.SumPcs = pieces.substr(slash + 1);
  return fields;
}

// A design's merge fields by the request's parameter names, letter case aside as the request's
// own fields are read; a batch label's are already numbered. Names the request has no field
// for print empty.
DesignFieldLookup DesignFieldsOf(const PrintJobRecord& job) {
  return [job](std::string_view name) -> std::string {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"Supplier", &job.Supplier}, {"Code", &job.Code},     {"Member", &job.Member},
        {"OrderNO", &job.OrderNo},   {"Addr", &job.Addr},     {"Area", &job.Area},
        {"SumPcs", &job.SumPcs},     {"CurPcs", &job.CurPcs},
    };
    for (const auto& [field, value] : fields) {
      if (EqualsIgnoringCase(field, name)) return LocalToUtf8(*value);
    }
    for (const ExtraField& extra : job.Extra) {
      if (EqualsIgnoringCase(extra.name, name)) return LocalToUtf8(extra.value);
    }
    return {};
  };
}

}  // namespace

struct Station::QueuePrinter {
  std::mutex mutex;  // one label at a time on the queue, whoever calls
  LabelPrinter printer;
  bool setUp = false;  // guarded by mutex: its queue selected and the label page applied
};

void StationReport::StartupFailed(const std::exception& error) {
  ShowDefaultError(nullptr, error);
}

void StationReport::PrinterUnusable() {
  ShowMessageBox(nullptr, QMessageBox::NoIcon, lt::kAppTitle, lt::kNoUsablePrinter);
}

Station::Station(StationOptions options)
    : options_(std::move(options)), logo_(LoadLogo()), printer_(std::make_unique<LabelPrinter>()),
      metrics_(std::make_unique<StationMetrics>()),
      facts_(std::make_unique<StationFacts>()),
      startTimeSeconds_(std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()) {
  // Each label is made ready on its request's thread (a label whose barcode would be cut off is
  // refused there, before anything of the request prints), and drawn and submitted there too,
  // holding up only its own printer: two printers print side by side. Only the window's
  // preview goes to the main thread, and the label does not wait for it.
  handOff_ = std::make_unique<PrintHandOff>(
      [](const std::function<void()>& routine) { routine(); },
      [this](const PrintJobRecord& job) { return PrepareLabel(job); });
  handOff_->SetPrinterChoice([this](const std::string& named) { return ChoosePrinter(named); });
  handOff_->SetDesignFieldNames([this](const std::string& printer) {
    DesignFile* file = DesignFor(printer);
    return file != nullptr ? CurrentDesign(*file)->fieldNames : std::vector<std::string>();
  });
  handOff_->SetBatchProgress([this](std::int64_t printed, std::int64_t total) {
    QMetaObject::invokeMethod(
        this, [this, printed, total] { report_->BatchProgress(printed, total); },
        Qt::QueuedConnection);
  });
  cupsStatus_ = std::make_unique<CupsStatus>();
  // A caller's deadline set on the asking thread ends the exchange with CUPS too.
  // A network printer's labels and state are the station's own: CUPS is not asked.
  cupsStatus_->job = [this](const PrintedLabel& label) {
    if (const NetworkQueue* network = NetworkPrinterOf(label.queue))
      return network->LabelState(label.jobId);
    const CupsDeadlineOfThisThread deadline(CupsAnswerBy::Current());
    return ReadCupsJob(cupsServer_, label);
  };
  cupsStatus_->printer = [this](const std::string& queue) {
    if (const NetworkQueue* network = NetworkPrinterOf(queue)) return network->State();
    const CupsDeadlineOfThisThread deadline(CupsAnswerBy::Current());
    return ReadCupsQueue(cupsServer_, queue);
  };
  // A reader of /printer must not wait for a main thread that is busy with a stuck label.
  cupsStatus_->selectedQueue = [this] { return SelectedPrinterCopy().queue; };
  cupsStatus_->stationPrinters = [this] { return LastPrinters(); };
}

Station::~Station() {
  watch_.reset();
  // Their workers write to the job records.
  networkPrinters_.clear();
}

void Station::SetReport(StationReport* report) {
  report_ = report != nullptr ? report : &defaultReport_;
}

void Station::Start() {
  try {
    // Where things live: the settings file, and the autostart target beside the executable.
    const std::string& settingsPath = options_.settingsPath;
    settings_.AutoRunPath = options_.programDir + "/printRelay";
    settings_.AutoRunName = kAutoRunName;

    // The settings file, and what it says of the printer and the server.
    iniFile_ = std::make_unique<IniFile>(settingsPath);
    report_->SettingsFileChosen(settingsPath);
    // The defaults stand in for a file that cannot be used, as for a missing one; unlike a
    // missing one, that is a mistake the administrator should hear of.
    if (const std::string problem = iniFile_->Problem(); !problem.empty())
      WriteLogLine("settings " + settingsPath + " not used: " + problem + "; the defaults apply");
    const StationSettings read = ReadStationSettings(*iniFile_);
    OpenJobRecords(settingsPath, read.maxJobsMiB);
    // The server exists with its designed port from here on; start-up may give it another
    // port and switches it on last.
    routes_ = Routes(read.logRequests, read.metricsOpen);
    server_ = std::make_unique<HttpServer>(routes_);
    server_->SetPort(kDefaultServerPort);
    settings_.PrinterIndex = read.printerIndex;
    settings_.PrinterName = read.printerName;
    settings_.ServerPort = read.serverPort;
    server_->SetBufferBudget(BufferBudgetFromMiB(read.maxBufferedMiB));
    // No batch at all is no setting anyone means: below 1 counts as not set.
    handOff_->SetMaxBatch(read.maxBatch >= 1 ? read.maxBatch : kDefaultMaxBatch);

    // The port: shown as written; to the server and the autostart name when it is an integer.
    // "8989" itself keeps the plain autostart name; "08989" does not.
    report_->PortRead(settings_.ServerPort);
    if (settings_.ServerPort != kDefaultServerPortText) {
      if (const auto port = ParseIntegerText(settings_.ServerPort)) {
        server_->SetPort(*port);
        settings_.AutoRunName += settings_.ServerPort;
      } else {
        WriteLogLine("settings " + settingsPath + ": [Server] Port=" +
                     QuotedForLog(LocalToUnicode(settings_.ServerPort).toStdString()) +
                     " is not a number; the port is " + std::string(kDefaultServerPortText));
      }
    }

    // The printer: its name shown; the language it is sent and the CUPS server its queue is
    // on (a value that is neither stops start-up here, before any queue is asked for, and the
    // file is left as it is); then the queue itself.
    report_->PrinterNamed(settings_.PrinterName);
    ApplyPrinterSettings(read);
    OpenDesign(read.design, settingsPath);
    OpenNetworkPrinters();
    try {
      printer_->SetPrinterIndex(settings_.PrinterIndex);
    } catch (const PrinterError& error) {
      // The administrator of a station that does not start learns which queue to choose.
      WriteLogLine(NoUsablePrinterLine(settingsPath, settings_.PrinterIndex, error.what(),
                                       ReadCupsQueues(cupsServer_), CupsServerText(cupsServer_)));
      throw;
    }
    // The selected queue is readable from any thread from here on, and prints in its language.
    printer_->SetLanguage(LanguageOf(SelectedQueue()));
    report_->PrinterSelected();

    // The service address, for the operator to give to the calling systems.
    report_->AddressKnown();

    // The autostart entry: one that exists is rewritten, so it points at this copy of the
    // program.
    if (const AutostartEntry entry(settings_.AutoRunName, settings_.AutoRunPath); entry.Exists()) {
      report_->AutostartFound();
      entry.Write();
    }

    // The server, last, and only on a port the window, the tray and every client can be told
    // about.
    RequireServerPort(server_->Port());
    // A list that is not understood keeps the service off rather than open to everyone.
    const AccessRules rules = ReadAccessRules(*iniFile_);
    server_->SetAccessRules(rules);
    NoteFacts(rules);
    server_->Start();
    // The HTTPS listener, when set. A failure is reported like the plain port's; the plain
    // port serves on.
    StartHttps(rules);
    NoteFacts(rules);
  } catch (const std::exception& error) {
    startupFailed_ = true;
    report_->StartupFailed(error);
  }

  // The station is watched from now on, whatever start-up managed: a printer chosen later is
  // watched as soon as it is.
  watch_ = std::make_unique<StationWatch>(
      [this] { return WatchedQueues{SelectedQueue(), AllowedQueues()}; },
      [this](const WatchedQueues& queues) { return ReadStation(queues); },
      [this](const StationReading& reading) { ShowStation(reading); });
  watch_->Start(kStationReadEvery);
}

// Once a queue is selected the list is known: reading it again asks CUPS nothing, so this never
// waits for CUPS (the watch asks it on the main thread).
std::string Station::SelectedQueue() {
  std::string queue;
  const int index = printer_->PrinterIndex();
  const std::vector<std::string>& queues =
      index < 0 ? std::vector<std::string>() : printer_->Printers();
  if (index >= 0 && static_cast<std::size_t>(index) < queues.size())
    queue = queues[static_cast<std::size_t>(index)];
  // Every change of the selection is read here on the main thread soon after (a request's
  // choice of printer, the watch every 2 s, the dialog's save right after the dialog), so the
  // copy other threads read follows it.
  LabelPrinter::JobOptionList options = printer_->KeptOptions();
  const std::lock_guard lock(selectedQueueMutex_);
  selectedCopy_ = {queue, std::move(options)};
  return queue;
}

Station::SelectedPrinter Station::SelectedPrinterCopy() {
  const std::lock_guard lock(selectedQueueMutex_);
  return selectedCopy_;
}

void Station::ApplyPrinterSettings(const StationSettings& read) {
  const auto language = ParsePrinterLanguage(read.language);
  if (!language) {
    throw std::runtime_error(iniFile_->Path() + ": [Printer] Language=" + read.language +
                             " is not TSPL, ZPL, EPL or Driver");
  }
  language_ = *language;
  printer_->SetLanguage(*language);
  allowedText_ = read.allowed;
  printerSections_ = ReadPrinterSections(*iniFile_);
  // Empty: the default time limit.
  if (const std::string& text = read.cupsTimeout; !text.empty()) {
    const auto seconds = ParseIntegerText(text);
    if (!seconds || *seconds < 1 || *seconds > kMaxCupsTimeoutSeconds) {
      throw std::runtime_error(iniFile_->Path() + ": [Printer] CupsTimeout=" + text +
                               " is not a number of seconds from 1 to " +
                               std::to_string(kMaxCupsTimeoutSeconds));
    }
    cupsServer_.timeLimit = std::chrono::seconds(*seconds);
  }
  // Empty: the local CUPS, or the one the environment names.
  if (const std::string& server = read.cupsServer; !server.empty()) {
    const auto cupsServer = ParseCupsServer(server);
    if (!cupsServer) {
      throw std::runtime_error(iniFile_->Path() + ": [Printer] CupsServer=" + server +
                               " is not host or host:port");
    }
    cupsServer_.server = *cupsServer;
  }
  printer_->SetCupsServer(cupsServer_);
}

bool Station::SwitchServerOff() {
  // Requests still waiting for JobLock fail instead of printing into a closing program.
  handOff_->Close();
  const bool plainEnded = server_ == nullptr || server_->Stop();
  const bool httpsEnded = httpsServer_ == nullptr || httpsServer_->Stop();
  return plainEnded && httpsEnded;
}

void Station::StopNetworkPrinters() {
  // The queues stay: a connection thread still finishing may yet look one up.
  for (auto& [name, printer] : networkPrinters_) printer->Stop();
}

void Station::StartHttps(const AccessRules& rules) {
  auto setup = PrepareHttps(*iniFile_);
  if (!setup) return;
  https_ = std::make_unique<HttpsSetup>(std::move(*setup));
  report_->HttpsPrepared(*https_);

  httpsServer_ = std::make_unique<HttpServer>(routes_);
  httpsServer_->SetPort(https_->port);
  httpsServer_->SetTls(https_->tls);
  httpsServer_->ShareBufferBudgetWith(*server_);
  httpsServer_->SetAccessRules(rules);
  try {
    httpsServer_->Start();
  } catch (const SocketError& error) {
    throw SocketError("HTTPS " + std::to_string(https_->port) + ": " + error.what());
  }
}

std::string Station::ServiceAddress() const {
  std::string address;
  GetLocalIP(address);
  // A port saved for the next start is shown as saved; text that names no port at all never
  // reaches the server, which listens on its own port, and that is the one clients need.
  const std::string port = IsIntegerText(Trim(settings_.ServerPort, IsSpaceOrControl))
                               ? settings_.ServerPort
                               : std::to_string(server_->Port());
  return address + ":" + port;
}

RouteTable Station::Routes(bool logRequests, bool metricsOpen) {
  // A Prometheus server on the LAN usually carries no token: MetricsOpen lets it scrape.
  Route metrics{std::string(kMetricsRoute),
                [this](const HttpRequest&) {
                  HttpReply reply;
                  reply.contentType = std::string(kMetricsContentType);
                  reply.body = MetricsPage();
                  return reply;
                },
                false, !metricsOpen};
  // Printing is for whoever holds the token: without a token set, the path answers as any
  // path the station does not know.
  Route testLabel{std::string(kTestLabelRoute),
                  [this](const HttpRequest&) {
                    {
                      const std::lock_guard lock(factsMutex_);
                      if (!facts_->tokenSet) return HttpReply();
                    }
                    try {
                      RunOnMainThread([this] {
                        const auto& lines = window_texts::kMemoSampleLines;
                        PrintTestLabel(SampleTestLabelTexts(), std::string(lines[5]));
                      });
                    } catch (const std::exception& error) {
                      return PlainTextReply(500, "Internal Server Error", error.what());
                    }
                    return PrintSucceededReply();
                  },
                  true, true};
  Route lastLabel{std::string(kLastLabelRoute),
                  [this](const HttpRequest&) { return LastLabelPicture(); }, true, true};
  Route preview{std::string(kPreviewRoute),
                [this](const HttpRequest& request) { return PreviewPicture(request); }, true, true};
  // The page holds no records; the calls it makes carry the token.
  Route status{std::string(kStatusRoute),
               [this](const HttpRequest&) {
                 HttpReply reply;
                 reply.contentType = "text/html; charset=utf-8";
                 const std::lock_guard lock(factsMutex_);
                 reply.body = StatusPage(*facts_);
                 return reply;
               },
               false, false};
  return StationRoutes(handOff_.get(), journal_.get(), cupsStatus_.get())
      .With(std::move(metrics))
      .With(std::move(status))
      .With(std::move(testLabel))
      .With(std::move(lastLabel))
      .With(std::move(preview))
      .Wrapped([this, logRequests](const Route& route) {
        Handler answer = [this, handler = route.handler, path = route.path](const HttpRequest& request) {
          const auto began = std::chrono::steady_clock::now();
          HttpReply reply = handler(request);
          metrics_->CountRequest(path, reply.status);
          // The last-jobs list shows the request as it ended.
          if (IsPrintRequest(request)) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
            metrics_->ObservePrintRequest(took.count(), WaitsUntilPrinted(request.params),
                                          reply.status == 200);
            QMetaObject::invokeMethod(
                this, [this] { if (watch_) watch_->ReadNow(); }, Qt::QueuedConnection);
          }
          return reply;
        };
        return logRequests ? WithRequestLog(std::move(answer)) : answer;
      });
}

HttpReply Station::LastLabelPicture() {
  std::function<QImage()> draw;
  {
    const std::lock_guard lock(lastLabelMutex_);
    draw = lastLabel_;
  }
  if (!draw) return PlainTextReply(404, "Not Found", "No label was printed since the station started");
  // One picture at a time: each is a whole label page in memory.
  const std::lock_guard drawing(lastLabelDrawingMutex_);
  return PngReply(draw());
}

HttpReply Station::PreviewPicture(const HttpRequest& request) {
  int dpi = kPreviewFallbackDpi;
  {
    const std::lock_guard lock(lastLabelMutex_);
    if (lastLabelDpi_ > 0) dpi = lastLabelDpi_;
  }
  try {
    PrintJobRecord fields = ReadPrintFields(request.params, /*withCurPcs=*/true);
    // One picture at a time: each is a whole label page in memory.
    const std::lock_guard drawing(lastLabelDrawingMutex_);
    if (DesignFile* file = DesignFor(fields.Printer)) {
      fields.Extra = ReadExtraFields(request.params, CurrentDesign(*file)->fieldNames);
      return PngReply(RenderDesignLabel(dpi, PrepareFromDesign(*file, fields)));
    }
    const ProductionLabel label = PrepareProductionLabel(fields);
    return PngReply(RenderProductionLabel(dpi, label.texts, label.barcodes.bottom,
                                          label.barcodes.side, logo_));
  } catch (const DecodeError& failure) {
    return PlainTextReply(500, "Internal Server Error", failure.message());
  } catch (const std::exception& failure) {
    return PlainTextReply(500, "Internal Server Error", failure.what());
  }
}

HttpReply Station::PngReply(const QImage& page) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!page.save(&buffer, "PNG"))
    return PlainTextReply(500, "Internal Server Error", "The label's picture could not be made");
  HttpReply reply;
  reply.contentType = "image/png";
  reply.body.assign(png.constData(), static_cast<std::size_t>(png.size()));
  return reply;
}

void Station::NoteLastLabel(std::function<QImage()> draw, int dpi) {
  const std::lock_guard lock(lastLabelMutex_);
  lastLabel_ = std::move(draw);
  lastLabelDpi_ = dpi;
}

void Station::NoteFacts(const AccessRules& rules) {
  StationFacts facts;
  facts.version = kVersion;
  facts.startedSeconds = startTimeSeconds_;
  facts.settingsFile = options_.settingsPath;
  facts.port = server_->Port();
  if (https_) {
    facts.httpsPort = https_->port;
    facts.fingerprint = https_->fingerprint;
  }
  facts.tokenSet = !rules.token.empty();
  const std::lock_guard lock(factsMutex_);
  *facts_ = std::move(facts);
}

std::string Station::MetricsPage() const {
  MetricsNow now;
  now.version = kVersion;
  now.startTimeSeconds = startTimeSeconds_;
  if (server_) {
    now.openConnections = server_->OpenConnections();
    now.bufferedRequestBytes = static_cast<std::int64_t>(server_->BufferedBytes());
  }
  for (const HttpServer* listener : {server_.get(), httpsServer_.get()}) {
    if (listener == nullptr) continue;
    for (const auto& [route, count] : listener->TokenRefusals()) now.tokenRefusals[route] += count;
    now.refusedConnections += listener->RefusedConnections();
  }
  if (journal_) metrics_->SetJobRecordWriteFailures(journal_->WriteFailures());
  return metrics_->Exposition(now);
}

void Station::OpenJobRecords(const std::string& settingsPath, std::int32_t maxMiB) {
  const std::string path =
      (std::filesystem::path(settingsPath).parent_path() / kJobRecordsFileName).string();
  try {
    jobStore_ = std::make_unique<JobStore>(path);
    // Before the journal first prunes the file. Below 1 MiB is no size anyone means.
    if (maxMiB >= 1) jobStore_->SetMaxBytes(static_cast<std::int64_t>(maxMiB) * 1024 * 1024);
  } catch (const JobStoreError& error) {
    // Printing goes on without them, and a RequestId is remembered until the program ends.
    ReportJobRecordProblem(std::string("Job records not kept: ") + error.what());
  }
  journal_ = std::make_unique<JobJournal>(
      jobStore_.get(), [this](const std::string& message) { ReportJobRecordProblem(message); });
}

void Station::ReportJobRecordProblem(const std::string& message) {
  WriteLogLine(message);
  QMetaObject::invokeMethod(
      this, [this, message] { report_->JobRecordProblem(message); }, Qt::QueuedConnection);
}

StationReading Station::ReadStation(const WatchedQueues& queues) {
  StationReading reading;
  JobTracker cups(*cupsStatus_, journal_.get(), kMaxJobReadsPerReading);
  // Every allowed CUPS queue in one exchange: a station of many printers asks CUPS no more
  // often. Network printers answer from their own last reading.
  std::vector<std::string> cupsQueues;
  for (const std::string& queue : queues.allowed)
    if (NetworkPrinterOf(queue) == nullptr) cupsQueues.push_back(queue);
  const std::vector<PrinterState> cupsStates = ReadCupsQueueStates(cupsServer_, cupsQueues);
  for (const std::string& queue : queues.allowed) {
    if (const NetworkQueue* network = NetworkPrinterOf(queue)) {
      reading.printers.push_back(network->State());
      continue;
    }
    const auto read = std::find_if(cupsStates.begin(), cupsStates.end(),
                                   [&](const PrinterState& state) { return state.queue == queue; });
    if (read != cupsStates.end()) reading.printers.push_back(*read);
  }
  for (const PrinterState& printer : reading.printers)
    if (printer.queue == queues.selected && !queues.selected.empty()) reading.printer = printer;
  {
    std::vector<StationPrinter> printers;
    for (const PrinterState& printer : reading.printers) {
      printers.push_back({printer, std::string(PrinterLanguageName(LanguageOf(printer.queue))),
                          printer.queue == queues.selected});
    }
    const std::lock_guard lock(printersMutex_);
    lastPrinters_ = std::move(printers);
  }
  printersRead_.notify_all();
  try {
    reading.requests = journal_->Recent(kJobsShown);
  } catch (const JobStoreError&) {
    return reading;  // no record to list (the window says why)
  }
  // A CUPS that could not be asked about the queues is not asked about each job: every one of
  // them could wait out the time limit before the station shows anything.
  const bool cupsAnswers =
      reading.printers.empty() ||
      std::any_of(reading.printers.begin(), reading.printers.end(),
                  [](const PrinterState& printer) { return !printer.state.empty(); });
  for (StoredRequest& request : reading.requests) {
    request.states.resize(request.labels.size());
    for (std::size_t i = 0; cupsAnswers && i < request.labels.size(); ++i) {
      const JobState job = cups.Job(request.labels[i], request.states[i]);
      if (!job.state.empty()) request.states[i] = job.state;
    }
  }
  return reading;
}

std::optional<std::vector<StationPrinter>> Station::LastPrinters() {
  std::unique_lock lock(printersMutex_);
  // The first reading is on its way from the start; it takes at most one CUPS time limit.
  printersRead_.wait_for(lock, cupsServer_.timeLimit + std::chrono::seconds(1),
                         [this] { return lastPrinters_.has_value(); });
  return lastPrinters_;
}

void Station::ShowStation(const StationReading& reading) {
  const StationView view = ViewPrinters(reading.printer, reading.printers);
  const std::optional<StationNotices::Notice> notice = notices_.Next(view);
  // For a station nobody watches: the log tells each printer's trouble, once per change, and
  // its end.
  for (const PrinterState& printer : reading.printers) {
    const std::string trouble = ViewPrinter(printer).trouble;
    std::string& told = troublesTold_[printer.queue];
    if (trouble == told) continue;
    const std::string reason = printer.state.empty() ? printer.error : PrinterTrouble(printer);
    WriteLogLine(trouble.empty() ? "printer " + printer.queue + ": labels can come out again"
                                 : "printer " + printer.queue + ": " + reason);
    told = trouble;
  }
  report_->StationRead(reading, view, notice);
  for (const PrinterState& printer : reading.printers)
    metrics_->SetPrinterUp(printer.queue, ViewPrinter(printer).trouble.empty());
  if (options_.printerRead) options_.printerRead(reading.printer);
}

void Station::Setprint() {
  try {
    LabelPrinter& printer = *printer_;
    printer.SetPrinterIndex(printer.PrinterIndex());
    printer.ApplyLabelPageSetup();
    printer.SetPrinterIndex(printer.PrinterIndex());
  } catch (const std::exception&) {
    report_->PrinterUnusable();
  }
}

PrintedLabel Station::PrintJobLabel(const PrintJobRecord& PrintJob) {
  return PrintProductionLabel(PrepareProductionLabel(PrintJob), PrintJob.Printer);
}

PrintedLabel Station::PrintProductionLabel(const ProductionLabel& label, const std::string& queue) {
  // The operator sees the label for a moment before it prints.
  ShowLabel(label.texts, label.barcodes.bottom);
  QThread::msleep(kPreviewPauseMs);
  if (options_.afterLabelPreview) RunOnMainThread(options_.afterLabelPreview);
  if (NetworkQueue* network = NetworkPrinterOf(queue)) {
    return QueueNetworkLabel(
        *network, std::nullopt,
        [&](QPainter& painter, int dpi) {
          DrawProductionLabel(painter, dpi, label.texts, label.barcodes.bottom,
                              label.barcodes.side, logo_);
        },
        [&](int dpi) {
          NoteLastLabel([label, dpi, logo = logo_] {
            return RenderProductionLabel(dpi, label.texts, label.barcodes.bottom,
                                         label.barcodes.side, logo);
          }, dpi);
        });
  }
  return PrintOn(queue, std::nullopt, [&](QPainter& painter, int dpi) {
    DrawProductionLabel(painter, dpi, label.texts, label.barcodes.bottom, label.barcodes.side,
                        logo_);
    NoteLastLabel([label, dpi, logo = logo_] {
      return RenderProductionLabel(dpi, label.texts, label.barcodes.bottom, label.barcodes.side,
                                   logo);
    }, dpi);
  });
}

void Station::ShowLabel(const LabelTexts& texts, const QImage& barcode) {
  if (QThread::currentThread() == thread()) {
    report_->LabelShown(texts, barcode);
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, texts, barcode] { report_->LabelShown(texts, barcode); },
      Qt::QueuedConnection);
}

void Station::OpenDesign(const std::string& setting, const std::string& settingsPath) {
  const auto open = [&](const std::string& name, const std::string& whose) {
    std::filesystem::path path(name);
    if (path.is_relative()) path = std::filesystem::path(settingsPath).parent_path() / path;
    auto file = std::make_unique<DesignFile>(path);
    WriteLogLine(whose + " are drawn from the design " + path.string());
    return file;
  };
  if (!setting.empty()) design_ = open(setting, "labels");
  for (const PrinterSection& section : printerSections_) {
    if (!section.design.empty())
      queueDesigns_[section.queue] = open(section.design, "labels for " + section.queue);
  }
}

DesignFile* Station::DesignFor(const std::string& queue) {
  if (queueDesigns_.empty()) return design_.get();
  std::string target = queue;
  if (target.empty()) target = SelectedPrinterCopy().queue;
  const auto found = queueDesigns_.find(target);
  return found != queueDesigns_.end() ? found->second.get() : design_.get();
}

std::shared_ptr<const LoadedDesign> Station::CurrentDesign(DesignFile& file) {
  return file.Current([this](const std::string& text, bool lastKept) {
    WriteLogLine(text);
    report_->DesignNotice(text, lastKept);
  });
}

DesignLabel Station::PrepareFromDesign(DesignFile& file, const PrintJobRecord& job) {
  const auto loaded = CurrentDesign(file);
  return PrepareDesignLabel(loaded->design, DesignFieldsOf(job), file.Folder(),
                            &loaded->pictures);
}

std::function<PrintedLabel()> Station::PrepareLabel(const PrintJobRecord& job) {
  if (DesignFile* file = DesignFor(job.Printer)) {
    auto label = std::make_shared<const DesignLabel>(PrepareFromDesign(*file, job));
    return [this, label, queue = job.Printer] { return PrintDesignLabel(*label, queue); };
  }
  auto label = std::make_shared<const ProductionLabel>(PrepareProductionLabel(job));
  return [this, label, queue = job.Printer] { return PrintProductionLabel(*label, queue); };
}

std::optional<DesignSample> Station::SelectedDesignSample() {
  constexpr double kMmPerPoint = 25.4 / 72;
  SelectedQueue();  // the copy DesignFor reads follows the operator's last choice
  DesignFile* file = DesignFor({});
  if (file == nullptr) return std::nullopt;
  const auto loaded = CurrentDesign(*file);
  DesignSample sample;
  const DesignLabel label =
      PrepareDesignLabel(loaded->design, DesignFieldsOf(SampleFields()), file->Folder(),
                         &loaded->pictures, &sample.leftBlank);
  sample.page = RenderDesignLabel(kPreviewFallbackDpi, label);
  sample.file = file->Path().string();
  sample.widthMm = loaded->design->width * kMmPerPoint;
  sample.heightMm = loaded->design->height * kMmPerPoint;
  return sample;
}

PrintedLabel Station::PrintDesignLabel(const DesignLabel& label, const std::string& queue) {
  constexpr double kMmPerPoint = 25.4 / 72;
  const QSizeF sizeMm(label.design->width * kMmPerPoint, label.design->height * kMmPerPoint);
  if (NetworkQueue* network = NetworkPrinterOf(queue)) {
    return QueueNetworkLabel(
        *network, sizeMm, [&](QPainter& painter, int dpi) { DrawDesignLabel(painter, dpi, label); },
        [&](int dpi) { NoteLastLabel([label, dpi] { return RenderDesignLabel(dpi, label); }, dpi); });
  }
  return PrintOn(queue, sizeMm, [&](QPainter& painter, int dpi) {
    DrawDesignLabel(painter, dpi, label);
    NoteLastLabel([label, dpi] { return RenderDesignLabel(dpi, label); }, dpi);
  });
}

PrinterLanguage Station::LanguageOf(const std::string& queue) const {
  for (const PrinterSection& section : printerSections_) {
    if (section.queue == queue && !section.language.empty())
      return ParsePrinterLanguage(section.language).value_or(language_);
  }
  return language_;
}

PrintedLabel Station::PrintOn(const std::string& queue, std::optional<QSizeF> sizeMm,
                              const std::function<void(QPainter& painter, int dpi)>& draw) {
  const std::string target = queue.empty() ? SelectedPrinterCopy().queue : queue;
  try {
    PrintedLabel printed;
    if (target.empty()) {
      // No queue is selected (start-up could not select one): the selected printer's own way
      // tries once more and tells the operator why it cannot.
      RunOnMainThread([&] {
        printer_->SetLanguage(LanguageOf(SelectedQueue()));
        Setprint();
        printer_->SetDesignedLabelSize(sizeMm);
        printed = printer_->PrintPage(draw);
      });
    } else {
      QueuePrinter* entry = nullptr;
      {
        const std::lock_guard lock(queuePrintersMutex_);
        std::unique_ptr<QueuePrinter>& made = queuePrinters_[target];
        if (!made) made = std::make_unique<QueuePrinter>();
        entry = made.get();
      }
      const std::lock_guard lock(entry->mutex);
      LabelPrinter& printer = entry->printer;
      // Set before the queue is selected, so that a printer language bound for a queue with a
      // driver is refused there.
      printer.SetLanguage(LanguageOf(target));
      if (!entry->setUp) {
        printer.SetCupsServer(cupsServer_);
        printer.SelectQueue(target);
        printer.ApplyLabelPageSetup();
        entry->setUp = true;
      }
      // The dialog's options belong to the queue it selected, as they are now.
      const SelectedPrinter selected = SelectedPrinterCopy();
      printer.SetKeptOptions(target == selected.queue ? selected.options
                                                      : LabelPrinter::JobOptionList());
      printer.SetDesignedLabelSize(sizeMm);
      printed = printer.PrintPage(draw);
    }
    metrics_->CountLabel(printed.queue.empty() ? target : printed.queue, "submitted");
    return printed;
  } catch (...) {
    metrics_->CountLabel(target, "failed");
    throw;
  }
}

void Station::OpenNetworkPrinters() {
  for (const PrinterSection& section : printerSections_) {
    if (section.device.empty()) continue;
    const std::optional<SocketDevice> device = ParseSocketDevice(section.device);
    if (!device) continue;  // the settings reader let none through
    auto printer = std::make_unique<NetworkQueue>(
        section.queue, *device, LanguageOf(section.queue),
        std::chrono::duration_cast<std::chrono::milliseconds>(cupsServer_.timeLimit),
        jobStore_.get(), [](const std::string& line) { WriteLogLine(line); });
    WriteLogLine("printer " + section.queue + ": a network label printer at " + section.device +
                 ", sent " + std::string(PrinterLanguageName(LanguageOf(section.queue))) +
                 " by printRelay itself");
    printer->Start();
    networkPrinters_[section.queue] = std::move(printer);
  }
}

NetworkQueue* Station::NetworkPrinterOf(const std::string& queue) const {
  if (queue.empty()) return nullptr;
  const auto found = networkPrinters_.find(queue);
  return found != networkPrinters_.end() ? found->second.get() : nullptr;
}

PrintedLabel Station::QueueNetworkLabel(NetworkQueue& printer,
                                        const std::optional<QSizeF>& designedMm,
                                        const std::function<void(QPainter&, int dpi)>& draw,
                                        const std::function<void(int dpi)>& noteLast) {
  try {
    // The page and its bytes as a raw CUPS queue would get them, drawn on this thread.
    QImage page = RawLabelPage(kNetworkPrinterDpi, designedMm);
    {
      QPainter painter;
      if (!painter.begin(&page)) throw std::runtime_error("The label page could not be drawn");
      draw(painter, kNetworkPrinterDpi);
      painter.end();
    }
    const std::string bytes =
        RawLabelBytes(printer.Language(), page, kNetworkPrinterDpi, designedMm);
    const PrintedLabel queued = printer.Queue(bytes);
    noteLast(kNetworkPrinterDpi);
    metrics_->CountLabel(printer.Name(), "submitted");
    return queued;
  } catch (...) {
    metrics_->CountLabel(printer.Name(), "failed");
    throw;
  }
}

std::vector<std::string> Station::AllowedQueues() {
  std::vector<std::string> allowed;
  std::string selected;
  try {
    selected = SelectedQueue();
  } catch (const std::exception&) {
    // No list of queues: only the ones the settings name can be offered.
  }
  if (!selected.empty()) allowed.push_back(selected);
  const AllowedPrinters listed = ParseAllowedPrinters(allowedText_);
  std::vector<std::string> names = listed.names;
  if (listed.every) {
    try {
      names = printer_->Printers();
    } catch (const std::exception&) {
    }
  }
  // A printer the station sends to itself is there to be named.
  for (const auto& [name, printer] : networkPrinters_) names.push_back(name);
  for (const std::string& name : names)
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) allowed.push_back(name);
  return allowed;
}

std::string Station::ChoosePrinter(const std::string& named) {
  std::string queue;
  std::string refusal;
  RunOnMainThread([&] {
    if (named.empty()) {
      queue = printer_->PrinterIndex() < 0 ? std::string() : SelectedQueue();
      return;
    }
    const std::vector<std::string> allowed = AllowedQueues();
    if (std::find(allowed.begin(), allowed.end(), named) == allowed.end()) {
      refusal = PrinterNotAllowed(named, allowed);
      return;
    }
    if (NetworkPrinterOf(named) != nullptr) {
      queue = named;
      return;
    }
    const std::vector<std::string>& known = printer_->Printers();
    if (std::find(known.begin(), known.end(), named) == known.end()) {
      refusal = PrinterNotInCups(named, allowed);
      return;
    }
    queue = named;
  });
  if (!refusal.empty()) throw PrinterRefused(refusal);
  return queue;
}

void Station::PrintTestLabel(const LabelTexts& texts, const std::string& orderNo) {
  // The test label selects the printer before it is shown, and prints without a pause. It is
  // the built-in label's size whatever the design's is, in the selected queue's language.
  printer_->SetLanguage(LanguageOf(SelectedQueue()));
  Setprint();
  printer_->SetDesignedLabelSize(std::nullopt);
  const QImage barcode = MakeTestBarcode(orderNo);
  report_->LabelShown(texts, barcode);
  // Shown, then refused when it would be cut off on paper.
  RequireTestBarcodeFits(orderNo, barcode);
  printer_->PrintPage(
      [&](QPainter& painter, int dpi) { DrawTestLabel(painter, dpi, texts, barcode); });
}

std::string Station::SavePrinterChoice() {
  SelectedQueue();  // the dialog's choice, for the readers on other threads
  const int index = printer_->PrinterIndex();
  iniFile_->WriteInteger("Printer", "Index", index);
  const std::string name = printer_->Printers().at(static_cast<std::size_t>(index));
  iniFile_->WriteString("Printer", "Name", name);
  return name;
}

void Station::SavePort(const std::string& typed) {
  settings_.ServerPort = typed;
  iniFile_->WriteString("Server", "Port", settings_.ServerPort);
}

void Station::SetAutostart(bool on) {
  const AutostartEntry entry(settings_.AutoRunName, settings_.AutoRunPath);
  if (on)
    entry.Write();
  else
    entry.Remove();
}

void Station::StopBatch() { handOff_->StopBatch(); }

int Station::CancelQueuedLabels(const StoredRequest& request) {
  int cancelled = 0;
  for (const PrintedLabel& label : request.labels) {
    NetworkQueue* printer = NetworkPrinterOf(label.queue);
    if (printer == nullptr || !printer->Cancel(label.jobId)) continue;
    WriteLogLine("printer " + label.queue + ": label " + std::to_string(label.jobId) +
                 " cancelled by the operator");
    ++cancelled;
  }
  if (cancelled > 0 && watch_) watch_->ReadNow();
  return cancelled;
}

}  // namespace printrelay
