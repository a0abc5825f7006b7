#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWindowStateChangeEvent>
#include <algorithm>

#include "app/error_handler.h"
#include "app/station_status.h"
#include "app/station_watch.h"
#include "app/tray_icon.h"
#include "app/web_settings.h"
#include "app/window_texts.h"
#include "assets/assets.h"
#include "label/codepage.h"
#include "label/fonts.h"
#include "label/label_drawing.h"
#include "label/label_printer.h"
#include "label/local_texts.h"
#include "label/preview_panel.h"
#include "label/production_label.h"
#include "service/job_store.h"
#include "service/server_port.h"
#include "text/blanks.h"
#include "text/integer_text.h"

namespace printrelay {

namespace {

namespace wt = window_texts;
namespace lt = local_texts;

// The band under the window's original layout that holds the list.
constexpr int kJobsBandHeight = 120;
// 时间, 订单号, 状态: the list's columns.
constexpr std::string_view kColumnTime = "\xCA\xB1\xBC\xE4";
constexpr std::string_view kColumnOrder = "\xB6\xA9\xB5\xA5\xBA\xC5";
constexpr std::string_view kColumnState = "\xD7\xB4\xCC\xAC";
// 取消排队中的标签: the list's menu item for a request's labels still queued.
constexpr std::string_view kCancelQueuedLabels =
    "\xC8\xA1\xCF\xFB\xC5\xC5\xB6\xD3\xD6\xD0\xB5\xC4\xB1\xEA\xC7\xA9";
// A test label reads at most this many bytes of a sample line.
constexpr std::size_t kMaxSampleLineBytes = 4096;
// "\n\r": how the help text separates its lines (the label drops the carriage returns).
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

}  // namespace

// Forwards what the station tells to the window's controls.
class TForm1::Report : public StationReport {
 public:
  explicit Report(TForm1& form) : form_(form) {}

  void SettingsFileChosen(const std::string& path) override { form_.ShowSettingsFile(path); }
  void PortRead(const std::string& portText) override { form_.Edit1->setText(Q(portText)); }
  void PrinterNamed(const std::string& name) override { form_.Label1->setText(Q(name)); }
  void PrinterSelected() override {
    // The tray icon, with the port in its tip.
    form_.tray_ = std::make_unique<TrayIcon>(
        form_.station_.Settings().ServerPort, [this] { form_.TrayLeftClick(); },
        [this] { form_.TrayRightClick(); });
    form_.tray_->Add();

    // The help text. Qt would draw each carriage return as a blank at the start of the next
    // line; the line feeds alone give the seven lines the operator is meant to see.
    std::string help;
    for (std::string_view line : wt::kHelpLines) {
      if (!help.empty()) help += kHelpLineBreak;
      help += line;
    }
    form_.Label2->setText(Q(help).remove(QLatin1Char('\r')));
    form_.ShowSelectedLabel();
  }
  void AddressKnown() override { form_.ShowServiceAddress(); }
  void AutostartFound() override {
    const QSignalBlocker quiet(form_.CheckBox1);
    form_.CheckBox1->setChecked(true);
  }
  void HttpsPrepared(const HttpsSetup& https) override { form_.ShowHttps(https); }
  void JobRecordProblem(const std::string& message) override {
    form_.ShowJobRecordProblem(message);
  }
  void BatchProgress(std::int64_t printed, std::int64_t total) override {
    form_.ShowBatchProgress(printed, total);
  }
  void StationRead(const StationReading& reading, const StationView& view,
                   const std::optional<StationNotices::Notice>& notice) override {
    form_.ShowStation(reading, view, notice);
  }
  void LabelShown(const LabelTexts& texts, const QImage& barcode) override {
    form_.Panel1->ShowLabel(texts, barcode);
    form_.repaint();
  }
  void DesignNotice(const std::string& text, bool lastKept) override {
    // Told on whichever thread drew from the design; shown on the window's own.
    QMetaObject::invokeMethod(
        &form_,
        [form = &form_, text, lastKept] {
          form->ShowDesignNotice(text, lastKept);
          form->ShowSelectedLabel();
        },
        Qt::QueuedConnection);
  }
  void PrinterUnusable() override {
    ShowMessageBox(&form_, QMessageBox::NoIcon, lt::kAppTitle, lt::kNoUsablePrinter);
  }

 private:
  TForm1& form_;
};

TForm1::TForm1(Station& station, QWidget* parent)
    : QWidget(parent), station_(station), report_(std::make_unique<Report>(*this)) {
  CreateControls();
  station_.SetReport(report_.get());
}

TForm1::~TForm1() { station_.SetReport(nullptr); }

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

