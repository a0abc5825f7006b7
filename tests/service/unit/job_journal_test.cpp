// The job records and the RequestId rule, on a real SQLite file in a temporary folder.
#include "service/job_journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/job_store.h"
#include "support/temp_dir.h"

namespace printrelay {
namespace {

using namespace std::chrono_literals;

constexpr TimeMs kHourMs = 3600 * 1000;
constexpr TimeMs kStart = 1'700'000'000'000;

PrintJobRecord Fields(std::string orderNo) {
  // Code page bytes, as the decoder delivers them: 张伟 in GBK.
  return PrintJobRecord{"Supplier", "C1", "\xD5\xC5\xCE\xB0", std::move(orderNo), "Addr", "Ar",
                        "3",        "1"};
}

HttpReply Reply(std::string body) {
  HttpReply reply;
  reply.contentType = "text/html; charset=utf-8";
  reply.body = std::move(body);
  return reply;
}

// Counts and answers the prints it is asked for: each label becomes CUPS job 100, 101, ...
class Printer {
 public:
  JobJournal::Printing Print(std::string body = "printed") {
    return [this, body](RequestLabels& printed) {
      std::unique_lock lock(mutex_);
      const int job = 100 + calls_++;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      printed.Add(PrintedLabel{job, "Label_Printer_2"});
      return Reply(body + " " + std::to_string(job));
    };
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Hold() { held_ = true; }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void WaitForCall(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return calls_ >= n; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool held_ = false;
};

class JobJournalTest : public ::testing::Test {
 protected:
  std::string DbPath() const { return dir_ / "printRelay.db"; }
  JobJournal::Clock Clock() {
    return [this] { return now_.load(); };
  }
  JobJournal::ProblemReport Report() {
    return [this](const std::string& message) { problems_.push_back(message); };
  }

  testing::TempDir dir_;
  std::atomic<TimeMs> now_{kStart};
  std::vector<std::string> problems_;
  Printer printer_;
};

TEST_F(JobJournalTest, StoreKeepsTheRequestItsLabelsAndItsReplyByteForByte) {
  JobStore store(DbPath());
  const std::string id = "order'; DROP TABLE requests; --";  // bound, never spliced
  const std::int64_t row = store.AddRequest(kStart, "/batchprint", id, Fields("A7"));
  HttpReply reply = Reply(std::string("\x00\xFF{\"code\":10000}", 16));
  reply.status = 500;
  reply.reason = "Internal Server Error";
  store.Finish(row, kStart + 5,
               {PrintedLabel{41, "Label_Printer_2"}, PrintedLabel{42, "Label_Printer_2"}}, reply);

  JobStore reopened(DbPath());  // what a restarted program finds
  const auto found = reopened.FindByRequestId(id, kStart);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->endpoint, "/batchprint");
  EXPECT_EQ(found->fields.Member, "\xD5\xC5\xCE\xB0");
  EXPECT_EQ(found->fields.OrderNo, "A7");
  ASSERT_EQ(found->labels.size(), 2u);
  EXPECT_EQ(found->labels[1].jobId, 42);
  EXPECT_EQ(found->labels[1].queue, "Label_Printer_2");
  ASSERT_TRUE(found->reply.has_value());
  EXPECT_EQ(found->reply->status, 500);
  EXPECT_EQ(found->reply->reason, "Internal Server Error");
  EXPECT_EQ(found->reply->body, reply.body);

  EXPECT_FALSE(reopened.FindByRequestId(id, kStart + 1).has_value()) << "received before since";
  EXPECT_FALSE(reopened.FindByRequestId("order", kStart).has_value());
}

TEST_F(JobJournalTest, StorePrunesRequestsOlderThanAWeek) {
  JobStore store(DbPath());
  store.AddRequest(kStart, "/print", "old", Fields("A1"));
  store.AddRequest(kStart + 24 * 6 * kHourMs, "/print", "recent", Fields("A2"));
  store.Prune(kStart + 24 * 7 * kHourMs + 1);
  EXPECT_FALSE(store.FindByRequestId("old", 0).has_value());
  EXPECT_TRUE(store.FindByRequestId("recent", 0).has_value());
}

// The station's own queue for network printers: what a restarted program (a kill included)
// finds is what was on record, bytes intact, in order, each label in its last state.
TEST_F(JobJournalTest, NetworkLabelsWaitAcrossARestartUntilTheyAreOut) {
  const std::string zpl("^XA^FO0,0^GFA,2,2,1,\x00\xFF^FS^XZ", 25);
  std::int64_t first = 0, second = 0, third = 0;
  {
    JobStore store(DbPath());
    first = store.QueueNetworkLabel("Net_ZPL", zpl, kStart);
    second = store.QueueNetworkLabel("Net_ZPL", "second", kStart + 1);
    third = store.QueueNetworkLabel("Net_ZPL", "third", kStart + 2);
    store.QueueNetworkLabel("Net_TSPL", "other printer", kStart + 3);
    store.SetNetworkLabelState(first, "sent", kStart + 4);
    store.SetNetworkLabelState(second, "sending", kStart + 5);
  }
  JobStore store(DbPath());
  std::vector<NetworkLabel> waiting = store.WaitingNetworkLabels("Net_ZPL");
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].id, first);
  EXPECT_EQ(waiting[0].state, "sent");
  EXPECT_EQ(waiting[0].bytes, zpl);
  EXPECT_EQ(waiting[1].state, "sending");
  EXPECT_EQ(waiting[2].state, "queued");

