// The whole start-up sequence in-process, against a private CUPS with the virtual label
// printers: every step runs, the server is switched on last and a request prints through
// the window's label routine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>

#include "app/main_window.h"
#include "app/station.h"
#include "job/print_job.h"
#include "station_window.h"
#include "app/tray_icon.h"
#include "app/web_settings.h"
#include "label/preview_panel.h"
#include "service/http_server.h"
#include "support/virtual_printer.h"

namespace printrelay {
namespace {

// A loopback port the system handed out, kept bound (not listening, SO_REUSEADDR) for the
// test's whole run: no other run side by side is handed it meanwhile, and the program still
// binds and listens on it, since Linux lets a listener share a port with sockets that only
// bound it when all of them allow reuse.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~HeldLoopbackPort() { ::close(fd_); }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

std::string ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// One request over loopback; the whole reply.
std::string Get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    }
  }
  ::close(fd);
  return reply;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    exeDir_ = temp_.path() + "/bin";
    autostartDir_ = temp_.path() + "/config/autostart";
    ASSERT_TRUE(QDir().mkpath(exeDir_));
    ASSERT_TRUE(QDir().mkpath(autostartDir_));
    setenv("HOME", QFile::encodeName(temp_.path() + "/home").constData(), 1);
    setenv("XDG_CONFIG_HOME", QFile::encodeName(temp_.path() + "/config").constData(), 1);
    ASSERT_NE(heldPort_.port(), 0);
    port_ = std::to_string(heldPort_.port());
    QFile settings(exeDir_ + "/setting.ini");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(("[Server]\r\nPort=" + port_ + "\r\n").c_str());
  }

  TForm1& Start() {
    testing::WindowOptions options;
    options.exeDir = exeDir_;
    ::testing::internal::CaptureStderr();
    form_ = std::make_unique<testing::StationWindow>(options);
    startupErrors_ = ::testing::internal::GetCapturedStderr();
    return *form_->form;
  }

  // Raw_Label sorts after the two virtual printers: index 1 is still the default queue.
  testing::VirtualPrinter printer_{testing::VirtualPrinterOptions{false, true}};
  QTemporaryDir temp_;
  QString exeDir_, autostartDir_;
  std::unique_ptr<testing::StationWindow> form_;
  std::string startupErrors_;
  HeldLoopbackPort heldPort_;
  std::string port_;
  QString AutoRunName() const { return QString::fromStdString("vnkprint" + port_); }

  QString SettingsPath() const { return exeDir_ + "/setting.ini"; }
  void AddSettings(const std::string& lines) {
    QFile settings(SettingsPath());
    ASSERT_TRUE(settings.open(QIODevice::Append));
    settings.write(lines.c_str());
  }
  // A /print through the started window; the reply.
  std::string PrintOneLabel(TForm1& form) {
    const int port = form.station().IdHTTPServer1().BoundPort();
    auto reply = std::async(std::launch::async, [port] {
      return Get(port, "/print?Code=A7&OrderNO=20231217-0001&SumPcs=1&CurPcs=1");
    });
    while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      QTest::qWait(20);
    return reply.get();
  }
};

const char kPrinted[] = "{\"code\":10000,\"msg\":\"打印成功\"}";

