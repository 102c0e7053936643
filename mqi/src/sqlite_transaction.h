// sqlite_transaction.h -- one short write transaction, rolled back unless
// committed.
#ifndef MQI_SRC_SQLITE_TRANSACTION_H
#define MQI_SRC_SQLITE_TRANSACTION_H

#include "sqlite_db.h"

namespace mqi {

class Transaction {
 public:
  // Starts BEGIN IMMEDIATE: the write lock is taken now (waiting up to the
  // busy timeout), so the statements inside never meet a busy snapshot.
  explicit Transaction(Db* db) : db_(db) {
    begun_ = db_->Exec("BEGIN IMMEDIATE");
    open_ = begun_.ok();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) db_->Exec("ROLLBACK");
  }

  // Success when the transaction started.
  const Status& begun() const { return begun_; }

  // Commits.  `durable` makes this commit reach the disk before returning
  // (one sync of the log); otherwise it survives a process crash but not
  // necessarily a power failure.
  Status Commit(bool durable) {
    if (durable) db_->Exec("PRAGMA synchronous=FULL");
    Status status = db_->Exec("COMMIT");
    if (durable) db_->Exec("PRAGMA synchronous=NORMAL");
    if (status.ok()) open_ = false;
    return status;
  }

 private:
  Db* db_;
  Status begun_;
  bool open_ = false;
};

}  // namespace mqi

#endif  // MQI_SRC_SQLITE_TRANSACTION_H
