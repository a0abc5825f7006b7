#include "service/job_store.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "text/text_case.h"

namespace printrelay {
namespace {

// Texts are stored as blobs: the label's fields are code page bytes, not UTF-8, and the reply
// body must come back byte for byte.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  endpoint TEXT NOT NULL,
  request_id BLOB,
  supplier BLOB, code BLOB, member BLOB, order_no BLOB,
  addr BLOB, area BLOB, sum_pcs BLOB, cur_pcs BLOB,
  finished_at INTEGER,
  reply_status INTEGER, reply_reason BLOB, reply_type BLOB, reply_body BLOB,
  fields_digest BLOB,
  extra_fields BLOB
);
CREATE INDEX IF NOT EXISTS requests_by_request_id ON requests (request_id)
  WHERE request_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS labels (
  request INTEGER NOT NULL REFERENCES requests (id) ON DELETE CASCADE,
  piece INTEGER NOT NULL,
  cups_job INTEGER NOT NULL,
  queue TEXT NOT NULL,
  state TEXT,
  PRIMARY KEY (request, piece)
);
CREATE INDEX IF NOT EXISTS labels_by_job ON labels (cups_job);
CREATE TABLE IF NOT EXISTS network_labels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  printer TEXT NOT NULL,
  queued_at INTEGER NOT NULL,
  changed_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  bytes BLOB
);
CREATE INDEX IF NOT EXISTS network_labels_waiting ON network_labels (printer, id)
  WHERE state IN ('queued', 'sending', 'sent');
)sql";

// The columns every read of a request takes, in the order ReadRequest reads them.
constexpr const char* kRequestColumns =
    "id, received_at, endpoint, request_id, supplier, code, member, order_no, addr, area, "
    "sum_pcs, cur_pcs, reply_status, reply_reason, reply_type, reply_body, fields_digest, "
    "extra_fields";

// A writer waits this long for another connection's lock (another copy of the program, a tool
// reading the file) before the write counts as failed: the writes are on the print path, and a
// lock held for long must not hold every label behind it.
constexpr int kBusyTimeoutMs = 20;

constexpr std::int64_t kMsPerHour = 3600 * 1000;

// What is left of a field in the record.
std::string_view Stored(const std::string& field) {
  return std::string_view(field).substr(0, JobStore::kMaxStoredFieldBytes);
}

// A design's other fields in one column: "<size>:<name><size>:<value>" each, every name and
// value cut as a field is. Null when there are none.
std::string StoredExtraFields(const std::vector<ExtraField>& fields) {
  std::string stored;
  for (const ExtraField& field : fields) {
    for (const std::string_view part : {Stored(field.name), Stored(field.value)}) {
      stored += std::to_string(part.size());
      stored += ':';
      stored += part;
    }
  }
  return stored;
}

// Reads them back; what another program left malformed ends the list there.
std::vector<ExtraField> ExtraFieldsOf(std::string_view stored) {
  std::vector<ExtraField> fields;
  const auto part = [&stored](std::string& out) {
    const std::size_t colon = stored.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 4) return false;
    std::size_t size = 0;
    for (const char c : stored.substr(0, colon)) {
      if (c < '0' || c > '9') return false;
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    if (stored.size() - colon - 1 < size) return false;
    out.assign(stored.substr(colon + 1, size));
    stored.remove_prefix(colon + 1 + size);
    return true;
  };
  ExtraField field;
  while (!stored.empty() && part(field.name) && part(field.value)) fields.push_back(field);
  return fields;
}

}  // namespace

