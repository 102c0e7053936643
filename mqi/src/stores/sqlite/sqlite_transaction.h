// sqlite_transaction.h -- one short write transaction, rolled back unless
// committed.
#ifndef MQI_SRC_SQLITE_TRANSACTION_H
#define MQI_SRC_SQLITE_TRANSACTION_H

#include "stores/sqlite/sqlite_db.h"

namespace mqi {

class Transaction {
 public:
  // Starts BEGIN IMMEDIATE: the write lock is taken now (waiting up to the
  // busy timeout), so the statements inside never meet a busy snapshot.
  // `durable` makes the commit reach the disk before Commit returns (one
  // sync of the log); otherwise it survives a process crash but not
  // necessarily a power failure.  The sync mode has to be chosen before the
  // transaction starts: SQLite ignores a change made inside one.
  explicit Transaction(Db* db, bool durable = false) : db_(db), durable_(durable) {
    if (durable_) db_->Run("PRAGMA synchronous=FULL");
    // A read-only snapshot cannot take the write lock, and needs none: it
    // never changes.
    begun_ = db_->Run(db_->ReadOnly() ? "BEGIN" : "BEGIN IMMEDIATE");
    open_ = begun_.ok();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) db_->Run("ROLLBACK");
    if (durable_) db_->Run("PRAGMA synchronous=NORMAL");
  }

  // Success when the transaction started.
  const Status& begun() const { return begun_; }

  Status Commit() {
    Status status = db_->Run("COMMIT");
    if (status.ok()) open_ = false;
    return status;
  }

 private:
  Db* db_;
  bool durable_;
  Status begun_;
  bool open_ = false;
};

// Makes every transaction committed so far on `db` durable, for the rare
// case where durability was only known inside a transaction that had
// started without it: a durable no-op commit syncs the log, and with it
// everything before.
inline Status SyncCommitted(Db* db) {
  Transaction tx(db, true);
  if (!tx.begun().ok()) return tx.begun();
  Status status = db->Run("UPDATE qmgr SET state = state WHERE id = 1");
  if (!status.ok()) return status;
  return tx.Commit();
}

}  // namespace mqi

#endif  // MQI_SRC_SQLITE_TRANSACTION_H