  // Only a label not yet sent can be cancelled.
  EXPECT_FALSE(store.CancelQueuedNetworkLabel(first, kStart + 6));
  EXPECT_TRUE(store.CancelQueuedNetworkLabel(third, kStart + 6));
  EXPECT_FALSE(store.CancelQueuedNetworkLabel(third, kStart + 6));
  // A label cancelled after the worker read the list is not marked sending: it never goes.
  EXPECT_FALSE(store.MarkNetworkLabelSending(third, kStart + 6));
  EXPECT_TRUE(store.MarkNetworkLabelSending(second, kStart + 6));
  store.SetNetworkLabelState(first, "out", kStart + 7);
  waiting = store.WaitingNetworkLabels("Net_ZPL");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, second);
  EXPECT_EQ(store.NetworkLabelState(first), "out");
  EXPECT_EQ(store.NetworkLabelState(third), "cancelled");
  EXPECT_FALSE(store.NetworkLabelState(999).has_value());

  // A week on, what is out goes; what still waits stays, and no id is given twice.
  store.Prune(kStart + 24 * 7 * kHourMs + 10);
  EXPECT_FALSE(store.NetworkLabelState(first).has_value());
  EXPECT_EQ(store.NetworkLabelState(second), "sending");
  EXPECT_EQ(store.WaitingNetworkLabels("Net_TSPL").size(), 1u);
  EXPECT_GT(store.QueueNetworkLabel("Net_ZPL", "next", kStart), third + 1);
}

TEST_F(JobJournalTest, WithoutRequestIdEveryRequestPrints) {
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  EXPECT_EQ(journal.Run("/print", "", Fields("A7"), printer_.Print()).body, "printed 100");
  EXPECT_EQ(journal.Run("/print", "", Fields("A7"), printer_.Print()).body, "printed 101");
  EXPECT_EQ(printer_.Calls(), 2);
  EXPECT_TRUE(problems_.empty());
}

TEST_F(JobJournalTest, ARepeatedRequestIdPrintsOnceAndGetsTheFirstReply) {
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  const HttpReply first = journal.Run("/print", "r-1", Fields("A7"), printer_.Print());
  now_ += 23 * kHourMs;
  const HttpReply again = journal.Run("/print", "r-1", Fields("A7"), printer_.Print("other"));
  EXPECT_EQ(printer_.Calls(), 1);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.contentType, first.contentType);

  // The same id on another label, or the same label on the other endpoint: refused.
  for (const auto& [endpoint, orderNo] :
       {std::pair{"/print", "A8"}, std::pair{"/batchprint", "A7"}}) {
    const HttpReply refused = journal.Run(endpoint, "r-1", Fields(orderNo), printer_.Print());
    EXPECT_EQ(refused.status, 422) << endpoint << " " << orderNo;
    EXPECT_EQ(refused.contentType, "text/plain");
  }
  EXPECT_EQ(printer_.Calls(), 1);

  // A day later the id is free again.
  now_ += 2 * kHourMs;
  EXPECT_EQ(journal.Run("/print", "r-1", Fields("A7"), printer_.Print()).body, "printed 101");
}

