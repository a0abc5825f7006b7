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
#include "job/print_job.h"

namespace printrelay {

// How long a RequestId keeps its first reply, and how long it may be.
inline constexpr std::chrono::hours kRequestIdLifetime{24};
inline constexpr std::size_t kMaxRequestIdBytes = 255;

TimeMs SystemTimeMs();

class JobJournal;

// Thrown by a print when the program ends under its request: the caller gets `reply`, and the
// record stays unfinished, so a repeat after a restart is judged by what its labels did. A
// request that made no label leaves no record, and its id free: the repeat prints.
struct RequestCutOff {
  HttpReply reply;
};

// The labels a request has made so far; each is on record the moment CUPS took it.
class RequestLabels {
 public:
  RequestLabels() = default;
  void Add(const PrintedLabel& label);
  const std::vector<PrintedLabel>& All() const { return labels_; }

 private:
  friend class JobJournal;
  RequestLabels(JobJournal* journal, std::int64_t row) : journal_(journal), row_(row) {}
  JobJournal* journal_ = nullptr;
  std::int64_t row_ = 0;
  std::vector<PrintedLabel> labels_;
};

class JobJournal {
 public:
  using Clock = std::function<TimeMs()>;
  // Told, once, that the record could not be written; printing goes on without it.
  using ProblemReport = std::function<void(const std::string& message)>;
  // Prints the request and answers it, adding each label CUPS took to `printed`. Throws
  // nothing but RequestCutOff: a failure is an error reply.
  using Printing = std::function<HttpReply(RequestLabels& printed)>;
  // The reply to a repeat of a request that the program's end left unfinished after it made
  // `labels`; nullopt when whether all of its labels were made is not known. May throw
  // RequestCutOff.
  using Resuming =
      std::function<std::optional<HttpReply>(const std::vector<PrintedLabel>& labels)>;

  // Without a store the ids are remembered by this process only.
  JobJournal(JobStore* store, ProblemReport report, Clock clock = SystemTimeMs);

  // Records the request and runs `print`, unless requestId (not empty) was seen before: then
  // the first request's reply, waiting for it while that request still prints; 422 when the
  // earlier request had other fields. A first request the program's end left unfinished is
  // answered through `resume` (when given) and its reply kept.
  HttpReply Run(const std::string& endpoint, const std::string& requestId,
                const PrintJobRecord& fields, const Printing& print, const Resuming& resume = {});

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
    std::string digest;  // FieldsDigest
    TimeMs receivedAt = 0;
    bool done = false;
    HttpReply reply;
  };

  friend class RequestLabels;
  // The reply, and whether the request left its id free (it printed nothing).
  struct Outcome {
    HttpReply reply;
    bool idFree = false;
    bool onRecord = false;  // the record holds the reply
  };
  Outcome Record(const std::string& endpoint, const std::string& requestId,
                 const PrintJobRecord& fields, TimeMs receivedAt, const Printing& print);
  Outcome Resume(const StoredRequest& stored, const Resuming& resume);
  void NoteLabel(std::int64_t row, std::int64_t piece, const PrintedLabel& label);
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
  // The ids of requests still printing, and of those finished whose reply the record could not
  // keep (at most kMaxRememberedIds of these, in `arrivals_`, oldest first).
  std::unordered_map<std::string, std::shared_ptr<Entry>> recent_;
  std::deque<std::pair<TimeMs, std::string>> arrivals_;
};

}  // namespace printrelay
