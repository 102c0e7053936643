// store_ceiling.cpp -- the store's ceiling: one unit of work per message
// done directly on SQLite, with nothing of the MQI around it.
//
// The tables, indexes, triggers and pragmas are those of the queue
// manager's database (WAL journal, synchronous=NORMAL, synchronous=FULL for
// the commit of a unit of work that holds a persistent message).  A unit of
// work here is one transaction: find the first message of the input queue,
// read it, delete it, insert one copy per output queue, commit.  The queue
// manager cannot go faster than this on the same disk; the gap between the
// two is what the MQI layer costs.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "report.h"

namespace bench {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE queues(
  qid INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  stored INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  qid INTEGER NOT NULL,
  state INTEGER NOT NULL,
  owner INTEGER NOT NULL,
  rank INTEGER NOT NULL,
  expiry_at INTEGER NOT NULL,
  persistent INTEGER NOT NULL,
  backout_count INTEGER NOT NULL DEFAULT 0,
  msg_id BLOB NOT NULL,
  correl_id BLOB NOT NULL,
  md BLOB NOT NULL,
  body BLOB NOT NULL);
CREATE INDEX messages_order ON messages(qid, state, rank);
CREATE INDEX messages_by_msg_id ON messages(qid, msg_id);
CREATE INDEX messages_by_correl_id ON messages(qid, correl_id);
CREATE INDEX messages_by_owner ON messages(owner) WHERE owner != 0;
CREATE TRIGGER messages_added AFTER INSERT ON messages BEGIN
  UPDATE queues SET stored = stored + 1 WHERE qid = NEW.qid;
END;
CREATE TRIGGER messages_removed AFTER DELETE ON messages BEGIN
  UPDATE queues SET stored = stored - 1 WHERE qid = OLD.qid;
END;
)sql";

constexpr int kDescriptorSize = 324;  // an MQMD, stored as a blob
constexpr int kInputQueue = 1;        // qid of the input; outputs follow

// One open database with the statements of the unit of work prepared once.
struct Store {
  sqlite3* db = nullptr;
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* insert = nullptr;
};

// Runs sql (no result rows); prints SQLite's message and returns false on
// failure.
bool Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "store: %s: %s\n", sql, message ? message : "?");
  sqlite3_free(message);
  return false;
}

// Prepares sql into *stmt; false, with the message printed, on failure.
bool Prepare(sqlite3* db, const char* sql, sqlite3_stmt** stmt) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK)
    return true;
  std::fprintf(stderr, "store: prepare %s: %s\n", sql, sqlite3_errmsg(db));
  return false;
}

// Closes every statement and the database; safe on a half-opened store.
void Close(Store* store) {
  sqlite3_finalize(store->first);
  sqlite3_finalize(store->remove);
  sqlite3_finalize(store->insert);
  sqlite3_close(store->db);
  *store = Store{};
}

// Creates a fresh database at path with the schema, the pragmas, the input
// queue and `outputs` output queues.  False on any failure.
bool Open(const std::string& path, int outputs, Store* store) {
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  if (sqlite3_open(path.c_str(), &store->db) != SQLITE_OK) {
    std::fprintf(stderr, "store: cannot open %s\n", path.c_str());
    return false;
  }
  sqlite3_busy_timeout(store->db, 30000);
  if (!Exec(store->db, "PRAGMA journal_mode=WAL") ||
      !Exec(store->db, "PRAGMA synchronous=NORMAL") || !Exec(store->db, kSchema))
    return false;
  for (int q = 0; q <= outputs; ++q) {
    std::string sql = "INSERT INTO queues(name) VALUES('Q" + std::to_string(q) + "')";
    if (!Exec(store->db, sql.c_str())) return false;
  }
  return Prepare(store->db,
                 "SELECT seq, md, body FROM messages WHERE qid = ?1 AND state = 0 "
                 "ORDER BY rank, seq LIMIT 1",
                 &store->first) &&
         Prepare(store->db, "DELETE FROM messages WHERE seq = ?1", &store->remove) &&
         Prepare(store->db,
                 "INSERT INTO messages(qid, state, owner, rank, expiry_at, persistent, msg_id, "
                 "correl_id, md, body) VALUES(?1, 0, 0, 9, 0, ?2, ?3, ?4, ?5, ?6)",
                 &store->insert);
}