// The same id with any one field changed, or on the other endpoint, is another request: refused,
// in this process and after a restart, and nothing prints.
TEST_F(JobJournalTest, ARepeatedRequestIdWithAnyFieldChangedIsRefused) {
  using Change = void (*)(PrintJobRecord&);
  const std::pair<const char*, Change> rows[] = {
      {"Supplier", [](PrintJobRecord& f) { f.Supplier += "x"; }},
      {"Code", [](PrintJobRecord& f) { f.Code += "x"; }},
      {"Member", [](PrintJobRecord& f) { f.Member = "\xC0\xEE\xC4\xC8"; }},  // 李娜
      {"OrderNo", [](PrintJobRecord& f) { f.OrderNo += "x"; }},
      {"Addr", [](PrintJobRecord& f) { f.Addr += "x"; }},
      {"Area", [](PrintJobRecord& f) { f.Area += "x"; }},
      {"SumPcs", [](PrintJobRecord& f) { f.SumPcs = "4"; }},
      {"CurPcs", [](PrintJobRecord& f) { f.CurPcs = "2"; }},
      {"a design's other field",
       [](PrintJobRecord& f) {
         f.Extra = {{"Weight", "5"}};
       }},
      {"endpoint", nullptr},
  };
  for (const bool restarted : {false, true}) {
    for (const auto& [name, change] : rows) {
      SCOPED_TRACE(std::string(name) + (restarted ? ", after a restart" : ""));
      PrintJobRecord other = Fields("A7");
      if (change != nullptr) change(other);
      std::optional<JobStore> store(std::in_place, DbPath());
      std::optional<JobJournal> journal(std::in_place, &*store, Report(), Clock());
      const std::string id = std::string("vary-") + name + (restarted ? "-r" : "");
      const int before = printer_.Calls();
      journal->Run("/print", id, Fields("A7"), printer_.Print());
      if (restarted) {
        journal.reset();
        store.emplace(DbPath());
        journal.emplace(&*store, Report(), Clock());
      }
      const HttpReply refused = journal->Run(change != nullptr ? "/print" : "/batchprint", id,
                                             other, printer_.Print());
      EXPECT_EQ(refused.status, 422);
      EXPECT_EQ(printer_.Calls(), before + 1);
    }
  }
}

// A design's other fields are kept (cut as any field is) and read back; a repeat is the same
// request only with every one of them the same, in this process and after a restart.
TEST_F(JobJournalTest, ADesignsOtherFieldsAreKeptAndTellRepeatsApart) {
  PrintJobRecord fields = Fields("A7");
  fields.Extra = {{"Customer", std::string(1500, 'C')}, {"Weight", "5"}};
  PrintJobRecord otherCase = fields;
  otherCase.Extra[1].name = "weight";  // the design spells it otherwise now: the same parameter
  PrintJobRecord otherValue = fields;
  otherValue.Extra[1].value = "6";
  PrintJobRecord otherTail = fields;
  otherTail.Extra[0].value.back() = 'D';  // beyond what the record keeps
  PrintJobRecord fewer = fields;
  fewer.Extra.pop_back();
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "in this process");
    const std::string id = restarted ? "extra-r" : "extra";
    std::optional<JobStore> store(std::in_place, DbPath());
    std::optional<JobJournal> journal(std::in_place, &*store, Report(), Clock());
    const int before = printer_.Calls();
    const HttpReply first = journal->Run("/print", id, fields, printer_.Print());
    if (restarted) {
      journal.reset();
      store.emplace(DbPath());
      journal.emplace(&*store, Report(), Clock());
    }
    EXPECT_EQ(journal->Run("/print", id, fields, printer_.Print()).body, first.body);
    EXPECT_EQ(journal->Run("/print", id, otherCase, printer_.Print()).body, first.body);
    for (const PrintJobRecord* other : {&otherValue, &otherTail, &fewer})
      EXPECT_EQ(journal->Run("/print", id, *other, printer_.Print()).status, 422);
    EXPECT_EQ(printer_.Calls(), before + 1);

    const auto stored = store->FindByRequestId(id, 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(
        stored->fields.Extra,
        (std::vector<ExtraField>{{"Customer", std::string(JobStore::kMaxStoredFieldBytes, 'C')},
                                 {"Weight", "5"}}));
  }
  // One without any is stored as before: no other fields read back.
  JobStore store(DbPath());
  store.AddRequest(kStart, "/print", "plain", Fields("A8"));
  EXPECT_TRUE(store.FindByRequestId("plain", 0)->fields.Extra.empty());
}

