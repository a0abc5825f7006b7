/*
 * Exercises PrintHandOff by swapping the printer for label routines that only record what they are
 * given. A request's fields enter through PrintSingle or PrintBatch, the hand-off passes a routine
 * to the fake main thread, and the recorded labels are read back to check order, numbering and
 * failures. Two kinds of label routine appear: one prints straight away on the main thread, the
 * other does its preparation on the request's thread and returns a closure for the main thread to
 * run. Several tests also probe JobLock afterwards, since a lock left taken would block later
 * requests.
 */
#include "service/print_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_main_thread.h"

namespace printrelay {
namespace {

using namespace std::chrono_literals;

// Records the labels the label routine was given, label by label. It can be told to fail at a
// given label, or to hold a label until released.
class RecordingLabels {
 public:
  explicit RecordingLabels(testing::FakeMainThread& mainThread) : mainThread_(mainThread) {}

  // Holding comes before failing, and failing before recording, so a held label is not in
  // Printed() until it is released, and a failed one never gets there. LastSeen() knows both,
  // because the record is stored first.
  PrintedLabel PrintJobLabel(const PrintJobRecord& PrintJob) {
    EXPECT_TRUE(mainThread_.IsMainThread());
    std::unique_lock lock(mutex_);
    lastSeen_ = PrintJob;
    // Counts attempts rather than successes. With FailAt(3) and two labels printed, the third call
    // gets 2+1+0 = 3 and throws; the next gets 2+1+1 = 4, so the same failure does not strike
    // twice.
    const int number = static_cast<int>(printed_.size()) + 1 + failures_;
    if (number == holdAt_) {
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets the test thread call Printed() or Release() while
      // the label is held.
      changed_.wait(lock, [this] { return !held_; });
    }
    if (number == failAt_) {
      ++failures_;
      throw std::runtime_error("Printer selected is not valid");
    }
    printed_.push_back(PrintJob);
    changed_.notify_all();
    return PrintedLabel{number, "Label"};
  }

  // Set without the mutex, so call FailAt and HoldAt before any thread starts printing.
  void FailAt(int label) { failAt_ = label; }
  void HoldAt(int label) { holdAt_ = label; }
  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    // held_ stays true until Release(), so a label that was held before this call is still
    // noticed.
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return held_; }));
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    holdAt_ = 0;
    changed_.notify_all();
  }
  // Hands out a copy, so a test can inspect it without the lock while other threads print on.
  std::vector<PrintJobRecord> Printed() {
    std::lock_guard lock(mutex_);
    return printed_;
  }
  // The last label the routine was given, printed or not.
  PrintJobRecord LastSeen() {
    std::lock_guard lock(mutex_);
    return lastSeen_;
  }

 private:
  testing::FakeMainThread& mainThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PrintJobRecord> printed_;
  PrintJobRecord lastSeen_;
  int failures_ = 0;
  // Label numbers start at 1, so 0 here and in holdAt_ means no label is picked.
  int failAt_ = 0;
  int holdAt_ = 0;
  bool held_ = false;
};

class PrintHandOffTest : public ::testing::Test {
 protected:
  PrintHandOffTest() {
    handOff.emplace([this](const std::function<void()>& routine) { mainThread.Call(routine); },
                    [this](const PrintJobRecord& job) { return labels.PrintJobLabel(job); });
  }

  // Gives the lock straight back when it gets it, so the probe leaves the state as it found it.
  static bool JobLockIsFree() {
    if (!JobLock.try_lock()) return false;
    JobLock.unlock();
    return true;
  }

  static PrintJobRecord Fields(std::string orderNo, std::string sumPcs, std::string curPcs = "") {
    return PrintJobRecord{"Supplier", "Code", "Member",          std::move(orderNo),
                          "Addr",     "Area", std::move(sumPcs), std::move(curPcs)};
  }

  testing::FakeMainThread mainThread;
  RecordingLabels labels{mainThread};
  // Declared last so that it is destroyed first: its callables reach into labels and mainThread,
  // which must outlive it.
  std::optional<PrintHandOff> handOff;
};

