// The main window offscreen, with its settings file in a temporary folder. No CUPS server
// is reachable here, so start-up stops at selecting the printer, as it does on a
// machine without printers; what the earlier steps set up is checked, and the handlers are
// called directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "app/main_window.h"
#include "station_window.h"
#include "label/preview_panel.h"
#include "service/http_server.h"
#include "service/print_handoff.h"

namespace printrelay {
namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

std::string ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    exeDir_ = temp_.path() + "/bin";
    ASSERT_TRUE(QDir().mkpath(exeDir_));
    setenv("HOME", QFile::encodeName(temp_.path() + "/home").constData(), 1);
    setenv("XDG_CONFIG_HOME", QFile::encodeName(temp_.path() + "/config").constData(), 1);
  }

  void TearDown() override {
    form_.reset();
    if (immutable_) QProcess::execute("chattr", {"-i", SettingsPath()});
  }

  QString SettingsPath() const { return exeDir_ + "/setting.ini"; }

  void WriteSettings(const std::string& text) {
    QFile file(SettingsPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
  }

  TForm1& Start(testing::WindowOptions options = {}) {
    options.exeDir = exeDir_;
    ::testing::internal::CaptureStderr();
    form_ = std::make_unique<testing::StationWindow>(options);
    startupErrors_ = ::testing::internal::GetCapturedStderr();
    return *form_->form;
  }

  // Makes every write to the settings file fail while it can still be read: an immutable
  // file (root writes through read-only modes), else a folder in the file's place.
  void MakeSettingsUnwritable() {
    if (!QFile::exists(SettingsPath())) WriteSettings("[Server]\r\nPort=8989\r\n");
    if (QProcess::execute("chattr", {"+i", SettingsPath()}) == 0) {
      immutable_ = true;
      return;
    }
    ASSERT_TRUE(QFile::remove(SettingsPath()));
    ASSERT_TRUE(QDir().mkdir(SettingsPath()));
  }

  QTemporaryDir temp_;
  QString exeDir_;
  std::unique_ptr<testing::StationWindow> form_;
  std::string startupErrors_;
  bool immutable_ = false;
};