// Requests on record before a design's other fields (or a printer) could be asked for keep their
// digest, so their repeats still match: these are the bytes of the first digest's rule.
TEST(FieldsDigest, ARequestWithoutOtherFieldsKeepsTheDigestItAlwaysHad) {
  const auto hex = [](const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
    return out;
  };
  PrintJobRecord fields = Fields("A7");
  EXPECT_EQ(hex(FieldsDigest(fields)),
            "ba1414d334d87b35123049638d13721de92f043bc5ae778f6d03ca367dc28589");
  fields.Printer = "Other";
  EXPECT_EQ(hex(FieldsDigest(fields)),
            "f5f55323acfae18fdbf35da5ddaa64c26cc22de096f372e1eae4274ea02b1ba7");
}

TEST_F(JobJournalTest, ARepeatWhileTheFirstPrintsWaitsForItsReply) {
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  printer_.Hold();
  HttpReply first, second;
  std::thread a([&] { first = journal.Run("/print", "r-2", Fields("A7"), printer_.Print()); });
  printer_.WaitForCall(1);
  std::thread b([&] { second = journal.Run("/print", "r-2", Fields("A7"), printer_.Print()); });
  std::this_thread::sleep_for(50ms);
  printer_.Release();
  a.join();
  b.join();
  EXPECT_EQ(printer_.Calls(), 1);
  EXPECT_EQ(first.body, "printed 100");
  EXPECT_EQ(second.body, first.body);
}

TEST_F(JobJournalTest, AfterARestartTheStoredReplyAnswers) {
  {
    JobStore store(DbPath());
    JobJournal journal(&store, Report(), Clock());
    journal.Run("/print", "r-3", Fields("A7"), printer_.Print());
    // The program ends while this one prints: its reply is never stored.
    store.AddRequest(now_, "/print", "r-4", Fields("A9"));
  }
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  EXPECT_EQ(journal.Run("/print", "r-3", Fields("A7"), printer_.Print()).body, "printed 100");
  EXPECT_EQ(journal.Run("/print", "r-3", Fields("A8"), printer_.Print()).status, 422);
  const HttpReply unknown = journal.Run("/print", "r-4", Fields("A9"), printer_.Print());
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(unknown.body.find("did not finish"), std::string::npos) << unknown.body;
  EXPECT_EQ(printer_.Calls(), 1);
}

TEST_F(JobJournalTest, ARecordThatCannotBeWrittenNeverStopsAPrintAndIsReportedOnce) {
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  // Another hand takes the table away.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE labels; DROP TABLE requests", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  EXPECT_EQ(journal.Run("/print", "", Fields("A7"), printer_.Print()).body, "printed 100");
  EXPECT_EQ(journal.Run("/print", "r-5", Fields("A7"), printer_.Print()).body, "printed 101");
  // The id is still honoured by this process.
  EXPECT_EQ(journal.Run("/print", "r-5", Fields("A7"), printer_.Print()).body, "printed 101");
  EXPECT_EQ(printer_.Calls(), 2);
  ASSERT_EQ(problems_.size(), 1u);
  EXPECT_NE(problems_[0].find("printRelay.db"), std::string::npos) << problems_[0];
}