TEST_F(StartupTest, EveryStepRunsAndARequestPrintsThroughTheWindow) {
  // An entry left by a copy in another folder is taken over at start.
  const QString entry = autostartDir_ + "/" + AutoRunName() + ".desktop";
  {
    QFile old(entry);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(("[Desktop Entry]\nType=Application\nName=" + AutoRunName().toStdString() +
               "\nExec=/elsewhere/printRelay\n")
                  .c_str());
  }
  TForm1& form = Start();
  EXPECT_EQ(startupErrors_.find("Printer index"), std::string::npos) << startupErrors_;
  EXPECT_EQ(form.Label2->text(),
            QString::fromUtf8("第一行：CODE\n第二行：供应商名称\n第三行：客户名称\n第四行：区域\n"
                              "第五行：地址\n第六行：订单号\n第七行：货物件数"));
  EXPECT_TRUE(form.Label4->text().startsWith(QString::fromUtf8("本机服务设置: http://")));
  EXPECT_TRUE(form.Label4->text().endsWith(QString::fromStdString(":" + port_)));
  EXPECT_NE(form.Tray(), nullptr);
  EXPECT_TRUE(form.CheckBox1->isChecked());
  const std::string rewritten = ReadFile(entry);
  EXPECT_EQ(rewritten.find("/elsewhere/"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find(QFile::encodeName(exeDir_).toStdString() + "/printRelay"),
            std::string::npos)
      << rewritten;

  ASSERT_TRUE(form.station().IdHTTPServer1().Active());
  const int port = form.station().IdHTTPServer1().BoundPort();
  auto reply = std::async(std::launch::async, [port] {
    return Get(port, "/print?Code=A7&Member=%E5%BC%A0&OrderNO=20231217-0001&SumPcs=2&CurPcs=1");
  });
  // The label is drawn on this (the main) thread while the request waits.
  while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QTest::qWait(20);
  const std::string text = reply.get();
  EXPECT_NE(text.find("{\"code\":10000,\"msg\":\"打印成功\"}"), std::string::npos) << text;
  EXPECT_EQ(printer_.WaitForJobs("Label_Printer_2", 1).size(), 1u);
  EXPECT_EQ(form.Panel1->Text(PreviewPanel::Field::Pieces),
            "\xB9\xB2"
            "1/2\xBC\xFE");
  EXPECT_EQ(form.Panel1->Text(PreviewPanel::Field::Member), "\xD5\xC5");  // 张
}

// A gLabels document of the size with a frame, a text and a QR code from the request's fields.
std::string DesignOfSize(int widthMm, int heightMm) {
  const std::string w = std::to_string(widthMm) + "mm", h = std::to_string(heightMm) + "mm";
  return R"(<?xml version="1.0"?>
<Glabels-document xmlns="http://glabels.org/xmlns/3.0/">
  <Template brand="Test" part="P" size="Other" width=")" +
         w + R"(" height=")" + h + R"(">
    <Label-rectangle id="0" width=")" +
         w + R"(" height=")" + h + R"(" round="0pt">
      <Layout nx="1" ny="1" x0="0pt" y0="0pt" dx="0pt" dy="0pt"/>
    </Label-rectangle>
  </Template>
  <Objects id="0" rotate="False">
    <Object-box x="1mm" y="1mm" w=")" +
         std::to_string(widthMm - 2) + R"(mm" h=")" + std::to_string(heightMm - 2) +
         R"(mm" line_width="2pt" line_color="0x000000ff"
                fill_color="0xffffff00"/>
    <Object-text x="3mm" y="3mm" w="50mm" h="8mm" justify="Left" valign="Top"
                 auto_shrink="True"><Span font_family="DejaVu Sans" font_size="12"
      font_weight="Regular" font_italic="False" color="0x000000ff"
      line_spacing="1">${Code} ${Weight}</Span></Object-text>
    <Object-barcode x="3mm" y="14mm" w="20mm" h="20mm" style="IEC18004" backend="libqrencode"
                    text="False" checksum="True" color="0x000000ff" data="${OrderNO}"/>
    <Object-barcode x="30mm" y="14mm" w="25mm" h="15mm" style="EAN-13" backend="built-in"
                    text="False" checksum="True" color="0x000000ff" field="Code"/>
  </Objects>
  <Merge type="None"/>
</Glabels-document>
)";
}