TEST_F(WindowTest, EveryControlAtItsPlaceWithItsInitialContent) {
  TForm1& form = Start();
  EXPECT_EQ(form.windowTitle(), U("Varnokel标签打印服务"));
  // The original layout, with the band of the last jobs under it.
  EXPECT_EQ(form.size(), QSize(922, 367 + 120));
  EXPECT_EQ(form.pos(), QPoint(177, 147));
  EXPECT_EQ(form.font().pixelSize(), 11);

  struct Row {
    const char* name;
    QWidget* widget;
    QRect geometry;
    QString text;  // empty: not checked here
    int fontPixels;
  };
  const Row rows[] = {
      {"Panel1", form.Panel1, {27, 0, 369, 313}, {}, 11},
      {"Button1", form.Button1, {456, 8, 105, 33}, U("设置打印机"), 11},
      {"Button2", form.Button2, {456, 48, 105, 33}, U("打印测试"), 11},
      // Label1 shows the printer name from the settings (the default: no settings file).
      {"Label1", form.Label1, {576, 8, 313, 33}, U("GP1324D"), 16},
      {"Memo1", form.Memo1, {648, 104, 241, 185}, {}, 16},
      {"Label2", form.Label2, {456, 112, 185, 177}, {}, 16},
      {"Image2", form.Image2, {464, 296, 65, 65}, {}, 11},
      {"Label4", form.Label4, {440, 304, 449, 33}, U("本机IP："), 16},
      {"CheckBox1", form.CheckBox1, {296, 320, 137, 25}, U("开机自动运行"), 11},
      {"Label5", form.Label5, {32, 328, 81, 25}, U("运行端口："), 11},
      {"Edit1", form.Edit1, {103, 324, 49, 21}, U("8989"), 11},
      {"Button3", form.Button3, {160, 322, 57, 25}, U("保存"), 11},
      {"Image3", form.Image3, {848, 0, 73, 73}, {}, 11},
  };
  for (const Row& row : rows) {
    ASSERT_NE(row.widget, nullptr) << row.name;
    EXPECT_EQ(row.widget->parentWidget(), &form) << row.name;
    EXPECT_EQ(row.widget->geometry(), row.geometry) << row.name;
    EXPECT_EQ(row.widget->font().pixelSize(), row.fontPixels) << row.name;
    if (row.text.isEmpty()) continue;
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(row.widget)) shown = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(row.widget)) shown = button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(row.widget)) shown = edit->text();
    EXPECT_EQ(shown, row.text) << row.name;
  }

  // Label3 is sized to its text.
  EXPECT_EQ(form.Label3->pos(), QPoint(488, 88));
  EXPECT_EQ(form.Label3->text(), U("360*280"));
  EXPECT_GE(form.Label3->width(), form.Label3->fontMetrics().horizontalAdvance("360*280"));

  EXPECT_EQ(form.Label4->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_FALSE(form.CheckBox1->isChecked());
  EXPECT_TRUE(form.Image2->isHidden());
  EXPECT_FALSE(form.Image2->pixmap().isNull()) << "Image2 holds the logo";
  EXPECT_FALSE(form.Image3->pixmap().isNull()) << "Image3 shows the window picture";
  EXPECT_TRUE(form.Image3->hasScaledContents());

  // Start-up stopped before the help text: Label2 keeps its design text, \r\n as four characters.
  EXPECT_EQ(form.Label2->text(),
            U("第一行CODE；\\r\\n第二行：供应商名称；第三行：客户名称；第四行：区域；"
              "第五行：订单号码；第六行：货物件数"));

  const QStringList lines = form.Memo1->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 7);
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9]+-[A-Za-z0-9]+$").match(lines[0]).hasMatch());
  EXPECT_TRUE(QRegularExpression("^[0-9]+(-[0-9]+)+$").match(lines[5]).hasMatch());
  EXPECT_EQ(lines[6], "1/3");
  EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST_F(WindowTest, TabOrderRunsThroughTheControlsAsDesigned) {
  TForm1& form = Start();
  QList<QWidget*> order;
  QWidget* widget = form.Button1;
  // A hidden control (the batch row's stop button) is not in the order Tab runs through.
  do {
    if ((widget->focusPolicy() & Qt::TabFocus) && !widget->isHidden()) order << widget;
    widget = widget->nextInFocusChain();
  } while (widget != form.Button1 && order.size() < 20);
  const QList<QWidget*> expected = {form.Button1,   form.Button2, form.Memo1,
                                    form.CheckBox1, form.Edit1,   form.Button3};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(form.Memo1->tabChangesFocus());
}

TEST_F(WindowTest, StartUpWithoutPrintersStopsAtThePrinterAndShowsWhy) {
  TForm1& form = Start();
  EXPECT_NE(startupErrors_.find("Printer index out of range."), std::string::npos)
      << startupErrors_;
  EXPECT_EQ(form.Tray(), nullptr) << "no tray icon when start-up stopped before the tray icon";
  EXPECT_FALSE(form.station().IdHTTPServer1().Active());
  EXPECT_FALSE(QFile::exists(SettingsPath())) << "start-up never creates the settings file";
}

TEST_F(WindowTest, PortFromTheSettingsFileSetsServerPortAndAutostartName) {
  struct Case {
    const char* fileText;
    std::string edit1;
    int serverPort;
    std::string autoRunName;
  };
  const Case cases[] = {
      {"", "8989", 8989, "vnkprint"},
      {"[Server]\nPort=9000\n", "9000", 9000, "vnkprint9000"},
      {"[Server]\nPort=8989\n", "8989", 8989, "vnkprint"},
      {"[Server]\nPort=abc\n", "abc", 8989, "vnkprint"},
      {"[Server]\nPort=08989\n", "08989", 8989, "vnkprint08989"},
      {"[server]\nport=$2329\n", "$2329", 9001, "vnkprint$2329"},
  };
  for (const Case& c : cases) {
    WriteSettings(c.fileText);
    TForm1& form = Start();
    EXPECT_EQ(form.Edit1->text().toStdString(), c.edit1) << c.fileText;
    EXPECT_EQ(form.station().IdHTTPServer1().Port(), c.serverPort) << c.fileText;
    EXPECT_EQ(form.station().Settings().AutoRunName, c.autoRunName) << c.fileText;
    EXPECT_EQ(form.station().Settings().AutoRunPath, QFile::encodeName(exeDir_).toStdString() + "/printRelay");
    form_.reset();
  }
}

