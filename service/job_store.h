#pragma once
// The record of print requests, kept in one SQLite file: what was asked, which CUPS jobs it
// made and what the caller was answered. Safe to use from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "job/printed_label.h"
#include "job/time_ms.h"
#include "service/http_reply.h"
#include "job/print_job.h"

struct sqlite3;

namespace printrelay {

// What() names the file and SQLite's reason.
class JobStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredRequest {
  std::int64_t id = 0;
  TimeMs receivedAt = 0;
  std::string endpoint;
  std::string requestId;  // empty: the caller gave none
  PrintJobRecord fields;
  std::vector<PrintedLabel> labels;
  std::vector<std::string> states;  // of each label as last read from CUPS; empty: never read
  std::optional<HttpReply> reply;  // none while it prints, or when the program ended first
};

class JobStore {
 public:
  // Requests older than this are pruned, and so are the oldest beyond the count.
  static constexpr std::chrono::hours kKeepFor{24 * 7};
  static constexpr std::int64_t kMaxRequests = 200000;

  // Opens or creates the file (WAL journal). Throws JobStoreError.
  explicit JobStore(const std::string& path);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::string& Path() const { return path_; }

  // Each throws JobStoreError when the file cannot be written or read.
  std::int64_t AddRequest(TimeMs receivedAt, const std::string& endpoint,
                          const std::string& requestId, const PrintJobRecord& fields);
  // A label of the request (piece 1, 2, ...), the moment CUPS took it.
  void AddLabel(std::int64_t request, std::int64_t piece, const PrintedLabel& label);
  // The request and its labels are gone: one that printed nothing before the program ended.
  void Forget(std::int64_t request);
  // The request's labels (pieces 1, 2, ... in order) and its reply, in one transaction.
  void Finish(std::int64_t request, TimeMs finishedAt, const std::vector<PrintedLabel>& labels,
              const HttpReply& reply);
  // The newest request with this id received at or after `since`.
  std::optional<StoredRequest> FindByRequestId(const std::string& requestId, TimeMs since);
  // The newest request one of whose labels became this CUPS job.
  std::optional<StoredRequest> FindByCupsJob(int jobId);
  // The newest `limit` requests, newest first.
  std::vector<StoredRequest> Recent(std::int64_t limit);
  // The label's job state as CUPS last reported it.
  void SetLabelState(const PrintedLabel& label, const std::string& state);
  // Drops what is older than kKeepFor before `now`, and the oldest beyond kMaxRequests.
  void Prune(TimeMs now);

 private:
  class Statement;
  void Execute(const char* sql);
  bool TableExists(const char* table);
  bool HasColumn(const char* table, const char* column);
  StoredRequest ReadRequest(Statement& row);
  [[noreturn]] void Fail(const std::string& what);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace printrelay