// The program ending under a request: one that made no label leaves no record and its id free
// (the repeat after a restart prints); one that made labels keeps them, and its repeat is
// answered from them.
TEST_F(JobJournalTest, ARequestCutShortByTheEndIsJudgedByItsLabels) {
  const auto cutOff = [this](int labels) -> JobJournal::Printing {
    return [this, labels](RequestLabels& printed) -> HttpReply {
      for (int i = 0; i < labels; ++i) {
        printed.Add(PrintedLabel{200 + i, "Label"});
        // On record the moment it is made, before the request ends.
        JobStore reader(DbPath());
        const auto seen = reader.FindByRequestId(labels == 1 ? "made-1" : "made-2", 0);
        EXPECT_TRUE(seen && seen->labels.size() == static_cast<std::size_t>(i + 1));
      }
      throw RequestCutOff{Reply("ending")};
    };
  };
  {
    JobStore store(DbPath());
    JobJournal journal(&store, Report(), Clock());
    EXPECT_EQ(journal.Run("/print", "none", Fields("A1"), cutOff(0)).body, "ending");
    EXPECT_FALSE(store.FindByRequestId("none", 0).has_value());
    EXPECT_EQ(journal.Run("/print", "made-1", Fields("A2"), cutOff(1)).body, "ending");
    EXPECT_EQ(journal.Run("/batchprint", "made-2", Fields("A3"), cutOff(2)).body, "ending");
  }
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  EXPECT_EQ(journal.Run("/print", "none", Fields("A1"), printer_.Print()).body, "printed 100");

  std::vector<int> resumedWith;
  const JobJournal::Resuming resume =
      [&](const std::vector<PrintedLabel>& labels) -> std::optional<HttpReply> {
    for (const PrintedLabel& label : labels) resumedWith.push_back(label.jobId);
    if (labels.size() == 2) return std::nullopt;  // not known whether all were made
    return Reply("resumed");
  };
  EXPECT_EQ(journal.Run("/print", "made-1", Fields("A2"), printer_.Print(), resume).body,
            "resumed");
  EXPECT_EQ(resumedWith, std::vector<int>{200});
  // Kept: the next repeat gets it without asking again.
  EXPECT_EQ(journal.Run("/print", "made-1", Fields("A2"), printer_.Print(), resume).body,
            "resumed");
  EXPECT_EQ(store.FindByRequestId("made-1", 0)->reply->body, "resumed");
  EXPECT_EQ(resumedWith.size(), 1u);
  const HttpReply unknown =
      journal.Run("/batchprint", "made-2", Fields("A3"), printer_.Print(), resume);
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(unknown.body.find("did not finish"), std::string::npos) << unknown.body;
  EXPECT_EQ(printer_.Calls(), 1);
}

// A flood of requests with long fields and new ids: the file stays about its most, the oldest
// requests go first, and each field is kept cut while a repeat is still told apart by every byte.
TEST_F(JobJournalTest, TheRecordStaysWithinItsSizeAndKeepsFieldsCut) {
  constexpr std::int64_t kMost = 1024 * 1024;
  const std::string longAddr(12 * 1024, 'A');
  {
    JobStore store(DbPath());
    store.SetMaxBytes(kMost);
    JobJournal journal(&store, Report(), Clock());
    PrintJobRecord fields = Fields("F");
    fields.Addr = longAddr;
    for (int i = 0; i < 2000; ++i) {
      fields.OrderNo = std::string(200, '7') + std::to_string(i);
      journal.Run("/print", std::string(240, 'r') + std::to_string(i), fields,
                  [](RequestLabels&) { return Reply("too long for a barcode"); });
    }
    EXPECT_TRUE(problems_.empty());
  }
  EXPECT_LE(std::filesystem::file_size(DbPath()), static_cast<std::uintmax_t>(kMost + kMost / 4));
  JobStore store(DbPath());
  EXPECT_FALSE(store.FindByRequestId(std::string(240, 'r') + "0", 0).has_value());
  const auto newest = store.FindByRequestId(std::string(240, 'r') + "1999", 0);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->fields.Addr, longAddr.substr(0, JobStore::kMaxStoredFieldBytes));

  JobJournal journal(&store, Report(), Clock());
  PrintJobRecord same = Fields("A1");
  same.Addr = longAddr;
  journal.Run("/print", "long-1", same, printer_.Print());
  JobStore reopened(DbPath());
  JobJournal restarted(&reopened, Report(), Clock());
  EXPECT_EQ(restarted.Run("/print", "long-1", same, printer_.Print()).status, 200);
  PrintJobRecord otherTail = same;
  otherTail.Addr.back() = 'B';  // beyond what the record keeps
  EXPECT_EQ(restarted.Run("/print", "long-1", otherTail, printer_.Print()).status, 422);
  EXPECT_EQ(printer_.Calls(), 1);
}