TEST_F(WindowTest, SettingsFileInUseIsShownReadAndWritten) {
  TForm1& beside = Start();
  EXPECT_EQ(beside.SettingsFileLabel->toolTip(), SettingsPath());
  EXPECT_TRUE(beside.SettingsFileLabel->text().startsWith(U("设置文件：")))
      << beside.SettingsFileLabel->text().toStdString();
  form_.reset();

  const QString other = temp_.path() + "/elsewhere/label settings.ini";
  ASSERT_TRUE(QDir().mkpath(temp_.path() + "/elsewhere"));
  {
    QFile file(other);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Server]\r\nPort=9100\r\n");
  }
  testing::WindowOptions options;
  options.settingsFile = other;
  TForm1& chosen = Start(options);
  EXPECT_EQ(chosen.SettingsFileLabel->toolTip(), other);
  EXPECT_EQ(chosen.station().IdHTTPServer1().Port(), 9100);
  chosen.Edit1->setText("9200");
  chosen.Button3Click();
  EXPECT_NE(ReadFile(other).find("Port=9200"), std::string::npos) << ReadFile(other);
  EXPECT_FALSE(QFile::exists(SettingsPath()));
}

TEST_F(WindowTest, Button3SavesAnIntegerPortAsTyped) {
  const char* accepted[] = {" 9000 ", "-1", "0", "99999", "$1F90", "\t0x1F90 "};
  for (const char* typed : accepted) {
    TForm1& form = Start();
    form.Edit1->setText(typed);
    form.Button3Click();
    EXPECT_EQ(form.station().Settings().ServerPort, typed);
    EXPECT_NE(ReadFile(SettingsPath()).find(std::string("Port=") + typed), std::string::npos)
        << typed << " in " << ReadFile(SettingsPath());
    EXPECT_TRUE(form.Label4->text().startsWith(U("本机服务设置: http://"))) << typed;
    EXPECT_TRUE(form.Label4->text().endsWith(QString(":") + typed)) << typed;
    EXPECT_EQ(form.station().IdHTTPServer1().Port(), 8989) << "the new port takes effect at next start";
    form_.reset();
    QFile::remove(SettingsPath());
  }
}

TEST_F(WindowTest, Button3RejectsTextThatIsNoIntegerAndChangesNothing) {
  const char* rejected[] = {"", "   ", "90a0", "9000.5", "9 000", "0x"};
  for (const char* typed : rejected) {
    TForm1& form = Start();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.Button1->setFocus();
    const QString label4 = form.Label4->text();
    form.Edit1->setText(typed);
    ::testing::internal::CaptureStderr();
    form.Button3Click();
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("错误提示"), std::string::npos) << typed << ": " << shown;
    EXPECT_NE(shown.find("您输入的数字不是整数，请重新输入。"), std::string::npos) << typed;
    EXPECT_TRUE(form.Edit1->hasFocus()) << typed;
    EXPECT_EQ(form.station().Settings().ServerPort, "8989") << typed;
    EXPECT_EQ(form.Label4->text(), label4) << typed;
    EXPECT_FALSE(QFile::exists(SettingsPath())) << typed;
    form_.reset();
  }
}

TEST_F(WindowTest, Button3WriteFailureShowsTheDefaultErrorAndKeepsLabel4) {
  MakeSettingsUnwritable();
  TForm1& form = Start();
  const QString label4 = form.Label4->text();
  form.Edit1->setText("9100");
  ::testing::internal::CaptureStderr();
  // Through the button, as the operator does: the error reaches the default handler.
  QTest::mouseClick(form.Button3, Qt::LeftButton);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  const std::string expected =
      "Unable to write to " + QFile::encodeName(SettingsPath()).toStdString() + ".";
  EXPECT_NE(shown.find(expected), std::string::npos) << shown;
  EXPECT_EQ(form.station().Settings().ServerPort, "9100") << "changed in memory before the write";
  EXPECT_EQ(form.Label4->text(), label4);
}

