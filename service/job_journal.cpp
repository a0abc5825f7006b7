#include "service/job_journal.h"

#include <algorithm>
#include <utility>

namespace printrelay {
namespace {

constexpr TimeMs kLifetimeMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kRequestIdLifetime).count();
// The store drops old requests now and then, not on every request; its size is looked at more
// often (that costs a glance at two counters), so a flood cannot take it far past its most.
constexpr std::size_t kRequestsBetweenPrunes = 1000;
constexpr std::size_t kRequestsBetweenSizeChecks = 50;

// How many ids this process keeps answers for itself, when the record cannot hold them: the
// oldest go first beyond it, so a flood of new ids cannot fill the memory.
constexpr std::size_t kMaxRememberedIds = 10000;

// A stored request as the one that came again. Records of older versions have no digest; their
// fields are whole.
bool SameRequest(const StoredRequest& stored, const std::string& endpoint,
                 const PrintJobRecord& fields, const std::string& digest) {
  if (stored.endpoint != endpoint) return false;
  if (!stored.fieldsDigest.empty()) return stored.fieldsDigest == digest;
  const PrintJobRecord& a = stored.fields;
  return a.Supplier == fields.Supplier && a.Code == fields.Code && a.Member == fields.Member &&
         a.OrderNo == fields.OrderNo && a.Addr == fields.Addr && a.Area == fields.Area &&
         a.SumPcs == fields.SumPcs && a.CurPcs == fields.CurPcs && a.Printer == fields.Printer &&
         a.Extra == fields.Extra;
}

HttpReply Repeated(HttpReply reply) {
  reply.repeat = true;
  return reply;
}

HttpReply ConflictReply() {
  return PlainTextReply(422, "Unprocessable Content",
                        "This RequestId was already used for a print request with other fields; "
                        "nothing was printed");
}

// The first request was on its way when the program ended: whether its labels came out is not
// known, so nothing is printed again.
HttpReply InterruptedReply() {
  return PlainTextReply(500, "Internal Server Error",
                        "The first request with this RequestId did not finish: printRelay ended "
                        "while it printed. Nothing was printed now; check the labels");
}

}  // namespace

TimeMs SystemTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JobJournal::JobJournal(JobStore* store, ProblemReport report, Clock clock)
    : store_(store), report_(std::move(report)), clock_(std::move(clock)) {
  if (store_ != nullptr) Guarded([&] {
    store_->Prune(clock_());
    store_->PruneToSize();
  });
}

template <typename Write>
bool JobJournal::Guarded(Write write) {
  try {
    write();
    if (std::optional<std::string> notice = store_->TakeNotice(); notice && report_)
      report_("Job records: " + *notice);
    return true;
  } catch (const JobStoreError& error) {
    ++writeFailures_;
    std::lock_guard lock(reportMutex_);
    if (!reported_ && report_) report_(std::string("Job records not written: ") + error.what());
    reported_ = true;
    return false;
  }
}

HttpReply JobJournal::Run(const std::string& endpoint, const std::string& requestId,
                          const PrintJobRecord& fields, const Printing& print,
                          const Resuming& resume) {
  const TimeMs now = clock_();
  if (requestId.empty()) return Record(endpoint, requestId, fields, now, print).reply;

  const std::string digest = FieldsDigest(fields);
  std::shared_ptr<Entry> entry;
  std::optional<StoredRequest> unfinished;
  {
    std::unique_lock lock(mutex_);
    Expire(now);
    if (auto seen = recent_.find(requestId); seen != recent_.end()) {
      const std::shared_ptr<Entry> first = seen->second;
      if (first->endpoint != endpoint || first->digest != digest) return ConflictReply();
      finished_.wait(lock, [&] { return first->done; });
      return Repeated(first->reply);
    }
    // Not seen by this process: perhaps by the one before a restart.
    std::optional<StoredRequest> stored;
    if (store_ != nullptr)
      Guarded([&] { stored = store_->FindByRequestId(requestId, now - kLifetimeMs); });
    if (stored) {
      if (!SameRequest(*stored, endpoint, fields, digest)) return ConflictReply();
      if (stored->reply) return Repeated(*stored->reply);
      if (!resume || stored->labels.empty()) return InterruptedReply();
      // Repeats that come meanwhile wait for this one's answer.
      unfinished = std::move(stored);
    }
    entry = std::make_shared<Entry>(Entry{endpoint, digest, now, false, {}});
    recent_.emplace(requestId, entry);
  }

  Outcome outcome;
  try {
    outcome = unfinished ? Resume(*unfinished, resume)
                         : Record(endpoint, requestId, fields, now, print);
  } catch (...) {
    // Never leave a waiting repeat hanging.
    std::lock_guard lock(mutex_);
    entry->reply = PlainTextReply(500, "Internal Server Error", "Unknown failure");
    entry->done = true;
    finished_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    entry->reply = outcome.reply;
    entry->done = true;
    if (outcome.idFree || outcome.onRecord) {
      // The record answers the repeats from now on (or there is nothing to answer).
      auto seen = recent_.find(requestId);
      if (seen != recent_.end() && seen->second == entry) recent_.erase(seen);
    } else {
      arrivals_.emplace_back(now, requestId);
      while (arrivals_.size() > kMaxRememberedIds) {
        auto oldest = recent_.find(arrivals_.front().second);
        if (oldest != recent_.end() && oldest->second->done &&
            oldest->second->receivedAt == arrivals_.front().first)
          recent_.erase(oldest);
        arrivals_.pop_front();
      }
    }
  }
  finished_.notify_all();
  return outcome.reply;
}

