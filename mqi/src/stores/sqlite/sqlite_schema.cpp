// sqlite_schema.cpp -- the SQLite store's tables beside the catalog's, and
// the pragmas of every connection to a queue manager's database.
//
// messages is one table for every queue.  Delivery order is (rank, seq):
// rank = 9 - priority so that ascending order is highest priority first,
// seq an AUTOINCREMENT key so that order within a priority is the order of
// the puts and a backed-out get returns the message to its old place.  The
// indexes make "next eligible message" (also by MsgId or CorrelId, also
// after a browse cursor) a single index probe whatever the depth.  Only
// messages_order holds the state, so a commit rewrites one index entry
// per message.  A unit of work's rows are found through messages_order
// too (queue, then state, then owner among the few pending rows), so no
// index by owner has to be kept up to date on every call.  queues.stored
// counts every row of the queue (puts committed or not, gets not yet
// committed), kept by triggers, so the maximum-depth check never counts
// rows; the depth shown is that count less the few rows that are not part
// of it (pending puts, set-aside rows, expired rows), each found through an
// index that holds only them, so it costs the same on a queue of 200,000
// messages as on an empty one.  queues.enqueued / dequeued count the
// messages committed onto and taken off each queue, for rates.  Every message carries a CRC-32C
// over its descriptor and body, checked on every get and browse: a flipped bit in the file that
// SQLite's own page checks cannot see is caught before the message is delivered.
#include "stores/sqlite/sqlite_schema.h"

#include <algorithm>
#include <cstdint>

#include "core/wait_limits.h"
#include "stores/sqlite/sqlite_transaction.h"

namespace mqi {

namespace {

// How long a statement waits for another process's write lock before the
// call gives up with 2102: 30 s, or $MQI_SQLITE_BUSY_TIMEOUT_MS when it is
// a whole number of milliseconds from 1 to 3600000 (tests that hold the
// lock on purpose shorten the wait with it).
int BusyTimeoutMs() { return WaitLimitMs("MQI_SQLITE_BUSY_TIMEOUT_MS", 30000); }

// The busy handler: SQLite's own schedule of sleeps (short ones first, then
// 100 ms at a time) up to `limit` milliseconds in all, given up early once
// the application asked that waits end (mqadmin::InterruptWaits).  `count`
// is how often it was called for this lock already.  Returns nonzero to try
// again, 0 to fail the statement with SQLITE_BUSY.
int WaitWhileBusy(void* limit, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
  int64_t waited = 0;
  for (int i = 0; i < count && i < kSteps; ++i) waited += kDelays[i];
  if (count > kSteps) waited += int64_t{count - kSteps} * kDelays[kSteps - 1];
  if (waited >= kInterruptGraceMs && WaitsInterrupted()) return 0;
  int64_t left = reinterpret_cast<intptr_t>(limit) - waited;
  if (left <= 0) return 0;
  int64_t delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
  sqlite3_sleep(static_cast<int>(std::min(delay, left)));
  return 1;
}

// The counting triggers and the index of expiring messages; also what a
// database from before the rate counters gets when it is brought up to
// date.  A put outside a unit of work counts in at its insert, one inside
// counts in at its commit (CommitOwner); a committed row deleted (got,
// expired, cleared) counts out.
constexpr const char* kCounters = R"sql(
CREATE INDEX messages_expiring ON messages(qid, expiry_at) WHERE expiry_at != 0;
CREATE TRIGGER messages_added AFTER INSERT ON messages BEGIN
  UPDATE queues SET stored = stored + 1, enqueued = enqueued + (NEW.state = 0)
  WHERE qid = NEW.qid;
END;
CREATE TRIGGER messages_removed AFTER DELETE ON messages BEGIN
  UPDATE queues SET stored = stored - 1, dequeued = dequeued + (OLD.state IN (0, 2))
  WHERE qid = OLD.qid;
END;
)sql";

// The SQLite store's own table, after the catalog's (sqlite_catalog.cpp).
constexpr const char* kMessages = R"sql(
CREATE TABLE messages(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  qid INTEGER NOT NULL,
  state INTEGER NOT NULL,
  owner INTEGER NOT NULL,      -- connection of the open unit of work, else 0
  rank INTEGER NOT NULL,       -- 9 - priority
  expiry_at INTEGER NOT NULL,  -- ms since the epoch, 0 never
  persistent INTEGER NOT NULL,
  backout_count INTEGER NOT NULL DEFAULT 0,
  msg_id BLOB NOT NULL,
  correl_id BLOB NOT NULL,
  md BLOB NOT NULL,
  body BLOB NOT NULL,
  checksum INTEGER);           -- MessageChecksum(md, body); NULL for old rows
CREATE INDEX messages_order ON messages(qid, state, rank);
CREATE INDEX messages_by_msg_id ON messages(qid, msg_id);
CREATE INDEX messages_by_correl_id ON messages(qid, correl_id);
)sql";

}  // namespace