// The window's preview draws the label the selected printer prints: the built-in label, or its
// design filled with the sample texts at the design's proportions (what the samples cannot
// fill left blank, and said). A design read again after a change, or a change that cannot be
// used, is said in the status line.
TEST_F(StartupTest, ThePreviewDrawsTheSelectedPrintersDesignAndItsChangesAreSaid) {
  TForm1& builtIn = Start();
  ASSERT_TRUE(builtIn.station().IdHTTPServer1().Active()) << startupErrors_;
  EXPECT_FALSE(builtIn.Panel1->ShowsPicture());
  const QImage builtInPicture = builtIn.Panel1->grab().toImage();
  form_.reset();

  const QString design = exeDir_ + "/label.glabels";
  const auto writeDesign = [&design](const std::string& bytes) {
    QFile file(design);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  };
  writeDesign(DesignOfSize(100, 50));
  AddSettings("[Label]\r\nDesign=label.glabels\r\n");
  TForm1& form = Start();
  ASSERT_TRUE(form.station().IdHTTPServer1().Active()) << startupErrors_;
  const auto shownRatio = [&form] {
    const QPixmap shown = form.Panel1->DesignImage->pixmap();
    return shown.isNull() ? 0.0 : static_cast<double>(shown.width()) / shown.height();
  };
  ASSERT_TRUE(form.Panel1->ShowsPicture());
  EXPECT_NEAR(shownRatio(), 2.0, 0.02);
  EXPECT_NE(form.Panel1->grab().toImage(), builtInPicture);
  const QString caption = form.Panel1->DesignCaption->text();
  EXPECT_TRUE(caption.startsWith(QString::fromUtf8("label.glabels · 100 × 50 mm")))
      << caption.toStdString();
  // The sample code is no EAN-13: that barcode is left blank, and the caption's tip says why.
  EXPECT_TRUE(caption.contains("left blank")) << caption.toStdString();
  EXPECT_TRUE(form.Panel1->DesignCaption->toolTip().contains("cannot be drawn as EAN-13"))
      << form.Panel1->DesignCaption->toolTip().toStdString();

  const struct {
    const char* name;
    std::string bytes;
    double ratio;
    std::string said;
    bool red;
  } steps[] = {
      {"changed", DesignOfSize(60, 40), 1.5, "read again after a change", false},
      {"broken", "<Glabels-document>", 1.5, "changed but cannot be used", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    writeDesign(step.bytes);
    // The next label or preview reads it: here, the preview of a request.
    const int port = form.station().IdHTTPServer1().BoundPort();
    auto reply = std::async(std::launch::async,
                            [port] { return Get(port, "/preview?Code=5901234123457&OrderNO=P1"); });
    while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      QTest::qWait(20);
    EXPECT_NE(reply.get().find("image/png"), std::string::npos);
    QTest::qWait(50);
    const QString said = form.SettingsFileLabel->toolTip();
    EXPECT_TRUE(said.contains(QString::fromStdString(step.said))) << said.toStdString();
    EXPECT_EQ(form.SettingsFileLabel->palette().color(QPalette::WindowText) == Qt::red, step.red);
    EXPECT_NEAR(shownRatio(), step.ratio, 0.02);
  }
}

// The station alone, as a headless start builds it: it starts, prints what it is asked to and
// stops, and no widget comes into being on the way.
TEST_F(StartupTest, TheStationStartsPrintsAndStopsWithoutAnyWidget) {
  const qsizetype widgetsBefore = QApplication::allWidgets().size();
  StationOptions options;
  options.settingsPath = QFile::encodeName(SettingsPath()).toStdString();
  options.programDir = QFile::encodeName(exeDir_).toStdString();
  auto station = std::make_unique<Station>(std::move(options));
  ::testing::internal::CaptureStderr();
  station->Start();
  startupErrors_ = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(station->StartupFailed()) << startupErrors_;
  ASSERT_TRUE(station->IdHTTPServer1().Active());

  const int port = station->IdHTTPServer1().BoundPort();
  auto reply = std::async(std::launch::async, [port] {
    return Get(port, "/print?Code=A7&OrderNO=20231217-0001&SumPcs=1&CurPcs=1");
  });
  while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QTest::qWait(20);
  EXPECT_NE(reply.get().find(kPrinted), std::string::npos);
  PrintJobRecord asked;
  asked.OrderNo = "20231217-0002";
  asked.SumPcs = asked.CurPcs = "1";
  const PrintedLabel printed = station->PrintJobLabel(asked);
  EXPECT_GT(printed.jobId, 0);
  EXPECT_EQ(printed.queue, "Label_Printer_2");
  EXPECT_EQ(printer_.WaitForJobs("Label_Printer_2", 2).size(), 2u);

  EXPECT_TRUE(station->SwitchServerOff());
  EXPECT_FALSE(station->IdHTTPServer1().Active());
  station.reset();
  EXPECT_EQ(QApplication::allWidgets().size(), widgetsBefore);
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

TEST_F(StartupTest, AnAutostartEntryThatCannotBeRewrittenStopsBeforeTheServer) {
  // Something of the entry's name that is not a writable file.
  ASSERT_TRUE(QDir().mkpath(autostartDir_ + "/" + AutoRunName() + ".desktop/x"));
  TForm1& form = Start();
  EXPECT_NE(startupErrors_.find("Failed to set data for '" + AutoRunName().toStdString() + "'"),
            std::string::npos)
      << startupErrors_;
  EXPECT_TRUE(form.CheckBox1->isChecked());
  EXPECT_FALSE(form.station().IdHTTPServer1().Active());
}

// Acts on the printer setup dialog as soon as it is open, as the operator would.
void WhenSetupDialogOpens(const std::function<void(QDialog& dialog)>& act) {
  QTimer::singleShot(200, [act] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return WhenSetupDialogOpens(act);
    act(*dialog);
  });
}

// Closes the printer setup dialog as soon as it is open.
void AnswerSetupDialog(bool confirm) {
  WhenSetupDialogOpens([confirm](QDialog& dialog) { confirm ? dialog.accept() : dialog.reject(); });
}

TEST_F(StartupTest, PrinterSetupSavesIndexAndNameOnlyWhenConfirmed) {
  TForm1& form = Start();
  const QString settingsPath = exeDir_ + "/setting.ini";
  const std::string before = ReadFile(settingsPath);
  const QString label1 = form.Label1->text();

  AnswerSetupDialog(false);
  form.Button1Click();
  EXPECT_EQ(ReadFile(settingsPath), before);
  EXPECT_EQ(form.Label1->text(), label1);

  // Confirmed on the printer it was preset with: the selected queue (index 1).
  AnswerSetupDialog(true);
  form.Button1Click();
  const std::string after = ReadFile(settingsPath);
  EXPECT_NE(after.find("Index=1"), std::string::npos) << after;
  EXPECT_NE(after.find("Name=Label_Printer_2"), std::string::npos) << after;
  EXPECT_LT(after.find("Index=1"), after.find("Name=Label_Printer_2")) << after;
  EXPECT_EQ(form.Label1->text(), "Label_Printer_2");
}

// Labels print on their requests' threads while the window's setup dialog changes the selected
// printer on the main thread: the running batch ends whole on the queue it began on, the
// dialog's choice is kept and saved (no "Printing in progress" from a label under way), and
// the next request prints on the new choice with the copies confirmed in the dialog.
TEST_F(StartupTest, ChoosingAnotherPrinterWhileABatchPrintsKeepsTheBatchOnItsQueue) {
  TForm1& form = Start();
  ASSERT_TRUE(form.station().IdHTTPServer1().Active()) << startupErrors_;
  form.show();
  const int port = form.station().IdHTTPServer1().BoundPort();
  constexpr int kBatch = 20;
  auto batch = std::async(std::launch::async, [port] {
    return Get(port, "/batchprint?Code=A7&OrderNO=SWITCH&SumPcs=" + std::to_string(kBatch));
  });
  const auto done = [](std::future<std::string>& reply) {
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  while (form.StopBatchButton->isHidden() && !done(batch)) QTest::qWait(10);
  ASSERT_FALSE(done(batch)) << "the batch ended before the dialog could open";

  bool chosen = false;
  bool batchRunning = false;  // when the dialog was confirmed
  WhenSetupDialogOpens([&](QDialog& dialog) {
    auto* printers = dialog.findChild<QComboBox*>(QStringLiteral("printers"));
    auto* copies = dialog.findChild<QSpinBox*>(QStringLiteral("copies"));
    const int first = printers ? printers->findText(QStringLiteral("Label_Printer_1")) : -1;
    if (first < 0 || copies == nullptr) return dialog.reject();
    printers->setCurrentIndex(first);
    copies->setValue(2);
    chosen = true;
    batchRunning = !done(batch);
    dialog.accept();
  });
  ::testing::internal::CaptureStderr();
  form.Button1Click();
  const std::string shown = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(chosen) << "the dialog has no printer list or copies box to drive";
  EXPECT_TRUE(batchRunning) << "the batch ended before the dialog was confirmed";
  EXPECT_EQ(shown.find("Printing in progress"), std::string::npos) << shown;
  EXPECT_EQ(form.Label1->text(), "Label_Printer_1");
  EXPECT_NE(ReadFile(SettingsPath()).find("Name=Label_Printer_1"), std::string::npos);

  while (!done(batch)) QTest::qWait(20);
  EXPECT_NE(batch.get().find(kPrinted), std::string::npos);
  EXPECT_EQ(printer_.WaitForJobs("Label_Printer_2", kBatch).size(), static_cast<size_t>(kBatch));
  EXPECT_TRUE(printer_.Jobs("Label_Printer_1").empty());

  EXPECT_NE(PrintOneLabel(form).find(kPrinted), std::string::npos);
  EXPECT_EQ(printer_.WaitForJobs("Label_Printer_1", 1).size(), 1u);
  EXPECT_EQ(printer_.Jobs("Label_Printer_2").size(), static_cast<size_t>(kBatch));
  // What CUPS was asked for: the label after the dialog carries its copies, the batch none.
  const QString asking = temp_.path() + "/copies.test";
  {
    QFile test(asking);
    ASSERT_TRUE(test.open(QIODevice::WriteOnly));
    test.write("{ OPERATION Get-Jobs\n"
               "  GROUP operation-attributes-tag\n"
               "  ATTR charset attributes-charset utf-8\n"
               "  ATTR naturalLanguage attributes-natural-language en\n"
               "  ATTR uri printer-uri $uri\n"
               "  ATTR keyword which-jobs completed\n"
               "  ATTR keyword requested-attributes copies\n"
               "  DISPLAY copies }\n");
  }
  const auto copiesAsked = [&](const std::string& queue) {
    return testing::Capture("ipptool -t ipp://$CUPS_SERVER/printers/" + queue + " " +
                            QFile::encodeName(asking).toStdString() + " 2>&1");
  };
  const std::string chosenJobs = copiesAsked("Label_Printer_1");
  EXPECT_NE(chosenJobs.find("copies (integer) = 2"), std::string::npos) << chosenJobs;
  const std::string batchJobs = copiesAsked("Label_Printer_2");
  EXPECT_NE(batchJobs.find("[PASS]"), std::string::npos) << batchJobs;
  EXPECT_EQ(batchJobs.find("= 2"), std::string::npos) << batchJobs;
}

}  // namespace
}  // namespace printrelay

