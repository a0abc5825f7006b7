// The station's queue for a network label printer against a printer in this process that
// answers ZPL's host status (~HS) as the manual lays it out, keeps each label it gets in its
// buffer until the test lets it out, and can run out of paper or go silent.
#include "app/network_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/job_store.h"
#include "support/temp_dir.h"

namespace printrelay {
namespace {

using namespace std::chrono_literals;

class FakeZplPrinter {
 public:
  FakeZplPrinter() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeZplPrinter() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int Port() const { return port_; }

  void SetPaperOut(bool out) { paperOut_ = out; }
  void SetSilent(bool silent) { silent_ = silent; }
  // Holds part of a format, the rest never came.
  void SetPartialFormat(bool partial) { partialFormat_ = partial; }
  int StatusQueries() const { return statusQueries_; }
  // Paused, it reads a label's first bytes and then nothing until it is resumed.
  void SetReadingPaused(bool paused) { readingPaused_ = paused; }
  bool LabelStarted() const { return labelStarted_; }
  // Prints what is in the buffer.
  void LetOut() {
    const std::lock_guard lock(mutex_);
    buffered_ = 0;
  }
  void Hold(int labels) {
    const std::lock_guard lock(mutex_);
    buffered_ = labels;
  }
  std::vector<std::string> Received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string bytes;
      char buffer[4096];
      for (;;) {
        if (bytes == "~HS") {
          if (silent_) {
            while (!stop_ && silent_) std::this_thread::sleep_for(10ms);
            break;
          }
          ++statusQueries_;
          const std::string reply = HostStatus();
          send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
          break;
        }
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          if (!bytes.empty()) {
            const std::lock_guard lock(mutex_);
            received_.push_back(bytes);
            ++buffered_;
          }
          break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > 3) {
          labelStarted_ = true;
          while (!stop_ && readingPaused_) std::this_thread::sleep_for(10ms);
        }
      }
      close(client);
    }
  }
  std::string HostStatus() {
    const std::lock_guard lock(mutex_);
    char reply[256];
    std::snprintf(reply, sizeof reply,
                  "\x02"
                  "030,%d,0,0664,%03d,0,0,%d,000,0,0,0\x03\r\n"
                  "\x02"
                  "000,0,0,0,0,2,4,0,%08d,1,000\x03\r\n"
                  "\x02"
                  "1234,0\x03\r\n",
                  paperOut_ ? 1 : 0, buffered_, partialFormat_ ? 1 : 0, buffered_);
    return reply;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paperOut_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> partialFormat_{false};
  std::atomic<int> statusQueries_{0};
  std::atomic<bool> readingPaused_{false};
  std::atomic<bool> labelStarted_{false};
  std::mutex mutex_;
  int buffered_ = 0;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Waits for what the worker does on its own; the limit only ends a test that would hang.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class NetworkQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<NetworkQueue> Open(std::chrono::milliseconds limit = 2000ms) {
    auto queue = std::make_unique<NetworkQueue>(
        "Net_ZPL", SocketDevice{"127.0.0.1", printer_.Port()}, PrinterLanguage::Zpl, limit, &store_,
        [this](const std::string& line) { log_.push_back(line); });
    queue->Start();
    return queue;
  }
  std::string State(NetworkQueue& queue, int id) { return queue.LabelState(id).state; }

  testing::TempDir dir_;
  JobStore store_{dir_ / "printRelay.db"};
  FakeZplPrinter printer_;
  std::vector<std::string> log_;
};

TEST_F(NetworkQueueTest, ALabelIsOutOnlyWhenThePrinterSaysSo) {
  auto queue = Open();
  const PrintedLabel label = queue->Queue("^XA^FDone^XZ");
  EXPECT_EQ(label.queue, "Net_ZPL");
  ASSERT_TRUE(Eventually([&] { return printer_.Received().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return State(*queue, label.jobId) == "processing"; }));
  EXPECT_EQ(queue->State().device, "socket://127.0.0.1:" + std::to_string(printer_.Port()));
  printer_.LetOut();
  ASSERT_TRUE(Eventually([&] { return State(*queue, label.jobId) == "completed"; }));
  EXPECT_EQ(printer_.Received(), std::vector<std::string>{"^XA^FDone^XZ"});
}

TEST_F(NetworkQueueTest, PaperOutHoldsTheLabelsAndTheyComeOutOnceInOrderWhenReady) {
  printer_.SetPaperOut(true);
  auto queue = Open();
  std::vector<int> ids;
  for (const char* bytes : {"^XA1^XZ", "^XA2^XZ", "^XA3^XZ"})
    ids.push_back(queue->Queue(bytes).jobId);
  ASSERT_TRUE(Eventually([&] { return queue->State().message == "paper out"; }));
  EXPECT_EQ(queue->State().state, "stopped");
  EXPECT_EQ(State(*queue, ids[0]), "pending");
  EXPECT_TRUE(printer_.Received().empty());

  printer_.SetPaperOut(false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(Eventually([&] { return printer_.Received().size() == i + 1; })) << i;
    printer_.LetOut();
    ASSERT_TRUE(Eventually([&] { return State(*queue, ids[i]) == "completed"; })) << i;
  }
  EXPECT_EQ(printer_.Received(), (std::vector<std::string>{"^XA1^XZ", "^XA2^XZ", "^XA3^XZ"}));
}

