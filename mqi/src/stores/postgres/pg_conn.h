// pg_conn.h -- one libpq connection with parameterised statements, binary
// results and PostgreSQL errors turned into MQI reason codes.
//
// Every value reaches the server as a statement parameter; identifiers
// (the queue manager's schema) only through QuoteIdentifier, which uses
// the server's own quoting.  Statements are prepared once per connection.
#ifndef MQI_SRC_POSTGRES_PG_CONN_H
#define MQI_SRC_POSTGRES_PG_CONN_H

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

namespace mqi {

// The parameters of one statement.  Integers and text go as text, byte
// strings as binary.
class PgParams {
 public:
  PgParams& Int(int64_t value);
  PgParams& Text(const std::string& value);
  PgParams& Bytes(const void* data, size_t size);
  // A bigint[] literal of `values`.
  PgParams& IntArray(const std::vector<int64_t>& values);
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return pointers_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  // Must be called after the last Add and before values() is used.
  void Finish();

 private:
  std::vector<std::string> values_;
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A result in binary format; owns the PGresult.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* raw) : raw_(raw, &PQclear) {}
  int rows() const { return raw_ ? PQntuples(raw_.get()) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(raw_.get(), row, col) != 0; }
  // An integer or boolean column (int2, int4, int8, bool); 0 when null.
  int64_t Int(int row, int col) const;
  // A text or bytea column as bytes.
  std::string Bytes(int row, int col) const;
  const char* Data(int row, int col) const { return PQgetvalue(raw_.get(), row, col); }
  int Length(int row, int col) const { return PQgetlength(raw_.get(), row, col); }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> raw_{nullptr, &PQclear};
};

// Connection settings taken from a store location, with the defaults the
// store adds: a bounded connect timeout and TCP keepalives, so a vanished
// server or network is noticed instead of waited on for ever.
struct PgTarget {
  std::string uri;     // as the operator gave it, without the schema
  std::string schema;  // the queue manager's schema
};

// Whether the failure `status` came from the server: a refused statement,
// a refused or failed connection, a lost one.  Every failure PgConn meets
// there carries a cause; the store's own checks carry none.  Such a
// failure spoils the transaction it happened in, and the server's word is
// worth keeping in the error log.
inline bool ServerCaused(const Status& status) {
  return !status.ok() && status.cause != Cause::kNone;
}

// The status of a statement whose answer never came: the connection went
// away.
inline Status ConnectionLost() {
  return Fail(MQRC_CONNECTION_BROKEN, "PostgreSQL: connection lost", Cause::kConnectionLost);
}

// Splits a store location "postgresql://...#schema" (the schema part may
// be missing).  2195 for a location that is not a PostgreSQL URI, holds a
// password, or names a schema that is not a plain lower-case identifier.
Status ParsePgLocation(const std::string& location, PgTarget* target);

// One statement of several sent together.
struct PgStatement {
  std::string sql;
  PgParams params;
};

// What one group of RunGroups came to.
struct PgGroupAnswer {
  Status status;
  PgResult last;
};

