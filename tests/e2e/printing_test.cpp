// Print requests end to end: the real program on the virtual label printer, every label read
// back from the job files the simulated printer keeps (barcodes decoded from the rasterised page).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "support/label_cells.h"
#include "support/label_decoders.h"

namespace printrelay::e2e {
namespace {

// Query of a realistic label; texts as a warehouse system sends them (UTF-8, percent-encoded).
std::string LabelQuery(const std::string& order, const std::optional<std::string>& sumPcs,
                       const std::optional<std::string>& curPcs = std::nullopt) {
  std::string query = "Code=" + UrlEncode("A-0123") + "&Supplier=" + UrlEncode("华东五金供应商") +
                      "&Member=" + UrlEncode("张三") + "&OrderNO=" + UrlEncode(order) +
                      "&Addr=" + UrlEncode("上海市浦东新区世纪大道100号") +
                      "&Area=" + UrlEncode("华东");
  if (sumPcs) query += "&SumPcs=" + UrlEncode(*sumPcs);
  if (curPcs) query += "&CurPcs=" + UrlEncode(*curPcs);
  return query;
}

std::string PieceText(const std::string& cur, const std::string& sum) {
  return "共" + cur + "/" + sum + "件";
}

// Every field of LabelQuery's label in its own cell, read from the page's text layer; one
// line per field out of place.
std::vector<std::string> FieldsOutOfPlace(const PrintedLabel& label, const std::string& cur,
                                          const std::string& sum) {
  using testing::Field;
  return testing::TextLayerFieldsOutOfPlace(label.words, testing::LabelKind::Production,
                                            {{Field::Code, "A-0123"},
                                             {Field::Pieces, PieceText(cur, sum)},
                                             {Field::Member, "张三"},
                                             {Field::Area, "华东"},
                                             {Field::Addr, "上海市浦东新区世纪大道100号"},
                                             {Field::Supplier, "华东五金供应商"}});
}

class Printing : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTRELAY_NEED(Missing({"pdftoppm", "pdfinfo", "pdftotext", "zbarimg", "lpstat"}));
    // A printer of its own per test: every job file it holds belongs to this test.
    printer_ = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(printer_->started()) << printer_->startError();
    queue_ = printer_->queues()[1];  // Index=1: the second queue by name
    work_ = std::make_unique<TempDir>("labels");
  }
  // On a failure, show what the program said and where every job went.
  void TearDown() override {
    if (!HasFailure() || !printer_) return;
    if (program_) std::cout << "[ diag   ] program stderr:\n" << program_->Stderr() << "\n";
    for (const std::string& queue : printer_->queues()) {
      std::cout << "[ diag   ] " << queue << ": pending " << printer_->PendingJobCount(queue)
                << ", files";
      for (const fs::path& file : printer_->JobFiles(queue)) std::cout << " " << file.filename();
      std::cout << "\n";
    }
  }
  // A copy serving on the port, owned by the fixture so its output outlives the test body.
  Program* StartServing(int port, ProgramOptions options = {}) {
    if (!options.settingIni) options.settingIni = SettingsFor(port, 1);
    programs_.push_back(std::make_unique<Program>(printer_.get(), options));
    Program* program = programs_.back().get();
    program_ = program;
    port_ = port;
    program->Start();
    EXPECT_TRUE(program->WaitServing(port)) << "stderr:\n" << program->Stderr();
    return program;
  }
  std::vector<PrintedLabel> ReadJobs(size_t expected, std::chrono::milliseconds timeout = 60s) {
    std::vector<PrintedLabel> labels;
    for (const fs::path& pdf : printer_->WaitForJobFiles(queue_, expected, timeout)) {
      auto known = read_.find(pdf);
      if (known == read_.end()) known = read_.emplace(pdf, ReadLabel(pdf, work_->path())).first;
      labels.push_back(known->second);
    }
    return labels;
  }
  // Order numbers of every job file so far, read from the bottom barcode.
  std::vector<std::string> PrintedOrders(size_t expected, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> orders;
    for (const PrintedLabel& label : ReadJobs(expected, timeout))
      orders.push_back(label.bottomBarcode);
    return orders;
  }
  // Asserts that the printer got `count` labels and nothing more is on its way: a marker label
  // printed now comes next and last, as labels print one at a time in the order their requests
  // took the job lock. Returns the count with the marker.
  int ExpectNoMoreLabels(int count) {
    const std::string marker = "MARK" + std::to_string(count);
    EXPECT_EQ(Get(port_, "/print?" + LabelQuery(marker, "1", "1")).bytes, PrintedReply());
    const std::vector<std::string> orders = PrintedOrders(static_cast<size_t>(count + 1));
    EXPECT_EQ(orders.size(), static_cast<size_t>(count + 1));
    EXPECT_EQ(orders.empty() ? "" : orders.back(), marker)
        << "a label reached the printer after its request was answered";
    return count + 1;
  }

  std::unique_ptr<VirtualPrinter> printer_;
  std::vector<std::unique_ptr<Program>> programs_;
  Program* program_ = nullptr;  // the copy the test started last
  int port_ = 0;                // and its port
  std::string queue_;
  std::unique_ptr<TempDir> work_;
  std::map<fs::path, PrintedLabel> read_;  // each job file rasterised once
};