namespace printrelay {
namespace {

TEST_F(StartupTest, APrinterSettingNotUnderstoodStopsStartUpAndLeavesTheFile) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"Language=ZPL2", "setting.ini: [Printer] Language=ZPL2 is not TSPL, ZPL, EPL or Driver."},
      {"CupsServer=ipp://printserver:631",
       "setting.ini: [Printer] CupsServer=ipp://printserver:631 is not host or host:port."},
      {"CupsTimeout=0", "setting.ini: [Printer] CupsTimeout=0 is not a number of seconds from 1 to 3600."},
      {"CupsTimeout=15s",
       "setting.ini: [Printer] CupsTimeout=15s is not a number of seconds from 1 to 3600."},
      // A printer language for a queue with a driver: nothing would come out.
      {"Language=ZPL",
       "Printer Label_Printer_2 is not a raw queue (its driver is "},
      {"Language=ZPL", "make one with: lpadmin -p Label_Printer_2 -E -v ipp://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    QFile::remove(SettingsPath());
    AddSettings("[Server]\r\nPort=" + port_ + "\r\n[Printer]\r\nIndex=1\r\n" + c.line + "\r\n");
    const std::string before = ReadFile(SettingsPath());
    TForm1& form = Start();
    EXPECT_NE(startupErrors_.find(c.error), std::string::npos) << startupErrors_;
    EXPECT_FALSE(form.station().IdHTTPServer1().Active());
    EXPECT_EQ(ReadFile(SettingsPath()), before);
    form_.reset();
  }
}