class PgConn {
 public:
  PgConn() = default;
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Connects to `uri`; `what` names the queue manager in messages.  2059
  // when the server cannot be reached, 2035 when it refuses the
  // credentials, 2195 otherwise; the detail carries the server's message.
  Status Open(const std::string& uri, const std::string& what);
  // Makes `schema` the only one unqualified names resolve to.
  Status UseSchema(const std::string& schema);
  // Runs `sql` with `params` (prepared on first use) and returns its rows.
  Status Run(const std::string& sql, PgParams params, PgResult* result = nullptr);
  // Makes the next Run begin a transaction first, in the same round trip.
  void BeginWithNext() { begin_deferred_ = true; }
  // Runs `sql` and then COMMIT, in one round trip; COMMIT is not sent
  // when `sql` fails (the transaction then stays open, failed).  `next`,
  // when given and prepared already, goes in the same round trip behind
  // the COMMIT as the first statement of a new transaction (BEGIN first),
  // its answer left unread as Defer's (*next_sent tells whether it went):
  // it runs whatever became of the commit, in a transaction of its own
  // only when the commit ended the one before.
  Status RunThenCommit(const std::string& sql, PgParams params, PgResult* result = nullptr,
                       const PgStatement* next = nullptr, bool* next_sent = nullptr);
  // Sends `sql` without waiting for its answer; Collect (or any later
  // statement, which collects first) reads it.  One at a time.
  Status Send(const std::string& sql, PgParams params);
  // Sends `steps` as one short transaction of their own, without
  // waiting: each statement sees what the ones before it committed or
  // locked, and the transaction commits only when every one of them
  // succeeds.  Groups sent so stack up in one pipeline (when their
  // statements are prepared already); Collect reads every answer, gives
  // the last group's status and rows, and keeps one answer per group for
  // TakeSteps.  Not inside an open transaction.
  Status SendSteps(std::vector<PgStatement> steps);
  // The answers of SendSteps' groups read since the last call, in order.
  std::vector<PgGroupAnswer> TakeSteps();
  // Groups sent by SendSteps whose answers are not read yet.
  size_t steps_pending() const { return pending_groups_.size(); }
  // Runs `groups` in one round trip, each a short transaction of its own
  // that commits only when every statement in it succeeds; a failed group
  // does not stop the ones after it.  answers[i] gets group i's status
  // and the rows of its last statement.  The call itself fails only when
  // nothing could be sent or the connection was lost.  Not inside an open
  // transaction.
  Status RunGroups(std::vector<std::vector<PgStatement>> groups,
                   std::vector<PgGroupAnswer>* answers);
  // Prepares `sql` now if it is not yet (a round trip, once per
  // connection), so that Defer may send it.
  Status Prepare(const std::string& sql);
  bool IsPrepared(const std::string& sql) const { return prepared_.count(sql) != 0; }
  // Sends `sql`, prepared already, inside the open transaction (begun
  // first when BeginWithNext asked for it) without waiting for its
  // answer.  Statements sent so stay in one pipeline until the next
  // statement on the connection or Collect reads their answers, which
  // TakeDeferred then gives; RunThenCommit sends its statement and COMMIT
  // behind them in the same round trip.  A failure of one spoils the
  // transaction: what follows it up to the read fails too.  The call
  // itself fails only when nothing could be sent.
  Status Defer(const std::string& sql, PgParams params);
  // The answers of the statements Defer sent that were read since the
  // last call, in the order they were sent: one per statement.
  std::vector<PgGroupAnswer> TakeDeferred();
  // Waits for the answer of what Send or SendSteps sent, if anything; its
  // status (the first failure).  `last`, when given, gets the rows of the
  // last statement sent (none when nothing was pending or it failed).
  Status Collect(PgResult* last = nullptr);
  // Runs a statement without parameters through the simple protocol
  // (several statements are allowed).
  Status Exec(const std::string& sql);
  // The server's quoting of `name` as an identifier.
  std::string QuoteIdentifier(const std::string& name);
  // True once the connection is gone; every later statement fails with 2009.
  bool broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }
  PGconn* raw() { return conn_; }
  void Close();

 private:
  // The status for a failed result `res` (may be null) of `sql`.
  Status FailureOf(PGresult* res, const std::string& sql);
  // The name `sql` is prepared under, preparing it on first use.
  Status Prepared(const std::string& sql, std::string* name);
  // Queues the prepared statement `name` with `params` (finished here),
  // or the parameterless command `sql`, for sending; false when libpq
  // could not.
  bool SendPrepared(const std::string& name, PgParams* params);
  bool SendCommand(const char* sql);
  // Sends [BEGIN] sql [COMMIT] as one pipeline and reads every answer;
  // then, behind their sync, BEGIN and `next` (prepared), left unread.
  Status Pipeline(bool begin, const std::string& sql, PgParams* params, PgResult* result,
                  bool commit, const PgStatement* next = nullptr, bool* next_sent = nullptr);
  // Collect for what SendSteps sent.
  Status CollectSteps(PgResult* last);
  // Reads the answers of the deferred statements (their sync sent) into
  // deferred_answers_; the first failure among them.  *lost, given true
  // when nothing can be read or set when the connection went away: every
  // statement unanswered gets 2009.
  Status ReadDeferred(bool* lost);
  // Reads the answer to one statement sent in pipeline mode (`sql`, for
  // the error text) into *step, `result` getting its rows.  False when no
  // answer came: the connection went away.
  bool PipelineAnswer(const std::string& sql, PgResult* result, Status* step);
  // Reads up to the next sync of the pipeline.
  void ReadToSync();
  // Reads up to the pipeline's sync and leaves pipeline mode; `outcome`,
  // the statements' status, becomes 2009 when the connection was lost.
  Status EndPipeline(Status outcome);
  // Turns the answer `res` (owned here) of `sql` into a status and result.
  Status Answer(PGresult* res, const std::string& sql, PgResult* result);

  PGconn* conn_ = nullptr;
  std::string what_;
  std::map<std::string, std::string> prepared_;  // sql -> statement name
  bool begin_deferred_ = false;
  bool pending_ = false;  // Send's answer not read yet
  std::string pending_sql_;
  // SendSteps' groups of statements, answers not read yet (in pipeline
  // mode while there are any), and the answers read, one per group.
  std::vector<std::vector<std::string>> pending_groups_;
  std::vector<PgGroupAnswer> group_answers_;
  // Defer's statements sent and not read yet ("" for a BEGIN sent before
  // them), in pipeline mode while there are any.
  std::vector<std::string> deferred_sql_;
  bool deferred_synced_ = false;  // their sync is sent (behind a commit)
  std::vector<PgGroupAnswer> deferred_answers_;
};

}  // namespace mqi

#endif  // MQI_SRC_POSTGRES_PG_CONN_H
