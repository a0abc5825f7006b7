#pragma once
// Every print request on the record, and the caller's RequestId honoured: a request whose id
// was already seen within a day prints nothing and is answered as the first one was.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/http_reply.h"
#include "service/job_store.h"
#include "service/print_handoff.h"
#include "job/print_job.h"

namespace printrelay {

// How long a RequestId keeps its first reply, and how long it may be.
inline constexpr std::chrono::hours kRequestIdLifetime{24};
inline constexpr std::size_t kMaxRequestIdBytes = 255;

TimeMs SystemTimeMs();

class JobJournal {
 public:
  using Clock = std::function<TimeMs()>;
  // Told, once, that the record could not be written; printing goes on without it.
  using ProblemReport = std::function<void(const std::string& message)>;
  // Prints the request and answers it, appending each label CUPS took to `printed`. Must not
  // throw: a failure is an error reply.
  using Printing = std::function<HttpReply(std::vector<PrintedLabel>& printed)>;

  // Without a store the ids are remembered by this process only.
  JobJournal(JobStore* store, ProblemReport report, Clock clock = SystemTimeMs);

  // Records the request and runs `print`, unless requestId (not empty) was seen before: then
  // the first request's reply, waiting for it while that request still prints; 422 when the
  // earlier request had other fields.
  HttpReply Run(const std::string& endpoint, const std::string& requestId,
                const PrintJobRecord& fields, const Printing& print);

  // Reading the record back. Each throws JobStoreError when there is no record to read.
  // The request with this RequestId (of any age), else the one whose label became CUPS job
  // `key` when `key` is a number.
  std::optional<StoredRequest> Find(const std::string& key);
  // The newest `limit` requests, newest first.
  std::vector<StoredRequest> Recent(std::int64_t limit);
  // Keeps a label's job state as CUPS reported it; a failure is reported like any write.
  void NoteState(const PrintedLabel& label, const std::string& state);
  // Writes that failed since the start (each one, not only the first that was reported).
  std::uint64_t WriteFailures() const { return writeFailures_.load(); }

 private:
  struct Entry {
    std::string endpoint;
    PrintJobRecord fields;
    TimeMs receivedAt = 0;
    bool done = false;
    HttpReply reply;
  };

  HttpReply Record(const std::string& endpoint, const std::string& requestId,
                   const PrintJobRecord& fields, TimeMs receivedAt, const Printing& print);
  void Expire(TimeMs now);
  JobStore& RequireStore();
  // Runs a write to the store; a failure is reported once and otherwise ignored.
  template <typename Write>
  bool Guarded(Write write);

  JobStore* store_;
  ProblemReport report_;
  std::atomic<std::uint64_t> writeFailures_{0};
  Clock clock_;
  std::mutex reportMutex_;
  bool reported_ = false;
  std::atomic<std::size_t> sincePrune_{0};

  std::mutex mutex_;
  std::condition_variable finished_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> recent_;
  std::deque<std::pair<TimeMs, std::string>> arrivals_;  // oldest first, for expiry
};

}  // namespace printrelay