TEST_F(StartupTest, TheHttpsListenerShowsItsCertificateFileAndFingerprint) {
  const HeldLoopbackPort heldHttpsPort;
  const int httpsPort = heldHttpsPort.port();
  AddSettings("HttpsPort=" + std::to_string(httpsPort) + "\r\n");
  TForm1& form = Start();
  EXPECT_EQ(startupErrors_, "");
  ASSERT_NE(form.station().HttpsServer(), nullptr);
  EXPECT_TRUE(form.station().HttpsServer()->Active());
  const HttpsSetup* https = form.station().Https();
  ASSERT_NE(https, nullptr);
  EXPECT_TRUE(https->created);
  EXPECT_EQ(QString::fromStdString(https->certFile), exeDir_ + "/printRelay-https.crt");
  EXPECT_EQ(https->fingerprint, CertificateFingerprint(https->certFile));
  ASSERT_NE(form.HttpsLabel, nullptr);
  const QString shown = form.HttpsLabel->text();
  EXPECT_TRUE(shown.contains(QString::number(httpsPort))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString::fromStdString(https->certFile))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString::fromStdString(https->fingerprint))) << shown.toStdString();
  // Inside the window, under everything else.
  EXPECT_LE(form.HttpsLabel->geometry().bottom(), form.height());
  EXPECT_GE(form.HttpsLabel->geometry().top(), form.SettingsFileLabel->geometry().bottom());
}

// The operator stops a running batch from the window: it ends once the label being printed
// is done, and its caller hears how many labels printed.
TEST_F(StartupTest, TheStopButtonEndsARunningBatchAfterItsCurrentLabel) {
  TForm1& form = Start();
  ASSERT_TRUE(form.station().IdHTTPServer1().Active()) << startupErrors_;
  form.show();
  EXPECT_TRUE(form.StopBatchButton->isHidden());
  const int port = form.station().IdHTTPServer1().BoundPort();
  auto reply = std::async(std::launch::async, [port] {
    return Get(port, "/batchprint?Code=A7&OrderNO=STOP&SumPcs=10");
  });
  auto done = [&reply] {
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  while (form.StopBatchButton->isHidden() && !done()) QTest::qWait(10);
  ASSERT_FALSE(form.StopBatchButton->isHidden()) << "no batch row while the batch ran";
  const QString progress = form.BatchLabel->text();
  EXPECT_TRUE(progress.startsWith(QString::fromUtf8("批量打印："))) << progress.toStdString();
  EXPECT_TRUE(progress.endsWith(" / 10")) << progress.toStdString();
  form.StopBatchButton->click();
  while (!done()) QTest::qWait(20);

  const std::string got = reply.get();
  std::smatch stopped;
  ASSERT_TRUE(std::regex_search(
      got, stopped, std::regex("\r\n\r\nThe operator stopped the batch after (\\d+) of 10 labels$")))
      << got;
  const int printed = std::stoi(stopped[1]);
  EXPECT_GE(printed, 1);
  EXPECT_LT(printed, 10);
  QTest::qWait(500);
  EXPECT_EQ(printer_.WaitForJobs("Label_Printer_2", static_cast<size_t>(printed)).size(),
            static_cast<size_t>(printed));
  EXPECT_TRUE(form.StopBatchButton->isHidden()) << "the batch row stays after the batch";
  // Printing goes on.
  EXPECT_NE(PrintOneLabel(form).find(kPrinted), std::string::npos);
}

TEST_F(StartupTest, ThePrinterLanguageSendsTheLabelRawToTheSelectedQueue) {
  AddSettings("[Printer]\r\nIndex=2\r\nLanguage=zpl\r\n");  // Raw_Label
  TForm1& form = Start();
  ASSERT_TRUE(form.station().IdHTTPServer1().Active()) << startupErrors_;
  EXPECT_NE(PrintOneLabel(form).find(kPrinted), std::string::npos);
  const auto jobs = printer_.WaitForRawJobs("Raw_Label", 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].rfind("^XA\n^PW1439\n^LL663\n", 0), 0u) << jobs[0].substr(0, 60);
  EXPECT_TRUE(printer_.Jobs("Label_Printer_2").empty());
}