  Image2 = Place(new QLabel(this), 464, 296, 65, 65);
  Image2->setScaledContents(true);
  Image2->setPixmap(QPixmap::fromImage(station_.Logo()));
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
    station_.StopBatch();
    StopBatchButton->setEnabled(false);
  });

  PrinterStateLabel = Place(new QLabel(this), 576, 30, 265, 20);
  PrinterStateLabel->setFont(WindowFont(12));
  PrinterStateLabel->setTextFormat(Qt::PlainText);
  PrinterStateLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  OtherPrintersLabel = Place(new QLabel(this), 576, 82, 313, 20);
  OtherPrintersLabel->setFont(WindowFont(12));
  OtherPrintersLabel->setTextFormat(Qt::PlainText);
  OtherPrintersLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  OtherPrintersLabel->hide();

  // Under the designed 922 x 367 layout, in a band of its own.
  JobsList = Place(new QTreeWidget(this), 27, 367, 862, kJobsBandHeight - 8);
  JobsList->setColumnCount(3);
  JobsList->setHeaderLabels({Q(kColumnTime), Q(kColumnOrder), Q(kColumnState)});
  JobsList->setRootIsDecorated(false);
  JobsList->setSelectionMode(QAbstractItemView::NoSelection);
  JobsList->setFocusPolicy(Qt::NoFocus);
  JobsList->setColumnWidth(0, 140);
  JobsList->setColumnWidth(1, 360);
  // A label that waits for a network printer (out of paper, say) can be taken back.
  JobsList->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(JobsList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = JobsList->itemAt(at);
    if (item == nullptr) return;
    const int row = JobsList->indexOfTopLevelItem(item);
    if (row < 0 || static_cast<std::size_t>(row) >= shownRequests_.size()) return;
    // The station's reading can refill the list while the menu is open: the row then shows
    // another request, so the one the operator clicked is kept now.
    const StoredRequest request = shownRequests_[static_cast<std::size_t>(row)];
    QMenu menu(this);
    menu.addAction(Q(kCancelQueuedLabels), this, [this, request] {
      RunHandler([this, &request] { station_.CancelQueuedLabels(request); });
    });
    menu.exec(JobsList->viewport()->mapToGlobal(at));
  });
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
  // The handler runs on every change of state, also one the program makes.
  connect(CheckBox1, &QCheckBox::toggled, this,
          [this] { RunHandler([this] { CheckBox1Click(); }); });
}

void TForm1::FormDestroy() { tray_.reset(); }

void TForm1::ShowHttps(const HttpsSetup& https) {
  HttpsLabel = Place(new QLabel(this), 27, height(), width() - 54, 36);
  HttpsLabel->setFont(WindowFont(11));
  HttpsLabel->setTextFormat(Qt::PlainText);
  HttpsLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  HttpsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  HttpsLabel->setPalette(SettingsFileLabel->palette());
  const QString certificate = QFile::decodeName(QByteArray::fromStdString(https.certFile));
  HttpsLabel->setToolTip(certificate);
  HttpsLabel->setText(Q(std::string(wt::kHttpsPortPrefix) + std::to_string(https.port) +
                        std::string(wt::kHttpsCertificatePrefix)) +
                      certificate + QStringLiteral("\nSHA-256 ") +
                      QString::fromStdString(https.fingerprint));
  HttpsLabel->show();
  resize(width(), height() + 40);
}

