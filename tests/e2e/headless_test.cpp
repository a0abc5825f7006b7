// A station nobody sits at, seen as its supervisor sees it: systemd's notify socket (played by
// a datagram socket of the test's own).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "chromium_page.h"
#include "harness.h"

namespace printrelay::e2e {
namespace {

// The unix datagram socket systemd would hand the service as NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }

  // The next datagram, or nullopt when none came in time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    std::string message(buffer, static_cast<size_t>(n));
    messages_.push_back(message);
    return message;
  }
  // Reads until a datagram contains `text`; false when none did before the time ran out.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const std::optional<std::string> message = Next(left);
      if (message && message->find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Reads until no datagram came for `quiet` (the pings already on their way are read first);
  // false when datagrams kept coming until `giveUp`.
  bool WaitForSilence(std::chrono::milliseconds quiet, std::chrono::milliseconds giveUp) {
    const auto end = Clock::now() + giveUp;
    while (Clock::now() < end) {
      if (!Next(quiet)) return true;
    }
    return false;
  }
  // Everything received so far, one datagram a paragraph, for failure messages.
  std::string Received() const {
    std::string all;
    for (const std::string& message : messages_) all += message + "\n--\n";
    return all;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTRELAY_NEED(Missing({}));
    printer_ = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(printer_->started()) << printer_->startError();
  }
  // A copy started as systemd starts the unit: the notify socket and a watchdog limit short
  // enough for a test (0.5 s: a ping every 250 ms).
  std::unique_ptr<Program> StartSupervised(int port, const NotifySocket& systemd,
                                           fs::path binary = {},
                                           std::map<std::string, std::string> env = {},
                                           const std::string& printerLines = "") {
    env["NOTIFY_SOCKET"] = systemd.path().string();
    env["WATCHDOG_USEC"] = "500000";
    auto program = std::make_unique<Program>(
        printer_.get(), ProgramOptions{std::move(binary), "[Printer]\nIndex=1\n" + printerLines +
                                                              "[Server]\nPort=" + std::to_string(port) + "\n",
                                       std::move(env)});
    program->Start();
    return program;
  }
  TempDir dir_{"notify"};
  NotifySocket systemd_{dir_.path() / "notify"};
  std::unique_ptr<VirtualPrinter> printer_;
};

TEST_F(Headless, SystemdHearsReadyThePrinterWatchdogPingsAndStopping) {
  constexpr int kPort = 19701;
  NotifySocket& systemd = systemd_;
  ASSERT_TRUE(systemd.bound());
  auto program = StartSupervised(kPort, systemd);

  // SettingsFor selects the second queue (Index=1). Ready only once the port answers: systemd
  // starts whatever waits for the station then.
  ASSERT_TRUE(systemd.WaitFor("READY=1", 20s)) << systemd.Received() << program->Stderr();
  EXPECT_TRUE(PortAccepts(kPort));
  EXPECT_NE(systemd.Received().find("STATUS=serving on port 19701; printer " + printer_->queues()[1]),
            std::string::npos)
      << systemd.Received();
  for (int ping = 0; ping < 3; ++ping)
    ASSERT_TRUE(systemd.WaitFor("WATCHDOG=1", 10s)) << "ping " << ping << "\n" << systemd.Received();
  // The station watch's first reading of the queue becomes the status line; it may have come
  // among the pings.
  const std::string idle = "STATUS=serving on port 19701; printer " + printer_->queues()[1] + ": idle";
  EXPECT_TRUE(systemd.Received().find(idle) != std::string::npos || systemd.WaitFor(idle, 20s))
      << systemd.Received();

  ASSERT_TRUE(program->Terminate().has_value());
  EXPECT_TRUE(systemd.WaitFor("STOPPING=1", 5s)) << systemd.Received();
}

TEST_F(Headless, AMainThreadHeldPastTheWatchdogStopsThePings) {
  constexpr int kPort = 19702;
  NotifySocket& systemd = systemd_;
  ASSERT_TRUE(systemd.bound());
  // The test build's hook holds the main thread from inside the first label for an hour, as a
  // call that never returns would (a label itself is drawn and submitted on its request's
  // thread).
  auto program = StartSupervised(kPort, systemd, FaultyProgramPath(), {{"PRINTRELAY_HOLD_LABEL", "1"}});
  ASSERT_TRUE(systemd.WaitFor("READY=1", 20s)) << systemd.Received() << program->Stderr();
  for (int ping = 0; ping < 3; ++ping)
    ASSERT_TRUE(systemd.WaitFor("WATCHDOG=1", 10s)) << "ping " << ping << "\n" << systemd.Received();

  std::thread caller([] { Get(kPort, "/print?OrderNO=HELD&SumPcs=1&CurPcs=1", 5s); });
  // systemd's side: a watchdog limit (0.5 s) passes several times over without a ping.
  const bool silent = systemd.WaitForSilence(3s, 30s);
  caller.join();
  EXPECT_TRUE(silent) << "the pings went on while the main thread was held\n" << systemd.Received();
  EXPECT_TRUE(program->Running()) << "held, not ended: systemd is the one that restarts it";
}

std::string BodyOf(const std::string& reply) {
  const size_t start = reply.find("\r\n\r\n");
  return start == std::string::npos ? std::string() : reply.substr(start + 4);
}

// /printer is read on the caller's own thread: a main thread held from inside a label (the test
// build's hook) does not hold it, whether CUPS answers or not.
TEST_F(Headless, PrinterIsAnsweredWhileALabelHoldsTheMainThread) {
  PRINTRELAY_NEED(fs::exists(FaultyProgramPath()) ? "" : "printRelay-faulty not built");
  constexpr int kPort = 19761;
  NotifySocket& systemd = systemd_;
  ASSERT_TRUE(systemd.bound());
  auto program = StartSupervised(kPort, systemd, FaultyProgramPath(), {{"PRINTRELAY_HOLD_LABEL", "1"}},
                                 "CupsTimeout=2\n");
  ASSERT_TRUE(systemd.WaitFor("READY=1", 20s)) << systemd.Received() << program->Stderr();
  ASSERT_TRUE(systemd.WaitFor("WATCHDOG=1", 10s)) << systemd.Received();
  std::thread caller([] { Get(kPort, "/print?OrderNO=HELD&SumPcs=1&CurPcs=1", 5s); });
  // The pings stop once the label holds the main thread.
  ASSERT_TRUE(systemd.WaitForSilence(3s, 30s)) << systemd.Received();
  caller.join();

  const std::string queue = printer_->queues()[1];
  struct Row {
    const char* name;
    bool freezeCups;
    int status;
    std::string body;  // the start of the reply's body
  };
  const Row rows[] = {
      {"CUPS answers", false, 200, "{\"queue\":\"" + queue + "\",\"state\":"},
      {"CUPS frozen", true, 500,
       "CUPS at " + printer_->env().at("CUPS_SERVER") + " did not answer within 2 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrozenCups frozen(row.freezeCups ? printer_->CupsdPid() : -1);
    ASSERT_EQ(frozen.frozen(), row.freezeCups);
    const RawReply reply = Get(kPort, "/printer", 30s);
    EXPECT_EQ(ParseResponse(reply.bytes).status, row.status) << reply.bytes;
    EXPECT_EQ(BodyOf(reply.bytes).substr(0, row.body.size()), row.body) << reply.bytes;
  }
}

TEST_F(Headless, MetricsPassPromtoolAndCountRequestsLabelsAndThePrinter) {
  PRINTRELAY_NEED(Missing({"promtool"}));
  constexpr int kPort = 19703;
  Program program(printer_.get(), ProgramOptions{{}, SettingsFor(kPort)});
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();
  const std::string queue = printer_->queues()[1];
  ASSERT_EQ(Get(kPort, "/print?Code=C1&Supplier=S&Member=M&OrderNO=M1&Addr=A&Area=R&SumPcs=1&CurPcs=1&Wait=printed")
                .bytes.substr(0, 15),
            "HTTP/1.1 200 OK");

  // The printer's gauge comes with the station watch's next reading (every 2 s).
  std::string scrape;
  const auto giveUp = Clock::now() + 20s;
  while (Clock::now() < giveUp) {
    const RawReply reply = Get(kPort, "/metrics");
    ASSERT_EQ(ParseResponse(reply.bytes).status, 200) << reply.bytes;
    EXPECT_NE(reply.bytes.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    scrape = BodyOf(reply.bytes);
    if (scrape.find("printrelay_printer_up{printer=\"" + queue + "\"} 1") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  const std::vector<std::string> expected = {
       "printrelay_printer_up{printer=\"" + queue + "\"} 1",
        std::string("printrelay_http_requests_total{route=\"/print\",code=\"200\"} 1"),
        "printrelay_labels_total{printer=\"" + queue + "\",outcome=\"submitted\"} 1",
        std::string("printrelay_print_request_duration_seconds_count 1"),
        std::string("printrelay_printed_duration_seconds_count 1"),
        std::string("printrelay_job_record_write_failures_total 0"),
        std::string("printrelay_build_info{version=\"")};
  for (const std::string& line : expected)
    EXPECT_NE(scrape.find(line), std::string::npos) << line << "\n" << scrape;

  // At least the scrape's own connection is open while it is answered.
  const size_t open = scrape.find("\nprintrelay_open_connections ");
  ASSERT_NE(open, std::string::npos) << scrape;
  EXPECT_GE(std::stoi(scrape.substr(open + 29)), 1) << scrape;

  TempDir dir("scrape");
  const fs::path file = dir.path() / "scrape.txt";
  {
    std::ofstream out(file);
    out << scrape;
  }
  const CommandResult check = RunCommand("promtool check metrics < " + ShellQuote(file.string()) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.out << "\n" << scrape;
  EXPECT_EQ(check.out, "") << scrape;
}

TEST_F(Headless, MetricsNeedTheTokenUnlessMetricsOpen) {
  struct Row {
    const char* name;
    std::string serverLines;
    std::string target;
    int status;
  };
  const std::vector<Row> rows = {
      {"no token set", "", "/metrics", 200},
      {"token set, none sent", "Token=t-1\n", "/metrics", 403},
      {"token set and sent", "Token=t-1\n", "/metrics?Token=t-1", 200},
      {"token set, MetricsOpen=1", "Token=t-1\nMetricsOpen=1\n", "/metrics", 200},
      {"MetricsOpen=0 is the default", "Token=t-1\nMetricsOpen=0\n", "/metrics", 403},
  };
  int port = 19704;
  for (const Row& row : rows) {
    Program program(printer_.get(), ProgramOptions{{}, SettingsFor(port) + row.serverLines});
    program.Start();
    ASSERT_TRUE(program.WaitServing(port)) << row.name << "\n" << program.Stderr();
    EXPECT_EQ(ParseResponse(Get(port, row.target).bytes).status, row.status) << row.name;
    ++port;
  }
}

// What the status page shows, read from its own script.
constexpr const char* kPictureShown =
    "(() => { const p = document.getElementById('labelPicture');"
    " return p.complete && p.naturalWidth > 0 ? 'shown' : ''; })()";
constexpr const char* kTestButtonShown =
    "document.getElementById('test').hidden ? 'hidden' : 'shown'";

// GET /lastlabel.png is the last label's page at the printer's 203 dpi, its barcode the order
// number.
void ExpectLastLabelPicture(int port, const std::string& token, const std::string& orderNo) {
  const RawReply reply = Get(port, "/lastlabel.png" + (token.empty() ? "" : "?Token=" + token));
  ASSERT_EQ(ParseResponse(reply.bytes).status, 200) << reply.bytes.substr(0, 300);
  EXPECT_NE(reply.bytes.find("Content-Type: image/png"), std::string::npos);
  const std::string png = BodyOf(reply.bytes);
  ASSERT_GE(png.size(), 24u);
  const auto number = [&png](size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // 180 x 83 mm in whole dots at 203 dpi.
  EXPECT_EQ(number(16), 1439u);
  EXPECT_EQ(number(20), 663u);
  TempDir dir("picture");
  std::ofstream(dir.path() / "label.png", std::ios::binary) << png;
  const CommandResult barcode =
      RunCommand("zbarimg -q --raw " + ShellQuote((dir.path() / "label.png").string()));
  EXPECT_EQ(barcode.out.substr(0, orderNo.size() + 1), orderNo + "\n");
}

TEST_F(Headless, StatusPageInChromiumShowsAStoppedPrinterAndTheLastLabel) {
  PRINTRELAY_NEED(ChromiumCommand().empty() ? std::string("chromium is missing")
                                            : Missing({"cupsdisable", "zbarimg"}));
  constexpr int kPort = 19710;
  Program program(printer_.get(), ProgramOptions{{}, SettingsFor(kPort)});
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();
  const std::string queue = printer_->queues()[1];

  // One page with nothing from elsewhere: no outside script, style, font or picture.
  const RawReply page = Get(kPort, "/status");
  ASSERT_EQ(ParseResponse(page.bytes).status, 200);
  EXPECT_NE(page.bytes.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  const std::string html = BodyOf(page.bytes);
  for (const char* outside : {"src=", "<link", "@import", "url(", "//fonts", "http://", "https://"})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  EXPECT_NE(html.find("\"settingsFile\":\"" + program.settingsPath().string() + "\""), std::string::npos);
  // Fields as a warehouse sends them: the README's picture shows this label.
  const std::string print = "/print?Code=A0123&Supplier=" + UrlEncode("华东五金供应商") +
                            "&Member=" + UrlEncode("张三") + "&Area=" + UrlEncode("华东") +
                            "&Addr=" + UrlEncode("上海市浦东新区世纪大道100号") +
                            "&SumPcs=1&CurPcs=1&OrderNO=";
  ASSERT_EQ(ParseResponse(Get(kPort, print + "ST-1").bytes).status, 200);

  // The page stays open, as on the screen of whoever watches the station.
  ChromiumPage browser("http://127.0.0.1:" + std::to_string(kPort) + "/status");
  ASSERT_TRUE(browser.started()) << browser.error();
  const std::string printerRow = R"(document.querySelector('[data-queue=")" + queue + R"("]'))";
  const std::string printerState = "(" + printerRow + " || {dataset: {}}).dataset.state || ''";
  const auto listed = [](const std::string& order) {
    return R"(document.querySelector('[data-order=")" + order + R"("]') ? 'listed' : '')";
  };
  // Loaded: its first reading shows the printer ready and the label printed before.
  ASSERT_TRUE(browser.WaitForText(printerState, "up", 30s)) << browser.lastText();
  ASSERT_TRUE(browser.WaitForText(listed("ST-1"), "listed", 10s));

  // A label printed after the page loaded comes into its list by itself, and its picture.
  ASSERT_EQ(ParseResponse(Get(kPort, print + "ST-2").bytes).status, 200);
  EXPECT_TRUE(browser.WaitForText(listed("ST-2"), "listed", 20s));
  EXPECT_TRUE(browser.WaitForText(kPictureShown, "shown", 20s)) << browser.lastText();
  ExpectLastLabelPicture(kPort, "", "ST-2");
  // Without a token nobody is offered a test label, and its path is as any unknown path.
  EXPECT_EQ(browser.Text(kTestButtonShown), "hidden");
  EXPECT_EQ(Get(kPort, "/testlabel").bytes, Get(kPort, "/no-such-path").bytes);

  // A printer stopped by its operator's command shows red within 4 s of the stop, with why.
  ASSERT_EQ(RunCommand("cupsdisable " + ShellQuote(queue), printer_->env()).status, 0);
  const auto stopped = Clock::now();
  EXPECT_TRUE(browser.WaitForText(printerState, "down", 4s)) << browser.lastText();
  std::cout << "[ timing ] the stopped printer showed after " << MsSince(stopped) << " ms\n";
  EXPECT_NE(browser.Text(printerRow + ".textContent").value_or("").find("(paused)"), std::string::npos);

  // The page as an operator sees it (the README's picture comes from here).
  const std::string png = browser.Screenshot(1000, 760);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::ofstream(ArtifactsDir() / "status.png", std::ios::binary) << png;
}

// With a token the page asks for it once, sends it with its calls, and offers a test label.
TEST_F(Headless, StatusPageWithATokenAsksForItAndPrintsATestLabel) {
  PRINTRELAY_NEED(ChromiumCommand().empty() ? std::string("chromium is missing")
                                            : Missing({"zbarimg", "pdftoppm"}));
  constexpr int kPort = 19763;
  Program program(printer_.get(), ProgramOptions{{}, SettingsFor(kPort) + "Token=t-1\n"});
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();
  const std::string queue = printer_->queues()[1];
  // The picture and the test label hold names and addresses, or print: the token first.
  for (const char* path : {"/lastlabel.png", "/testlabel"})
    EXPECT_EQ(ParseResponse(Get(kPort, path).bytes).status, 403) << path;
  EXPECT_EQ(printer_->AcceptedJobCount(queue), 0);

  ChromiumPage browser("http://127.0.0.1:" + std::to_string(kPort) + "/status", "t-1");
  ASSERT_TRUE(browser.started()) << browser.error();
  EXPECT_TRUE(browser.WaitForText(kTestButtonShown, "shown", 30s)) << browser.lastText();
  ASSERT_EQ(ParseResponse(Get(kPort, "/print?Token=t-1&Code=C1&OrderNO=TK-1&SumPcs=1&CurPcs=1").bytes).status, 200);
  // Only a page that carries the token reads the records and the picture.
  EXPECT_TRUE(browser.WaitForText(R"(document.querySelector('[data-order="TK-1"]') ? 'listed' : '')",
                                  "listed", 20s));
  EXPECT_TRUE(browser.WaitForText(kPictureShown, "shown", 20s)) << browser.lastText();
  ExpectLastLabelPicture(kPort, "t-1", "TK-1");

  // The button prints the window's test label, with the window's sample order number.
  const size_t before = printer_->WaitForJobFiles(queue, 1).size();
  ASSERT_EQ(browser.Text("document.getElementById('testButton').click(), 'clicked'"), "clicked");
  EXPECT_TRUE(browser.WaitForText("document.getElementById('testOutcome').textContent", "打印成功", 30s))
      << browser.lastText();
  const std::vector<fs::path> files = printer_->WaitForJobFiles(queue, before + 1);
  ASSERT_EQ(files.size(), before + 1);
  TempDir work("testlabel");
  EXPECT_EQ(ReadLabel(files.back(), work.path(), false).bottomBarcode, "20231217-0001");
}

// Requests refused for want of the token, and connections from addresses AllowFrom does not
// list, are counted like the replies the routes give.
TEST_F(Headless, MetricsCountWhatTheTokenAndAllowFromRefused) {
  constexpr int kPort = 19762;
  Program program(printer_.get(),
                  ProgramOptions{{}, SettingsFor(kPort) + "Token=t-1\nMetricsOpen=1\nAllowFrom=127.0.0.1\n"});
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();
  struct Row {
    const char* name;
    std::string target;
    std::string from;  // the caller's loopback address; empty: 127.0.0.1
    int status;        // 0: closed without a reply
  };
  const Row rows[] = {
      {"print without the token", "/print?OrderNO=R1&SumPcs=1&CurPcs=1", "", 403},
      {"records with a wrong token", "/jobs?Token=t-2", "", 403},
      {"one record without the token", "/jobs/r1", "", 403},
      {"records with the token", "/jobs?Token=t-1", "", 200},
      {"from an address not listed", "/touch", "127.0.0.2", 0},
  };
  for (const Row& row : rows) {
    const RawReply reply = Exchange(kPort, "GET " + row.target + " HTTP/1.1\r\n\r\n", 20s, row.from);
    EXPECT_EQ(ParseResponse(reply.bytes).status, row.status) << row.name << "\n" << reply.bytes;
  }
  const std::string scrape = BodyOf(Get(kPort, "/metrics").bytes);
  for (const char* line : {"printrelay_http_requests_total{route=\"/print\",code=\"403\"} 1\n",
                           "printrelay_http_requests_total{route=\"/jobs\",code=\"403\"} 1\n",
                           "printrelay_http_requests_total{route=\"/jobs/*\",code=\"403\"} 1\n",
                           "printrelay_http_requests_total{route=\"/jobs\",code=\"200\"} 1\n",
                           "printrelay_refused_connections_total 1\n"})
    EXPECT_NE(scrape.find(line), std::string::npos) << line << scrape;
}

}  // namespace
}  // namespace printrelay::e2e
