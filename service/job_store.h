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

// Identifies the eight fields whole, however long they are (SHA-256), with the queue named and
// a design's other fields when there are any: the record keeps only the first
// kMaxStoredFieldBytes of each, and a repeat is still told apart by every byte.
std::string FieldsDigest(const PrintJobRecord& fields);

struct StoredRequest {
  std::int64_t id = 0;
  TimeMs receivedAt = 0;
  std::string endpoint;
  std::string requestId;  // empty: the caller gave none
  PrintJobRecord fields;  // each cut to kMaxStoredFieldBytes
  std::string fieldsDigest;  // FieldsDigest of the fields as received; empty in older records
  std::vector<PrintedLabel> labels;
  std::vector<std::string> states;  // of each label as last read from CUPS; empty: never read
  std::optional<HttpReply> reply;  // none while it prints, or when the program ended first
};

// A label in the station's own queue for a network printer: its bytes as the printer takes
// them, kept from before they are sent until the printer reports the label out.
struct NetworkLabel {
  std::int64_t id = 0;
  std::string printer;
  std::string bytes;  // empty once the label is out or cancelled
  // "queued": not sent yet; "sending": being written when last heard of, so whether the printer
  // got all of it is not known; "sent": every byte with the printer; "out": the printer
  // reported it printed; "cancelled": by the operator, before it was sent.
  std::string state;
};

class JobStore {
 public:
  // Requests older than this are pruned, and so are the oldest beyond the count.
  static constexpr std::chrono::hours kKeepFor{24 * 7};
  static constexpr std::int64_t kMaxRequests = 200000;
  // Unless SetMaxBytes says otherwise, what the records may take up: the oldest requests go
  // first when they would take more.
  static constexpr std::int64_t kDefaultMaxBytes = 64LL * 1024 * 1024;
  // Of each field only this much is kept: a label shows far less, and a flood of long fields
  // must not fill the disk.
  static constexpr std::size_t kMaxStoredFieldBytes = 1024;

  // Opens or creates the file (WAL journal). Throws JobStoreError; a file that another program
  // holds locked is opened at the next use instead (which throws while it still is).
  explicit JobStore(const std::string& path);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::string& Path() const { return path_; }

  // Each throws JobStoreError when the file cannot be written or read.
  // A file deleted or replaced since it was opened is noticed here: the records go on in a
  // new file in its place (with the deleted one's records), and TakeNotice says so.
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
  // The station's own queue for network printers; ids are never used twice.
  // Keeps the label's bytes in state "queued", on disk before this returns; returns its id.
  std::int64_t QueueNetworkLabel(const std::string& printer, const std::string& bytes,
                                 TimeMs queuedAt);
  // The printer's labels not yet out nor cancelled, oldest first.
  std::vector<NetworkLabel> WaitingNetworkLabels(const std::string& printer);
  // A later state of the label; "out" and "cancelled" drop its bytes.
  void SetNetworkLabelState(std::int64_t id, const std::string& state, TimeMs at);
  // Cancels the label while it is still "queued"; false when it is not (sent, out, unknown).
  bool CancelQueuedNetworkLabel(std::int64_t id, TimeMs at);
  // Marks the label "sending" while it is still "queued" or "sending"; false when it is not
  // (cancelled since it was read, so it must not go).
  bool MarkNetworkLabelSending(std::int64_t id, TimeMs at);
  // The label's state; none when the queue does not have it (never, or pruned).
  std::optional<std::string> NetworkLabelState(std::int64_t id);
  // Drops what is older than kKeepFor before `now`, and the oldest beyond kMaxRequests.
  void Prune(TimeMs now);
  // The most the records may take up; the file stays about that size.
  void SetMaxBytes(std::int64_t bytes);
  // Drops the oldest requests while the records take up more than the most they may.
  void PruneToSize();
  // What happened to the file that the operator should hear of, once; none when nothing did.
  std::optional<std::string> TakeNotice();

 private:
  class Statement;
  void Execute(const char* sql);
  bool TableExists(const char* table);
  bool HasColumn(const char* table, const char* column);
  StoredRequest ReadRequest(Statement& row);
  [[noreturn]] void Fail(const std::string& what);

  std::int64_t UsedBytes();
  void Open();
  void RequireOpen();
  void KeepFileInPlace();

  std::string path_;
  std::int64_t maxBytes_ = kDefaultMaxBytes;
  sqlite3* db_ = nullptr;
  // The file opened, to notice another one (or none) in its place.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::optional<std::string> notice_;
  bool locked_ = false;  // the last open failed on another program's lock
  std::mutex mutex_;
};

}  // namespace printrelay