// A printer language bound for another allowed queue that has a driver: CUPS would report the
// label done and nothing would come out, so the request is refused and no job is made.
TEST_F(StartupTest, ALabelInAPrinterLanguageIsRefusedByAnotherQueueWithADriver) {
  AddSettings(
      "[Printer]\r\nAllowed=Label_Printer_1\r\n[Printer:Label_Printer_1]\r\nLanguage=ZPL\r\n");
  TForm1& form = Start();
  ASSERT_TRUE(form.station().IdHTTPServer1().Active()) << startupErrors_;
  const int port = form.station().IdHTTPServer1().BoundPort();
  auto reply = std::async(std::launch::async, [port] {
    return Get(port,
               "/print?Code=A7&OrderNO=20231217-0001&SumPcs=1&CurPcs=1&Printer=Label_Printer_1");
  });
  while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QTest::qWait(20);
  const std::string answer = reply.get();
  EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
  EXPECT_NE(answer.find("Printer Label_Printer_1 is not a raw queue (its driver is "),
            std::string::npos)
      << answer;
  EXPECT_TRUE(printer_.Jobs("Label_Printer_1").empty());
}

TEST_F(StartupTest, TheCupsServerSettingServesTheListTheDialogAndTheJobs) {
  // The environment names a CUPS that is not there; the settings file names the one that is.
  const std::string server = getenv("CUPS_SERVER");
  const HeldLoopbackPort nobody;
  setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(nobody.port())).c_str(), 1);
  AddSettings("[Printer]\r\nCupsServer=" + server + "\r\n");
  TForm1& form = Start();
  ASSERT_TRUE(form.station().IdHTTPServer1().Active()) << startupErrors_;
  EXPECT_NE(PrintOneLabel(form).find(kPrinted), std::string::npos);
  EXPECT_EQ(printer_.WaitForJobs("Label_Printer_2", 1).size(), 1u);
  AnswerSetupDialog(true);
  form.Button1Click();
  EXPECT_NE(ReadFile(SettingsPath()).find("Name=Label_Printer_2"), std::string::npos);
}

TEST_F(StartupTest, ACupsServerThatIsNotThereFailsLikeALocalCupsThatIsDown) {
  const HeldLoopbackPort nobody;
  const std::string gone = "127.0.0.1:" + std::to_string(nobody.port());
  AddSettings("[Printer]\r\nCupsServer=" + gone + "\r\n");
  TForm1& form = Start();
  // No queue can be listed, as without a local CUPS: start-up stops at the printer.
  EXPECT_NE(startupErrors_.find("Printer index out of range."), std::string::npos)
      << startupErrors_;
  std::string error;
  try {
    ::testing::internal::CaptureStderr();
    form.Button2Click();  // the test label
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "CUPS is not reachable at " + gone);
}

// Keeps the window's event loop running until the condition holds; false when it did not
// within the limit.
template <typename Condition>
bool ShownWithin(Condition condition, int limitMs) {
  for (int waited = 0; !condition(); waited += 50) {
    if (waited >= limitMs) return false;
    QTest::qWait(50);
  }
  return true;
}

QString TopJobState(const TForm1& form) {
  const QTreeWidgetItem* top = form.JobsList->topLevelItem(0);
  return top == nullptr ? QString() : top->text(2);
}

QImage Picture(const QIcon& icon) { return icon.pixmap(32, 32).toImage(); }