TEST_F(NetworkQueueTest, AfterARestartNoLabelIsSentTwiceNorLost) {
  // What a killed program left: one label with the printer, one cut off while it was written
  // (the printer dropped it), one not sent yet.
  const std::int64_t sent = store_.QueueNetworkLabel("Net_ZPL", "^XAsent^XZ", 1);
  const std::int64_t cut = store_.QueueNetworkLabel("Net_ZPL", "^XAcut^XZ", 2);
  const std::int64_t queued = store_.QueueNetworkLabel("Net_ZPL", "^XAqueued^XZ", 3);
  store_.SetNetworkLabelState(sent, "sent", 4);
  store_.SetNetworkLabelState(cut, "sending", 5);
  printer_.Hold(1);
  auto queue = Open();
  ASSERT_TRUE(Eventually([&] { return queue->State().state == "processing"; }));
  EXPECT_EQ(State(*queue, static_cast<int>(sent)), "processing");
  printer_.LetOut();
  ASSERT_TRUE(Eventually([&] { return printer_.Received().size() == 1; }));
  printer_.LetOut();
  ASSERT_TRUE(Eventually([&] { return printer_.Received().size() == 2; }));
  printer_.LetOut();
  ASSERT_TRUE(Eventually([&] { return State(*queue, static_cast<int>(queued)) == "completed"; }));
  EXPECT_EQ(printer_.Received(), (std::vector<std::string>{"^XAcut^XZ", "^XAqueued^XZ"}));
  EXPECT_EQ(State(*queue, static_cast<int>(sent)), "completed");
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_[0].find("3 label(s) waiting"), std::string::npos) << log_[0];
}

TEST_F(NetworkQueueTest, ASilentPrinterIsOfflineAndItsLabelWaits) {
  printer_.SetSilent(true);
  auto queue = Open(300ms);
  const int id = queue->Queue("^XAwaits^XZ").jobId;
  ASSERT_TRUE(Eventually([&] { return queue->State().message == "offline"; }));
  EXPECT_EQ(queue->State().reasons, std::vector<std::string>{"offline-report"});
  EXPECT_EQ(State(*queue, id), "pending");
  printer_.SetSilent(false);
  ASSERT_TRUE(Eventually([&] { return printer_.Received().size() == 1; }));
  printer_.LetOut();
  ASSERT_TRUE(Eventually([&] { return State(*queue, id) == "completed"; }));
}

TEST_F(NetworkQueueTest, OnlyALabelNotYetSentCanBeCancelled) {
  printer_.SetPaperOut(true);
  auto queue = Open();
  const int id = queue->Queue("^XAcancel^XZ").jobId;
  EXPECT_TRUE(queue->Cancel(id));
  EXPECT_EQ(State(*queue, id), "canceled");
  printer_.SetPaperOut(false);
  const int next = queue->Queue("^XAnext^XZ").jobId;
  ASSERT_TRUE(Eventually([&] { return State(*queue, next) == "processing"; }));
  EXPECT_FALSE(queue->Cancel(next));
  EXPECT_EQ(printer_.Received(), std::vector<std::string>{"^XAnext^XZ"});
}

// Stopping the worker (as the program's quit does) while a label is being written finishes
// the label: the printer gets all of it, never a format cut off halfway.
TEST_F(NetworkQueueTest, StoppingFinishesALabelAlreadyBeingWritten) {
  // More than the loopback socket buffers hold, so the send is in progress while stopping.
  const std::string label = "^XA^FO0,0^FD" + std::string(16 << 20, 'x') + "^FS^XZ";
  printer_.SetReadingPaused(true);
  auto queue = Open(5000ms);
  const int id = queue->Queue(label).jobId;
  ASSERT_TRUE(Eventually([&] { return printer_.LabelStarted(); }));
  std::thread stopper([&] { queue->Stop(); });
  // Past the worker's check for a stop (every 0.1 s) before the printer reads on.
  std::this_thread::sleep_for(300ms);
  printer_.SetReadingPaused(false);
  stopper.join();
  ASSERT_EQ(printer_.Received().size(), 1u);
  EXPECT_EQ(printer_.Received()[0].size(), label.size());
  EXPECT_EQ(store_.NetworkLabelState(id), "sent");
}

// A label cut off while it was written (the program ended) and the printer still holding
// the part it got: sent again, it would follow that part. It waits until the printer lets go.
TEST_F(NetworkQueueTest, ALabelCutOffWaitsWhileThePrinterHoldsAPartialFormat) {
  const std::int64_t id = store_.QueueNetworkLabel("Net_ZPL", "^XAcut^XZ", 1);
  store_.SetNetworkLabelState(id, "sending", 2);
  printer_.SetPartialFormat(true);
  auto queue = Open();
  // The second query comes after the first reading was acted on.
  ASSERT_TRUE(Eventually([&] { return printer_.StatusQueries() >= 2; }));
  EXPECT_TRUE(printer_.Received().empty());
  EXPECT_EQ(store_.NetworkLabelState(id), "sending");
  printer_.SetPartialFormat(false);
  ASSERT_TRUE(Eventually([&] { return printer_.Received().size() == 1; }));
  EXPECT_EQ(printer_.Received()[0], "^XAcut^XZ");
}

}  // namespace
}  // namespace printrelay
