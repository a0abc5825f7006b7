#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QDateTime>
#include <QHeaderView>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QWindowStateChangeEvent>
#include <filesystem>
#include <stdexcept>

#include "app/autostart.h"
#include "app/cups_status_source.h"
#include "app/error_handler.h"
#include "app/ini_file.h"
#include "app/local_ip.h"
#include "app/main_thread_call.h"
#include "app/printer_queues.h"
#include "app/request_log.h"
#include "app/station_status.h"
#include "app/station_watch.h"
#include "app/tray_icon.h"
#include "app/web_settings.h"
#include "app/window_texts.h"
#include "assets/assets.h"
#include "label/barcode.h"
#include "label/codepage.h"
#include "label/cups_connection.h"
#include "label/cups_server.h"
#include "label/fonts.h"
#include "label/label_drawing.h"
#include "label/label_printer.h"
#include "label/local_texts.h"
#include "label/preview_panel.h"
#include "label/printer_language.h"
#include "service/buffer_budget.h"
#include "service/http_server.h"
#include "service/job_journal.h"
#include "service/job_store.h"
#include "service/print_handoff.h"
#include "service/request_handler.h"
#include "service/server_port.h"
#include "text/blanks.h"
#include "text/integer_text.h"

namespace printrelay {

namespace {

namespace wt = window_texts;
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
// The band under the window's original layout that holds the list.
constexpr int kJobsBandHeight = 120;
// 时间, 订单号, 状态: the list's columns.
constexpr std::string_view kColumnTime = "\xCA\xB1\xBC\xE4";
constexpr std::string_view kColumnOrder = "\xB6\xA9\xB5\xA5\xBA\xC5";
constexpr std::string_view kColumnState = "\xD7\xB4\xCC\xAC";
// A test label reads at most this many bytes of a sample line.
constexpr std::size_t kMaxSampleLineBytes = 4096;
// "\n\r": how the help text has always separated its lines.
constexpr std::string_view kHelpLineBreak = "\n\r";

QString Q(std::string_view local) { return LocalToUnicode(local); }

QFont WindowFont(int pixelSize) {
  QFont font(SansSerifFontFamily());
  font.setPixelSize(pixelSize);
  return font;
}

template <typename Widget>
Widget* Place(Widget* widget, int left, int top, int width, int height) {
  widget->setGeometry(left, top, width, height);
  return widget;
}

std::string NativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

TForm1::TForm1(TForm1Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  CreateControls();

  // The server component exists with its designed port before start-up runs; start-up may
  // give it another port and switches it on last.
  journal_ = std::make_unique<JobJournal>(
      nullptr, [this](const std::string& message) { ReportJobRecordProblem(message); });
  handOff_ = std::make_unique<PrintHandOff>(
      &RunOnMainThread, [this](const PrintJobRecord& job) { return PrintJobLabel(job); });
  // Before anything of a request prints: a label whose barcode would be cut off is refused.
  handOff_->SetLabelCheck([](const PrintJobRecord& label) {
    RequireBarcodesFit(label.OrderNo, MakeProductionBarcodes(label.OrderNo));
  });
  handOff_->SetBatchProgress([this](std::int64_t printed, std::int64_t total) {
    QMetaObject::invokeMethod(
        this, [this, printed, total] { ShowBatchProgress(printed, total); }, Qt::QueuedConnection);
  });
  cupsStatus_ = std::make_unique<CupsStatus>(MakeCupsStatus([] {
    std::string queue;
    RunOnMainThread([&queue] {
      LabelPrinter& printer = LabelPrinter::Instance();
      const int index = printer.PrinterIndex();
      if (index >= 0 && static_cast<std::size_t>(index) < printer.Printers().size())
        queue = printer.Printers()[static_cast<std::size_t>(index)];
    });
    return queue;
  }));
  HttpServer::Handler handler = [this](const HttpRequest& request) {
    HttpReply reply =
        IdHTTPServer1CommandGet(request, handOff_.get(), journal_.get(), cupsStatus_.get());
    // The last-jobs list shows the request as it ended.
    if (IsPrintRequest(request)) {
      QMetaObject::invokeMethod(
          this, [this] { if (watch_) watch_->ReadNow(); }, Qt::QueuedConnection);
    }
    return reply;
  };
  if (options_.logRequests) handler = WithRequestLog(std::move(handler));
  serverHandler_ = handler;
  server_ = std::make_unique<HttpServer>(std::move(handler));
  server_->SetPort(kDefaultServerPort);

  FormCreate();

  // The station is watched from now on, whatever start-up managed: a printer chosen later is
  // watched as soon as it is.
  notices_ = std::make_unique<StationNotices>();
  watch_ = std::make_unique<StationWatch>(
      [] {
        // Once a queue is selected the list is known: reading it again asks CUPS nothing.
        LabelPrinter& printer = LabelPrinter::Instance();
        const int index = printer.PrinterIndex();
        if (index < 0) return std::string();
        try {
          const std::vector<std::string>& queues = printer.Printers();
          return static_cast<std::size_t>(index) < queues.size()
                     ? queues[static_cast<std::size_t>(index)]
                     : std::string();
        } catch (const std::exception&) {
          return std::string();
        }
      },
      [this](const std::string& queue) { return ReadStation(queue); },
      [this](const StationReading& reading) { ShowStation(reading); });
  watch_->Start(kStationReadEvery);
}

// The watch goes first: its thread may still be reading through the journal and CUPS status.
TForm1::~TForm1() { watch_.reset(); }

void TForm1::CreateControls() {
  setWindowTitle(Q(wt::kWindowCaption));
  resize(922, 367);
  move(177, 147);
  setFont(WindowFont(11));
  QPalette buttonFace = palette();
  buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
  setPalette(buttonFace);
  setAutoFillBackground(true);

  Panel1 = Place(new PreviewPanel(this), 27, 0, 369, 313);

  Button1 = Place(new QPushButton(Q(wt::kButton1Caption), this), 456, 8, 105, 33);
  Button2 = Place(new QPushButton(Q(wt::kButton2Caption), this), 456, 48, 105, 33);

  Label1 = Place(new QLabel(Q(wt::kLabel1Initial), this), 576, 8, 313, 33);
  Label1->setFont(WindowFont(16));
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Printer names and ports come from the settings file: shown as written, never as markup.
  Label1->setTextFormat(Qt::PlainText);

  Label3 = new QLabel(QStringLiteral("360*280"), this);
  Label3->move(488, 88);
  Label3->adjustSize();

  Memo1 = Place(new QPlainTextEdit(this), 648, 104, 241, 185);
  Memo1->setFont(WindowFont(16));
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setTabChangesFocus(true);
  QStringList sampleLines;
  for (std::string_view line : wt::kMemoSampleLines) sampleLines << Q(line);
  Memo1->setPlainText(sampleLines.join(QLatin1Char('\n')));

  Label2 = Place(new QLabel(Q(wt::kLabel2Initial), this), 456, 112, 185, 177);
  Label2->setFont(WindowFont(16));
  Label2->setWordWrap(false);
  Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label2->setTextFormat(Qt::PlainText);

  logo_ = LoadLogo();
  Image2 = Place(new QLabel(this), 464, 296, 65, 65);
  Image2->setScaledContents(true);
  Image2->setPixmap(QPixmap::fromImage(logo_));
  Image2->hide();

  Label4 = Place(new QLabel(Q(wt::kLabel4Initial), this), 440, 304, 449, 33);
  Label4->setFont(WindowFont(16));
  Label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label4->setTextFormat(Qt::PlainText);
  QPalette red = Label4->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  Label4->setPalette(red);
  Label4->installEventFilter(this);

  CheckBox1 = Place(new QCheckBox(Q(wt::kCheckBox1Caption), this), 296, 320, 137, 25);
  CheckBox1->setChecked(false);

  Label5 = Place(new QLabel(Q(wt::kLabel5Caption), this), 32, 328, 81, 25);
  Label5->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Edit1 = Place(new QLineEdit(QString::fromLatin1(kDefaultServerPortText), this), 103, 324, 49, 21);
  Button3 = Place(new QPushButton(Q(wt::kButton3Caption), this), 160, 322, 57, 25);

  // Small and grey under the service address: for the administrator, not the operator.
  SettingsFileLabel = Place(new QLabel(this), 440, 340, 449, 20);
  SettingsFileLabel->setFont(WindowFont(11));
  SettingsFileLabel->setTextFormat(Qt::PlainText);
  SettingsFileLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette grey = SettingsFileLabel->palette();
  grey.setColor(QPalette::WindowText, Qt::darkGray);
  SettingsFileLabel->setPalette(grey);

  // Beside the test print button, under the printer name: free while no batch runs.
  BatchLabel = Place(new QLabel(this), 576, 52, 200, 25);
  BatchLabel->setFont(WindowFont(16));
  BatchLabel->hide();
  StopBatchButton = Place(new QPushButton(Q(wt::kStopBatchCaption), this), 784, 48, 105, 33);
  StopBatchButton->hide();
  connect(StopBatchButton, &QPushButton::clicked, this, [this] {
    handOff_->StopBatch();
    StopBatchButton->setEnabled(false);
  });

  PrinterStateLabel = Place(new QLabel(this), 576, 30, 265, 20);
  PrinterStateLabel->setFont(WindowFont(12));
  PrinterStateLabel->setTextFormat(Qt::PlainText);
  PrinterStateLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  // Under the original layout, in a band of its own.
  JobsList = Place(new QTreeWidget(this), 27, 367, 862, kJobsBandHeight - 8);
  JobsList->setColumnCount(3);
  JobsList->setHeaderLabels({Q(kColumnTime), Q(kColumnOrder), Q(kColumnState)});
  JobsList->setRootIsDecorated(false);
  JobsList->setSelectionMode(QAbstractItemView::NoSelection);
  JobsList->setFocusPolicy(Qt::NoFocus);
  JobsList->setColumnWidth(0, 140);
  JobsList->setColumnWidth(1, 360);
  resize(width(), height() + kJobsBandHeight);

  Image3 = Place(new QLabel(this), 848, 0, 73, 73);
  Image3->setScaledContents(true);
  Image3->setPixmap(QPixmap(QString::fromLatin1(kWindowPictureResource)));

  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Memo1);
  setTabOrder(Memo1, Panel1);
  setTabOrder(Panel1, CheckBox1);
  setTabOrder(CheckBox1, Edit1);
  setTabOrder(Edit1, Button3);

  connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunHandler([this] { Button2Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { RunHandler([this] { Button3Click(); }); });
  // Like the original check box, its handler runs on every change of state, also one the
  // program makes.
  connect(CheckBox1, &QCheckBox::toggled, this,
          [this] { RunHandler([this] { CheckBox1Click(); }); });
}

// The start-up sequence, in its fixed order. The first step that fails ends it; its error is
// shown and the window still comes up, without what the later steps would have set up.
void TForm1::FormCreate() {
  try {
    // Where things live: the settings file and the autostart target beside the executable
    // (or the settings file given), and the autostart entry's plain name.
    const QString exeDir =
        options_.exeDir.isEmpty() ? QCoreApplication::applicationDirPath() : options_.exeDir;
    const std::string dir = NativePath(exeDir);
    const std::string settingsPath =
        options_.settingsFile.isEmpty() ? dir + "/setting.ini" : NativePath(options_.settingsFile);
    Settings.AutoRunPath = dir + "/printRelay";
    Settings.AutoRunName = "vnkprint";

    // The settings file, and what it says of the printer and the server.
    iniFile_ = std::make_unique<IniFile>(settingsPath);
    ShowSettingsFile(settingsPath);
    // The defaults stand in for a file that cannot be used, as for a missing one; unlike a
    // missing one, that is a mistake the administrator should hear of.
    if (const std::string problem = iniFile_->Problem(); !problem.empty())
      WriteLogLine("settings " + settingsPath + " not used: " + problem + "; the defaults apply");
    OpenJobRecords(settingsPath);
    Settings.PrinterIndex = iniFile_->ReadInteger("Printer", "Index", 1);
    Settings.PrinterName = iniFile_->ReadString("Printer", "name", "GP1324D");
    Settings.ServerPort =
        iniFile_->ReadString("Server", "Port", std::string(kDefaultServerPortText));
    server_->SetBufferBudget(BufferBudgetFromMiB(
        iniFile_->ReadInteger("Server", "MaxBufferedMiB", kDefaultBufferBudgetMiB)));
    // No batch at all is no setting anyone means: below 1 counts as not set.
    const std::int32_t maxBatch = iniFile_->ReadInteger("Server", "MaxBatch", 0);
    handOff_->SetMaxBatch(maxBatch >= 1 ? maxBatch : kDefaultMaxBatch);

    // The port: in the edit box as written; to the server and the autostart name when it is
    // an integer. "8989" itself keeps the plain autostart name; "08989" does not.
    Edit1->setText(Q(Settings.ServerPort));
    if (Settings.ServerPort != kDefaultServerPortText) {
      if (const auto port = ParseIntegerText(Settings.ServerPort)) {
        server_->SetPort(*port);
        Settings.AutoRunName += Settings.ServerPort;
      } else {
        WriteLogLine("settings " + settingsPath + ": [Server] Port=" +
                     QuotedForLog(Q(Settings.ServerPort).toStdString()) +
                     " is not a number; the port is " + std::string(kDefaultServerPortText));
      }
    }

    // The printer: its name shown; the language it is sent and the CUPS server its queue is
    // on (a value that is neither stops start-up here, before any queue is asked for, and the
    // file is left as it is); then the queue itself.
    Label1->setText(Q(Settings.PrinterName));
    ApplyPrinterSettings();
    try {
      LabelPrinter::Instance().SetPrinterIndex(Settings.PrinterIndex);
    } catch (const PrinterError& error) {
      // The administrator of a station that does not start learns which queue to choose.
      WriteLogLine(NoUsablePrinterLine(settingsPath, Settings.PrinterIndex, error.what(),
                                       ReadCupsQueues(), CupsServerText()));
      throw;
    }

    // The tray icon, with the port in its tip.
    tray_ = std::make_unique<TrayIcon>(
        Settings.ServerPort, [this] { TrayLeftClick(); }, [this] { TrayRightClick(); });
    tray_->Add();

    // The help text. Qt would draw each carriage return as a blank at the start of the next
    // line; the line feeds alone give the seven lines the operator is meant to see.
    std::string help;
    for (std::string_view line : wt::kHelpLines) {
      if (!help.empty()) help += kHelpLineBreak;
      help += line;
    }
    Label2->setText(Q(help).remove(QLatin1Char('\r')));

    // JobLock (print_handoff.h) is a plain mutex, usable from the moment the program starts:
    // nothing to set up for it here.

    // The service address, for the operator to give to the calling systems.
    ShowServiceAddress();

    // The autostart entry: one that exists is rewritten, so it points at this copy of the
    // program, and the box shows it.
    if (AutostartEntry(Settings.AutoRunName, Settings.AutoRunPath).Exists()) {
      {
        const QSignalBlocker quiet(CheckBox1);
        CheckBox1->setChecked(true);
      }
      CheckBox1Click();
    }

    // The server, last, and only on a port the window, the tray and every client can be told
    // about.
    RequireServerPort(server_->Port());
    // A list that is not understood keeps the service off rather than open to everyone.
    server_->SetAccessRules(ReadAccessRules(*iniFile_));
    server_->Start();
    // 18: the HTTPS listener, when set. A failure is shown like the plain port's; the plain
    // port serves on.
    StartHttps();
  } catch (const std::exception& error) {
    startupFailed_ = true;
    ShowDefaultError(nullptr, error);
  }
}

void TForm1::ApplyPrinterSettings() {
  const std::string language = iniFile_->ReadString("Printer", "Language", "");
  const auto parsed = ParsePrinterLanguage(language);
  if (!parsed) {
    throw std::runtime_error(iniFile_->Path() + ": [Printer] Language=" + language +
                             " is not TSPL, ZPL, EPL or Driver");
  }
  LabelPrinter::Instance().SetLanguage(*parsed);
  ApplyCupsTimeout();
  const std::string server = iniFile_->ReadString("Printer", "CupsServer", "");
  if (server.empty()) return;  // the local CUPS, or the one the environment names
  const auto cupsServer = ParseCupsServer(server);
  if (!cupsServer) {
    throw std::runtime_error(iniFile_->Path() + ": [Printer] CupsServer=" + server +
                             " is not host or host:port");
  }
  UseCupsServer(*cupsServer);
}

void TForm1::ApplyCupsTimeout() {
  const std::string text = iniFile_->ReadString("Printer", "CupsTimeout", "");
  if (text.empty()) return;  // kDefaultCupsTimeLimit
  const auto seconds = ParseIntegerText(text);
  if (!seconds || *seconds < 1 || *seconds > kMaxCupsTimeoutSeconds) {
    throw std::runtime_error(iniFile_->Path() + ": [Printer] CupsTimeout=" + text +
                             " is not a number of seconds from 1 to " +
                             std::to_string(kMaxCupsTimeoutSeconds));
  }
  SetCupsTimeLimit(std::chrono::seconds(*seconds));
}

void TForm1::FormDestroy() {
  tray_.reset();
  iniFile_.reset();
}

bool TForm1::SwitchServerOff() {
  // Requests still waiting for JobLock fail instead of printing into a closing program.
  handOff_->Close();
  const bool plainEnded = server_->Stop();
  const bool httpsEnded = httpsServer_ == nullptr || httpsServer_->Stop();
  return plainEnded && httpsEnded;
}

void TForm1::StartHttps() {
  auto setup = PrepareHttps(*iniFile_);
  if (!setup) return;
  https_ = std::make_unique<HttpsSetup>(std::move(*setup));
  // Shown before the port is opened: a certificate to trust or replace is worth seeing even
  // when the port is taken.
  HttpsLabel = Place(new QLabel(this), 27, height(), width() - 54, 36);
  HttpsLabel->setFont(WindowFont(11));
  HttpsLabel->setTextFormat(Qt::PlainText);
  HttpsLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  HttpsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  HttpsLabel->setPalette(SettingsFileLabel->palette());
  const QString certificate = QFile::decodeName(QByteArray::fromStdString(https_->certFile));
  HttpsLabel->setToolTip(certificate);
  HttpsLabel->setText(Q(std::string(wt::kHttpsPortPrefix) + std::to_string(https_->port) +
                        std::string(wt::kHttpsCertificatePrefix)) +
                      certificate + QStringLiteral("\nSHA-256 ") +
                      QString::fromStdString(https_->fingerprint));
  HttpsLabel->show();
  resize(width(), height() + 40);

  httpsServer_ = std::make_unique<HttpServer>(serverHandler_);
  httpsServer_->SetPort(https_->port);
  httpsServer_->SetTls(https_->tls);
  httpsServer_->ShareBufferBudgetWith(*server_);
  httpsServer_->SetAccessRules(ReadAccessRules(*iniFile_));
  try {
    httpsServer_->Start();
  } catch (const SocketError& error) {
    throw SocketError("HTTPS " + std::to_string(https_->port) + ": " + error.what());
  }
}

bool TForm1::GetLocalIP(std::string& address) { return printrelay::GetLocalIP(address); }

void TForm1::ShowServiceAddress() {
  std::string address;
  GetLocalIP(address);
  // A port saved for the next start is shown as saved; text that names no port at all never
  // reaches the server, which listens on its own port, and that is the one clients need.
  const std::string port = IsIntegerText(Trim(Settings.ServerPort, IsSpaceOrControl))
                               ? Settings.ServerPort
                               : std::to_string(server_->Port());
  Label4->setText(Q(std::string(wt::kServiceAddressPrefix) + address + ":" + port));
}

void TForm1::ShowBatchProgress(std::int64_t printed, std::int64_t total) {
  if (total <= 0) {
    BatchLabel->hide();
    StopBatchButton->hide();
    return;
  }
  if (printed == 0) StopBatchButton->setEnabled(true);
  BatchLabel->setText(Q(std::string(wt::kBatchProgressPrefix) + std::to_string(printed + 1) +
                        " / " + std::to_string(total)));
  BatchLabel->show();
  StopBatchButton->show();
}

void TForm1::ShowSettingsFile(const std::string& path) {
  const QString shown = QFile::decodeName(QByteArray::fromStdString(path));
  SettingsFileLabel->setToolTip(shown);
  SettingsFileLabel->setText(SettingsFileLabel->fontMetrics().elidedText(
      Q(wt::kSettingsFilePrefix) + shown, Qt::ElideMiddle, SettingsFileLabel->width()));
}

void TForm1::OpenJobRecords(const std::string& settingsPath) {
  const std::string path =
      (std::filesystem::path(settingsPath).parent_path() / kJobRecordsFileName).string();
  try {
    jobStore_ = std::make_unique<JobStore>(path);
  } catch (const JobStoreError& error) {
    ReportJobRecordProblem(std::string("Job records not kept: ") + error.what());
    return;
  }
  // The server is not on yet: no request can be using the journal being replaced.
  journal_ = std::make_unique<JobJournal>(
      jobStore_.get(), [this](const std::string& message) { ReportJobRecordProblem(message); });
}

void TForm1::ReportJobRecordProblem(const std::string& message) {
  WriteLogLine(message);
  QMetaObject::invokeMethod(
      this,
      [this, shown = QString::fromStdString(message)] {
        QPalette red = SettingsFileLabel->palette();
        red.setColor(QPalette::WindowText, Qt::red);
        SettingsFileLabel->setPalette(red);
        SettingsFileLabel->setToolTip(shown);
        SettingsFileLabel->setText(SettingsFileLabel->fontMetrics().elidedText(
            shown, Qt::ElideMiddle, SettingsFileLabel->width()));
      },
      Qt::QueuedConnection);
}

StationReading TForm1::ReadStation(const std::string& queue) {
  StationReading reading;
  if (!queue.empty()) reading.printer = cupsStatus_->printer(queue);
  try {
    reading.requests = journal_->Recent(kJobsShown);
  } catch (const JobStoreError&) {
    return reading;  // no record to list (the window says why)
  }
  // A CUPS that could not be asked about the queue is not asked about each job: every one of
  // them could wait out the time limit before the station shows anything.
  const bool cupsAnswers = queue.empty() || !reading.printer.state.empty();
  int reads = cupsAnswers ? 0 : kMaxJobReadsPerReading;
  for (StoredRequest& request : reading.requests) {
    request.states.resize(request.labels.size());
    for (std::size_t i = 0; i < request.labels.size(); ++i) {
      if (IsFinalJobState(request.states[i]) || reads >= kMaxJobReadsPerReading) continue;
      ++reads;
      const JobState job = cupsStatus_->job(request.labels[i]);
      if (job.state.empty()) reads = kMaxJobReadsPerReading;  // the same: no more this time
      if (job.state.empty() || job.state == request.states[i]) continue;
      journal_->NoteState(request.labels[i], job.state);
      request.states[i] = job.state;
    }
  }
  return reading;
}

void TForm1::ShowStation(const StationReading& reading) {
  const StationView view = ViewPrinter(reading.printer);
  PrinterStateLabel->setText(Q(view.state));
  QPalette colour = PrinterStateLabel->palette();
  colour.setColor(QPalette::WindowText, view.trouble.empty() ? QColor(0x1B, 0x7A, 0x2E) : Qt::red);
  PrinterStateLabel->setPalette(colour);
  PrinterStateLabel->setToolTip(Q(view.state));
  if (tray_) tray_->ShowTrouble(view.trouble);
  if (const auto notice = notices_->Next(view)) {
    if (tray_) tray_->Tell(notice->recovered, notice->text);
    // For a station nobody watches: the log says it too.
    const PrinterState& printer = reading.printer;
    const std::string reason = printer.state.empty() ? printer.error : PrinterTrouble(printer);
    WriteLogLine(notice->recovered ? "printer " + printer.queue + ": labels can come out again"
                                   : "printer " + printer.queue + ": " + reason);
  }

  JobsList->clear();
  const QDate today = QDate::currentDate();
  for (const StoredRequest& request : reading.requests) {
    const JobRow row = RowOfRequest(request);
    const QDateTime received = QDateTime::fromMSecsSinceEpoch(request.receivedAt);
    const QString time = received.toString(received.date() == today
                                               ? QStringLiteral("HH:mm:ss")
                                               : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    JobsList->addTopLevelItem(new QTreeWidgetItem({time, Q(row.orderNo), Q(row.state)}));
  }
}

void TForm1::RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowDefaultError(this, error);
  }
}

PrintedPage TForm1::ShowAndPrint(const LabelTexts& texts, const QImage& barcode,
                                 const std::function<void()>& beforePrint,
                                 const std::function<void(QPainter&, int dpi)>& draw) {
  Panel1->ShowLabel(texts, barcode);
  beforePrint();
  return LabelPrinter::Instance().PrintPage(draw);
}

void TForm1::Setprint() {
  try {
    LabelPrinter& printer = LabelPrinter::Instance();
    printer.SetPrinterIndex(printer.PrinterIndex());
    printer.ApplyLabelPageSetup();
    printer.SetPrinterIndex(printer.PrinterIndex());
  } catch (const std::exception&) {
    ShowMessageBox(this, QMessageBox::NoIcon, lt::kAppTitle, lt::kNoUsablePrinter);
  }
}

PrintedLabel TForm1::PrintJobLabel(const PrintJobRecord& PrintJob) {
  const LabelTexts texts{.Code = PrintJob.Code,
                         .Pieces = std::string(lt::kPiecesPrefix) + PrintJob.CurPcs + "/" +
                                   PrintJob.SumPcs + std::string(lt::kPiecesSuffix),
                         .Member = PrintJob.Member,
                         .Area = PrintJob.Area,
                         .Addr = PrintJob.Addr,
                         .Supplier = PrintJob.Supplier};
  const ProductionBarcodes barcodes = MakeProductionBarcodes(PrintJob.OrderNo);
  const QImage& bottomBarcode = barcodes.bottom;
  const QImage& sideBarcode = barcodes.side;
  // The operator sees the label for a moment before it prints.
  const auto showThenSelectPrinter = [this] {
    repaint();
    QThread::msleep(kPreviewPauseMs);
    if (options_.afterLabelPreview) options_.afterLabelPreview();
    Setprint();
  };
  const PrintedPage printed =
      ShowAndPrint(texts, bottomBarcode, showThenSelectPrinter, [&](QPainter& painter, int dpi) {
        DrawProductionLabel(painter, dpi, texts, bottomBarcode, sideBarcode, logo_);
      });
  return PrintedLabel{printed.jobId, printed.queue};
}

void TForm1::Button1Click() {
  LabelPrinter& printer = LabelPrinter::Instance();
  if (!printer.RunSetupDialog(this)) return;
  const int index = printer.PrinterIndex();
  iniFile_->WriteInteger("Printer", "Index", index);
  const std::string name = printer.Printers().at(static_cast<std::size_t>(index));
  iniFile_->WriteString("Printer", "Name", name);
  Label1->setText(Q(name));
}

void TForm1::Button2Click() {
  // The test label selects the printer before it is shown, and prints without a pause.
  Setprint();

  QStringList lines = Memo1->toPlainText().split(QLatin1Char('\n'));
  auto line = [&lines](int number) {
    if (number > lines.size()) return std::string();
    std::string text = UnicodeToLocal(lines.at(number - 1));
    if (text.size() > kMaxSampleLineBytes) text.resize(kMaxSampleLineBytes);
    return text;
  };
  const LabelTexts texts{
      .Code = line(1),
      .Pieces = std::string(lt::kPiecesPrefix) + line(7) + std::string(lt::kPiecesSuffix),
      .Member = line(3),
      .Area = line(4),
      .Addr = line(5),
      .Supplier = line(2)};
  const std::string orderNo = line(6);
  const QImage barcode = MakeTestBarcode(orderNo);
  // Shown, then refused when it would be cut off on paper.
  ShowAndPrint(
      texts, barcode, [&] { RequireTestBarcodeFits(orderNo, barcode); },
      [&](QPainter& painter, int dpi) { DrawTestLabel(painter, dpi, texts, barcode); });
}

void TForm1::Button3Click() {
  const std::string typed = UnicodeToLocal(Edit1->text());
  if (!IsIntegerText(Trim(typed, IsSpaceOrControl))) {
    ShowMessageBox(this, QMessageBox::Critical, wt::kErrorCaption, wt::kNotAnInteger);
    Edit1->setFocus();
    return;
  }
  // Saved as typed, blanks and all; the server keeps its port until the next start.
  Settings.ServerPort = typed;
  iniFile_->WriteString("Server", "Port", Settings.ServerPort);
  ShowServiceAddress();
}

void TForm1::Label4Click() { ShowServiceAddress(); }

void TForm1::CheckBox1Click() {
  const AutostartEntry entry(Settings.AutoRunName, Settings.AutoRunPath);
  if (CheckBox1->isChecked())
    entry.Write();
  else
    entry.Remove();
}

void TForm1::TrayLeftClick() {
  // A window the operator can see is left where it is, not raised.
  if (isVisible() && !isMinimized()) return;
  setWindowState(shownState_);
  show();
  raise();
  activateWindow();
}

void TForm1::TrayRightClick() {
  if (!isVisible()) return;
  raise();
  activateWindow();
}

void TForm1::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    if (windowState() & Qt::WindowMinimized) {
      const auto* change = static_cast<QWindowStateChangeEvent*>(event);
      shownState_ = change->oldState() & ~Qt::WindowMinimized;
      // Minimising hides the window and its taskbar entry, but only when a tray icon is
      // there to bring it back: without one the window would be stranded.
      if (tray_ && tray_->Shown()) QTimer::singleShot(0, this, [this] { hide(); });
    } else {
      shownState_ = windowState();
    }
  }
  QWidget::changeEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
  event->accept();
  QCoreApplication::quit();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label4 && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && Label4->rect().contains(mouse->position().toPoint()))
      RunHandler([this] { Label4Click(); });
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace printrelay