// The operator is told when the queue stops, on the window and the tray, once; and the
// station clears by itself when it works again. Labels sent meanwhile still print later.
TEST_F(StartupTest, AStoppedQueueIsShownOnTheStationAndClearsByItself) {
  const std::string queue = "Label_Printer_2";
  TForm1& form = Start();
  ASSERT_NE(form.Tray(), nullptr) << startupErrors_;
  TrayIcon& tray = *form.Tray();
  const QString usualTip = tray.ToolTip();
  const QImage usualIcon = Picture(tray.Icon());
  EXPECT_NE(PrintOneLabel(form).find(kPrinted), std::string::npos);
  EXPECT_TRUE(ShownWithin([&] { return TopJobState(form) == QString::fromUtf8("已打印"); }, 30000))
      << TopJobState(form).toStdString();
  EXPECT_EQ(form.JobsList->topLevelItem(0)->text(1), "20231217-0001");
  EXPECT_TRUE(form.PrinterStateLabel->text() == QString::fromUtf8("就绪") ||
              form.PrinterStateLabel->text() == QString::fromUtf8("打印中"))
      << form.PrinterStateLabel->text().toStdString();
  EXPECT_FALSE(tray.ShowsTrouble());
  const int toldBefore = tray.MessagesTold();

  ASSERT_EQ(printer_.Cups("cupsdisable " + queue), 0);
  ASSERT_TRUE(ShownWithin([&] { return tray.ShowsTrouble(); }, 10000));
  EXPECT_EQ(tray.ToolTip(),
            usualTip + QString::fromUtf8("\n打印机 ") + QString::fromStdString(queue) +
                ": stopped (paused)");
  EXPECT_EQ(form.PrinterStateLabel->text(), QString::fromUtf8("已停止：stopped (paused)"));
  EXPECT_NE(Picture(tray.Icon()), usualIcon) << "the icon must look different";
  EXPECT_EQ(tray.MessagesTold(), toldBefore + 1);

  // Still "printed" to the caller: the label waits in the queue, and the list says so.
  EXPECT_NE(PrintOneLabel(form).find(kPrinted), std::string::npos);
  EXPECT_TRUE(ShownWithin([&] { return TopJobState(form) == QString::fromUtf8("排队中"); }, 10000))
      << TopJobState(form).toStdString();
  EXPECT_EQ(tray.MessagesTold(), toldBefore + 1) << "the same stop is told once";

  ASSERT_EQ(printer_.Cups("cupsenable " + queue), 0);
  ASSERT_TRUE(ShownWithin([&] { return !tray.ShowsTrouble(); }, 10000));
  EXPECT_EQ(tray.ToolTip(), usualTip);
  EXPECT_EQ(Picture(tray.Icon()), usualIcon);
  EXPECT_EQ(tray.MessagesTold(), toldBefore + 2) << "and its end once";
  EXPECT_TRUE(ShownWithin([&] { return TopJobState(form) == QString::fromUtf8("已打印"); }, 30000))
      << TopJobState(form).toStdString();
  EXPECT_EQ(printer_.WaitForJobs(queue, 2).size(), 2u);
  EXPECT_FALSE(form.PrinterStateLabel->text().contains("stopped"));
}

// With several printers the window lists the others under the selected one's state, and the
// tray names every printer that cannot print, the selected one first, telling each change once.
TEST_F(StartupTest, EveryAllowedPrinterIsShownAndTheTrayNamesEachOneInTrouble) {
  AddSettings("[Printer]\r\nAllowed=Label_Printer_1\r\n");
  TForm1& form = Start();
  ASSERT_NE(form.Tray(), nullptr) << startupErrors_;
  TrayIcon& tray = *form.Tray();
  const QString usualTip = tray.ToolTip();
  ASSERT_TRUE(ShownWithin(
      [&] { return form.OtherPrintersLabel->toolTip() == QString::fromUtf8("Label_Printer_1: 就绪"); },
      10000))
      << form.OtherPrintersLabel->toolTip().toStdString() << startupErrors_;
  EXPECT_FALSE(form.OtherPrintersLabel->isHidden());
  EXPECT_FALSE(tray.ShowsTrouble());
  const int toldBefore = tray.MessagesTold();
  struct Step {
    std::string command;
    const char* tipAdded;  // UTF-8, after the usual tip
    const char* others;    // UTF-8
    const char* selected;  // UTF-8, beside the selected printer's name
  };
  const Step steps[] = {
      {"cupsdisable Label_Printer_1", "\n打印机 Label_Printer_1: stopped (paused)",
       "Label_Printer_1: 已停止：stopped (paused)", "就绪"},
      {"cupsdisable Label_Printer_2",
       "\n打印机 Label_Printer_2: stopped (paused)\n打印机 Label_Printer_1: stopped (paused)",
       "Label_Printer_1: 已停止：stopped (paused)", "已停止：stopped (paused)"},
      {"cupsenable Label_Printer_1", "\n打印机 Label_Printer_2: stopped (paused)",
       "Label_Printer_1: 就绪", "已停止：stopped (paused)"},
      {"cupsenable Label_Printer_2", "", "Label_Printer_1: 就绪", "就绪"},
  };
  int told = toldBefore;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(printer_.Cups(step.command), 0);
    const QString tip = usualTip + QString::fromUtf8(step.tipAdded);
    ASSERT_TRUE(ShownWithin([&] { return tray.ToolTip() == tip; }, 10000))
        << tray.ToolTip().toStdString();
    EXPECT_EQ(tray.ShowsTrouble(), *step.tipAdded != '\0');
    EXPECT_EQ(form.OtherPrintersLabel->toolTip(), QString::fromUtf8(step.others));
    EXPECT_EQ(form.PrinterStateLabel->text(), QString::fromUtf8(step.selected));
    EXPECT_EQ(tray.MessagesTold(), ++told);
  }
}

