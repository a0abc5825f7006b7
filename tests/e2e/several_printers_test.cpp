// A station with several printers: which queues a request may name, each queue's own language,
// and printers printing side by side while each keeps its own order.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace printrelay::e2e {
namespace {

constexpr const char* kFirst = "Label_Printer_1";
constexpr const char* kSelected = "Label_Printer_2";  // Index=1

std::string Label(const std::string& order, const std::string& sumPcs = "1") {
  return "Code=A-0123&Member=" + UrlEncode("张三") + "&OrderNO=" + UrlEncode(order) +
         "&SumPcs=" + sumPcs + "&CurPcs=1";
}

// Index=1 (Label_Printer_2) and the port, with more [Printer] lines and sections after them.
std::string Settings(int port, const std::string& printerLines, const std::string& more = "") {
  return "[Printer]\nIndex=1\n" + printerLines + "\n[Server]\nPort=" + std::to_string(port) +
         "\n" + more;
}

std::string Body(const RawReply& reply) {
  const std::size_t end = reply.bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.bytes.substr(end + 4);
}

class SeveralPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTRELAY_NEED(Missing({"lpstat", "cupsdisable", "cupsenable"}));
    printer_ = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(printer_->started()) << printer_->startError();
  }
  void TearDown() override {
    if (HasFailure() && program_) std::cout << "[ diag   ] stderr:\n" << program_->Stderr();
  }
  void Serve(int port, const std::string& printerLines) {
    ProgramOptions options;
    options.settingIni = Settings(port, printerLines);
    program_ = std::make_unique<Program>(printer_.get(), options);
    program_->Start();
    ASSERT_TRUE(program_->WaitServing(port)) << program_->Stderr();
  }
  std::size_t Printed(const std::string& queue) const { return printer_->JobFiles(queue).size(); }

  std::unique_ptr<VirtualPrinter> printer_;
  std::unique_ptr<Program> program_;
};

// Which queue a request may name, for each form of [Printer] Allowed; a refused one prints
// nothing and is told the queues it may name.
TEST_F(SeveralPrinters, ARequestPrintsOnlyOnAnAllowedQueueCupsHas) {
  struct Row {
    const char* allowed;
    const char* named;
    int status;
    const char* printedOn;     // the queue the label went to; empty: none
    const char* bodyContains;  // of a refusal
  } rows[] = {
      {"", "", 200, kSelected, ""},
      {"", kSelected, 200, kSelected, ""},
      {"", kFirst, 422, "", "the allowed printers are: Label_Printer_2"},
      {"Label_Printer_1", kFirst, 200, kFirst, ""},
      {"Label_Printer_1", "Nowhere", 422, "",
       "Printer Nowhere is not one this station prints on; the allowed printers are: "
       "Label_Printer_2, Label_Printer_1"},
      {"Label_Printer_1, Gone", "Gone", 422, "", "Printer Gone is not a queue of CUPS"},
      {"*", kFirst, 200, kFirst, ""},
      {"*", "label_printer_1", 422, "", "Label_Printer_2, Label_Printer_1"},
  };
  int port = 19741;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("Allowed=") + row.allowed + " Printer=" + row.named);
    Serve(port, std::string("Allowed=") + row.allowed);
    const std::size_t before[] = {Printed(kFirst), Printed(kSelected)};
    std::string target = "/print?" + Label("O1");
    if (*row.named != '\0') target += "&Printer=" + UrlEncode(row.named);
    const RawReply reply = Get(port, target);
    EXPECT_EQ(ParseResponse(reply.bytes).status, row.status) << reply.bytes;
    if (row.status == 200) {
      EXPECT_EQ(reply.bytes, PrintedReply());
      EXPECT_EQ(printer_->WaitForJobFiles(row.printedOn, before[row.printedOn == kSelected] + 1)
                    .size(),
                before[row.printedOn == kSelected] + 1);
    } else {
      EXPECT_NE(Body(reply).find(row.bodyContains), std::string::npos) << Body(reply);
    }
    // A marker on the selected queue: the refused label would have come before it.
    EXPECT_EQ(Get(port, "/print?" + Label("MARK")).bytes, PrintedReply());
    const std::size_t expected[] = {before[0] + (row.status == 200 && row.printedOn == kFirst),
                                    before[1] + 1 + (row.status == 200 && row.printedOn == kSelected)};
    EXPECT_EQ(printer_->WaitForJobFiles(kSelected, expected[1]).size(), expected[1]);
    EXPECT_EQ(Printed(kFirst), expected[0]);
    ASSERT_TRUE(program_->Terminate().has_value());
    ++port;
  }
}