TEST_F(PrintHandOffTest, SingleStoresTheEightFieldsAsGiven) {
  // "three" and "x1" are no integers: a single label passes both counts through as text, where a
  // batch would refuse such a total.
  handOff->PrintSingle(PrintJobRecord{"S", "C", "M", "A7", "Ad", "Ar", "three", "x1"});
  const auto printed = labels.Printed();
  ASSERT_EQ(printed.size(), 1u);
  const PrintJobRecord& job = printed[0];
  EXPECT_EQ(job.Supplier, "S");
  EXPECT_EQ(job.Code, "C");
  EXPECT_EQ(job.Member, "M");
  EXPECT_EQ(job.OrderNo, "A7");  // no piece suffix on a single label
  EXPECT_EQ(job.Addr, "Ad");
  EXPECT_EQ(job.Area, "Ar");
  EXPECT_EQ(job.SumPcs, "three");
  EXPECT_EQ(job.CurPcs, "x1");
  EXPECT_TRUE(JobLockIsFree());
}

TEST_F(PrintHandOffTest, BatchNumbersEachPieceOnTheRequestsOrderNumber) {
  handOff->PrintBatch(Fields("A7", "3", "99"));
  const auto printed = labels.Printed();
  ASSERT_EQ(printed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(printed[i].OrderNo, "A7-" + std::to_string(i + 1));
    EXPECT_EQ(printed[i].CurPcs, std::to_string(i + 1));  // the request's CurPcs is ignored
    EXPECT_EQ(printed[i].SumPcs, "3");
    EXPECT_EQ(printed[i].Supplier, "Supplier");
    EXPECT_EQ(printed[i].Area, "Area");
  }
  EXPECT_TRUE(JobLockIsFree());
}

TEST_F(PrintHandOffTest, BatchTotalsThatPrintLabels) {
  struct Case {
    const char* sumPcs;
    int labels;
  };
  // A dollar sign or 0x marks hexadecimal, and leading blanks and a plus sign are accepted. A
  // leading zero does not mean octal: "010" gives ten labels, not eight.
  const Case cases[] = {{"$3", 3}, {"0x2", 2}, {"  2", 2}, {"+1", 1}, {"010", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sumPcs);
    // The recorder keeps the labels of earlier cases, so each case counts only its own growth:
    // after "$3" there are 3, after "0x2" 5, a difference of 2.
    const std::size_t before = labels.Printed().size();
    handOff->PrintBatch(Fields("B", c.sumPcs));
    const auto printed = labels.Printed();
    ASSERT_EQ(printed.size() - before, static_cast<std::size_t>(c.labels));
    EXPECT_EQ(printed.back().SumPcs, c.sumPcs);  // shown as the request gave it
    EXPECT_EQ(printed.back().OrderNo, "B-" + std::to_string(c.labels));
  }
}

TEST_F(PrintHandOffTest, BatchTotalOfZeroOrLessPrintsNothingAndSucceeds) {
  // "$FFFFFFFF" belongs here because its 32 set bits are -1 as a signed 32-bit number.
  for (const char* sumPcs : {"0", "-2", "-0", "$FFFFFFFF"}) {
    SCOPED_TRACE(sumPcs);
    EXPECT_NO_THROW(handOff->PrintBatch(Fields("Z", sumPcs)));
    EXPECT_TRUE(labels.Printed().empty());
    EXPECT_TRUE(JobLockIsFree());
  }
}

// Blanks are accepted in front of a number but not behind it, and a tab is not accepted as a
// blank. 2147483648 is one more than a signed 32-bit integer holds.
TEST_F(PrintHandOffTest, BatchTotalThatIsNoIntegerFailsWithItsTextAndPrintsNothing) {
  // "" is also what a missing SumPcs field reads as.
  for (const char* sumPcs : {"3 ", "3a", "", " ", "$", "-", "0x", "2147483648", "\t3"}) {
    SCOPED_TRACE(sumPcs);
    try {
      handOff->PrintBatch(Fields("A7", sumPcs));
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()),
                std::string("'") + sumPcs + "' is not a valid integer value");
    }
    EXPECT_TRUE(labels.Printed().empty());
    EXPECT_TRUE(JobLockIsFree());
  }
}

