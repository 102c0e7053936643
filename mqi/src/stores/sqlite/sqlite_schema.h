// sqlite_schema.h -- the SQLite store's tables (the messages; the
// definitions are the catalog's, sqlite_catalog.h) and the pragmas of every
// connection to a queue manager's database.
#ifndef MQI_SRC_SQLITE_SCHEMA_H
#define MQI_SRC_SQLITE_SCHEMA_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "mqi.h"
#include "stores/sqlite/sqlite_catalog.h"
#include "stores/sqlite/sqlite_db.h"

namespace mqi {

// States of a message row.  Only kCommitted rows are visible to gets and
// browses; the pending ones belong to the unit of work of `owner`.
enum MessageState : int {
  kCommitted = 0,
  kPutPending = 1,  // put inside an open unit of work
  kGetPending = 2,  // got inside an open unit of work, still on the queue
  kDamaged = 3,     // failed its checksum: set aside, never offered unless restored
};

// Log pages after which a commit folds the log into the database file.
// Fewer, larger checkpoints: a page changed by many small transactions
// is copied into the database once per checkpoint, not once per change.
constexpr int kCheckpointPages = 16000;

// Sets the per-connection pragmas (WAL, busy timeout, normal sync).
Status ConfigureConnection(Db* db);

// Inside the transaction that creates a new queue manager's database, after
// the catalog's tables: creates the messages table, its indexes and the
// triggers that keep the queues' message counters.
Status CreateMessageTables(Db* db);

// Brings the tables of an existing queue manager up to date: a database
// made before messages carried checksums gets the column, and its old
// messages keep a NULL checksum (not checked: a checksum computed now
// would vouch for whatever the bytes have become); one made before the
// rate counters gets them (from 0), their triggers and the index of
// expiring messages.
Status MigrateSchema(Db* db);

}  // namespace mqi

#endif  // MQI_SRC_SQLITE_SCHEMA_H