// The record file deleted under the running program: noticed at the next request, said once,
// and the records go on in a new file that still holds the earlier ones, so no id prints twice,
// neither now nor after a restart.
TEST_F(JobJournalTest, ARecordFileDeletedWhileRunningIsStartedAgainWithItsRecords) {
  {
    JobStore store(DbPath());
    JobJournal journal(&store, Report(), Clock());
    journal.Run("/print", "del-1", Fields("A1"), printer_.Print());
    ASSERT_TRUE(std::filesystem::remove(DbPath()));
    journal.Run("/print", "del-2", Fields("A2"), printer_.Print());
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("printRelay.db"), std::string::npos) << problems_[0];
    EXPECT_NE(problems_[0].find("deleted"), std::string::npos) << problems_[0];
    EXPECT_TRUE(std::filesystem::exists(DbPath()));
    journal.Run("/print", "del-1", Fields("A1"), printer_.Print());
    journal.Run("/print", "del-3", Fields("A3"), printer_.Print());
    EXPECT_EQ(problems_.size(), 1u) << "said more than once";
  }
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  for (const auto& [id, order] : {std::pair{"del-1", "A1"}, {"del-2", "A2"}, {"del-3", "A3"}})
    journal.Run("/print", id, Fields(order), printer_.Print());
  EXPECT_EQ(printer_.Calls(), 3) << "an id printed twice";
}

// Another program holding the record file locked when printRelay starts: labels print, the
// problem is said once, and the file is tried again at the next request instead of records
// being off for the whole run.
TEST_F(JobJournalTest, ARecordFileLockedAtStartIsTriedAgainLater) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; CREATE TABLE other (x)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  {
    JobStore store(DbPath());
    JobJournal journal(&store, Report(), Clock());
    EXPECT_EQ(journal.Run("/print", "lk-1", Fields("A1"), printer_.Print()).body, "printed 100");
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("printRelay.db"), std::string::npos) << problems_[0];

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(journal.Run("/print", "lk-2", Fields("A2"), printer_.Print()).body, "printed 101");
    EXPECT_TRUE(store.FindByRequestId("lk-2", 0).has_value()) << "records stayed off";
    journal.Run("/print", "lk-1", Fields("A1"), printer_.Print());
    EXPECT_EQ(printer_.Calls(), 2);
  }
  JobStore store(DbPath());
  JobJournal journal(&store, Report(), Clock());
  journal.Run("/print", "lk-2", Fields("A2"), printer_.Print());
  EXPECT_EQ(printer_.Calls(), 2);
}

// A file the first version wrote (labels without a state) gains the column and keeps its rows.
TEST_F(JobJournalTest, StoreOfTheFirstVersionGainsJobStatesAndIsReadBackByJob) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE requests (id INTEGER PRIMARY KEY, received_at INTEGER NOT "
                         "NULL, endpoint TEXT NOT NULL, request_id BLOB, supplier BLOB, code BLOB, "
                         "member BLOB, order_no BLOB, addr BLOB, area BLOB, sum_pcs BLOB, cur_pcs "
                         "BLOB, finished_at INTEGER, reply_status INTEGER, reply_reason BLOB, "
                         "reply_type BLOB, reply_body BLOB);"
                         "CREATE TABLE labels (request INTEGER NOT NULL REFERENCES requests (id) "
                         "ON DELETE CASCADE, piece INTEGER NOT NULL, cups_job INTEGER NOT NULL, "
                         "queue TEXT NOT NULL, PRIMARY KEY (request, piece));"
                         "INSERT INTO requests (id, received_at, endpoint, order_no) "
                         "VALUES (1, 5, '/print', 'A1');"
                         "INSERT INTO labels VALUES (1, 1, 41, 'Label');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  JobStore store(DbPath());
  const std::int64_t second = store.AddRequest(kStart, "/batchprint", "", Fields("A2"));
  store.Finish(second, kStart, {PrintedLabel{42, "Label"}, PrintedLabel{43, "Label"}}, Reply("ok"));
  store.SetLabelState(PrintedLabel{41, "Label"}, "completed");
  store.SetLabelState(PrintedLabel{43, "Other"}, "aborted");  // another queue's job 43

  const auto first = store.FindByCupsJob(41);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->fields.OrderNo, "A1");
  EXPECT_EQ(first->states, std::vector<std::string>{"completed"});
  EXPECT_FALSE(first->reply.has_value());
  const auto batch = store.FindByCupsJob(43);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->id, second);
  EXPECT_EQ(batch->states, (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(store.FindByCupsJob(44).has_value());

  const std::vector<StoredRequest> recent = store.Recent(5);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].fields.OrderNo, "A2");
  EXPECT_EQ(recent[1].fields.OrderNo, "A1");
  EXPECT_EQ(store.Recent(1).size(), 1u);
}

TEST(JobStore, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  testing::TempDir dir;
  const std::string path = dir / "missing/printRelay.db";
  try {
    JobStore store(path);
    ADD_FAILURE() << "opened";
  } catch (const JobStoreError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace printrelay