TEST_F(Printing, BatchOfThreePrintsNumberedLabelsInOrderAndRepliesAfterTheLast) {
  constexpr int kPort = 19201;
  auto program = StartServing(kPort);
  // No reply while CUPS can accept no label: with the scheduler frozen, the request must hang.
  FrozenCups frozen(printer_->CupsdPid());
  ASSERT_TRUE(frozen.frozen());
  auto pending = std::async(
      std::launch::async, [&] { return Get(kPort, "/batchprint?" + LabelQuery("A7", "3", "9")); });
  EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout)
      << "answered while CUPS could accept no label";
  const auto start = Clock::now();
  frozen.Thaw();
  RawReply reply = pending.get();
  const int jobsAtReply = printer_->AcceptedJobCount(queue_);
  std::cout << "[ timing ] batch of 3 answered " << MsSince(start) << " ms after CUPS went on\n";
  EXPECT_EQ(reply.bytes, PrintedReply()) << program->Stderr();
  EXPECT_GE(jobsAtReply, 3) << "the reply must wait until CUPS holds the third label";

  std::vector<PrintedLabel> labels = ReadJobs(3);
  ASSERT_EQ(labels.size(), 3u);
  const fs::path firstPng = RenderPage(labels[0].pdf, work_->path());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("label " + std::to_string(i + 1));
    const PrintedLabel& label = labels[static_cast<size_t>(i)];
    const std::string order = "A7-" + std::to_string(i + 1);
    EXPECT_EQ(label.pages, 1);
    EXPECT_NEAR(label.widthMm, 180.0, 0.5);
    EXPECT_NEAR(label.heightMm, 83.0, 0.5);
    EXPECT_EQ(label.bottomBarcode, order);
    EXPECT_EQ(label.sideBarcode, order);
    EXPECT_EQ(FieldsOutOfPlace(label, std::to_string(i + 1), "3"), std::vector<std::string>());
  }
  fs::copy_file(firstPng, ArtifactsDir() / "label-A7-1.png", fs::copy_options::overwrite_existing);
  ExpectNoMoreLabels(3);
}

TEST_F(Printing, BatchTotalIsReadAsAnIntegerText) {
  constexpr int kPort = 19202;
  auto program = StartServing(kPort);
  struct Row {
    const char* name;
    std::optional<std::string> sumPcs;
    int labels;                // -1: the request fails
    std::string errorMessage;  // for a failure
  };
  const std::vector<Row> rows = {
      {"hexadecimal behind $", "$3", 3, ""},
      {"trailing space", "3 ", -1, "'3 ' is not a valid integer value"},
      {"letter after the digits", "3a", -1, "'3a' is not a valid integer value"},
      {"missing", std::nullopt, -1, "'' is not a valid integer value"},
      {"empty", "", -1, "'' is not a valid integer value"},
      {"zero", "0", 0, ""},
      {"negative", "-2", 0, ""},
  };
  int jobs = 0;
  int rowNumber = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string order = "S" + std::to_string(++rowNumber);
    RawReply reply = Get(kPort, "/batchprint?" + LabelQuery(order, row.sumPcs));
    if (row.labels < 0) {
      EXPECT_EQ(reply.bytes, ErrorReply(row.errorMessage));
    } else {
      EXPECT_EQ(reply.bytes, PrintedReply());
    }
    const int added = std::max(row.labels, 0);
    std::vector<PrintedLabel> labels = ReadJobs(static_cast<size_t>(jobs + added));
    ASSERT_EQ(labels.size(), static_cast<size_t>(jobs + added));
    for (int i = 1; i <= added; ++i) {
      const PrintedLabel& label = labels[static_cast<size_t>(jobs + i - 1)];
      EXPECT_EQ(label.bottomBarcode, order + "-" + std::to_string(i));
      // The total is printed as it came.
      EXPECT_EQ(FieldsOutOfPlace(label, std::to_string(i), *row.sumPcs),
                std::vector<std::string>());
    }
    jobs = ExpectNoMoreLabels(jobs + added);
  }
  // After every failure the service still prints.
  EXPECT_EQ(Get(kPort, "/print?" + LabelQuery("AFTER", "1", "1")).bytes, PrintedReply());
  EXPECT_EQ(PrintedOrders(static_cast<size_t>(jobs + 1)).back(), "AFTER");
}

TEST_F(Printing, MethodsThatPrintAndMethodsThatDoNot) {
  constexpr int kPort = 19209;
  auto program = StartServing(kPort);
  struct Row {
    const char* name;
    std::string request;
    std::string expected;
    std::string printedOrder;  // empty: nothing printed
  };
  const std::vector<Row> rows = {
      {"GET", "GET /print?" + LabelQuery("M-GET", "1", "1") + " HTTP/1.1\r\n\r\n", PrintedReply(),
       "M-GET"},
      {"POST",
       "POST /print?" + LabelQuery("M-POST", "1", "1") + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       PrintedReply(), "M-POST"},
      {"HEAD", "HEAD /print?" + LabelQuery("M-HEAD", "1", "1") + " HTTP/1.1\r\n\r\n",
       PrintedReply().substr(0, PrintedReply().find("\r\n\r\n") + 4), "M-HEAD"},
      {"form POST",
       "POST /print HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 14\r\n\r\nOrderNO=M-FORM",
       PrintedReply(), "M-FORM"},
      {"PUT", "PUT /print?" + LabelQuery("M-PUT", "1", "1") + " HTTP/1.1\r\n\r\n", "", ""},
      {"DELETE", "DELETE /print?" + LabelQuery("M-DEL", "1", "1") + " HTTP/1.1\r\n\r\n", "", ""},
  };
  std::vector<std::string> expectedOrders;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawReply reply = Exchange(kPort, row.request);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, row.expected);
    if (!row.printedOrder.empty()) expectedOrders.push_back(row.printedOrder);
    EXPECT_GE(printer_->AcceptedJobCount(queue_), static_cast<int>(expectedOrders.size()));
  }
  EXPECT_EQ(PrintedOrders(expectedOrders.size()), expectedOrders);
  ExpectNoMoreLabels(static_cast<int>(expectedOrders.size()));
}