TEST_F(PrintHandOffTest, FailingLabelStopsTheBatchAndReleasesTheLock) {
  labels.FailAt(3);
  std::vector<PrintedLabel> taken;
  try {
    handOff->PrintBatch(Fields("F", "5"),
                        [&taken](const PrintedLabel& label) { taken.push_back(label); });
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Printer selected is not valid");
  }
  // The caller still learns of the two labels CUPS took.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].jobId, 1);
  EXPECT_EQ(taken[1].jobId, 2);
  auto printed = labels.Printed();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1].OrderNo, "F-2");
  EXPECT_EQ(labels.LastSeen().OrderNo, "F-3");  // the label that failed
  EXPECT_TRUE(JobLockIsFree());

  // A later request must still get through, which it could not if the failed batch had kept the
  // lock.
  handOff->PrintSingle(Fields("next", "1", "1"));
  printed = labels.Printed();
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[2].OrderNo, "next");
}

TEST_F(PrintHandOffTest, ConcurrentSinglesPrintWholeLabelsOneAfterAnother) {
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, i] {
      const std::string id = std::to_string(i);
      // All eight fields carry the client's own number, so a label mixed from two requests would
      // show as a mismatch.
      handOff->PrintSingle(PrintJobRecord{id, id, id, id, id, id, id, id});
    });
  }
  for (auto& client : clients) client.join();
  const auto printed = labels.Printed();
  ASSERT_EQ(printed.size(), static_cast<std::size_t>(kClients));
  // Sixteen labels with no number repeated means that each client printed exactly once.
  std::vector<bool> seen(kClients, false);
  for (const PrintJobRecord& job : printed) {
    // Every field of a label comes from the same request.
    for (const std::string* field :
         {&job.Supplier, &job.Code, &job.Member, &job.Addr, &job.Area, &job.SumPcs, &job.CurPcs}) {
      EXPECT_EQ(*field, job.OrderNo);
    }
    const int id = std::stoi(job.OrderNo);
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
  }
}

TEST_F(PrintHandOffTest, PrintArrivingDuringABatchWaitsForItsLastLabel) {
  // Holding the second of three labels stops the batch midway, with one label printed and one
  // still to come.
  labels.HoldAt(2);
  std::thread batch([this] { handOff->PrintBatch(Fields("A7", "3")); });
  labels.WaitUntilHeld();
  std::atomic<bool> singleDone = false;
  std::thread single([&] {
    handOff->PrintSingle(Fields("S1", "1", "1"));
    singleDone = true;
  });
  // Gives the single request time to overtake the batch if it could. A slow start of its thread
  // cannot fail the test, only a print that finishes too early can.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(singleDone);
  labels.Release();
  batch.join();
  single.join();
  const auto printed = labels.Printed();
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(printed[0].OrderNo, "A7-1");
  EXPECT_EQ(printed[1].OrderNo, "A7-2");
  EXPECT_EQ(printed[2].OrderNo, "A7-3");
  EXPECT_EQ(printed[3].OrderNo, "S1");
}

