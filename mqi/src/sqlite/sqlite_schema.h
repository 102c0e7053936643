// sqlite_schema.h -- the tables of a queue manager's SQLite database.
#ifndef MQI_SRC_SQLITE_SCHEMA_H
#define MQI_SRC_SQLITE_SCHEMA_H

#include "mqi.h"
#include "sqlite_db.h"

namespace mqi {

// States of a message row.  Only kCommitted rows are visible to gets and
// browses; the other two belong to the unit of work of `owner`.
enum MessageState : int {
  kCommitted = 0,
  kPutPending = 1,  // put inside an open unit of work
  kGetPending = 2,  // got inside an open unit of work, still on the queue
};

// Queue manager states as stored.
enum StoredQMgrState : int { kRunning = 0, kQuiescing = 1, kStopped = 2 };

// Sets the per-connection pragmas (WAL, busy timeout, normal sync).
Status ConfigureConnection(Db* db);

// Creates the tables of a new queue manager named `name`.
Status CreateSchema(Db* db, const std::string& name, MQLONG ccsid);

}  // namespace mqi

#endif  // MQI_SRC_SQLITE_SCHEMA_H