// The printer takes part in a RequestId's match: the same id for another printer prints
// nothing, also after a restart.
TEST_F(SeveralPrinters, ARequestIdRepeatedForAnotherPrinterIsRefused) {
  constexpr int kPort = 19751;
  Serve(kPort, "Allowed=*");
  const std::string target = "/print?" + Label("R1") + "&RequestId=parcel-R1";
  const RawReply first = Get(kPort, target + "&Printer=" + kFirst);
  ASSERT_EQ(ParseResponse(first.bytes).status, 200) << first.bytes;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
    EXPECT_EQ(Get(kPort, target + "&Printer=" + kFirst).bytes, first.bytes);
    EXPECT_EQ(ParseResponse(Get(kPort, target + "&Printer=" + kSelected).bytes).status, 422);
    EXPECT_EQ(ParseResponse(Get(kPort, target).bytes).status, 422);
    ASSERT_TRUE(program_->Terminate().has_value());
    program_->Start();
    ASSERT_TRUE(program_->WaitServing(kPort)) << program_->Stderr();
  }
  EXPECT_EQ(Get(kPort, "/print?" + Label("MARK")).bytes, PrintedReply());
  EXPECT_EQ(printer_->WaitForJobFiles(kSelected, 1).size(), 1u);
  EXPECT_EQ(Printed(kFirst), 1u);
}

// Two batches on two printers at once: each printer gets its batch whole and in order, and a
// label for the second printer does not wait for the first printer's batch. The long batch is
// five times the three short ones together, so that their answers coming first is no matter of
// which thread a busy machine happens to run.
TEST_F(SeveralPrinters, PrintersPrintSideBySideEachInItsOwnOrder) {
  constexpr int kPort = 19752;
  constexpr int kLongBatch = 30;
  Serve(kPort, "Allowed=Label_Printer_1");
  auto batch = std::async(std::launch::async, [&] {
    const RawReply reply = Get(kPort,
                               "/batchprint?" + Label("A", std::to_string(kLongBatch)) +
                                   "&Printer=" + kFirst,
                               300s);
    return std::make_pair(reply, Clock::now());
  });
  ASSERT_FALSE(printer_->WaitForJobFiles(kFirst, 1).empty());
  std::vector<std::thread> callers;
  std::vector<RawReply> replies(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      replies[static_cast<std::size_t>(i)] =
          Get(kPort, "/batchprint?" + Label("B" + std::to_string(i), "2"));
    });
  }
  for (std::thread& caller : callers) caller.join();
  const Clock::time_point othersAnswered = Clock::now();
  for (const RawReply& reply : replies) EXPECT_EQ(reply.bytes, PrintedReply());
  const auto [batchReply, batchAnswered] = batch.get();
  EXPECT_EQ(batchReply.bytes, PrintedReply());
  EXPECT_LT(othersAnswered, batchAnswered) << "the second printer waited for the first";

  std::vector<std::string> first;
  for (const fs::path& file : printer_->WaitForJobFiles(kFirst, kLongBatch))
    first.push_back(file.filename());
  EXPECT_EQ(first.size(), static_cast<std::size_t>(kLongBatch));
  // Each caller's two labels come one after the other on the selected printer.
  const std::vector<fs::path> second = printer_->WaitForJobFiles(kSelected, 6);
  ASSERT_EQ(second.size(), 6u);
  TempDir work("labels");
  std::vector<std::string> orders;
  for (const fs::path& file : second) orders.push_back(ReadLabel(file, work.path()).bottomBarcode);
  for (std::size_t i = 0; i < orders.size(); i += 2) {
    EXPECT_EQ(orders[i].substr(0, 2), orders[i + 1].substr(0, 2));
    EXPECT_EQ(orders[i].substr(2), "-1");
    EXPECT_EQ(orders[i + 1].substr(2), "-2");
  }
  std::vector<std::string> batchOrders;
  for (const fs::path& file : printer_->JobFiles(kFirst))
    batchOrders.push_back(ReadLabel(file, work.path()).bottomBarcode);
  for (std::size_t i = 0; i < batchOrders.size(); ++i)
    EXPECT_EQ(batchOrders[i], "A-" + std::to_string(i + 1));
}