void TForm1::ShowServiceAddress() {
  Label4->setText(Q(std::string(wt::kServiceAddressPrefix) + station_.ServiceAddress()));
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

void TForm1::ShowJobRecordProblem(const std::string& message) {
  const QString shown = QString::fromStdString(message);
  QPalette red = SettingsFileLabel->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  SettingsFileLabel->setPalette(red);
  SettingsFileLabel->setToolTip(shown);
  SettingsFileLabel->setText(
      SettingsFileLabel->fontMetrics().elidedText(shown, Qt::ElideMiddle, SettingsFileLabel->width()));
}

void TForm1::ShowSelectedLabel() {
  std::optional<DesignSample> sample;
  try {
    sample = station_.SelectedDesignSample();
  } catch (const std::exception&) {
    // The printer's own state and the log say what is wrong; the preview stays as it was.
    return;
  }
  if (!sample) {
    Panel1->ShowBuiltIn();
    return;
  }
  const auto mm = [](double length) { return QString::number(length, 'g', 4); };
  QString caption =
      QFileInfo(QFile::decodeName(QByteArray::fromStdString(sample->file))).fileName() +
      QStringLiteral(" \u00B7 ") + mm(sample->widthMm) + QStringLiteral(" \u00D7 ") +
      mm(sample->heightMm) + QStringLiteral(" mm");
  QString blanks;
  for (const std::string& reason : sample->leftBlank)
    blanks += QLatin1Char('\n') + QString::fromStdString(reason);
  // Sample texts a design's barcode cannot hold (an EAN-13 of a letter code) leave it blank
  // here; a request with such data is refused before anything prints.
  if (!blanks.isEmpty()) caption += QStringLiteral(" (sample texts: part left blank)");
  Panel1->ShowPicture(sample->page, caption);
  Panel1->DesignCaption->setToolTip(QFile::decodeName(QByteArray::fromStdString(sample->file)) +
                                    blanks);
}

void TForm1::ShowDesignNotice(const std::string& text, bool lastKept) {
  const QString shown = QString::fromStdString(text);
  QPalette colour = SettingsFileLabel->palette();
  colour.setColor(QPalette::WindowText, lastKept ? Qt::red : Qt::darkGray);
  SettingsFileLabel->setPalette(colour);
  SettingsFileLabel->setToolTip(shown);
  SettingsFileLabel->setText(SettingsFileLabel->fontMetrics().elidedText(
      shown, Qt::ElideMiddle, SettingsFileLabel->width()));
}

void TForm1::ShowStation(const StationReading& reading, const StationView& view,
                         const std::optional<StationNotices::Notice>& notice) {
  PrinterStateLabel->setText(Q(view.state));
  QPalette colour = PrinterStateLabel->palette();
  colour.setColor(QPalette::WindowText, view.trouble.empty() ? QColor(0x1B, 0x7A, 0x2E) : Qt::red);
  PrinterStateLabel->setPalette(colour);
  PrinterStateLabel->setToolTip(Q(view.state));
  const std::string others = OtherPrintersLine(reading.printer.queue, reading.printers);
  OtherPrintersLabel->setVisible(!others.empty());
  const bool othersTroubled = std::any_of(
      reading.printers.begin(), reading.printers.end(), [&](const PrinterState& printer) {
        return printer.queue != reading.printer.queue && !ViewPrinter(printer).trouble.empty();
      });
  colour.setColor(QPalette::WindowText, othersTroubled ? Qt::red : QColor(0x1B, 0x7A, 0x2E));
  OtherPrintersLabel->setPalette(colour);
  OtherPrintersLabel->setText(OtherPrintersLabel->fontMetrics().elidedText(
      Q(others), Qt::ElideRight, OtherPrintersLabel->width()));
  OtherPrintersLabel->setToolTip(Q(others));
  if (tray_) tray_->ShowTrouble(view.trouble);
  if (notice && tray_) tray_->Tell(notice->recovered, notice->text);

  JobsList->clear();
  shownRequests_ = reading.requests;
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

int TForm1::CancelQueuedLabels(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= shownRequests_.size()) return 0;
  return station_.CancelQueuedLabels(shownRequests_[static_cast<std::size_t>(row)]);
}

void TForm1::RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowDefaultError(this, error);
  }
}

void TForm1::Button1Click() {
  if (!station_.Printer().RunSetupDialog(this)) return;
  Label1->setText(Q(station_.SavePrinterChoice()));
  ShowSelectedLabel();
}

void TForm1::Button2Click() {
  QStringList lines = Memo1->toPlainText().split(QLatin1Char('\n'));
  auto line = [&lines](int number) {
    if (number > lines.size()) return std::string();
    std::string text = UnicodeToLocal(lines.at(number - 1));
    if (text.size() > kMaxSampleLineBytes) text.resize(kMaxSampleLineBytes);
    return text;
  };
  const LabelTexts texts{
      .Code = line(1),
      .Pieces = PiecesText(line(7)),
      .Member = line(3),
      .Area = line(4),
      .Addr = line(5),
      .Supplier = line(2)};
  station_.PrintTestLabel(texts, line(6));
}

void TForm1::Button3Click() {
  const std::string typed = UnicodeToLocal(Edit1->text());
  if (!IsIntegerText(Trim(typed, IsSpaceOrControl))) {
    ShowMessageBox(this, QMessageBox::Critical, wt::kErrorCaption, wt::kNotAnInteger);
    Edit1->setFocus();
    return;
  }
  // Saved as typed, blanks and all; the server keeps its port until the next start.
  station_.SavePort(typed);
  ShowServiceAddress();
}

void TForm1::Label4Click() { ShowServiceAddress(); }

void TForm1::CheckBox1Click() { station_.SetAutostart(CheckBox1->isChecked()); }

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