// A port text that names no port leaves the server on 8989: the address shows that port, the
// one clients reach, while the edit box keeps the text as the file has it.
TEST_F(WindowTest, Label4ClickShowsTheServiceAddressWithThePortInUse) {
  WriteSettings("[Server]\nPort=abc\n");
  TForm1& form = Start();
  QTest::mouseClick(form.Label4, Qt::LeftButton);
  const QString text = form.Label4->text();
  EXPECT_TRUE(text.startsWith(U("本机服务设置: http://"))) << text.toStdString();
  EXPECT_TRUE(text.endsWith(":8989")) << text.toStdString();
  EXPECT_EQ(form.Edit1->text(), "abc");
  const QString address = text.mid(U("本机服务设置: http://").size()).chopped(5);
  EXPECT_TRUE(address.isEmpty() ||
              QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(address).hasMatch())
      << address.toStdString();
}

// What the operator sees: the label drawn exactly like a label holding the same characters
// as plain text, not with the file's angle brackets taken as markup.
TEST_F(WindowTest, PrinterNameAndPortFromTheSettingsFileAreShownAsWritten) {
  WriteSettings("[Printer]\nName=a&lt;b <i>x</i>\n[Server]\nPort=9<b>&lt;7</b>\n");
  TForm1& form = Start();
  QTest::mouseClick(form.Label4, Qt::LeftButton);  // the service address with the port
  auto drawn = [](QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    widget->render(&image);
    return image;
  };
  for (auto [name, shown] : {std::pair{"Label1", form.Label1}, std::pair{"Label4", form.Label4}}) {
    SCOPED_TRACE(name);
    QLabel plain(shown->text());
    plain.setTextFormat(Qt::PlainText);
    plain.setFont(shown->font());
    plain.setPalette(shown->palette());
    plain.setAlignment(shown->alignment());
    plain.resize(shown->size());
    EXPECT_TRUE(drawn(shown) == drawn(&plain));
  }
  EXPECT_EQ(form.Label1->text(), "a&lt;b <i>x</i>");
  // No port: the address names the one in use.
  EXPECT_TRUE(form.Label4->text().endsWith(":8989")) << form.Label4->text().toStdString();
  EXPECT_EQ(form.Edit1->text(), "9<b>&lt;7</b>");
}

TEST_F(WindowTest, CheckBoxWritesAndRemovesTheAutostartEntry) {
  WriteSettings("[Server]\nPort=9000\n");
  TForm1& form = Start();
  const QString entry = temp_.path() + "/config/autostart/vnkprint9000.desktop";
  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  ASSERT_TRUE(form.CheckBox1->isChecked());
  const std::string text = ReadFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  EXPECT_NE(text.find(QFile::encodeName(exeDir_).toStdString() + "/printRelay"), std::string::npos)
      << text;
  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  EXPECT_FALSE(QFile::exists(entry));
  // Clearing the box when the entry is already gone is silent.
  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  ASSERT_TRUE(QFile::remove(entry));
  ::testing::internal::CaptureStderr();
  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(WindowTest, CheckBoxWriteFailureShowsTheAutostartMessage) {
  WriteSettings("[Server]\nPort=9000\n");
  TForm1& form = Start();
  // A folder in the entry file's place: the folder opens, the entry cannot be written.
  ASSERT_TRUE(QDir().mkpath(temp_.path() + "/config/autostart/vnkprint9000.desktop"));
  ::testing::internal::CaptureStderr();
  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("Failed to set data for 'vnkprint9000'"), std::string::npos) << shown;
  EXPECT_TRUE(form.CheckBox1->isChecked());
}