// A request that printed nothing learns it as ShuttingDown (its caller may safely send it
// again); a batch cut short says how far it came and which jobs its labels became.
TEST_F(PrintHandOffTest, AfterCloseWaitingRequestsEndWithoutPrinting) {
  labels.HoldAt(1);
  std::thread batch([this] {
    try {
      handOff->PrintBatch(Fields("A7", "3"));
      ADD_FAILURE() << "the batch printed on after Close";
    } catch (const ShuttingDown&) {
      ADD_FAILURE() << "a batch that printed a label told as one that printed nothing";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(),
                   "The service is shutting down: it stopped the batch after 1 of 3 labels "
                   "(CUPS jobs 1)");
    }
  });
  labels.WaitUntilHeld();
  std::thread waiting([this] {
    try {
      handOff->PrintSingle(Fields("late", "1", "1"));
      ADD_FAILURE() << "a request printed after Close";
    } catch (const ShuttingDown& failure) {
      EXPECT_STREQ(failure.what(), "The service is shutting down");
    }
  });
  // Lets the single request reach the hand-off first, though it must end in ShuttingDown whether
  // it arrives before or after Close.
  std::this_thread::sleep_for(50ms);
  // Close has to come before Release, or the batch could go on to its second label. It also has to
  // return while a label is still held, since this same thread does the releasing.
  handOff->Close();
  labels.Release();
  batch.join();
  waiting.join();
  const auto printed = labels.Printed();
  ASSERT_EQ(printed.size(), 1u);  // the label already under way stays printed
  EXPECT_EQ(printed[0].OrderNo, "A7-1");
  EXPECT_TRUE(JobLockIsFree());
  // Closing is final: a batch that arrives later is refused too.
  EXPECT_THROW(handOff->PrintBatch(Fields("B", "2")), ShuttingDown);
}

}  // namespace
}  // namespace printrelay

namespace printrelay {
namespace {

// Labels made ready on the request's thread and printed on the main thread, counting how often
// each order number was made ready.
struct PreparedLabels {
  explicit PreparedLabels(testing::FakeMainThread& thread) : mainThread(thread) {}

  ReadyLabel Prepare(const PrintJobRecord& label) {
    EXPECT_FALSE(mainThread.IsMainThread());
    std::lock_guard lock(mutex);
    // Counted before the refusal, so a refused label shows up in made as well.
    ++made[label.OrderNo];
    if (label.OrderNo == refused) throw std::runtime_error("The order number is too long");
    // The closure runs after Prepare has returned, so it keeps its own copy of the label and takes
    // the mutex afresh.
    return [this, label] {
      EXPECT_TRUE(mainThread.IsMainThread());
      std::lock_guard lock(mutex);
      printed.push_back(label.OrderNo);
      return PrintedLabel{static_cast<int>(printed.size()), "Label"};
    };
  }

  testing::FakeMainThread& mainThread;
  // Guards made and printed, which are filled from different threads.
  std::mutex mutex;
  std::map<std::string, int> made;
  std::vector<std::string> printed;
  std::string refused;
};

TEST(PrintHandOffPreparation, EachLabelIsMadeReadyOnceOnTheRequestsThread) {
  testing::FakeMainThread mainThread;
  PreparedLabels labels(mainThread);
  PrintHandOff handOff([&](const std::function<void()>& routine) { mainThread.Call(routine); },
                       [&](const PrintJobRecord& label) { return labels.Prepare(label); });
  PrintJobRecord fields;
  fields.OrderNo = "A7";
  fields.SumPcs = "3";
  handOff.PrintSingle(fields);
  handOff.PrintBatch(fields);
  EXPECT_EQ(labels.printed, (std::vector<std::string>{"A7", "A7-1", "A7-2", "A7-3"}));
  EXPECT_EQ(labels.made, (std::map<std::string, int>{{"A7", 1}, {"A7-1", 1}, {"A7-2", 1},
                                                      {"A7-3", 1}}));
}

TEST(PrintHandOffPreparation, ABatchWithALabelThatCannotBeMadeReadyPrintsNothing) {
  testing::FakeMainThread mainThread;
  PreparedLabels labels(mainThread);
  // The third of four labels is refused. Had the batch printed each label as soon as it was ready,
  // A7-1 and A7-2 would be out already; an empty list shows that all are prepared before the first
  // is printed.
  labels.refused = "A7-3";
  PrintHandOff handOff([&](const std::function<void()>& routine) { mainThread.Call(routine); },
                       [&](const PrintJobRecord& label) { return labels.Prepare(label); });
  PrintJobRecord fields;
  fields.OrderNo = "A7";
  fields.SumPcs = "4";
  EXPECT_THROW(handOff.PrintBatch(fields), std::runtime_error);
  EXPECT_TRUE(labels.printed.empty());
}

}  // namespace
}  // namespace printrelay