TEST_F(Printing, ClientGoneBeforeTheReplyStillGetsItsLabelAndTheServiceGoesOn) {
  constexpr int kPort = 19210;
  auto program = StartServing(kPort);
  for (const char* order : {"GONE-1", "GONE-2"}) {
    // Send the request and reset the connection at once: the reply later has nowhere to go.
    const int fd = ConnectLoopback(kPort);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /print?" + LabelQuery(order, "1", "1") + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  std::vector<std::string> orders = PrintedOrders(2);
  EXPECT_EQ(std::set<std::string>(orders.begin(), orders.end()),
            (std::set<std::string>{"GONE-1", "GONE-2"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(program->Running()) << "a reply to a vanished client must not end the process";
  EXPECT_EQ(Get(kPort, "/touch").bytes, TouchReply());
  EXPECT_EQ(Get(kPort, "/print?" + LabelQuery("AFTER", "1", "1")).bytes, PrintedReply());
}

// For each client: its order and how many jobs CUPS held the moment its reply arrived.
struct ClientResult {
  std::string order;
  RawReply reply;
  int jobsAtReply = -1;
  Clock::time_point repliedAt;
};

TEST_F(Printing, TwoConcurrentPrintsEachRepliedAfterItsOwnLabel) {
  constexpr int kPort = 19203;
  auto program = StartServing(kPort);
  std::vector<ClientResult> results(2);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    results[static_cast<size_t>(i)].order = "P" + std::to_string(i + 1);
    clients.emplace_back([&, i] {
      ClientResult& result = results[static_cast<size_t>(i)];
      result.reply = Get(kPort, "/print?" + LabelQuery(result.order, "2", std::to_string(i + 1)));
      result.jobsAtReply = printer_->AcceptedJobCount(queue_);
    });
  }
  for (auto& client : clients) client.join();
  std::vector<std::string> orders = PrintedOrders(2);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(std::set<std::string>(orders.begin(), orders.end()),
            (std::set<std::string>{"P1", "P2"}));
  for (const ClientResult& result : results) {
    SCOPED_TRACE(result.order);
    EXPECT_EQ(result.reply.bytes, PrintedReply());
    const auto position = std::find(orders.begin(), orders.end(), result.order) - orders.begin();
    EXPECT_GE(result.jobsAtReply, position + 1) << "replied before its label reached CUPS";
  }
  // Two whole labels: both barcodes of each job agree.
  for (const PrintedLabel& label : ReadJobs(2)) EXPECT_EQ(label.sideBarcode, label.bottomBarcode);
  ExpectNoMoreLabels(2);
}

TEST_F(Printing, PrintArrivingDuringABatchWaitsForItsEnd) {
  constexpr int kPort = 19204;
  auto program = StartServing(kPort);
  auto batch = std::async(std::launch::async, [&] {
    ClientResult result;
    result.reply = Get(kPort, "/batchprint?" + LabelQuery("B", "4"));
    result.repliedAt = Clock::now();
    return result;
  });
  // Send the single label once the batch is under way.
  ASSERT_FALSE(printer_->WaitForJobFiles(queue_, 1).empty());
  ClientResult single;
  single.reply = Get(kPort, "/print?" + LabelQuery("S", "1", "1"));
  single.repliedAt = Clock::now();
  ClientResult batchResult = batch.get();
  EXPECT_EQ(batchResult.reply.bytes, PrintedReply());
  EXPECT_EQ(single.reply.bytes, PrintedReply());
  EXPECT_GE(single.repliedAt, batchResult.repliedAt);
  EXPECT_EQ(PrintedOrders(5), (std::vector<std::string>{"B-1", "B-2", "B-3", "B-4", "S"}));
}

TEST_F(Printing, FailureOfTheThirdLabelOfFiveKeepsTwoAndTheNextRequestPrints) {
  constexpr int kPort = 19205;
  PRINTRELAY_NEED(fs::exists(FaultyProgramPath()) ? "" : "printRelay-faulty not built");
  ProgramOptions options;
  options.binary = FaultyProgramPath();
  options.env["PRINTRELAY_FAIL_LABEL"] = "3";
  auto program = StartServing(kPort, options);
  RawReply reply = Get(kPort, "/batchprint?" + LabelQuery("F", "5"));
  EXPECT_EQ(reply.bytes, ErrorReply("Injected label failure"));
  EXPECT_EQ(PrintedOrders(2), (std::vector<std::string>{"F-1", "F-2"}));
  // The next label comes right after the two: nothing of the failed batch follows them.
  EXPECT_EQ(Get(kPort, "/print?" + LabelQuery("N", "1", "1")).bytes, PrintedReply());
  EXPECT_EQ(PrintedOrders(3), (std::vector<std::string>{"F-1", "F-2", "N"}));
}

TEST_F(Printing, TwentyClientsAtOnceEveryLabelOnceAndBatchesWhole) {
  constexpr int kPort = 19206;
  auto program = StartServing(kPort);
  struct Request {
    std::string order;
    int pieces;  // 0: a single /print
  };
  std::vector<Request> requests;
  for (int i = 0; i < 20; ++i) {
    if (i % 3 == 0)
      requests.push_back({"B" + std::to_string(i), 1 + (i % 4)});
    else
      requests.push_back({"P" + std::to_string(i), 0});
  }
  std::vector<ClientResult> results(requests.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < requests.size(); ++i) {
    clients.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      const Request& request = requests[i];
      results[i].reply =
          request.pieces ? Get(kPort, "/batchprint?" +
                                          LabelQuery(request.order, std::to_string(request.pieces)))
                         : Get(kPort, "/print?" + LabelQuery(request.order, "1", "1"));
      results[i].jobsAtReply = printer_->AcceptedJobCount(queue_);
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& client : clients) client.join();
  std::cout << "[ timing ] twenty clients answered after " << MsSince(start) << " ms\n";

  std::multiset<std::string> expected;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].order);
    EXPECT_EQ(results[i].reply.bytes, PrintedReply());
    if (requests[i].pieces == 0) expected.insert(requests[i].order);
    for (int piece = 1; piece <= requests[i].pieces; ++piece)
      expected.insert(requests[i].order + "-" + std::to_string(piece));
  }
  std::vector<std::string> orders = PrintedOrders(expected.size());
  EXPECT_EQ(std::multiset<std::string>(orders.begin(), orders.end()), expected)
      << "every label exactly once";
  // A batch's labels follow one another, numbered from 1, with nothing in between.
  for (const Request& request : requests) {
    if (request.pieces == 0) continue;
    SCOPED_TRACE(request.order);
    auto first = std::find(orders.begin(), orders.end(), request.order + "-1");
    ASSERT_NE(first, orders.end());
    for (int piece = 1; piece <= request.pieces; ++piece, ++first) {
      ASSERT_NE(first, orders.end());
      EXPECT_EQ(*first, request.order + "-" + std::to_string(piece));
    }
  }
  ExpectNoMoreLabels(static_cast<int>(expected.size()));
}

