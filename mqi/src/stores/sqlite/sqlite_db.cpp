// sqlite_db.cpp -- RAII wrappers over SQLite; see sqlite_db.h.
#include "stores/sqlite/sqlite_db.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace mqi {

// The MQI reason closest to an SQLite result code.
MQLONG ReasonForSqlite(int rc) {
  switch (rc) {
    case SQLITE_FULL: return MQRC_Q_SPACE_NOT_AVAILABLE;
    case SQLITE_BUSY: return MQRC_RESOURCE_PROBLEM;
    case SQLITE_NOMEM: return MQRC_STORAGE_NOT_AVAILABLE;
    case SQLITE_READONLY:
    case SQLITE_PERM: return MQRC_NOT_AUTHORIZED;
    default: return MQRC_UNEXPECTED_ERROR;
  }
}

// Where SQLite's failure `rc` came from, as far as its code tells.
static Cause CauseForSqlite(int rc) {
  switch (rc & 0xff) {  // the primary code of an extended one
    case SQLITE_FULL:
    case SQLITE_NOMEM: return Cause::kResource;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Cause::kLockBusy;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return Cause::kIo;
    default: return Cause::kNone;
  }
}

// The reason for `rc` met on connection `db`: on a connection opened as a
// read-only snapshot (a full disk, see Db::OpenSnapshot) a refused write is
// the full disk's 2056, not a permission problem.
static MQLONG ReasonOn(sqlite3* db, int rc) {
  if (rc == SQLITE_READONLY && db != nullptr && sqlite3_db_readonly(db, "main") == 1)
    return MQRC_Q_SPACE_NOT_AVAILABLE;
  return ReasonForSqlite(rc);
}

// The system's reason behind SQLite's failure `rc` on `db` when the
// process was short of descriptors or memory, or the file system is
// read-only: then the data is intact and the call fails with 2102.  0 for
// any other failure.
static int ShortageBehind(sqlite3* db, int rc) {
  if (db == nullptr) return 0;
  if (rc == SQLITE_CANTOPEN || rc == SQLITE_IOERR) {
    int err = sqlite3_system_errno(db);
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EROFS ? err : 0;
  }
  // SQLite opens a file it may not write read-only without a word, and
  // refuses the first write later: the file system says why.
  struct statvfs fs;
  const char* file = sqlite3_db_filename(db, "main");
  if (rc == SQLITE_READONLY && file != nullptr && *file != '\0' && ::statvfs(file, &fs) == 0 &&
      (fs.f_flag & ST_RDONLY) != 0)
    return EROFS;
  return 0;
}

// The status of failure `rc` met on connection `db`, with `detail` and,
// for a shortage or a read-only file system, the system's reason.
static Status FailureOn(sqlite3* db, int rc, const std::string& detail) {
  MQLONG reason = ReasonOn(db, rc);
  if (reason == MQRC_Q_SPACE_NOT_AVAILABLE)  // a full disk first
    return Fail(reason, detail, Cause::kResource);
  if (int err = ShortageBehind(db, rc))
    return Fail(MQRC_RESOURCE_PROBLEM, detail + " (" + std::strerror(err) + ")",
                err == EROFS ? Cause::kIo : Cause::kResource);
  return Fail(reason, detail, CauseForSqlite(rc));
}

// Resets the statement so the cache can hand it out again.
Stmt::~Stmt() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Binds an integer; a bind failure shows up in status().
Stmt& Stmt::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && status_.ok())
    status_ = Fail(MQRC_UNEXPECTED_ERROR, "bind failed");
  return *this;
}

// Binds text (copied by SQLite).
Stmt& Stmt::Bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK &&
      status_.ok())
    status_ = Fail(MQRC_UNEXPECTED_ERROR, "bind failed");
  return *this;
}

// Binds a blob (copied by SQLite); an empty blob is stored as zero bytes,
// not NULL.
Stmt& Stmt::BindBlob(int index, const void* data, size_t size) {
  static const char kEmpty = 0;
  if (sqlite3_bind_blob(stmt_, index, size ? data : &kEmpty, static_cast<int>(size),
                        SQLITE_TRANSIENT) != SQLITE_OK &&
      status_.ok())
    status_ = Fail(MQRC_UNEXPECTED_ERROR, "bind failed");
  return *this;
}

// Binds NULL.
Stmt& Stmt::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK && status_.ok())
    status_ = Fail(MQRC_UNEXPECTED_ERROR, "bind failed");
  return *this;
}

// Steps once; stops (returns false) at the end or at the first failure.
bool Stmt::Step() {
  if (!status_.ok()) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  status_ = FailureOn(db, rc, std::string("store: ") + sqlite3_errmsg(db));
  return false;
}

// Steps until done.
Status Stmt::Run() {
  while (Step()) {
  }
  return status_;
}

int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Stmt::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

const void* Stmt::BlobData(int column) const { return sqlite3_column_blob(stmt_, column); }

int Stmt::BlobSize(int column) const { return sqlite3_column_bytes(stmt_, column); }

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Db::~Db() { Close(); }

// Finalizes every cached statement, then closes the connection.
void Db::Close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

// The path as a file: URI, with the characters a URI gives a meaning to
// escaped.
static std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  return uri;
}

Status Db::OpenSnapshot(const std::string& path) {
  Close();
  std::string uri = FileUri(path) + "?mode=ro&immutable=1";
  int rc = sqlite3_open_v2(uri.c_str(), &db_,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Status status = ErrorStatus(rc, "open");
    Close();
    return status;
  }
  sqlite3_extended_result_codes(db_, 0);
  return Ok();
}

bool Db::ReadOnly() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

// Opens the database; the caller has created the file with safe permissions
// already when `create` is set.
Status Db::Open(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  errno = 0;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status status = ErrorStatus(rc, "open");
    if (rc == SQLITE_CANTOPEN && errno == EACCES) status.reason = MQRC_NOT_AUTHORIZED;
    sqlite3_close(db_);
    db_ = nullptr;
    return status;
  }
  sqlite3_extended_result_codes(db_, 0);
  return Ok();
}

// Runs constant SQL text.
Status Db::Exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  std::string detail = std::string("store: ") + (message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return FailureOn(db_, rc, detail);
}

// Runs a cached statement to its end.
Status Db::Run(std::string_view sql) {
  Status status;
  std::unique_ptr<Stmt> stmt = Prepare(sql, &status);
  if (!stmt) return status;
  return stmt->Run();
}

// Prepares once per connection and reuses the statement afterwards.
std::unique_ptr<Stmt> Db::Prepare(std::string_view sql, Status* status) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) return std::make_unique<Stmt>(found->second);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    *status = ErrorStatus(rc, "prepare");
    return nullptr;
  }
  cache_.emplace(std::string(sql), stmt);
  return std::make_unique<Stmt>(stmt);
}

int64_t Db::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int Db::Changes() const { return sqlite3_changes(db_); }

// Maps an SQLite failure to the closest MQI reason.
Status Db::ErrorStatus(int rc, const char* what) const {
  const char* message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return FailureOn(db_, rc, std::string("store ") + what + ": " + message);
}

}  // namespace mqi
