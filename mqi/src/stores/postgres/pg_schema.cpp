// pg_schema.cpp -- see pg_schema.h.
//
// messages holds every queue's messages in delivery order (rank, seq):
// rank = 9 - priority, seq from a sequence, so within a priority the order
// is the order of the puts and a backed-out get leaves the message where
// it was.  Uncommitted puts are invisible to other sessions by the
// server's own visibility rules; a message got inside a unit of work stays
// a row locked by the getter's transaction (FOR UPDATE) and is deleted at
// MQCMIT, so other getters pass over it (SKIP LOCKED) and a getter that
// dies has its lock, and so the get, dropped by the server.
//
// depth keeps the committed number of messages per queue, split into
// shards chosen per session, so that the commits of different sessions
// update different rows and never wait for each other; a queue's depth is
// the sum of its shards; the shards also count the messages committed
// onto and taken off each queue.  Every message carries a CRC-32C of its
// descriptor and body, checked before it is delivered.
//
// inflight records, committed at once through a second connection, each
// put and get of an open unit of work: what other sessions cannot see of
// it otherwise.  It gives the uncommitted counts and keeps the back-out
// count of a message whose getter died: a got-record on a row nobody
// holds locked belongs to a unit of work that ended without commit, and
// counts as one back-out; a commit deletes the records of the rows it
// removes.  A put's record is the place it takes on its queue, taken in
// a short transaction of its own while holding the queue's turn (its
// depth row of shard -1, which never counts a message and which no
// commit touches) and only while committed depth plus places taken stay
// under the maximum; the commit that deletes it adds it to the committed
// depth in the same step, so that sum never passes the maximum however
// puts race.  It has seq 0 (a put under syncpoint) or -1 (a put outside
// syncpoint, between its place and its own transaction).  A session also
// keeps standing places (seq kPgStandingPlace) of the queues it puts to
// while they are far from full: taken in blocks under the queue's turn,
// kept across units of work, so that such a put costs no transaction of
// its own.  A commit turns as many of them as its puts used into
// committed depth, and backs the unit out when it finds fewer.  A place
// that would not fit takes another session's standing place instead,
// under the turn, so the maximum stays exact and no put is refused while
// standing places stand empty; their owner counts them afresh at its
// next commit.
// The table is unlogged: its records mean something only while the
// sessions that wrote them live, and no session outlives its server (a
// crash or a failover ends every connection, and so every unit of work).
// Crash recovery empties an unlogged table and a promoted standby has it
// empty, which is what the records of the dead sessions should be; the
// server writes no WAL for its rows, which every commit would otherwise
// wait to flush.  What is lost with them is the back-out a got-record
// would have counted for a message whose unit of work the server's loss
// rolled back.  (A clean shutdown keeps the table, and the dead sessions'
// records are forgotten as after any lost connection.)
//
// A get that waits for messages records so in inflight too (got 2,
// seq 0) for as long as it waits: a commit that adds messages to a queue
// wakes the waiting gets (NOTIFY) only when such a record of that queue
// is there.  A NOTIFY serialises every committing transaction that sends
// one, disk flush included, so commits nobody waits for must not send it.
//
// sessions lists the connections, each under a number drawn at random; a
// live one holds a session-level advisory lock (lock_key, id), which the
// server releases when the connection ends for any reason.  Advisory locks
// and notifications are open to anyone who may connect to the database,
// so the store never waits for one of those locks (it only tries them) and
// takes a notification as a hint; the locks that make opens for input and
// trigger checks of one queue take turns are that queue's row lock.
#include "stores/postgres/pg_schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace mqi {