// A caller that retries with the same RequestId gets one label: a repeat, two at once, and a
// repeat after printRelay restarted all get the first reply byte for byte.
TEST_F(Printing, TheSameRequestIdPrintsOneLabelAlsoAfterARestart) {
  constexpr int kPort = 19211;
  Program* program = StartServing(kPort);
  const std::string target = "/print?" + LabelQuery("R1", "1", "1") + "&RequestId=parcel-R1";
  std::vector<RawReply> replies(2);
  std::vector<std::thread> clients;
  for (RawReply& reply : replies)
    clients.emplace_back([&reply, &target] { reply = Get(kPort, target); });
  for (auto& client : clients) client.join();
  const std::string first = replies[0].bytes;
  EXPECT_EQ(replies[1].bytes, first);
  EXPECT_NE(first.find("\"msg\":\"打印成功\",\"jobs\":["), std::string::npos) << first;
  EXPECT_EQ(Get(kPort, target).bytes, first);

  ASSERT_TRUE(program->Terminate().has_value());
  program->Start();
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  EXPECT_EQ(Get(kPort, target).bytes, first) << "after the restart";
  const RawReply other =
      Get(kPort, "/print?" + LabelQuery("R2", "1", "1") + "&RequestId=parcel-R1");
  EXPECT_EQ(ParseResponse(other.bytes).status, 422) << other.bytes;

  EXPECT_EQ(PrintedOrders(1), std::vector<std::string>{"R1"});
  ExpectNoMoreLabels(1);
}

// Wait=printed answers once CUPS reports the labels printed: a batch of three after its third;
// into a stopped queue at once with 500 naming the stop, the label kept in the queue and
// printed when it is resumed. /printer and /jobs show the states CUPS reports.
TEST_F(Printing, WaitPrintedAnswersWhatCupsReportsOfTheLabels) {
  constexpr int kPort = 19218;
  StartServing(kPort);
  const auto body = [](const RawReply& reply) {
    const std::size_t end = reply.bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.bytes.substr(end + 4);
  };
  const RawReply batch =
      Get(kPort, "/batchprint?" + LabelQuery("W1", "3") + "&Wait=printed&RequestId=w-1");
  EXPECT_EQ(ParseResponse(batch.bytes).status, 200) << batch.bytes;
  EXPECT_NE(body(batch).find("\"msg\":\"打印成功\",\"jobs\":["), std::string::npos) << batch.bytes;
  EXPECT_EQ(printer_->JobFiles(queue_).size(), 3u) << "answered before the third was printed";
  const std::string record = body(Get(kPort, "/jobs/w-1"));
  std::size_t completed = 0;
  for (std::size_t at = record.find("\"state\":\"completed\""); at != std::string::npos;
       at = record.find("\"state\":\"completed\"", at + 1))
    ++completed;
  EXPECT_EQ(completed, 3u) << record;

  ASSERT_EQ(RunCommand("cupsdisable " + ShellQuote(queue_), printer_->env()).status, 0);
  const std::string stoppedPrinter = body(Get(kPort, "/printer"));
  EXPECT_EQ(stoppedPrinter.rfind("{\"queue\":\"" + queue_ + "\",\"state\":\"stopped\",", 0), 0u)
      << stoppedPrinter;
  const RawReply stopped = Get(kPort, "/print?" + LabelQuery("W2", "1", "1") + "&Wait=printed");
  EXPECT_EQ(ParseResponse(stopped.bytes).status, 500) << stopped.bytes;
  EXPECT_NE(body(stopped).find("Printer " + queue_ + " is stopped (paused)"), std::string::npos)
      << stopped.bytes;
  // Callers that do not wait are answered as always: the label is spooled.
  EXPECT_EQ(Get(kPort, "/print?" + LabelQuery("W3", "1", "1")).bytes, PrintedReply());
  EXPECT_EQ(printer_->JobFiles(queue_).size(), 3u);

  ASSERT_EQ(RunCommand("cupsenable " + ShellQuote(queue_), printer_->env()).status, 0);
  EXPECT_EQ(PrintedOrders(5), (std::vector<std::string>{"W1-1", "W1-2", "W1-3", "W2", "W3"}));
  EXPECT_EQ(body(Get(kPort, "/printer")).find("stopped"), std::string::npos);
  ExpectNoMoreLabels(5);
}

// The printer itself gone (its process ended): CUPS keeps the job processing and says why, so a
// caller who waits is told after WaitSeconds, with CUPS's words; the job stays in the queue.
TEST_F(Printing, WaitPrintedWithThePrinterGoneAnswers504NamingTheState) {
  constexpr int kPort = 19219;
  StartServing(kPort);
  // The simulated printer of the queue, as scripts/virtual-printer.sh recorded it.
  const fs::path pidFile = printer_->jobsDir(queue_).parent_path().parent_path() / "run" /
                           ("ippeveprinter-" + queue_ + ".pid");
  const CommandResult pidText = RunCommand("cat " + ShellQuote(pidFile.string()));
  ASSERT_EQ(pidText.status, 0) << pidFile;
  const pid_t printerPid = static_cast<pid_t>(std::atol(pidText.out.c_str()));
  ASSERT_GT(printerPid, 1);
  ASSERT_EQ(kill(printerPid, SIGTERM), 0);
  const RawReply reply =
      Get(kPort, "/print?" + LabelQuery("G1", "1", "1") + "&Wait=printed&WaitSeconds=5");
  EXPECT_EQ(ParseResponse(reply.bytes).status, 504) << reply.bytes;
  EXPECT_NE(reply.bytes.find("After 5 s CUPS job "), std::string::npos) << reply.bytes;
  EXPECT_NE(reply.bytes.find("the label was not cancelled"), std::string::npos) << reply.bytes;
  EXPECT_EQ(printer_->PendingJobCount(queue_), 1) << "the job was cancelled";
}

