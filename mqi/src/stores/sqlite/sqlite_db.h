// sqlite_db.h -- thin RAII wrappers over an SQLite connection and its
// prepared statements.  Every SQL text is a constant of this library; values
// from callers are always bound as parameters, never spliced into the text.
#ifndef MQI_SRC_SQLITE_DB_H
#define MQI_SRC_SQLITE_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

namespace mqi {

// One prepared statement, reset (and unbound) when the Stmt goes away so the
// cached statement can be reused by the next caller.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binders: index is 1-based, as in SQLite.
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, std::string_view text);
  Stmt& BindBlob(int index, const void* data, size_t size);
  Stmt& BindNull(int index);

  // Steps once: true when a row is available, false when done.  A failure
  // is remembered and reported by status().
  bool Step();
  // Steps until done; returns the status of the whole run.
  Status Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::string Blob(int column) const;
  const void* BlobData(int column) const;
  int BlobSize(int column) const;
  bool IsNull(int column) const;

  // The first failure met while stepping, or success.
  const Status& status() const { return status_; }

 private:
  sqlite3_stmt* stmt_;
  Status status_;
};

// The MQI reason closest to an SQLite result code.
MQLONG ReasonForSqlite(int rc);

// One SQLite connection with a cache of prepared statements.
class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens (creating if `create`) the database file at `path`.  A file that
  // exists but cannot be opened for lack of permission gives 2035.
  Status Open(const std::string& path, bool create);
  // Opens the database at `path` read-only as an unchanging snapshot: no
  // locks, no shared-memory file, nothing written.  Sound only while no
  // process can change the file: for looking into a store on a full disk,
  // where the shared-memory file a normal open needs cannot be made, and
  // whose log holds nothing.  Writes then fail with 2056.
  Status OpenSnapshot(const std::string& path);
  // True for a connection that cannot write (a snapshot).
  bool ReadOnly() const;
  // Closes the connection and forgets its statements (Open may follow).
  void Close();
  // Runs SQL text without results (schema, pragmas, BEGIN/COMMIT).
  Status Exec(const char* sql);
  // Runs one constant statement without results through the statement
  // cache: for the statements of every call (BEGIN, COMMIT, sync mode),
  // which would otherwise be parsed again each time.
  Status Run(std::string_view sql);
  // Returns the cached prepared statement for `sql`, or nullptr with
  // `*status` set when it cannot be prepared.
  std::unique_ptr<Stmt> Prepare(std::string_view sql, Status* status);
  int64_t LastInsertId() const;
  int Changes() const;
  sqlite3* raw() const { return db_; }

  // The MQI reason for an SQLite result code, with the library's message.
  Status ErrorStatus(int rc, const char* what) const;

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;  // by SQL text
};

}  // namespace mqi

#endif  // MQI_SRC_SQLITE_DB_H
