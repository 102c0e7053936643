// pg_schema.h -- the tables of one queue manager in its own PostgreSQL
// schema, and opening a connection that uses them.
#ifndef MQI_SRC_POSTGRES_PG_SCHEMA_H
#define MQI_SRC_POSTGRES_PG_SCHEMA_H

#include <cstdint>
#include <string>

#include "mqi.h"
#include "stores/postgres/pg_conn.h"

namespace mqi {

// The version of the tables this build reads and writes.
constexpr int kPgSchemaVersion = 1;

// How long a statement of the store waits for a lock before it fails,
// unless the URI's options say otherwise (lock_timeout).
constexpr const char* kPgLockTimeout = "10s";

// The seq of a standing place: an inflight row with got = 0 that a
// session keeps across its units of work, so that a put far from full
// takes no place of its own.  No message has this seq.
constexpr int64_t kPgStandingPlace = INT64_MAX;

// inflight.got of a session's record that it waits for messages on the
// queue (seq 0): commits wake waiting gets only when one is there.
constexpr int kPgWaiting = 2;

// Queue manager states as stored in qmgr.state.
constexpr int kPgRunning = 0;
constexpr int kPgQuiescing = 1;
constexpr int kPgStopped = 2;

// What a connection learns about its queue manager when it opens.
struct PgQMgrRecord {
  std::string name;
  MQLONG ccsid = 1208;
  int state = kPgRunning;
  int lock_key = 0;              // first half of every advisory lock key of this queue manager
  bool inflight_logged = false;  // inflight is still a WAL-logged table (made before it was not)
};

// A schema name for the new queue manager `qmgr`: its name folded to
// lower-case identifier characters plus a random suffix, so queue
// managers of the same name made from different data directories never
// meet in one database.
std::string NewSchemaName(const std::string& qmgr);

// Connects to `target`, selects its schema and reads the queue manager
// record: 2058 when the schema or its tables are missing or belong to
// another queue manager than `qmgr`, 2195 when they are of another
// version.
Status OpenPgConnection(const PgTarget& target, const std::string& qmgr, PgConn* conn,
                        PgQMgrRecord* record);

// Makes the inflight table of the schema `conn` uses unlogged, as new
// queue managers have it: in a transaction of its own that waits at most
// a moment for the table's lock, so a busy table is left for a later
// connection to try.  The table keeps its name and columns, so every
// host goes on working whichever build it runs.  Fails (with nothing
// changed) when the lock is busy or the role does not own the table.
Status MakeInFlightUnlogged(PgConn* conn);

// Creates the schema and tables of queue manager `qmgr` in one transaction.
// 2100 when the schema exists.
Status CreatePgSchema(const PgTarget& target, const std::string& qmgr, MQLONG ccsid);

// Drops the schema of `target` with everything in it.
Status DropPgSchema(PgConn* conn, const PgTarget& target);

// Finds the schema of queue manager `qmgr` in the database of `uri`: 2058
// when there is none, 2195 when there are several.
Status FindPgSchema(const std::string& uri, const std::string& qmgr, std::string* schema);

}  // namespace mqi

#endif  // MQI_SRC_POSTGRES_PG_SCHEMA_H