Status ConfigureConnection(Db* db) {
  sqlite3_busy_handler(db->raw(), WaitWhileBusy,
                       reinterpret_cast<void*>(static_cast<intptr_t>(BusyTimeoutMs())));
  Status status = db->Exec("PRAGMA journal_mode=WAL");
  if (status.ok()) status = db->Exec("PRAGMA synchronous=NORMAL");
  if (status.ok() && sqlite3_wal_autocheckpoint(db->raw(), kCheckpointPages) != SQLITE_OK)
    status = Fail(MQRC_UNEXPECTED_ERROR, "store: cannot set the checkpoint interval");
  if (status.ok()) status = db->Exec("PRAGMA journal_size_limit=67108864");
  // The upper levels of the message indexes of a deep queue stay cached.
  if (status.ok()) status = db->Exec("PRAGMA cache_size=-8192");
  if (status.ok()) status = db->Exec("PRAGMA foreign_keys=OFF");
  return status;
}

Status CreateMessageTables(Db* db) {
  Status status = db->Exec(kMessages);
  if (status.ok()) status = db->Exec(kCounters);
  return status;
}

// Sets *present to whether the messages table has the checksum column.
static Status HasChecksumColumn(Db* db, bool* present) {
  Status status;
  auto check = db->Prepare(
      "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'checksum'", &status);
  if (!check) return status;
  *present = check->Step() && check->Int(0) > 0;
  return check->status();
}

// Sets *present to whether the queues table has the rate counters.
static Status HasRateCounters(Db* db, bool* present) {
  Status status;
  auto check = db->Prepare(
      "SELECT count(*) FROM pragma_table_info('queues') WHERE name = 'enqueued'", &status);
  if (!check) return status;
  *present = check->Step() && check->Int(0) > 0;
  return check->status();
}

// Each step looks first without the write lock, then again under it:
// another process may have brought the database up to date meanwhile.
static Status AddChecksumColumn(Db* db) {
  bool present = false;
  Status status = HasChecksumColumn(db, &present);
  if (!status.ok() || present) return status;
  Transaction tx(db, true);
  if (!tx.begun().ok()) return tx.begun();
  status = HasChecksumColumn(db, &present);
  if (!status.ok() || present) return status;
  status = db->Exec("ALTER TABLE messages ADD COLUMN checksum INTEGER");
  if (!status.ok()) return status;
  return tx.Commit();
}

// The counters start at 0: what went through the queue before is not known.
static Status AddRateCounters(Db* db) {
  bool present = false;
  Status status = HasRateCounters(db, &present);
  if (!status.ok() || present) return status;
  Transaction tx(db, true);
  if (!tx.begun().ok()) return tx.begun();
  status = HasRateCounters(db, &present);
  if (!status.ok() || present) return status;
  status = db->Exec(
      "ALTER TABLE queues ADD COLUMN enqueued INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE queues ADD COLUMN dequeued INTEGER NOT NULL DEFAULT 0;"
      "DROP TRIGGER messages_added;"
      "DROP TRIGGER messages_removed;");
  if (status.ok()) status = db->Exec(kCounters);
  if (!status.ok()) return status;
  return tx.Commit();
}

Status MigrateSchema(Db* db) {
  Status status = AddChecksumColumn(db);
  if (status.ok()) status = AddRateCounters(db);
  return status;
}

}  // namespace mqi