// Inserts one message of body to qid with a distinct 24-byte identifier.
bool Insert(Store* store, int qid, bool persistent, const std::vector<unsigned char>& md,
            const void* body, int size, int64_t number) {
  unsigned char id[24] = {};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(number >> (8 * i));
  sqlite3_stmt* s = store->insert;
  sqlite3_bind_int(s, 1, qid);
  sqlite3_bind_int(s, 2, persistent ? 1 : 0);
  sqlite3_bind_blob(s, 3, id, sizeof id, SQLITE_STATIC);
  sqlite3_bind_blob(s, 4, id, sizeof id, SQLITE_STATIC);
  sqlite3_bind_blob(s, 5, md.data(), static_cast<int>(md.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 6, body, size, SQLITE_STATIC);
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  if (!ok) std::fprintf(stderr, "store: insert: %s\n", sqlite3_errmsg(store->db));
  sqlite3_reset(s);
  return ok;
}

// Sets the sync level of the next commits: FULL syncs the log at every
// commit (a unit of work with a persistent message must survive a power
// failure), NORMAL leaves the sync to checkpoints.  SQLite accepts the
// change only outside a transaction, so it is made before BEGIN.
bool SetDurable(sqlite3* db, bool durable) {
  return Exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

// One unit of work: moves the first message of the input queue to every
// output queue.  *moved is false when the input queue was empty.
bool MoveOne(Store* store, int outputs, bool persistent, bool* moved) {
  *moved = false;
  if (!SetDurable(store->db, persistent) || !Exec(store->db, "BEGIN IMMEDIATE")) return false;
  sqlite3_stmt* s = store->first;
  sqlite3_bind_int(s, 1, kInputQueue);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(s);
    Exec(store->db, "ROLLBACK");
    return rc == SQLITE_DONE;
  }
  int64_t seq = sqlite3_column_int64(s, 0);
  const auto* md = static_cast<const unsigned char*>(sqlite3_column_blob(s, 1));
  std::vector<unsigned char> descriptor(md, md + sqlite3_column_bytes(s, 1));
  std::vector<unsigned char> body(static_cast<size_t>(sqlite3_column_bytes(s, 2)));
  if (!body.empty()) {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(s, 2));
    body.assign(data, data + body.size());
  }
  sqlite3_reset(s);
  sqlite3_bind_int64(store->remove, 1, seq);
  bool ok = sqlite3_step(store->remove) == SQLITE_DONE;
  sqlite3_reset(store->remove);
  for (int q = 0; ok && q < outputs; ++q)
    ok = Insert(store, kInputQueue + 1 + q, persistent, descriptor, body.data(),
                static_cast<int>(body.size()), seq);
  if (!ok) {
    Exec(store->db, "ROLLBACK");
    return false;
  }
  *moved = true;
  return Exec(store->db, "COMMIT");
}

}  // namespace

// --dir DIR --count N (messages, default 2000) --size BYTES (1024)
// --outputs K (3) --persistent.  Preloads N messages in one transaction,
// then times N units of work.  Returns 0, or 1 on any SQLite failure.
int RunStoreCeiling(const Options& options) {
  std::string path = options.Text("dir", ".") + "/store-ceiling.bench.db";
  int64_t count = options.Number("count", 2000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  bool persistent = options.Flag("persistent");
  Store store;
  bool ok = Open(path, outputs, &store) && SetDurable(store.db, true) &&
            Exec(store.db, "BEGIN IMMEDIATE");
  std::vector<unsigned char> md(kDescriptorSize, 0);
  std::vector<unsigned char> body(static_cast<size_t>(size), 'b');
  for (int64_t i = 0; ok && i < count; ++i)
    ok = Insert(&store, kInputQueue, persistent, md, body.data(), size, i);
  ok = ok && Exec(store.db, "COMMIT");
  int64_t moved_count = 0;
  double start = NowSeconds();
  while (ok) {
    bool moved = false;
    ok = MoveOne(&store, outputs, persistent, &moved);
    if (!moved) break;
    ++moved_count;
  }
  double elapsed = NowSeconds() - start;
  Close(&store);
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  if (!ok || moved_count != count) {
    std::fprintf(stderr, "store: failed after %lld units of work\n",
                 static_cast<long long>(moved_count));
    return 1;
  }
  Report("store", ThroughputFields(persistent, size, outputs, count, elapsed));
  return 0;
}

}  // namespace bench