// CUPS frozen while a caller waits: the caller is still answered at WaitSeconds, the question
// CUPS never answered cut short at the caller's time, not at CupsTimeout (15 s).
TEST_F(Printing, WaitPrintedWithCupsFrozenAnswersAtWaitSeconds) {
  constexpr int kPort = 19221;
  StartServing(kPort);
  // Without its printer the job stays processing, so the caller keeps asking.
  const fs::path pidFile = printer_->jobsDir(queue_).parent_path().parent_path() / "run" /
                           ("ippeveprinter-" + queue_ + ".pid");
  const pid_t printerPid =
      static_cast<pid_t>(std::atol(RunCommand("cat " + ShellQuote(pidFile.string())).out.c_str()));
  ASSERT_GT(printerPid, 1);
  ASSERT_EQ(kill(printerPid, SIGTERM), 0);
  auto reply = std::async(std::launch::async, [&] {
    return Get(kPort, "/print?" + LabelQuery("F1", "1", "1") + "&Wait=printed&WaitSeconds=3");
  });
  const auto created = Clock::now() + 20s;
  while (printer_->PendingJobCount(queue_) < 1 && Clock::now() < created)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(printer_->PendingJobCount(queue_), 1);
  FrozenCups frozen(printer_->CupsdPid());
  ASSERT_TRUE(frozen.frozen());
  const RawReply answered = reply.get();
  frozen.Thaw();
  EXPECT_EQ(ParseResponse(answered.bytes).status, 504) << answered.bytes;
  EXPECT_NE(answered.bytes.find("After 3 s CUPS job "), std::string::npos) << answered.bytes;
  EXPECT_NE(answered.bytes.find(" did not answer within "), std::string::npos) << answered.bytes;
  EXPECT_EQ(answered.bytes.find(" did not answer within 15 s"), std::string::npos)
      << "the caller waited out CUPS's time limit: " << answered.bytes;
}

// How CUPS ended the newest job of the queue that has ended: "completed", "canceled" or
// "aborted", asked of CUPS itself rather than of the program.
std::string NewestEndedJobState(const VirtualPrinter& printer, const std::string& queue,
                                const fs::path& scratch) {
  const fs::path request = scratch / "ended-jobs.test";
  std::ofstream(request) << R"({
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs completed
  ATTR keyword requested-attributes job-id,job-state
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-state
})";
  const CommandResult listed = RunCommand(
      "ipptool -c \"ipp://$CUPS_SERVER/printers/\"" + ShellQuote(queue) + " " +
          ShellQuote(request.string()),
      printer.env());
  if (listed.status != 0) return "";
  int newest = -1;
  std::string state;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos || line.rfind("job-id", 0) == 0) continue;
    const int id = std::atoi(line.substr(0, comma).c_str());
    if (id > newest) {
      newest = id;
      state = line.substr(comma + 1);
    }
  }
  return state;
}

// A printer that aborts the job (the simulated printer's print command fails on it): CUPS ends
// the job as canceled at the printer, so a caller who waits is told with 500 naming the job's
// end, never "printed"; the next label prints and is answered printed.
// CUPS's IPP backend learns of the abort on one of two threads that race each other, and when
// the other one wins CUPS itself calls the job completed. The caller's answer must match what
// CUPS ended the job as every time; the abort is tried again until CUPS has seen one.
TEST_F(Printing, WaitPrintedOnAJobThePrinterAbortsAnswers500) {
  constexpr int kPort = 19220;
  StartServing(kPort);
  // The queues skip waiting for the printer's job state for speed; this one must wait, or CUPS
  // never learns that the printer gave the job up.
  const CommandResult device = RunCommand("lpstat -v " + ShellQuote(queue_), printer_->env());
  ASSERT_EQ(device.status, 0);
  std::string uri = device.out.substr(device.out.find(": ") + 2);
  uri = uri.substr(0, uri.find_first_of("?\n"));
  ASSERT_EQ(RunCommand("lpadmin -p " + ShellQuote(queue_) + " -v " + ShellQuote(uri),
                       printer_->env())
                .status,
            0);

  const fs::path failNext = printer_->jobsDir(queue_) / "fail-next";
  bool cupsSawTheAbort = false;
  for (int attempt = 1; attempt <= 6 && !cupsSawTheAbort; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(std::ofstream(failNext).good());
    const RawReply aborted = Get(kPort, "/print?" + LabelQuery("X" + std::to_string(attempt),
                                                              "1", "1") +
                                            "&Wait=printed&WaitSeconds=30");
    EXPECT_FALSE(fs::exists(failNext)) << "the job never reached the printer";
    const std::string ended = NewestEndedJobState(*printer_, queue_, work_->path());
    if (ended == "completed") {
      EXPECT_EQ(ParseResponse(aborted.bytes).status, 200) << aborted.bytes;
      continue;
    }
    cupsSawTheAbort = true;
    EXPECT_TRUE(ended == "canceled" || ended == "aborted") << "CUPS ended the job as " << ended;
    EXPECT_EQ(ParseResponse(aborted.bytes).status, 500) << aborted.bytes;
    EXPECT_NE(aborted.bytes.find(" was canceled"), std::string::npos) << aborted.bytes;
  }
  EXPECT_TRUE(cupsSawTheAbort) << "CUPS called every aborted job completed";

  const RawReply next = Get(kPort, "/print?" + LabelQuery("Y", "1", "1") + "&Wait=printed");
  EXPECT_EQ(ParseResponse(next.bytes).status, 200) << next.bytes;
  EXPECT_EQ(PrintedOrders(1), std::vector<std::string>{"Y"});
  ExpectNoMoreLabels(1);
}