TEST_F(WindowTest, ProductionLabelFillsThePreviewInOrderAndFailsCleanlyWithoutPrinter) {
  TForm1& form = Start();
  PrintJobRecord PrintJob;
  PrintJob.Code = "A7";
  PrintJob.CurPcs = "2";
  PrintJob.SumPcs = "5";
  PrintJob.Member = "\xD5\xC5\xCE\xB0";  // 张伟
  PrintJob.Addr = "Road 1";
  PrintJob.Area = "North";
  PrintJob.Supplier = "<b>Acme</b>";
  PrintJob.OrderNo = "20231217-0001";
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(form.station().PrintJobLabel(PrintJob));
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("没有默认选择打印机，或默认打印机不可使！"), std::string::npos) << shown;

  using Field = PreviewPanel::Field;
  EXPECT_EQ(form.Panel1->Text(Field::Code), "A7");
  EXPECT_EQ(form.Panel1->Text(Field::Pieces),
            "\xB9\xB2"
            "2/5\xBC\xFE");  // 共2/5件
  EXPECT_EQ(form.Panel1->Text(Field::Member), "\xD5\xC5\xCE\xB0");
  EXPECT_EQ(form.Panel1->Text(Field::Addr), "Road 1");
  EXPECT_EQ(form.Panel1->Text(Field::Area), "North");
  EXPECT_EQ(form.Panel1->Text(Field::Supplier), "<b>Acme</b>");
  EXPECT_FALSE(form.Panel1->Barcode().isNull());
  EXPECT_EQ(form.Panel1->Barcode().height(), 150);
}

TEST_F(WindowTest, TestLabelTakesThePreviewFromTheSampleLines) {
  struct Case {
    const char* name;
    QString memo;
    std::string code, pieces, member, area, addr, supplier;
    bool barcode;
  };
  const Case cases[] = {
      {"all seven lines", "C-1\nSup\nCus\nAre\nAdd\n2023-1\n1/3", "C-1",
       "\xB9\xB2"
       "1/3\xBC\xFE",
       "Cus", "Are", "Add", "Sup", true},
      {"fewer lines read as empty", "C-1\nSup", "C-1", "\xB9\xB2\xBC\xFE", "", "", "", "Sup",
       false},
      {"an empty line is a value of its own", "C-1\n\nCus", "C-1", "\xB9\xB2\xBC\xFE", "Cus", "",
       "", "", false},
  };
  for (const Case& c : cases) {
    TForm1& form = Start();
    form.Memo1->setPlainText(c.memo);
    ::testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(form.Button2Click()) << c.name << ": no printer to start a document on";
    ::testing::internal::GetCapturedStderr();
    using Field = PreviewPanel::Field;
    EXPECT_EQ(form.Panel1->Text(Field::Code), c.code) << c.name;
    EXPECT_EQ(form.Panel1->Text(Field::Pieces), c.pieces) << c.name;
    EXPECT_EQ(form.Panel1->Text(Field::Member), c.member) << c.name;
    EXPECT_EQ(form.Panel1->Text(Field::Area), c.area) << c.name;
    EXPECT_EQ(form.Panel1->Text(Field::Addr), c.addr) << c.name;
    EXPECT_EQ(form.Panel1->Text(Field::Supplier), c.supplier) << c.name;
    EXPECT_EQ(!form.Panel1->Barcode().isNull(), c.barcode) << c.name;
    form_.reset();
  }
}

TEST_F(WindowTest, MinimisingWithoutTrayIconKeepsTheWindowReachable) {
  TForm1& form = Start();
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.showMinimized();
  QTest::qWait(50);
  EXPECT_TRUE(form.isVisible()) << "no tray icon to bring it back: minimised, not hidden";
  EXPECT_TRUE(form.isMinimized());
}

TEST_F(WindowTest, TrayLeftClickBringsAHiddenWindowBackInItsSizeState) {
  TForm1& form = Start();
  form.showMaximized();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.showMinimized();
  QTest::qWait(20);
  form.hide();  // what minimising does when a tray icon is shown
  form.TrayLeftClick();
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMaximized());
  EXPECT_FALSE(form.isMinimized());
  form.TrayRightClick();
  EXPECT_TRUE(form.isVisible());
  form.hide();
  form.TrayRightClick();
  EXPECT_FALSE(form.isVisible()) << "the right button never changes visibility";
}

}  // namespace
}  // namespace printrelay