namespace {

constexpr const char* kTables = R"sql(
CREATE TABLE qmgr(
  id integer PRIMARY KEY CHECK (id = 1),
  name text NOT NULL,
  ccsid integer NOT NULL,
  state integer NOT NULL DEFAULT 0,
  schema_version integer NOT NULL,
  lock_key integer NOT NULL);
CREATE TABLE queues(
  qid bigserial PRIMARY KEY,
  name text NOT NULL UNIQUE,
  max_depth integer NOT NULL,
  max_msg_length integer NOT NULL,
  put_inhibited integer NOT NULL,
  get_inhibited integer NOT NULL,
  shareable integer NOT NULL,
  default_priority integer NOT NULL,
  default_persistence integer NOT NULL,
  trigger_control integer NOT NULL,
  trigger_type integer NOT NULL,
  initiation_queue text NOT NULL,
  process_name text NOT NULL,
  trigger_data text NOT NULL,
  trigger_problem text NOT NULL DEFAULT '');
CREATE TABLE processes(
  name text PRIMARY KEY,
  appl_id text NOT NULL,
  env_data text NOT NULL,
  user_data text NOT NULL);
CREATE TABLE sessions(
  id bigserial PRIMARY KEY,
  started_ms bigint NOT NULL,
  client_pid integer NOT NULL,
  client_host text NOT NULL);
CREATE TABLE handles(
  id bigserial PRIMARY KEY,
  session bigint NOT NULL,
  qid bigint NOT NULL,
  input integer NOT NULL,
  output integer NOT NULL);
CREATE INDEX handles_by_queue ON handles(qid);
CREATE INDEX handles_by_session ON handles(session);
CREATE TABLE messages(
  seq bigserial PRIMARY KEY,
  qid bigint NOT NULL,
  rank integer NOT NULL,
  expiry_at bigint NOT NULL,
  persistent integer NOT NULL,
  backout_count integer NOT NULL DEFAULT 0,
  msg_id bytea NOT NULL,
  correl_id bytea NOT NULL,
  md bytea NOT NULL,
  body bytea NOT NULL,
  crc bigint NOT NULL)
  WITH (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_insert_scale_factor = 0.02);
CREATE INDEX messages_order ON messages(qid, rank, seq);
CREATE INDEX messages_by_msg_id ON messages(qid, msg_id);
CREATE INDEX messages_by_correl_id ON messages(qid, correl_id);
CREATE UNLOGGED TABLE inflight(
  session bigint NOT NULL,
  qid bigint NOT NULL,
  seq bigint NOT NULL,
  got integer NOT NULL);
CREATE INDEX inflight_by_queue ON inflight(qid, got);
CREATE INDEX inflight_by_seq ON inflight(seq);
CREATE INDEX inflight_by_session ON inflight(session);
CREATE TABLE depth(
  qid bigint NOT NULL,
  shard integer NOT NULL,
  n bigint NOT NULL,
  enqueued bigint NOT NULL DEFAULT 0,
  dequeued bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (qid, shard));
)sql";

// A random number from the system's entropy source.
uint32_t RandomWord() {
  std::random_device device;
  return static_cast<uint32_t>(device());
}

}  // namespace