std::string FieldsDigest(const PrintJobRecord& fields) {
  std::string all;
  for (const std::string* field : {&fields.Supplier, &fields.Code, &fields.Member, &fields.OrderNo,
                                   &fields.Addr, &fields.Area, &fields.SumPcs, &fields.CurPcs}) {
    // Each field's length first, so no two sets of fields run together alike.
    all += std::to_string(field->size());
    all += ':';
    all += *field;
  }
  // A request that names no printer keeps the digest it had before a printer could be named.
  if (!fields.Printer.empty())
    all += "Printer:" + std::to_string(fields.Printer.size()) + ':' + fields.Printer;
  // Nor does one without a design's other fields; a design that spells a name in another
  // letter case still asks for the same parameter.
  for (const ExtraField& field : fields.Extra) {
    const std::string name = AsciiLowered(field.name);
    all += "Extra:" + std::to_string(name.size()) + ':' + name;
    all += std::to_string(field.value.size()) + ':' + field.value;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// One prepared statement; parameters are bound, never spliced into the SQL.
class JobStore::Statement {
 public:
  Statement(JobStore& store, const char* sql) : store_(store) {
    if (sqlite3_prepare_v2(store.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) store.Fail("prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::int64_t value) {
    Check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& Bind(int index, std::string_view bytes) {
    Check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& BindText(int index, std::string_view text) {
    Check(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Statement& BindNull(int index) {
    Check(sqlite3_bind_null(stmt_, index));
    return *this;
  }
  // True while there is a row to read.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) store_.Fail("step");
    return false;
  }
  void Run() {
    while (Step()) {
    }
  }
  // For the next row of the same statement: the bindings are replaced one by one.
  void Reset() { sqlite3_reset(stmt_); }
  std::int64_t Integer(int column) { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Bytes(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) store_.Fail("bind");
  }
  JobStore& store_;
  sqlite3_stmt* stmt_ = nullptr;
};

JobStore::JobStore(const std::string& path) : path_(path) {
  try {
    Open();
  } catch (const JobStoreError&) {
    // A file another program holds locked now is opened at a later use, not given up for
    // the whole run.
    if (!locked_) throw;
  }
}

void JobStore::RequireOpen() {
  if (db_ == nullptr) Open();
}

void JobStore::Open() {
  if (sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw JobStoreError(path_ + ": " + reason);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    // WAL: readers never wait for the writer; NORMAL: a power cut may lose the last records,
    // never corrupt the file, and no label waits for a disk flush.
    Execute("PRAGMA journal_mode=WAL");
    Execute("PRAGMA synchronous=NORMAL");
    // The write-ahead file shrinks back to this after a checkpoint, so the records' size on disk
    // stays the most they may take up plus this.
    Execute("PRAGMA journal_size_limit=4194304");
    Execute("PRAGMA foreign_keys=ON");
    // A file of the first version has no state column (and so no index on the job either).
    if (TableExists("labels") && !HasColumn("labels", "state"))
      Execute("ALTER TABLE labels ADD COLUMN state TEXT");
    // Nor had the files before the fields were cut a digest of them.
    if (TableExists("requests") && !HasColumn("requests", "fields_digest"))
      Execute("ALTER TABLE requests ADD COLUMN fields_digest BLOB");
    // Nor a design's other fields.
    if (TableExists("requests") && !HasColumn("requests", "extra_fields"))
      Execute("ALTER TABLE requests ADD COLUMN extra_fields BLOB");
    Execute(kSchema);
  } catch (...) {
    const int code = sqlite3_errcode(db_);
    locked_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
  locked_ = false;
  struct stat file {};
  if (::stat(path_.c_str(), &file) == 0) {
    device_ = file.st_dev;
    inode_ = file.st_ino;
  }
}

void JobStore::KeepFileInPlace() {
  struct stat file {};
  if (::stat(path_.c_str(), &file) == 0) {
    if (file.st_dev == device_ && file.st_ino == inode_) return;
    // Another file in its place (a restored backup, a copy): records go on in that one.
    sqlite3_close(db_);
    db_ = nullptr;
    notice_ = path_ + ": the file was replaced while printRelay ran; records go on in the new one";
    Open();
    return;
  }
  if (errno != ENOENT) return;  // cannot tell; the write itself will say what is wrong
  // Deleted: this connection still reads it, so its records are copied to a new file in its
  // place (the write-ahead log emptied first, so the new file never takes the old one's log).
  Execute("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    Statement copy(*this, "VACUUM INTO ?1");
    copy.BindText(1, path_).Run();
  }
  sqlite3_close(db_);
  db_ = nullptr;
  notice_ = path_ + ": the file was deleted while printRelay ran; a new one was started with "
                    "its records";
  Open();
}

std::optional<std::string> JobStore::TakeNotice() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> notice = std::move(notice_);
  notice_.reset();
  return notice;
}

JobStore::~JobStore() { sqlite3_close(db_); }

void JobStore::Fail(const std::string& what) {
  throw JobStoreError(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void JobStore::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw JobStoreError(path_ + ": " + reason);
  }
}

std::int64_t JobStore::AddRequest(TimeMs receivedAt, const std::string& endpoint,
                                  const std::string& requestId, const PrintJobRecord& fields) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  KeepFileInPlace();
  Statement insert(*this,
                   "INSERT INTO requests (received_at, endpoint, request_id, supplier, code, "
                   "member, order_no, addr, area, sum_pcs, cur_pcs, fields_digest, "
                   "extra_fields) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  insert.Bind(1, receivedAt).BindText(2, endpoint);
  if (requestId.empty())
    insert.BindNull(3);
  else
    insert.Bind(3, requestId);
  insert.Bind(4, Stored(fields.Supplier)).Bind(5, Stored(fields.Code));
  insert.Bind(6, Stored(fields.Member)).Bind(7, Stored(fields.OrderNo));
  insert.Bind(8, Stored(fields.Addr)).Bind(9, Stored(fields.Area));
  insert.Bind(10, Stored(fields.SumPcs)).Bind(11, Stored(fields.CurPcs));
  insert.Bind(12, FieldsDigest(fields));
  if (fields.Extra.empty())
    insert.BindNull(13);
  else
    insert.Bind(13, StoredExtraFields(fields.Extra));
  insert.Run();
  return sqlite3_last_insert_rowid(db_);
}

void JobStore::AddLabel(std::int64_t request, std::int64_t piece, const PrintedLabel& label) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement insert(*this,
                   "INSERT OR REPLACE INTO labels (request, piece, cups_job, queue) "
                   "VALUES (?1, ?2, ?3, ?4)");
  insert.Bind(1, request).Bind(2, piece).Bind(3, label.jobId).BindText(4, label.queue).Run();
}

void JobStore::Forget(std::int64_t request) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement forget(*this, "DELETE FROM requests WHERE id = ?1");
  forget.Bind(1, request).Run();
}

void JobStore::Finish(std::int64_t request, TimeMs finishedAt,
                      const std::vector<PrintedLabel>& labels, const HttpReply& reply) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  // One commit for the whole outcome, not one per label.
  Execute("BEGIN");
  try {
    // Labels already on record keep the state read for them meanwhile.
    Statement label(*this,
                    "INSERT OR IGNORE INTO labels (request, piece, cups_job, queue) "
                    "VALUES (?1, ?2, ?3, ?4)");
    for (std::size_t i = 0; i < labels.size(); ++i) {
      label.Reset();
      label.Bind(1, request).Bind(2, static_cast<std::int64_t>(i + 1));
      label.Bind(3, labels[i].jobId).BindText(4, labels[i].queue);
      label.Run();
    }
    Statement update(*this,
                     "UPDATE requests SET finished_at = ?2, reply_status = ?3, reply_reason = ?4, "
                     "reply_type = ?5, reply_body = ?6 WHERE id = ?1");
    update.Bind(1, request).Bind(2, finishedAt).Bind(3, reply.status);
    update.Bind(4, reply.reason).Bind(5, reply.contentType).Bind(6, reply.body);
    update.Run();
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

bool JobStore::TableExists(const char* table) {
  Statement find(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  find.BindText(1, table);
  return find.Step();
}

bool JobStore::HasColumn(const char* table, const char* column) {
  Statement find(*this, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  find.BindText(1, table).BindText(2, column);
  return find.Step();
}

StoredRequest JobStore::ReadRequest(Statement& row) {
  StoredRequest found;
  found.id = row.Integer(0);
  found.receivedAt = row.Integer(1);
  found.endpoint = row.Bytes(2);
  found.requestId = row.Bytes(3);
  PrintJobRecord& f = found.fields;
  f.Supplier = row.Bytes(4);
  f.Code = row.Bytes(5);
  f.Member = row.Bytes(6);
  f.OrderNo = row.Bytes(7);
  f.Addr = row.Bytes(8);
  f.Area = row.Bytes(9);
  f.SumPcs = row.Bytes(10);
  f.CurPcs = row.Bytes(11);
  if (!row.IsNull(12)) {
    HttpReply reply;
    reply.status = static_cast<int>(row.Integer(12));
    reply.reason = row.Bytes(13);
    reply.contentType = row.Bytes(14);
    reply.body = row.Bytes(15);
    found.reply = std::move(reply);
  }
  found.fieldsDigest = row.Bytes(16);
  f.Extra = ExtraFieldsOf(row.Bytes(17));
  Statement labels(*this,
                   "SELECT cups_job, queue, state FROM labels WHERE request = ?1 ORDER BY piece");
  labels.Bind(1, found.id);
  while (labels.Step()) {
    found.labels.push_back(PrintedLabel{static_cast<int>(labels.Integer(0)), labels.Bytes(1)});
    found.states.push_back(labels.Bytes(2));
  }
  return found;
}

std::optional<StoredRequest> JobStore::FindByRequestId(const std::string& requestId, TimeMs since) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement find(*this, (std::string("SELECT ") + kRequestColumns +
                         " FROM requests WHERE request_id = ?1 AND received_at >= ?2 "
                         "ORDER BY id DESC LIMIT 1")
                            .c_str());
  find.Bind(1, requestId).Bind(2, since);
  if (!find.Step()) return std::nullopt;
  return ReadRequest(find);
}

std::optional<StoredRequest> JobStore::FindByCupsJob(int jobId) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement find(*this, (std::string("SELECT ") + kRequestColumns +
                         " FROM requests WHERE id = (SELECT max(request) FROM labels "
                         "WHERE cups_job = ?1)")
                            .c_str());
  find.Bind(1, jobId);
  if (!find.Step()) return std::nullopt;
  return ReadRequest(find);
}

std::vector<StoredRequest> JobStore::Recent(std::int64_t limit) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement recent(
      *this,
      (std::string("SELECT ") + kRequestColumns + " FROM requests ORDER BY id DESC LIMIT ?1")
          .c_str());
  recent.Bind(1, limit);
  std::vector<StoredRequest> found;
  while (recent.Step()) found.push_back(ReadRequest(recent));
  return found;
}

void JobStore::SetLabelState(const PrintedLabel& label, const std::string& state) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement update(*this, "UPDATE labels SET state = ?3 WHERE cups_job = ?1 AND queue = ?2");
  update.Bind(1, label.jobId).BindText(2, label.queue).BindText(3, state).Run();
}

std::int64_t JobStore::QueueNetworkLabel(const std::string& printer, const std::string& bytes,
                                         TimeMs queuedAt) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  KeepFileInPlace();
  Statement insert(*this,
                   "INSERT INTO network_labels (printer, queued_at, changed_at, state, bytes) "
                   "VALUES (?1, ?2, ?2, 'queued', ?3)");
  insert.BindText(1, printer).Bind(2, queuedAt).Bind(3, bytes).Run();
  return sqlite3_last_insert_rowid(db_);
}

std::vector<NetworkLabel> JobStore::WaitingNetworkLabels(const std::string& printer) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement waiting(*this,
                    "SELECT id, state, bytes FROM network_labels WHERE printer = ?1 AND "
                    "state IN ('queued', 'sending', 'sent') ORDER BY id");
  waiting.BindText(1, printer);
  std::vector<NetworkLabel> found;
  while (waiting.Step())
    found.push_back({waiting.Integer(0), printer, waiting.Bytes(2), waiting.Bytes(1)});
  return found;
}

void JobStore::SetNetworkLabelState(std::int64_t id, const std::string& state, TimeMs at) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  // A label that is out needs its bytes no more, and a week of them would fill the file.
  Statement update(*this,
                   "UPDATE network_labels SET state = ?2, changed_at = ?3, bytes = CASE WHEN ?2 "
                   "IN ('out', 'cancelled') THEN NULL ELSE bytes END WHERE id = ?1");
  update.Bind(1, id).BindText(2, state).Bind(3, at).Run();
}

bool JobStore::CancelQueuedNetworkLabel(std::int64_t id, TimeMs at) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement cancel(*this,
                   "UPDATE network_labels SET state = 'cancelled', changed_at = ?2, bytes = NULL "
                   "WHERE id = ?1 AND state = 'queued'");
  cancel.Bind(1, id).Bind(2, at).Run();
  return sqlite3_changes(db_) > 0;
}