JobJournal::Outcome JobJournal::Record(const std::string& endpoint, const std::string& requestId,
                                       const PrintJobRecord& fields, TimeMs receivedAt,
                                       const Printing& print) {
  std::int64_t row = 0;
  if (store_ != nullptr) {
    Guarded([&] {
      const std::size_t count = ++sincePrune_;
      if (count % kRequestsBetweenPrunes == 0) store_->Prune(receivedAt);
      if (count % kRequestsBetweenSizeChecks == 0) store_->PruneToSize();
      row = store_->AddRequest(receivedAt, endpoint, requestId, fields);
    });
  }
  RequestLabels printed(this, row);
  Outcome outcome;
  try {
    outcome.reply = print(printed);
  } catch (const RequestCutOff& cutOff) {
    // What a repeat gets is decided by what the labels did, so no reply is kept.
    outcome.reply = cutOff.reply;
    outcome.idFree = printed.All().empty();
    if (outcome.idFree && row != 0) Guarded([&] { store_->Forget(row); });
    return outcome;
  }
  if (row != 0) {
    outcome.onRecord = Guarded([&] { store_->Finish(row, clock_(), printed.All(), outcome.reply); });
  }
  return outcome;
}

JobJournal::Outcome JobJournal::Resume(const StoredRequest& stored, const Resuming& resume) {
  Outcome outcome;
  std::optional<HttpReply> reply;
  try {
    reply = resume(stored.labels);
  } catch (const RequestCutOff& cutOff) {
    outcome.reply = cutOff.reply;
    return outcome;
  }
  if (!reply) {
    outcome.reply = InterruptedReply();
    return outcome;
  }
  outcome.reply = std::move(*reply);
  outcome.onRecord =
      Guarded([&] { store_->Finish(stored.id, clock_(), stored.labels, outcome.reply); });
  return outcome;
}

void JobJournal::NoteLabel(std::int64_t row, std::int64_t piece, const PrintedLabel& label) {
  if (store_ != nullptr && row != 0) Guarded([&] { store_->AddLabel(row, piece, label); });
}

void RequestLabels::Add(const PrintedLabel& label) {
  labels_.push_back(label);
  if (journal_ != nullptr)
    journal_->NoteLabel(row_, static_cast<std::int64_t>(labels_.size()), label);
}

std::optional<StoredRequest> JobJournal::Find(const std::string& key) {
  JobStore& store = RequireStore();
  if (std::optional<StoredRequest> found = store.FindByRequestId(key, 0)) return found;
  const bool number = !key.empty() && key.size() <= 9 &&
                      std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return std::nullopt;
  return store.FindByCupsJob(std::stoi(key));
}

std::vector<StoredRequest> JobJournal::Recent(std::int64_t limit) {
  return RequireStore().Recent(limit);
}

void JobJournal::NoteState(const PrintedLabel& label, const std::string& state) {
  if (store_ != nullptr) Guarded([&] { store_->SetLabelState(label, state); });
}

JobStore& JobJournal::RequireStore() {
  if (store_ == nullptr) throw JobStoreError("Job records are not kept: the record file could not be opened");
  return *store_;
}

void JobJournal::Expire(TimeMs now) {
  while (!arrivals_.empty() && arrivals_.front().first < now - kLifetimeMs) {
    auto entry = recent_.find(arrivals_.front().second);
    // A later request with the same id (the first one's went) keeps it.
    if (entry != recent_.end() && entry->second->done &&
        entry->second->receivedAt == arrivals_.front().first)
      recent_.erase(entry);
    arrivals_.pop_front();
  }
}

}  // namespace printrelay