// Asks until the reply's body holds `wanted` (the station reads CUPS every 2 s); the last reply.
RawReply GetUntil(int port, const std::string& target, const std::string& wanted) {
  RawReply reply;
  for (int i = 0; i < 400; ++i) {
    reply = Get(port, target);
    if (Body(reply).find(wanted) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return reply;
}

// /printers and /printer?name= answer from the station's last reading of every allowed queue:
// a stopped queue shows stopped, a name that is not allowed is refused, and with CUPS frozen
// they go on answering (what was read, then each queue's reason) while /printer, which asks
// CUPS, waits out CupsTimeout.
TEST_F(SeveralPrinters, PrintersAnswerTheLastReadingOfEachAllowedQueue) {
  constexpr int kPort = 19755;
  Serve(kPort, "Allowed=Label_Printer_1\nCupsTimeout=2");
  // The selected queue comes first.
  const std::string selectedFirst = std::string("[{\"queue\":\"") + kSelected + "\",";
  const RawReply listed = GetUntil(kPort, "/printers", "\"queue\":\"Label_Printer_1\"");
  EXPECT_EQ(ParseResponse(listed.bytes).status, 200) << listed.bytes;
  EXPECT_EQ(Body(listed).substr(0, selectedFirst.size() + 9), selectedFirst + "\"state\":\"")
      << listed.bytes;
  EXPECT_NE(Body(listed).find("\"language\":\"Driver\",\"selected\":true},{\"queue\":\"Label_Printer_1\""),
            std::string::npos)
      << listed.bytes;
  EXPECT_NE(Body(listed).find("\"language\":\"Driver\",\"selected\":false}]"), std::string::npos)
      << listed.bytes;

  ASSERT_EQ(RunCommand(std::string("cupsdisable ") + kFirst, printer_->env()).status, 0);
  const RawReply stopped =
      GetUntil(kPort, std::string("/printer?name=") + kFirst, "\"state\":\"stopped\"");
  EXPECT_EQ(Body(stopped),
            "{\"queue\":\"Label_Printer_1\",\"state\":\"stopped\",\"reasons\":[\"paused\"],"
            "\"message\":\"Paused\",\"accepting\":true,\"language\":\"Driver\",\"selected\":false}")
      << stopped.bytes;
  const RawReply refused = Get(kPort, "/printer?name=Nowhere");
  EXPECT_EQ(ParseResponse(refused.bytes).status, 422) << refused.bytes;
  EXPECT_EQ(Body(refused),
            "Printer Nowhere is not one this station prints on; the allowed printers are: "
            "Label_Printer_2, Label_Printer_1");

  FrozenCups frozen(printer_->CupsdPid());
  ASSERT_TRUE(frozen.frozen());
  const RawReply whileFrozen = Get(kPort, "/printers");
  EXPECT_EQ(ParseResponse(whileFrozen.bytes).status, 200) << whileFrozen.bytes;
  EXPECT_EQ(Body(whileFrozen).substr(0, selectedFirst.size()), selectedFirst) << whileFrozen.bytes;
  const RawReply asked = Get(kPort, "/printer", 30s);
  EXPECT_EQ(ParseResponse(asked.bytes).status, 500) << asked.bytes;
  EXPECT_NE(Body(asked).find(" did not answer within 2 s"), std::string::npos) << asked.bytes;
  const RawReply unread = GetUntil(kPort, "/printers", "did not answer within 2 s\",\"language");
  EXPECT_EQ(ParseResponse(unread.bytes).status, 200) << unread.bytes;
  EXPECT_NE(Body(unread).find("{\"queue\":\"Label_Printer_1\",\"error\":\"CUPS at "),
            std::string::npos)
      << unread.bytes;
  frozen.Thaw();
  ASSERT_EQ(RunCommand(std::string("cupsenable ") + kFirst, printer_->env()).status, 0);
}

// One station, a raw queue sent ZPL by its own section and the selected queue through its
// driver: each label reaches its printer in that printer's language.
TEST(SeveralPrintersLanguages, EachQueuePrintsInItsOwnLanguage) {
  PRINTRELAY_NEED(Missing({"lpstat"}));
  constexpr int kPort = 19754;
  VirtualPrinter printer("--raw");
  ASSERT_TRUE(printer.started()) << printer.startError();
  ProgramOptions options;
  options.settingIni =
      Settings(kPort, "Language=Driver\nAllowed=Raw_Label", "[Printer:Raw_Label]\nLanguage=ZPL\n");
  Program program(&printer, options);
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();
  EXPECT_EQ(Get(kPort, "/print?" + Label("Z1") + "&Printer=Raw_Label").bytes, PrintedReply());
  EXPECT_EQ(Get(kPort, "/print?" + Label("D1")).bytes, PrintedReply());
  ASSERT_EQ(printer.WaitForJobFiles(kSelected, 1).size(), 1u);
  std::string raw;
  for (int i = 0; i < 600 && raw.empty(); ++i) {
    for (const auto& entry : fs::directory_iterator(printer.jobsDir("Raw_Label"))) {
      if (entry.path().extension() != ".raw") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      raw.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (raw.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(raw.substr(0, 3), "^XA") << raw.substr(0, 40);
  EXPECT_NE(raw.find("^XZ"), std::string::npos);
}

// A frozen printer holds up its own callers only: a caller waiting for the other printer's
// label is answered printed while the frozen printer's caller still waits, and that one is
// answered printed once its printer comes back.
TEST_F(SeveralPrinters, AFrozenPrinterHoldsUpOnlyItsOwnCallers) {
  constexpr int kPort = 19753;
  Serve(kPort, "Allowed=Label_Printer_1");
  const fs::path pidFile =
      printer_->jobsDir(kFirst).parent_path().parent_path() / "run" / "ippeveprinter-Label_Printer_1.pid";
  const std::string pid = RunCommand("cat " + ShellQuote(pidFile.string())).out;
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(RunCommand("kill -STOP " + pid).status, 0);
  struct Thaw {
    std::string pid;
    ~Thaw() { RunCommand("kill -CONT " + pid); }
  } thaw{pid};
  auto held = std::async(std::launch::async, [&] {
    return Get(kPort,
               "/print?" + Label("H") + "&Printer=" + kFirst + "&Wait=printed&WaitSeconds=120",
               300s);
  });
  // The held label is in CUPS before the other caller asks.
  for (int i = 0; i < 200 && printer_->PendingJobCount(kFirst) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(printer_->PendingJobCount(kFirst), 1);
  const RawReply other = Get(kPort, "/print?" + Label("O") + "&Wait=printed");
  EXPECT_EQ(ParseResponse(other.bytes).status, 200) << other.bytes;
  EXPECT_NE(Body(other).find("打印成功"), std::string::npos) << other.bytes;
  const bool stillWaiting = held.wait_for(0s) == std::future_status::timeout;
  EXPECT_TRUE(stillWaiting);
  RunCommand("kill -CONT " + pid);
  const RawReply heldReply = held.get();
  if (stillWaiting) EXPECT_EQ(ParseResponse(heldReply.bytes).status, 200) << heldReply.bytes;
}

}  // namespace
}  // namespace printrelay::e2e