// A CUPS that stops answering (a hung scheduler): the station says it cannot read the queue
// once the CUPS time limit has passed, and clears when CUPS answers again.
TEST_F(StartupTest, ACupsThatStopsAnsweringIsShownWithinItsTimeLimit) {
  AddSettings("[Printer]\r\nCupsTimeout=1\r\n");
  TForm1& form = Start();
  ASSERT_NE(form.Tray(), nullptr) << startupErrors_;
  TrayIcon& tray = *form.Tray();
  ASSERT_TRUE(ShownWithin([&] { return form.PrinterStateLabel->text() == QString::fromUtf8("就绪"); },
                          10000))
      << form.PrinterStateLabel->text().toStdString();
  const std::string pid = ReadFile(QString::fromStdString((printer_.dir() / "run/cupsd.pid").string()));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(std::system(("kill -STOP " + pid).c_str()), 0);
  const bool shown = ShownWithin([&] { return tray.ShowsTrouble(); }, 15000);
  const QString state = form.PrinterStateLabel->text();
  ASSERT_EQ(std::system(("kill -CONT " + pid).c_str()), 0);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(state.startsWith(QString::fromUtf8("状态不明：CUPS at ")) &&
              state.endsWith(" did not answer within 1 s"))
      << state.toStdString();
  EXPECT_TRUE(tray.ToolTip().endsWith(" did not answer within 1 s")) << tray.ToolTip().toStdString();
  EXPECT_TRUE(ShownWithin([&] { return !tray.ShowsTrouble(); }, 15000));
  EXPECT_EQ(form.PrinterStateLabel->text(), QString::fromUtf8("就绪"));
}

// The operator takes back a label that waits for a network printer (out of paper) from the
// last-jobs list; the printer, ready again, never gets it, and the next label prints.
TEST_F(StartupTest, TheOperatorCancelsALabelStillQueuedForANetworkPrinter) {
  testing::VirtualPrinter network{testing::VirtualPrinterOptions{false, false, false, true}};
  AddSettings("[Printer:Net_ZPL]\r\nLanguage=ZPL\r\nDevice=socket://" +
              network.NetworkAddress("Net_ZPL") + "\r\n");
  ASSERT_EQ(network.NetworkCommand("Net_ZPL", "paper-out"), "ok");
  TForm1& form = Start();
  ASSERT_TRUE(form.station().IdHTTPServer1().Active()) << startupErrors_;
  const int port = form.station().IdHTTPServer1().BoundPort();
  const auto print = [&](const std::string& order) {
    auto reply = std::async(std::launch::async, [port, order] {
      return Get(port, "/print?Code=A7&OrderNO=" + order + "&SumPcs=1&CurPcs=1&Printer=Net_ZPL");
    });
    while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      QTest::qWait(20);
    return reply.get();
  };
  EXPECT_NE(print("TAKEN-BACK").find(kPrinted), std::string::npos);
  ASSERT_TRUE(ShownWithin([&] { return TopJobState(form) == QString::fromUtf8("排队中"); }, 10000))
      << TopJobState(form).toStdString();
  EXPECT_EQ(form.CancelQueuedLabels(0), 1);
  EXPECT_TRUE(ShownWithin([&] { return TopJobState(form) == QString::fromUtf8("已取消"); }, 10000))
      << TopJobState(form).toStdString();
  EXPECT_EQ(form.CancelQueuedLabels(0), 0);  // nothing left to take back

  ASSERT_EQ(network.NetworkCommand("Net_ZPL", "ready"), "ok");
  EXPECT_NE(print("NEXT").find(kPrinted), std::string::npos);
  EXPECT_TRUE(ShownWithin([&] { return TopJobState(form) == QString::fromUtf8("已打印"); }, 30000))
      << TopJobState(form).toStdString();
  // In order, the taken-back label would have come out before this one.
  EXPECT_EQ(network.WaitForNetworkLabels("Net_ZPL", 1).size(), 1u);
  EXPECT_EQ(network.NetworkCommand("Net_ZPL", "state").rfind("printed=1 ", 0), 0u)
      << network.NetworkCommand("Net_ZPL", "state");
}

}  // namespace
}  // namespace printrelay
