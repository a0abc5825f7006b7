#include "app/main_thread_call.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qt_test_support.h"

namespace printrelay {
namespace {

using printrelay::testing::PumpUntil;

bool OnMainThread() { return QThread::currentThread() == qApp->thread(); }

// Waits, without handling events, until that many calls are queued.
void WaitUntilQueued(std::size_t count) {
  for (int i = 0; i < 20000 && PendingMainThreadCalls() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(PendingMainThreadCalls(), count);
}

class MainThreadCallTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallMainThreadCalls(); }
  void TearDown() override { InstallMainThreadCalls(); }  // undo a test's shutdown
};

TEST_F(MainThreadCallTest, OnTheMainThreadItRunsAtOnce) {
  bool ran = false;
  RunOnMainThread([&] { ran = OnMainThread(); });
  EXPECT_TRUE(ran);
  EXPECT_THROW(RunOnMainThread([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST_F(MainThreadCallTest, RunsOnTheMainThreadAndCarriesTheFailureBack) {
  std::atomic<bool> finished = false;
  bool ranOnMain = false;
  std::string caught;
  std::thread worker([&] {
    RunOnMainThread([&] { ranOnMain = OnMainThread(); });
    try {
      RunOnMainThread([] { throw std::invalid_argument("Printer selected is not valid"); });
    } catch (const std::invalid_argument& e) {  // the very type, message intact
      caught = e.what();
    }
    finished = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return finished.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(caught, "Printer selected is not valid");
  EXPECT_EQ(QApplication::topLevelWidgets().size(), 0) << "a failure was shown on the main thread";
}

TEST_F(MainThreadCallTest, CallsRunInTheOrderQueued) {
  constexpr int kCalls = 5;
  std::vector<int> order;
  std::vector<std::thread> workers;
  std::atomic<int> finished = 0;
  // The main thread handles no events while the calls queue up, one after the other.
  for (int i = 0; i < kCalls; ++i) {
    workers.emplace_back([&, i] {
      RunOnMainThread([&, i] { order.push_back(i); });
      ++finished;
    });
    WaitUntilQueued(i + 1);
  }
  ASSERT_TRUE(PumpUntil([&] { return finished == kCalls; }));
  for (auto& w : workers) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MainThreadCallTest, ServicedWhileAMessageBoxIsOpen) {
  std::atomic<bool> printed = false;
  bool underModalBox = false;
  QMessageBox box(QMessageBox::Critical, "t", "open while a label prints", QMessageBox::Ok);
  std::thread worker;
  QTimer::singleShot(0, [&] {
    worker = std::thread([&] {
      RunOnMainThread([&] { underModalBox = QApplication::activeModalWidget() == &box; });
      printed = true;
      QMetaObject::invokeMethod(
          &box, [&] { box.done(QMessageBox::Ok); }, Qt::QueuedConnection);
    });
  });
  QTimer::singleShot(20000, &box, [&] { box.done(QMessageBox::Cancel); });  // only if stuck
  const int result = box.exec();
  worker.join();
  EXPECT_TRUE(printed);
  EXPECT_TRUE(underModalBox);
  EXPECT_EQ(result, QMessageBox::Ok);
}

TEST_F(MainThreadCallTest, ManyThreadsAtOnceNeverOverlap) {
  constexpr int kThreads = 16, kCallsEach = 25;
  int count = 0;
  bool inside = false, overlapped = false;
  std::atomic<int> finished = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i)
        RunOnMainThread([&] {
          overlapped = overlapped || inside || !OnMainThread();
          inside = true;
          // A nested loop, as a printer's spooling or a message box runs one: the next call
          // must still wait for this one.
          QCoreApplication::processEvents();
          ++count;
          inside = false;
        });
      ++finished;
    });
  ASSERT_TRUE(PumpUntil([&] { return finished == kThreads; }));
  for (auto& w : workers) w.join();
  EXPECT_EQ(count, kThreads * kCallsEach);
  EXPECT_FALSE(overlapped);
}

TEST_F(MainThreadCallTest, ShutdownFailsWaitingAndLaterCalls) {
  std::atomic<bool> ran = false;
  auto waiting = std::async(std::launch::async, [&] { RunOnMainThread([&] { ran = true; }); });
  // The main thread handles no events: the call stays queued until the shutdown.
  WaitUntilQueued(1);
  ShutDownMainThreadCalls();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    waiting.get();
    ADD_FAILURE() << "a call that never ran came back as done";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The service is shutting down");
  }
  auto later = std::async(std::launch::async, [&] { RunOnMainThread([&] { ran = true; }); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(later.get(), std::runtime_error);
  QCoreApplication::processEvents();  // the stale wake-ups find nothing to run
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace printrelay