std::string NewSchemaName(const std::string& qmgr) {
  std::string folded = "mqi_";
  for (char c : qmgr.substr(0, 40)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    folded += plain ? c : '_';
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%08x", RandomWord());
  return folded + suffix;
}

Status OpenPgConnection(const PgTarget& target, const std::string& qmgr, PgConn* conn,
                        PgQMgrRecord* record) {
  Status status = conn->Open(target.uri, qmgr);
  if (status.ok()) status = conn->UseSchema(target.schema);
  if (!status.ok()) return status;
  PgResult row;
  // Whether inflight is still logged comes with the record, so that a
  // migrated queue manager costs no round trip to tell.
  status = conn->Run(
      "SELECT name, ccsid, state, schema_version, lock_key, "
      "(SELECT relpersistence = 'p' FROM pg_class WHERE oid = to_regclass('inflight')) "
      "FROM qmgr WHERE id = 1",
      PgParams(), &row);
  if (status.reason == MQRC_Q_MGR_NAME_ERROR || (status.ok() && row.rows() == 0))
    return Fail(MQRC_Q_MGR_NAME_ERROR,
                "queue manager " + qmgr + ": the database has no schema " + target.schema + " (" +
                    status.detail + ")",
                status.cause);
  if (!status.ok()) return status;
  int version = static_cast<int>(row.Int(0, 3));
  if (version != kPgSchemaVersion)
    return Fail(MQRC_UNEXPECTED_ERROR, "queue manager " + qmgr + ": schema " + target.schema +
                                           " is of version " + std::to_string(version) +
                                           ", this build uses version " +
                                           std::to_string(kPgSchemaVersion));
  // Every wait for a lock ends: one the server cannot grant in this time
  // fails the statement with its reason instead of holding the call (and
  // every lock the session holds) for as long as another session likes.
  // A URI that sets its own lock_timeout keeps it.
  //
  // The store's statements are prepared once and run many times with
  // values of the same shape.  Left to choose, the server plans the
  // commit's statement (its arrays of rows and queues) afresh at every
  // commit, which costs more server time than running it; a generic plan
  // is made once per connection.  A URI that sets plan_cache_mode keeps
  // its own.
  {
    PgParams params;
    params.Text(kPgLockTimeout);
    status = conn->Run(
        "SELECT CASE WHEN current_setting('lock_timeout') = '0' "
        "THEN set_config('lock_timeout', $1, false) END, "
        "CASE WHEN current_setting('plan_cache_mode') = 'auto' "
        "THEN set_config('plan_cache_mode', 'force_generic_plan', false) END",
        std::move(params));
    if (!status.ok()) return status;
  }
  record->name = row.Bytes(0, 0);
  record->ccsid = static_cast<MQLONG>(row.Int(0, 1));
  record->state = static_cast<int>(row.Int(0, 2));
  record->lock_key = static_cast<int>(row.Int(0, 4));
  record->inflight_logged = row.Int(0, 5) != 0;
  if (record->name != qmgr)
    return Fail(MQRC_Q_MGR_NAME_ERROR, "schema " + target.schema + " holds queue manager " +
                                           record->name + ", not " + qmgr);
  return Ok();
}

Status MakeInFlightUnlogged(PgConn* conn) {
  Status status = conn->Exec("BEGIN");
  // Hosts still at work hold the table's lock for moments at a time; a
  // rewrite that waited in line behind one of them would hold up every
  // statement queued behind it, so it waits no longer than a moment.
  if (status.ok()) status = conn->Exec("SET LOCAL lock_timeout = '200ms'");
  if (status.ok()) status = conn->Exec("ALTER TABLE inflight SET UNLOGGED");
  if (status.ok()) status = conn->Exec("COMMIT");
  if (!status.ok() && conn->raw() != nullptr && !conn->broken()) conn->Exec("ROLLBACK");
  return status;
}

Status CreatePgSchema(const PgTarget& target, const std::string& qmgr, MQLONG ccsid) {
  PgConn conn;
  Status status = conn.Open(target.uri, qmgr);
  if (!status.ok()) return status;
  std::string schema = conn.QuoteIdentifier(target.schema);
  status = conn.Exec("BEGIN");
  if (status.ok()) status = conn.Exec("CREATE SCHEMA " + schema);
  if (status.cause == Cause::kExists) {
    conn.Exec("ROLLBACK");
    return Fail(MQRC_OBJECT_ALREADY_EXISTS, "schema " + target.schema + " exists");
  }
  if (status.ok()) status = conn.Exec("SET LOCAL search_path TO " + schema);
  if (status.ok()) status = conn.Exec(kTables);
  if (status.ok()) {
    // Never 0, so a key can be told from an unset one; 31 bits keep it a
    // positive int4 and an oid alike.
    int lock_key = static_cast<int>(RandomWord() % 0x7ffffffe) + 1;
    PgParams params;
    params.Text(qmgr).Int(ccsid).Int(kPgSchemaVersion).Int(lock_key);
    status = conn.Run(
        "INSERT INTO qmgr(id, name, ccsid, state, schema_version, lock_key) "
        "VALUES(1, $1, $2, 0, $3, $4)",
        std::move(params));
  }
  if (status.ok()) status = conn.Exec("COMMIT");
  if (!status.ok()) conn.Exec("ROLLBACK");
  return status;
}

Status DropPgSchema(PgConn* conn, const PgTarget& target) {
  return conn->Exec("DROP SCHEMA IF EXISTS " + conn->QuoteIdentifier(target.schema) + " CASCADE");
}

Status FindPgSchema(const std::string& uri, const std::string& qmgr, std::string* schema) {
  PgConn conn;
  Status status = conn.Open(uri, qmgr);
  if (!status.ok()) return status;
  PgResult candidates;
  status = conn.Run(
      "SELECT n.nspname FROM pg_namespace n JOIN pg_class c ON c.relnamespace = n.oid "
      "WHERE c.relname = 'qmgr' AND n.nspname LIKE 'mqi\\_%' ORDER BY 1",
      PgParams(), &candidates);
  if (!status.ok()) return status;
  std::vector<std::string> found;
  for (int i = 0; i < candidates.rows(); ++i) {
    std::string name = candidates.Bytes(i, 0);
    PgResult owner;
    PgParams params;
    params.Text(qmgr);
    // The schema name comes from the server's catalogue and is quoted by
    // the server's rules; the queue manager's name is a parameter.
    if (conn.Run("SELECT 1 FROM " + conn.QuoteIdentifier(name) + ".qmgr WHERE name = $1",
                 std::move(params), &owner)
            .ok() &&
        owner.rows() > 0)
      found.push_back(name);
  }
  if (found.empty())
    return Fail(MQRC_Q_MGR_NAME_ERROR, "the database holds no queue manager " + qmgr);
  if (found.size() > 1)
    return Fail(MQRC_UNEXPECTED_ERROR, "the database holds " + std::to_string(found.size()) +
                                           " queue managers named " + qmgr + " (schemas " +
                                           found[0] + ", " + found[1] +
                                           "...): name one as URI#schema");
  *schema = found[0];
  return Ok();
}

}  // namespace mqi