TEST_F(Printing, TouchIsNotHeldUpByABatch) {
  constexpr int kPort = 19207;
  auto program = StartServing(kPort);
  auto batch = std::async(std::launch::async,
                          [&] { return Get(kPort, "/batchprint?" + LabelQuery("T", "8")); });
  ASSERT_FALSE(printer_->WaitForJobFiles(queue_, 1).empty());
  // With CUPS frozen the batch cannot get past its next label: every /touch answered now was
  // answered while a label was stuck.
  FrozenCups frozen(printer_->CupsdPid());
  ASSERT_TRUE(frozen.frozen());
  for (int probe = 0; probe < 5; ++probe) EXPECT_EQ(Get(kPort, "/touch", 10s).bytes, TouchReply());
  EXPECT_NE(batch.wait_for(0ms), std::future_status::ready) << "the batch was not held";
  frozen.Thaw();
  EXPECT_EQ(batch.get().bytes, PrintedReply());
}

// SIGTERM with requests waiting for the job lock: the program ends, every request answered
// "printed" has its labels at the printer and every other one is refused. First while a batch's
// label is held in flight (CUPS frozen under it), then the moment a single label held that way
// has been answered, with the next request already printing.
TEST_F(Printing, SigtermWithOthersWaitingEndsAndLosesNoAnsweredLabel) {
  struct Request {
    std::string order;
    int pieces;  // 0: a single /print
  };
  const struct {
    const char* name;
    int port;
    Request first;
    int minAnswered;  // requests that must be answered "printed"
  } cases[] = {
      {"a batch of 10 held in flight", 19208, {"Z", 10}, 0},
      {"a single label answered just before", 19215, {"S", 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = StartServing(c.port);
    const std::vector<Request> requests = {c.first, {"W1", 0}, {"W2", 0}};
    auto send = [&](const Request& r) {
      return std::async(std::launch::async, [&, r] {
        return Get(c.port,
                   r.pieces ? "/batchprint?" + LabelQuery(r.order, std::to_string(r.pieces))
                            : "/print?" + LabelQuery(r.order, "1", "1"),
                   60s);
      });
    };
    const size_t before = printer_->JobFiles(queue_).size();
    std::vector<std::future<RawReply>> replies;
    std::optional<FrozenCups> frozen;
    if (c.first.pieces) {
      replies.push_back(send(c.first));
      ASSERT_GE(printer_->WaitForJobFiles(queue_, before + 1).size(), before + 1);
      frozen.emplace(printer_->CupsdPid());  // the batch's next label sticks in CUPS
    } else {
      frozen.emplace(printer_->CupsdPid());  // the label sticks in CUPS until the others wait
      replies.push_back(send(c.first));
    }
    ASSERT_TRUE(frozen->frozen());
    // Whether the others are already waiting when the signal comes changes only how they are
    // refused (an error reply, or no connection).
    std::this_thread::sleep_for(300ms);
    for (size_t i = 1; i < requests.size(); ++i) replies.push_back(send(requests[i]));
    std::this_thread::sleep_for(300ms);
    if (c.minAnswered > 0) {
      frozen->Thaw();
      ASSERT_EQ(replies[0].wait_for(60s), std::future_status::ready);
    }
    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    auto status = program->WaitExit(15s);
    frozen->Thaw();
    ASSERT_TRUE(status) << "the process did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

    // Let CUPS hand on what it accepted before the program ended, then read every label.
    const auto drainDeadline = Clock::now() + 30s;
    while (printer_->PendingJobCount(queue_) > 0 && Clock::now() < drainDeadline)
      std::this_thread::sleep_for(100ms);
    const size_t printed = printer_->JobFiles(queue_).size();
    std::vector<std::string> orders = PrintedOrders(printed);
    orders.erase(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(before));
    int answered = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      RawReply reply = replies[i].get();
      SCOPED_TRACE(requests[i].order);
      EXPECT_TRUE(reply.closed || !reply.connected) << "every connection ends with the process";
      std::cout << "[ note   ] " << c.name << ": " << requests[i].order << " got "
                << (reply.bytes.empty() ? std::string("no reply")
                                        : ParseResponse(reply.bytes).statusLine)
                << "\n";
      if (reply.bytes != PrintedReply()) {
        EXPECT_TRUE(reply.bytes.empty() || ParseResponse(reply.bytes).status == 500)
            << "a label not printed must never be answered as printed: " << reply.bytes;
        continue;
      }
      ++answered;
      const int pieces = requests[i].pieces;
      for (int piece = 1; piece <= std::max(pieces, 1); ++piece) {
        const std::string order =
            pieces ? requests[i].order + "-" + std::to_string(piece) : requests[i].order;
        EXPECT_NE(std::find(orders.begin(), orders.end(), order), orders.end()) << order;
      }
    }
    EXPECT_GE(answered, c.minAnswered);
  }
}

std::string ReplyBody(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// What would print badly or for ever is refused before its first label, and the service
// prints on: a batch over [Server] MaxBatch, an order number whose barcode the label cannot
// hold (at 2 dots a module the side barcode has 580 dots: 19 letters and "-9" take 572, with
// "-10" 594, so a batch of ten fails at its tenth label and is refused whole).
TEST_F(Printing, WhatCannotPrintWholeIsRefusedBeforeAnythingPrints) {
  constexpr int kPort = 19213;
  ProgramOptions options;
  options.settingIni = SettingsFor(kPort, 1) + "MaxBatch=10\n";
  auto program = StartServing(kPort, options);
  const std::string kTooLong = "The order number is too long for the label: its barcode is ";
  struct Row {
    const char* name;
    std::string target;
    std::string reply;  // the whole reply, or the start of a 500 reply's body
    int labels;         // printed
  };
  const std::vector<Row> rows = {
      {"batch over MaxBatch", "/batchprint?" + LabelQuery("MB", "11"),
       ErrorReply("A batch of 11 labels is more than the 10 that [Server] MaxBatch allows"), 0},
      {"the largest batch there is", "/batchprint?" + LabelQuery("MB", "2147483647"),
       ErrorReply("A batch of 2147483647 labels is more than the 10 that [Server] MaxBatch allows"),
       0},
      {"100-digit order number", "/print?" + LabelQuery(std::string(100, '7'), "1", "1"),
       kTooLong + "1210 dots long at 2 dots a module, the label has room for 580", 0},
      {"order number the encoder refuses", "/print?" + LabelQuery(std::string(200, 'A'), "1", "1"),
       ErrorReply("The order number is too long for a barcode"), 0},
      {"batch whose tenth label would not fit", "/batchprint?" + LabelQuery("ABCDEFGHIJKLMNOPQRS", "10"),
       kTooLong + "594 dots long at 2 dots a module, the label has room for 580", 0},
      {"batch at MaxBatch", "/batchprint?" + LabelQuery("MB", "10"), PrintedReply(), 10},
      {"longest order number that fits", "/print?" + LabelQuery("ABCDEFGHIJKLMNOPQRST", "1", "1"),
       PrintedReply(), 1},
  };
  int printed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reply = Get(kPort, row.target).bytes;
    if (row.reply.rfind("HTTP/", 0) == 0) {
      EXPECT_EQ(reply, row.reply);
    } else {
      EXPECT_EQ(ParseResponse(reply).status, 500) << reply;
      EXPECT_EQ(ReplyBody(reply).rfind(row.reply, 0), 0u) << reply;
    }
    printed = ExpectNoMoreLabels(printed + row.labels);
  }
  const std::vector<std::string> orders = PrintedOrders(static_cast<size_t>(printed));
  ASSERT_GE(orders.size(), 2u);
  EXPECT_EQ(orders[orders.size() - 2], "ABCDEFGHIJKLMNOPQRST");
}

// A 4-inch printer on CUPS's ZPL driver, loaded with one stock after the other: the caller hears
// "printed" only for a label that comes out whole at the stock's top-left, and otherwise why
// nothing was printed.
TEST(PrintingOnADriverQueue, TheReplySaysWhetherTheLabelFitsTheLoadedStock) {
  PRINTRELAY_NEED(Missing({"lpadmin", "lpstat"}));
  VirtualPrinter printer("--drivers");
  ASSERT_TRUE(printer.started()) << printer.startError();
  constexpr int kPort = 19214;
  const std::string queue = "Driver_ZPL_4in";  // the second queue by name
  Program program(&printer, {{}, SettingsFor(kPort, 1)});
  program.Start();
  ASSERT_TRUE(program.WaitServing(kPort)) << program.Stderr();
  const fs::path output = fs::path(printer.env().at("PRINTRELAY_JOBS_DIR")) / queue / "output";
  const std::string tooLarge =
      "Printer " + queue +
      " does not say which labels it is loaded with, and the 180 x 83 mm label is larger than the "
      "largest media it takes (101.6 x 1270 mm): set the size of its labels with lpadmin -p " +
      queue + " -o PageSize=Custom.WIDTHxLENGTH";
  struct Row {
    const char* pageSize;
    std::string reply;  // the whole reply, or the start of a 500 reply's body
    int rows;           // of the printed page
  };
  const Row rows[] = {
      {"Custom.288x234", PrintedReply(), 660},  // 4 x 3.25 in, a size CUPS does not name
      {"w288h432", PrintedReply(), 1218},       // 4 x 6 in
      {"Custom.none", tooLarge, 0},
      {"w288h144",
       "The label does not fit the printer's media: it needs 96.7 x 77.3 mm, the media is "
       "101.6 x 50.8 mm",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pageSize);
    ASSERT_EQ(RunCommand("lpadmin -p " + queue + " -o PageSize=" + row.pageSize, printer.env()).status,
              0);
    std::error_code ignored;
    fs::remove(output, ignored);
    const std::string reply = Get(kPort, "/print?OrderNO=STOCK-1&SumPcs=1&CurPcs=1").bytes;
    if (row.rows == 0) {
      EXPECT_EQ(ParseResponse(reply).status, 500) << reply;
      EXPECT_EQ(ReplyBody(reply).rfind(row.reply, 0), 0u) << reply;
      EXPECT_EQ(RunCommand("lpstat -o " + queue, printer.env()).out, "") << "a job was made";
      continue;
    }
    ASSERT_EQ(reply, row.reply);
    std::string zpl;
    for (int i = 0; i < 600 && zpl.find("^IDR:CUPS.GRF^FS") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(output, std::ios::binary);
      zpl.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(zpl.find("^PW812\n"), std::string::npos) << "a 4-inch page";
    const MonoPicture page = testing::DecodeZpl(zpl);
    EXPECT_EQ(page.height, row.rows) << "the stock's length";
    // The frame, whole, at the stock's top-left: neither centred nor cut.
    int frameDots = 0;
    for (int y = 20; y < 610; ++y) frameDots += page.Black(20, y) + page.Black(770, y);
    for (int x = 25; x < 765; ++x) frameDots += page.Black(x, 15) + page.Black(x, 615);
    EXPECT_EQ(frameDots, 2 * 590 + 2 * 740);
    EXPECT_FALSE(page.Black(14, 300) || page.Black(776, 300)) << "outside the frame";
  }
}

TEST_F(Printing, ACupsThatStopsAnsweringFailsEachPrintAfterTheLimitAndTheNextPrintWorks) {
  constexpr int kPort = 19212;
  ProgramOptions options;
  options.settingIni = "[Printer]\nIndex=1\nCupsTimeout=2\n[Server]\nPort=19212\n";
  auto program = StartServing(kPort, options);
  ASSERT_EQ(Get(kPort, "/print?" + LabelQuery("BEFORE", "1", "1")).bytes, PrintedReply());
  ASSERT_EQ(PrintedOrders(1), (std::vector<std::string>{"BEFORE"}));

  FrozenCups frozen(printer_->CupsdPid());
  ASSERT_TRUE(frozen.frozen());
  const std::string expected =
      "CUPS at " + printer_->env().at("CUPS_SERVER") + " did not answer within 2 s";
  // Each request starts afresh: the second fails for the same reason, not for what the first
  // left behind.
  for (const char* order : {"FROZEN-1", "FROZEN-2"}) {
    SCOPED_TRACE(order);
    const auto start = Clock::now();
    RawReply reply = Get(kPort, "/print?" + LabelQuery(order, "1", "1"), 60s);
    std::cout << "[ timing ] print on a frozen CUPS answered after " << MsSince(start) << " ms\n";
    EXPECT_EQ(ParseResponse(reply.bytes).status, 500) << reply.bytes;
    EXPECT_EQ(ReplyBody(reply.bytes), expected);
  }
  // A batch as well, and /touch never waits for CUPS.
  RawReply batch = Get(kPort, "/batchprint?" + LabelQuery("FROZEN-B", "3"), 60s);
  EXPECT_EQ(ReplyBody(batch.bytes), expected);
  EXPECT_EQ(Get(kPort, "/touch", 5s).bytes, TouchReply());

  frozen.Thaw();
  EXPECT_EQ(Get(kPort, "/print?" + LabelQuery("AFTER", "1", "1")).bytes, PrintedReply());
  EXPECT_EQ(PrintedOrders(2), (std::vector<std::string>{"BEFORE", "AFTER"}));
  ExpectNoMoreLabels(2);
}

// A batch cut off by SIGKILL (no shutdown at all) still names on record the CUPS jobs its
// labels became: each is written the moment CUPS takes it, and reads back after a restart.
TEST_F(Printing, ABatchKilledMidwayKeepsItsJobsOnRecord) {
  constexpr int kPort = 19764;
  Program* program = StartServing(kPort);
  // 200 labels take at least 20 s of preview pauses: the end comes in the middle of them.
  auto batch = std::async(std::launch::async, [] {
    return Get(kPort, "/batchprint?" + LabelQuery("KILLED", "200") + "&RequestId=kill-1", 120s);
  });
  const auto jobsIn = [](const std::string& record) {
    size_t count = 0;
    for (size_t at = 0; (at = record.find("{\"job\":", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  size_t seen = 0;
  const auto giveUp = Clock::now() + 60s;
  while (seen < 3 && Clock::now() < giveUp) {
    seen = jobsIn(ReplyBody(Get(kPort, "/jobs/kill-1").bytes));
    if (seen < 3) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(seen, 3u) << "the batch's first labels never came on record";
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  ASSERT_TRUE(program->WaitExit(10s).has_value());
  batch.get();
  const int taken = printer_->AcceptedJobCount(queue_);

  program->Start();
  ASSERT_TRUE(program->WaitServing(kPort)) << program->Stderr();
  const RawReply reply = Get(kPort, "/jobs/kill-1");
  ASSERT_EQ(ParseResponse(reply.bytes).status, 200) << reply.bytes;
  const std::string record = ReplyBody(reply.bytes);
  const size_t named = jobsIn(record);
  std::cout << "[ counts ] jobs on record before the kill " << seen << ", after " << named
            << "; CUPS took " << taken << "\n";
  // Every job seen before the end is still named, each one CUPS knows, none it never took.
  EXPECT_GE(named, seen) << record;
  EXPECT_LE(named, static_cast<size_t>(taken)) << record;
  EXPECT_EQ(record.find("\"state\":\"unknown\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"reply\":null"), std::string::npos) << "the batch ended before the kill\n"
                                                             << record;
}

// SIGTERM ends the process whatever holds the label routine: a CUPS that does not answer
// (the label gives up, the shutdown runs as usual), or a main thread that does not come back
// at all (the last resort ends the process, status 1).
TEST_F(Printing, SigtermWhileALabelIsStuckEndsTheProcess) {
  struct Row {
    const char* name;
    bool freezeCups;
    const char* holdLabel;  // PRINTRELAY_HOLD_LABEL; nullptr: none
    int exitStatus;
  };
  const Row rows[] = {
      {"CUPS frozen, the default 15 s limit", true, nullptr, 0},
      {"main thread held in the label", false, "1", 1},
  };
  PRINTRELAY_NEED(fs::exists(FaultyProgramPath()) ? "" : "printRelay-faulty not built");
  int port = 19216;  // and 19217 for the second row
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramOptions options;
    if (row.holdLabel) {
      options.binary = FaultyProgramPath();
      options.env["PRINTRELAY_HOLD_LABEL"] = row.holdLabel;
    }
    options.settingIni = SettingsFor(port, 1);
    auto program = StartServing(port, options);
    FrozenCups frozen(row.freezeCups ? printer_->CupsdPid() : -1);
    ASSERT_EQ(frozen.frozen(), row.freezeCups);
    auto stuck = std::async(std::launch::async, [&, port] {
      return Get(port, "/print?" + LabelQuery("STUCK", "1", "1"), 60s);
    });
    std::this_thread::sleep_for(500ms);  // the label routine is stuck by now
    const auto start = Clock::now();
    auto status = program->Terminate(10s);
    const long long ms = MsSince(start);
    std::cout << "[ timing ] SIGTERM, " << row.name << ": exit after " << ms << " ms\n";
    ASSERT_TRUE(status) << "the process was still there 10 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == row.exitStatus) << *status;
    EXPECT_NE(stuck.get().bytes, PrintedReply());
    frozen.Thaw();
    ++port;
  }
  // No stuck label turns up later: a fresh copy's marker label is the only one. Its port is
  // one no other test uses, since tests run side by side.
  StartServing(19222);
  ExpectNoMoreLabels(0);
}

}  // namespace
}  // namespace printrelay::e2e