bool JobStore::MarkNetworkLabelSending(std::int64_t id, TimeMs at) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement mark(*this,
                 "UPDATE network_labels SET state = 'sending', changed_at = ?2 "
                 "WHERE id = ?1 AND state IN ('queued', 'sending')");
  mark.Bind(1, id).Bind(2, at).Run();
  return sqlite3_changes(db_) > 0;
}

std::optional<std::string> JobStore::NetworkLabelState(std::int64_t id) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement find(*this, "SELECT state FROM network_labels WHERE id = ?1");
  find.Bind(1, id);
  if (!find.Step()) return std::nullopt;
  return find.Bytes(0);
}

void JobStore::Prune(TimeMs now) {
  std::lock_guard lock(mutex_);
  RequireOpen();
  Statement old(*this, "DELETE FROM requests WHERE received_at < ?1");
  old.Bind(1, now - kKeepFor.count() * kMsPerHour).Run();
  // Labels still waiting for their printer stay, however old: they are yet to print.
  Statement oldLabels(*this,
                      "DELETE FROM network_labels WHERE changed_at < ?1 AND "
                      "state IN ('out', 'cancelled')");
  oldLabels.Bind(1, now - kKeepFor.count() * kMsPerHour).Run();
  Statement beyond(*this, "DELETE FROM requests WHERE id <= (SELECT max(id) FROM requests) - ?1");
  beyond.Bind(1, kMaxRequests).Run();
}

void JobStore::SetMaxBytes(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  maxBytes_ = bytes;
}

// Pages in use: the file keeps its size after a delete and reuses the pages set free.
std::int64_t JobStore::UsedBytes() {
  Statement pages(*this,
                  "SELECT (page_count - freelist_count) * page_size "
                  "FROM pragma_page_count, pragma_freelist_count, pragma_page_size");
  return pages.Step() ? pages.Integer(0) : 0;
}

void JobStore::PruneToSize() {
  std::lock_guard lock(mutex_);
  RequireOpen();
  // A tenth of the requests at a time: few rounds, and never much more gone than needed.
  while (UsedBytes() > maxBytes_) {
    Statement oldest(*this,
                     "DELETE FROM requests WHERE id < (SELECT min(id) FROM requests) + "
                     "max(1, (SELECT count(*) FROM requests) / 10)");
    oldest.Run();
    if (sqlite3_changes(db_) == 0) break;
  }
}

}  // namespace printrelay
