// pg_store.cpp -- sessions, state, recovery and waiting of the PostgreSQL
// store; see pg_store.h.
#include "stores/postgres/pg_store.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "core/clock.h"
#include "core/error_log.h"

namespace mqi {

namespace {

// Sessions share a queue's depth rows by this many shards.
constexpr int kDepthShards = 64;

// Wake-ups by notification closer together than this are merged.
constexpr int64_t kMinWakeSpacingMs = 20;

// How many session numbers Connect tries before it gives up.
constexpr int kSessionIdAttempts = 8;

// A session number: random, positive, and within an int4 (the advisory
// lock's second key half is the number itself).
int64_t RandomSessionId() {
  std::random_device device;
  return static_cast<int64_t>(device() % 0x7ffffffeU) + 1;
}

// Whether session s lives, the queue manager's lock key being $1: its
// advisory lock is granted to a role that may use this schema.  Anyone who
// may connect to the database can take the same lock, and would otherwise
// keep a dead session's handles (an exclusive open among them) for as long
// as it likes; a role that may use the schema can change its tables
// anyway.  (pg_stat_activity shows every backend's role, whoever asks.)
constexpr const char* kSessionLockHeld =
    "EXISTS (SELECT 1 FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.classid = $1::int::oid "
    "AND l.objid = s.id::int::oid AND l.objsubid = 2 AND l.granted AND l.database = "
    "(SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND has_schema_privilege(a.usesysid, current_schema(), 'USAGE'))";

// The sessions whose lock none of the queue manager's roles holds any more.
constexpr const char* kDeadSessions =
    "SELECT s.id, s.client_pid, s.client_host FROM sessions s WHERE NOT ";

// Wakes when the listening connection receives a notification.
class PgWatch : public ChangeWatch {
 public:
  // `store`, when given, records that the session waits on queue
  // `queue_id` at the first Wait, and removes the record with the watch.
  explicit PgWatch(PgConn* conn, PgStore* store = nullptr, int64_t queue_id = 0)
      : conn_(conn), store_(store), queue_id_(queue_id) {
    Forget();
  }
  ~PgWatch() override {
    if (recorded_) store_->EndWait(queue_id_);
  }
  PgWatch(const PgWatch&) = delete;
  PgWatch& operator=(const PgWatch&) = delete;

  // A notification is only a hint that something changed: anyone who may
  // connect to the database may send one on the channel, so wake-ups
  // closer together than kMinWakeSpacingMs are merged into one (the
  // caller looks once for all of them), and a flood costs a waiting get
  // a few looks a second, never a loop.
  void Wait(int timeout_ms) override {
    // Most gets that may wait find a message at once: the record costs a
    // round trip, so it is made only once a get found none, and the get
    // then looks again before it sleeps.  A commit whose look for waiters
    // began before the record was in, and which ended after that look,
    // wakes no one: the first sleep is short, so that such a message
    // waits no longer than that.
    if (store_ != nullptr && !recorded_) {
      recorded_ = store_->BeginWait(queue_id_);
      if (recorded_) return;
      store_ = nullptr;
    }
    if (store_ != nullptr && !slept_) timeout_ms = std::min(timeout_ms, kFirstSleepMs);
    slept_ = true;
    int64_t start = NowMs();
    int64_t deadline = start + timeout_ms;
    int64_t earliest = last_wake_ms_ + kMinWakeSpacingMs;
    bool noted = Drain();
    PGconn* raw = conn_->raw();
    int fd = raw != nullptr && !conn_->broken() ? PQsocket(raw) : -1;
    while (!noted) {
      int64_t now = NowMs();
      if (now >= deadline) return;
      if (fd < 0) {
        ::usleep(static_cast<useconds_t>(deadline - now) * 1000);
        return;
      }
      struct pollfd wanted = {fd, POLLIN, 0};
      ::poll(&wanted, 1, static_cast<int>(deadline - now));
      noted = Drain();
    }
    // Woken: not before the spacing since the last wake-up has passed,
    // whatever else arrives meanwhile.
    int64_t now = NowMs();
    if (now < earliest) {
      int64_t until = std::min(earliest, deadline);
      ::usleep(static_cast<useconds_t>(until - now) * 1000);
      Drain();
    }
    last_wake_ms_ = NowMs();
  }

  void Forget() override { Drain(); }

 private:
  // Reads what the server sent; true when a notification was among it.
  bool Drain() {
    PGconn* raw = conn_->raw();
    if (raw == nullptr) return false;
    PQconsumeInput(raw);
    bool any = false;
    while (PGnotify* note = PQnotifies(raw)) {
      any = true;
      PQfreemem(note);
    }
    return any;
  }

  static constexpr int kFirstSleepMs = 100;

  PgConn* conn_;
  PgStore* store_;
  int64_t queue_id_;
  bool recorded_ = false;
  bool slept_ = false;
  int64_t last_wake_ms_ = 0;
};

}  // namespace

PgStore::PgStore(const std::string& name, const PgTarget& target) : name_(name), target_(target) {}

PgStore::~PgStore() = default;

Status PgStore::Note(Status status) {
  if (status.ok()) return status;
  if (status.reason == MQRC_CONNECTION_BROKEN) {
    if (!broken_) RecordError(name_, "connection to the PostgreSQL server lost: " + status.detail);
    broken_ = true;
    in_uow_ = false;
    return status;
  }
  // 2195, 2102 and 2101 are logged for every store by the session's
  // wrapper; the server's own refusals (unreachable, credentials, schema)
  // are logged here, as nothing else sees their text.
  if (status.reason != MQRC_UNEXPECTED_ERROR && status.reason != MQRC_RESOURCE_PROBLEM &&
      status.reason != MQRC_OBJECT_DAMAGED && ServerCaused(status))
    RecordError(name_, status.detail);
  return status;
}

Status PgStore::Open() {
  Status status = OpenPgConnection(target_, name_, &main_, &record_);
  if (!status.ok()) return Note(status);
  // A queue manager made by an earlier build keeps its in-flight records
  // in a logged table until a connection of its owner gets the table's
  // lock for a moment; until then it works as it did.  A busy lock is
  // tried again by the next connection; any other refusal (another role
  // than the owner's, say) is said once per connection.
  if (record_.inflight_logged) {
    Status migrated = MakeInFlightUnlogged(&main_);
    if (main_.broken()) return Note(migrated);
    if (!migrated.ok() && migrated.cause != Cause::kLockBusy)
      RecordError(name_,
                  "the in-flight table stays logged (commits write more WAL): " + migrated.detail);
  }
  return Ok();
}

Status PgStore::CheckBroken() {
  if (ahead_sent_ && !broken_ && !main_.broken()) DropAheadGet();
  if (broken_ || main_.broken()) {
    broken_ = true;
    in_uow_ = false;
    return Fail(MQRC_CONNECTION_BROKEN, "connection broken");
  }
  return Ok();
}

// Its answer is read and thrown away.  A lost connection is left for the
// caller's check to see.
void PgStore::DropAheadGet() {
  ahead_sent_ = false;
  main_.Collect();
  main_.TakeDeferred();
  Status ended = main_.Exec("ROLLBACK");
  if (!ended.ok() && !main_.broken())
    RecordError(name_, "the transaction of a get sent ahead was not rolled back: " + ended.detail);
}

Status PgStore::OpenSide() {
  side_.Close();
  side_listening_ = false;
  PgQMgrRecord record;
  Status status = OpenPgConnection(target_, name_, &side_, &record);
  // The session's lock on this connection too, so that a stop ends it;
  // the main connection's lock alone tells that the session lives, so a
  // lock another role holds in the way costs nothing but that.
  bool locked = false;
  if (status.ok() && session_id_ != 0) status = HoldSessionLock(&side_, &locked);
  // In-flight records need not wait for the disk: after a server crash
  // the units of work they describe are gone too.  Short transactions on
  // this connection say what they need.  The main connection may wait in
  // the client for this one while it holds locks, so this one never waits
  // long for a lock: a record that cannot be written soon is given up.
  if (status.ok())
    status = side_.Exec(std::string("SET synchronous_commit = off; SET lock_timeout = '") +
                        kSideLockTimeout + "'");
  if (!status.ok()) side_.Close();
  return status;
}

PgConn* PgStore::Side(Status* status) {
  if (side_.raw() != nullptr && !side_.broken()) {
    // What was sent on it is read first: every use of the connection
    // would read (and drop) that answer otherwise.
    CollectInFlight();
    return &side_;
  }
  *status = OpenSide();
  if (!status->ok()) {
    // A server that cannot be reached now breaks the session as a lost
    // connection would: its unit of work is gone with the server.
    if (status->reason == MQRC_Q_MGR_NOT_AVAILABLE || status->reason == MQRC_RESOURCE_PROBLEM)
      status->reason = MQRC_CONNECTION_BROKEN;
    Note(*status);
    return nullptr;
  }
  return &side_;
}

PgConn* PgStore::Immediate(Status* status) {
  *status = Ok();
  return in_uow_ ? Side(status) : &main_;
}

void PgStore::NotePlaceLeft(int64_t qid, const Status& why) {
  RecordError(name_, "a put's place of queue " + std::to_string(qid) +
                         " is left for the commit to take: " + why.detail);
}

Status PgStore::CollectInFlight() {
  if (side_sent_.empty() && side_.steps_pending() == 0) {
    Status recorded = side_.Collect();
    side_.TakeSteps();
    if (!recorded.ok() && recorded.reason != MQRC_CONNECTION_BROKEN)
      RecordError(name_, "a statement of session " + std::to_string(session_id_) +
                             " on its second connection failed: " + recorded.detail);
    return recorded;
  }
  std::vector<SideSent> sent = std::move(side_sent_);
  side_sent_.clear();
  Status last = side_.Collect();
  std::vector<PgGroupAnswer> answers = side_.TakeSteps();
  for (size_t i = 0; i < sent.size(); ++i) {
    // An answer that never came (the connection went away) counts as a
    // failure of its own.
    Status asked = i < answers.size() ? answers[i].status : (last.ok() ? ConnectionLost() : last);
    if (sent[i].kind == SideKind::kBlock) {
      Standing& standing = standing_[sent[i].qid];
      standing.asked = false;
      int64_t taken = asked.ok() && answers[i].last.rows() == 1 ? answers[i].last.Int(0, 0) : 0;
      standing.held += taken;
      // Refused: the queue is nearer full than this session last saw it
      // (a lean put does not count), so its next put there looks afresh.
      if (asked.ok() && taken == 0) seen_.erase(sent[i].qid);
      if (!asked.ok() && asked.reason != MQRC_CONNECTION_BROKEN)
        RecordError(name_,
                    "standing places of queue " + std::to_string(sent[i].qid) +
                        " were not taken (puts there take places of their own): " + asked.detail);
      continue;
    }
    if (sent[i].kind == SideKind::kRecord) {
      if (!asked.ok() && asked.reason != MQRC_CONNECTION_BROKEN)
        RecordError(name_,
                    "an in-flight record of session " + std::to_string(session_id_) +
                        " was not written (its unit of work goes on without it): " + asked.detail);
      continue;
    }
    int64_t qid = sent[i].qid;
    bool taken = SettlePlace(sent[i].ask, asked.ok() ? &answers[i].last : nullptr) ==
                 sent[i].ask.need;
    if (asked.ok() && !taken) {
      if (uow_refused_qid_ == 0) uow_refused_qid_ = qid;
    } else if (!asked.ok()) {
      ++uow_unplaced_[qid];
      if (asked.reason != MQRC_CONNECTION_BROKEN) NotePlaceLeft(qid, asked);
    }
  }
  return last;
}

Status PgStore::RecordInFlight(int64_t qid, int64_t seq, bool got) {
  Status status;
  PgConn* conn = Side(&status);
  if (conn == nullptr) return status;
  std::vector<PgStatement> steps(1);
  steps[0].sql = "INSERT INTO inflight(session, qid, seq, got) VALUES($1, $2, $3, $4)";
  steps[0].params.Int(session_id_).Int(qid).Int(seq).Int(got ? 1 : 0);
  // Sent without waiting: the answer is read before the next statement on
  // that connection, and before the unit of work ends; places sent after
  // it go in the same pipeline.
  status = conn->SendSteps(std::move(steps));
  if (status.ok()) side_sent_.push_back(SideSent{SideKind::kRecord, qid, {}});
  return Note(status);
}

bool PgStore::PlaceUnanswered() const {
  return std::any_of(side_sent_.begin(), side_sent_.end(),
                     [](const SideSent& sent) { return sent.kind == SideKind::kPlace; });
}

Status PgStore::HoldSessionLock(PgConn* conn, bool* locked) {
  PgParams params;
  params.Int(record_.lock_key).Int(session_id_);
  PgResult row;
  Status status = conn->Run("SELECT pg_try_advisory_lock_shared($1::int, $2::int)",
                            std::move(params), &row);
  *locked = status.ok() && row.rows() == 1 && row.Int(0, 0) != 0;
  return status;
}

Status PgStore::Connect() {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  if (record_.state == kPgStopped)
    return Fail(MQRC_Q_MGR_NOT_AVAILABLE, "queue manager " + name_ + " is stopped");
  if (record_.state == kPgQuiescing)
    return Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  // The lock is taken before the row is committed, so no other session
  // ever sees this one registered but unlocked.  Anyone who may connect to
  // the database may take advisory locks, so the session's number is
  // drawn at random (no one can hold the next one in wait for it) and its
  // lock is only tried: a number whose lock someone else holds is given
  // up for another.
  bool locked = false;
  for (int attempt = 0; status.ok() && !locked && attempt < kSessionIdAttempts; ++attempt) {
    status = main_.Exec("BEGIN");
    PgResult row;
    if (status.ok()) {
      PgParams params;
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      params.Int(RandomSessionId()).Int(NowMs()).Int(::getpid()).Text(host);
      status = main_.Run(
          "INSERT INTO sessions(id, started_ms, client_pid, client_host) VALUES($1, $2, $3, $4) "
          "ON CONFLICT (id) DO NOTHING RETURNING id, nextval('sessions_id_seq')",
          std::move(params), &row);
    }
    if (status.ok() && row.rows() == 1) {
      session_id_ = row.Int(0, 0);
      // The depth shard comes from the sessions' sequence, not the random
      // number, so that sessions in turn take different shards.
      shard_ = static_cast<int>(row.Int(0, 1) % kDepthShards);
      status = HoldSessionLock(&main_, &locked);
    }
    if (status.ok() && !locked) status = main_.Exec("ROLLBACK");
  }
  if (status.ok() && !locked)
    status = Fail(MQRC_Q_MGR_NOT_AVAILABLE,
                  "PostgreSQL: queue manager " + name_ + ": no session could be registered; " +
                      "another role holds the advisory locks of every number tried");
  int state = kPgRunning;
  if (status.ok()) status = main_.Exec("COMMIT");
  // A stop that ran between the first look and the registration did not
  // see this session; look again now that it is registered.
  if (status.ok()) status = ReadState(&main_, &state);
  if (!status.ok()) {
    main_.Exec("ROLLBACK");
    session_id_ = 0;
    return Note(status);
  }
  // The second connection is made now, not at the first call that needs
  // it: a server that has no slot left for it (or refuses it otherwise)
  // fails the MQCONN with its own reason instead of a later call with 2009.
  Status side = state == kPgRunning ? OpenSide() : Ok();
  if (state != kPgRunning || !side.ok()) {
    PgParams params;
    params.Int(session_id_);
    main_.Run("DELETE FROM sessions WHERE id = $1", std::move(params));
    session_id_ = 0;
    if (!side.ok()) {
      main_.Close();
      broken_ = true;  // the store is discarded with its failed MQCONN
      return Note(side);
    }
    return state == kPgStopped
               ? Fail(MQRC_Q_MGR_NOT_AVAILABLE, "queue manager " + name_ + " is stopped")
               : Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  }
  bool found = false;
  ForgetDeadSessions(&main_, &found);  // best effort: the next session tries again
  return Ok();
}

Status PgStore::Disconnect() {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  if (in_uow_) {
    status = Commit();
    if (!status.ok()) return status;
  }
  // A commit in a get loop sent the next get: nothing will take it.
  if (ahead_sent_) DropAheadGet();
  CollectInFlight();
  PgParams params;
  params.Int(session_id_);
  status = main_.Run(
      "WITH h AS (DELETE FROM handles WHERE session = $1), "
      "i AS (DELETE FROM inflight i WHERE session = $1 AND (got <> 1 OR NOT EXISTS "
      "(SELECT 1 FROM messages m WHERE m.seq = i.seq))) "
      "DELETE FROM sessions WHERE id = $1",
      std::move(params));
  if (!status.ok()) return Note(status);
  standing_.clear();  // gone with the session's other places
  main_.Close();
  side_.Close();
  broken_ = true;  // the session is over; nothing may use it any more
  return Ok();
}

Status PgStore::ReadState(PgConn* conn, int* state) {
  PgResult row;
  Status status = conn->Run("SELECT state FROM qmgr WHERE id = 1", PgParams(), &row);
  if (!status.ok()) return status;
  if (row.rows() == 0) return Fail(MQRC_OBJECT_DAMAGED, "queue manager record missing");
  *state = static_cast<int>(row.Int(0, 0));
  return Ok();
}

Status PgStore::StateFailure(int state, bool fail_if_quiescing) {
  if (session_id_ != 0 && state == kPgStopped) {
    // The stop could not end this session's server connections (another
    // role's, say): end the unit of work here, as the stop would have.
    if (in_uow_) main_.Exec("ROLLBACK");
    main_.Close();
    side_.Close();
    broken_ = true;
    in_uow_ = false;
    return Fail(MQRC_CONNECTION_BROKEN, "queue manager " + name_ + " stopped");
  }
  if (state == kPgQuiescing && fail_if_quiescing)
    return Fail(MQRC_Q_MGR_QUIESCING, "queue manager " + name_ + " is quiescing");
  return Ok();
}

Status PgStore::ForgetDeadSessions(PgConn* conn, bool* found) {
  *found = false;
  PgParams params;
  params.Int(record_.lock_key);
  PgResult dead;
  Status status = conn->Run(std::string(kDeadSessions) + kSessionLockHeld, std::move(params),
                            &dead);
  if (!status.ok() || dead.rows() == 0) return status;
  std::vector<int64_t> ids;
  for (int i = 0; i < dead.rows(); ++i) ids.push_back(dead.Int(i, 0));
  PgParams drop;
  drop.IntArray(ids);
  // Their puts were rolled back; their got-records stay until the rows
  // are next taken or backed out, unless the rows are gone.
  status = conn->Run(
      "WITH h AS (DELETE FROM handles WHERE session = ANY($1::bigint[])), "
      "i AS (DELETE FROM inflight i WHERE session = ANY($1::bigint[]) AND (got = 0 OR "
      "NOT EXISTS (SELECT 1 FROM messages m WHERE m.seq = i.seq))) "
      "DELETE FROM sessions WHERE id = ANY($1::bigint[])",
      std::move(drop));
  if (status.ok()) {
    *found = true;
    for (int i = 0; i < dead.rows(); ++i)
      RecordError(name_, "session " + std::to_string(dead.Int(i, 0)) + " (pid " +
                             std::to_string(dead.Int(i, 1)) + " on " + dead.Bytes(i, 2) +
                             ") ended without disconnecting: its uncommitted work was backed "
                             "out (by the server, as its connection ended)");
  }
  return status;
}

Status PgStore::RecoverDeadConnections(bool* recovered) {
  *recovered = false;
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgConn* conn = Immediate(&status);
  if (conn == nullptr) return status;
  return Note(ForgetDeadSessions(conn, recovered));
}

std::unique_ptr<ChangeWatch> PgStore::WatchChanges() {
  Status status;
  PgConn* conn = Side(&status);
  if (conn != nullptr && !side_listening_) {
    side_listening_ = conn->Exec("LISTEN " + conn->QuoteIdentifier(target_.schema)).ok();
  }
  return std::make_unique<PgWatch>(&side_);
}

Status PgStore::Notify(PgConn* conn) {
  PgParams params;
  params.Text(target_.schema);
  return conn->Run("SELECT pg_notify($1, '')", std::move(params));
}

Status PgStore::NotifyWaiters(PgConn* conn, int64_t qid) {
  PgParams params;
  params.Text(target_.schema).Int(qid).Int(kPgWaiting);
  return conn->Run(
      "SELECT pg_notify($1, '') WHERE EXISTS (SELECT 1 FROM inflight WHERE qid = $2 AND got = $3)",
      std::move(params));
}

std::unique_ptr<ChangeWatch> PgStore::WatchQueue(int64_t queue_id) {
  std::unique_ptr<ChangeWatch> listening = WatchChanges();
  if (session_id_ == 0 || !side_listening_) return listening;
  return std::make_unique<PgWatch>(&side_, this, queue_id);
}

bool PgStore::BeginWait(int64_t queue_id) {
  // Listening already (WatchQueue): a commit that sees the record finds
  // this session listening.
  Status status;
  PgConn* conn = broken_ ? nullptr : Side(&status);
  if (conn != nullptr) {
    PgParams params;
    params.Int(session_id_).Int(queue_id).Int(kPgWaiting);
    status = conn->Run("INSERT INTO inflight(session, qid, seq, got) VALUES($1, $2, 0, $3)",
                       std::move(params));
  }
  // Unrecorded, the get still looks again at least once a second.
  if (conn != nullptr && !status.ok() && status.reason != MQRC_CONNECTION_BROKEN)
    RecordError(name_, "a waiting get on queue " + std::to_string(queue_id) +
                           " was not recorded (it looks again each second): " + status.detail);
  return conn != nullptr && status.ok();
}

void PgStore::EndWait(int64_t queue_id) {
  if (broken_ || side_.raw() == nullptr || side_.broken()) return;
  // Sent without waiting; the answer is read before the next statement
  // on that connection.
  std::vector<PgStatement> steps(1);
  steps[0].sql =
      "DELETE FROM inflight WHERE ctid = (SELECT ctid FROM inflight WHERE session = $1 AND "
      "qid = $2 AND got = $3 AND seq = 0 LIMIT 1)";
  steps[0].params.Int(session_id_).Int(queue_id).Int(kPgWaiting);
  if (side_.SendSteps(std::move(steps)).ok())
    side_sent_.push_back(SideSent{SideKind::kRecord, queue_id, {}});
}

Status PgStore::AddDepth(PgConn* conn, const std::map<int64_t, DepthChange>& delta) {
  std::vector<int64_t> qids, counts, ins, outs;
  for (const auto& [qid, change] : delta) {
    if (change.depth == 0 && change.enqueued == 0 && change.dequeued == 0) continue;
    qids.push_back(qid);
    counts.push_back(change.depth);
    ins.push_back(change.enqueued);
    outs.push_back(change.dequeued);
  }
  if (qids.empty()) return Ok();
  PgParams params;
  params.Int(shard_).IntArray(qids).IntArray(counts).IntArray(ins).IntArray(outs);
  return conn->Run(
      "INSERT INTO depth(qid, shard, n, enqueued, dequeued) SELECT q, $1, n, i, o "
      "FROM unnest($2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[]) AS t(q, n, i, o) "
      "ORDER BY q ON CONFLICT (qid, shard) DO UPDATE SET n = depth.n + EXCLUDED.n, "
      "enqueued = depth.enqueued + EXCLUDED.enqueued, dequeued = depth.dequeued + "
      "EXCLUDED.dequeued",
      std::move(params));
}

Status PgStore::SetState(mqadmin::QMgrState state) {
  int stored = state == mqadmin::QMgrState::kRunning     ? kPgRunning
               : state == mqadmin::QMgrState::kQuiescing ? kPgQuiescing
                                                         : kPgStopped;
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgParams params;
  params.Int(stored);
  status = main_.Run("UPDATE qmgr SET state = $1 WHERE id = 1", std::move(params));
  if (status.ok() && stored == kPgStopped) {
    // Stopping breaks every connection: the server rolls their open work
    // back as it ends them, so nothing depends on the clients coming back.
    // Only connections of roles this one may signal: a lock of the same
    // key held by anyone else must not fail the stop (their sessions see
    // the state at their next call).
    PgParams key;
    key.Int(record_.lock_key);
    status = main_.Run(
        "SELECT pg_terminate_backend(l.pid, 10000) FROM pg_locks l "
        "JOIN pg_stat_activity a ON a.pid = l.pid "
        "WHERE l.locktype = 'advisory' AND l.classid = $1::int::oid AND l.objsubid = 2 "
        "AND l.pid <> pg_backend_pid() AND pg_has_role(a.usesysid, 'MEMBER') AND l.database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())",
        std::move(key));
    bool found = false;
    if (status.ok()) status = ForgetDeadSessions(&main_, &found);
  }
  if (status.ok()) status = Notify(&main_);
  return Note(status);
}

Status PgStore::CountLiveConnections(int* count) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  bool found = false;
  status = ForgetDeadSessions(&main_, &found);
  PgResult row;
  PgParams params;
  params.Int(session_id_);
  if (status.ok())
    status = main_.Run("SELECT count(*) FROM sessions WHERE id <> $1", std::move(params), &row);
  if (!status.ok()) return Note(status);
  *count = static_cast<int>(row.Int(0, 0));
  return Ok();
}

Status PgStore::ListConnections(std::vector<mqadmin::ConnectionInfo>* out) {
  out->clear();
  Status status = CheckBroken();
  if (!status.ok()) return status;
  bool found = false;
  status = ForgetDeadSessions(&main_, &found);
  PgResult rows;
  PgParams params;
  params.Int(record_.lock_key).Int(session_id_);
  // One statement, so that the handles read belong to the sessions listed;
  // a session whose lock nobody holds is gone even if not yet forgotten.
  if (status.ok())
    status = main_.Run(
        std::string("SELECT s.id, s.client_pid, s.started_ms, s.client_host, q.name, h.input, "
                    "h.output FROM sessions s LEFT JOIN handles h ON h.session = s.id "
                    "LEFT JOIN queues q ON q.qid = h.qid WHERE s.id <> $2 AND ") +
            kSessionLockHeld + " ORDER BY s.id, q.name, h.id",
        std::move(params), &rows);
  if (!status.ok()) return Note(status);
  for (int i = 0; i < rows.rows(); ++i) {
    int64_t id = rows.Int(i, 0);
    if (out->empty() || out->back().id != id) {
      mqadmin::ConnectionInfo info;
      info.id = id;
      info.pid = rows.Int(i, 1);
      info.since_ms = rows.Int(i, 2);
      info.host = rows.Bytes(i, 3);
      out->push_back(std::move(info));
    }
    if (!rows.IsNull(i, 4))
      out->back().queues.push_back({rows.Bytes(i, 4), rows.Int(i, 5) != 0, rows.Int(i, 6) != 0});
  }
  return Ok();
}

Status PgStore::GetInfo(mqadmin::QMgrInfo* info) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgResult row;
  status = main_.Run("SELECT ccsid, state FROM qmgr WHERE id = 1", PgParams(), &row);
  if (!status.ok()) return Note(status);
  if (row.rows() == 0) return Fail(MQRC_OBJECT_DAMAGED, "queue manager record missing");
  info->name = name_;
  info->ccsid = static_cast<MQLONG>(row.Int(0, 0));
  int state = static_cast<int>(row.Int(0, 1));
  info->state = state == kPgRunning     ? mqadmin::QMgrState::kRunning
                : state == kPgQuiescing ? mqadmin::QMgrState::kQuiescing
                                        : mqadmin::QMgrState::kStopped;
  return Ok();
}

Status PgStore::Compact() {
  Status status = CheckBroken();
  if (status.ok()) status = main_.Exec("VACUUM messages, inflight, depth, sessions, handles");
  return Note(status);
}

Status PgStore::ServerBytes(int64_t* bytes) {
  *bytes = -1;
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgParams params;
  params.Text(target_.schema);
  PgResult row;
  // Tables only: their total size already holds their indexes and TOAST.
  status = main_.Run(
      "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0)::bigint FROM pg_class c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind = 'r'",
      std::move(params), &row);
  if (!status.ok()) return Note(status);
  *bytes = row.Int(0, 0);
  return Ok();
}

Status PgStore::DropSchema() { return Note(DropPgSchema(&main_, target_)); }

Status OpenPgStore(const std::string& name, const std::string& location,
                   std::unique_ptr<Store>* store) {
  PgTarget target;
  Status status = ParsePgLocation(location, &target);
  if (!status.ok()) return status;
  if (target.schema.empty())
    return Fail(MQRC_UNEXPECTED_ERROR, "store location of " + name + " names no schema");
  auto pg = std::make_unique<PgStore>(name, target);
  status = pg->Open();
  if (!status.ok()) return status;
  *store = std::move(pg);
  return Ok();
}

Status CreatePgStore(const std::string& name, MQLONG ccsid, std::string* location) {
  PgTarget target;
  Status status = ParsePgLocation(*location, &target);
  if (!status.ok()) return status;
  if (target.schema.empty()) {
    target.schema = NewSchemaName(name);
    *location = target.uri + "#" + target.schema;
  }
  return CreatePgSchema(target, name, ccsid);
}

Status AttachPgStore(const std::string& name, std::string* location) {
  PgTarget target;
  Status status = ParsePgLocation(*location, &target);
  if (!status.ok()) return status;
  if (target.schema.empty()) {
    status = FindPgSchema(target.uri, name, &target.schema);
    if (!status.ok()) return status;
    *location = target.uri + "#" + target.schema;
  }
  PgConn conn;
  PgQMgrRecord record;
  return OpenPgConnection(target, name, &conn, &record);
}

Status PgAccessWarnings(const std::string& name, const std::string& location,
                        std::vector<std::string>* warnings) {
  PgTarget target;
  Status status = ParsePgLocation(location, &target);
  if (!status.ok()) return status;
  PgConn conn;
  status = conn.Open(target.uri, name);
  PgResult row;
  if (status.ok())
    status = conn.Run(
        "SELECT current_database(), has_database_privilege('public', current_database(), "
        "'CONNECT'), "
        "has_database_privilege('public', current_database(), 'CREATE') OR EXISTS (SELECT 1 "
        "FROM pg_namespace WHERE nspname = 'public' AND has_schema_privilege('public', oid, "
        "'CREATE'))",
        PgParams(), &row);
  if (!status.ok()) return status;
  std::string database = row.Bytes(0, 0);
  if (row.Int(0, 1) != 0)
    warnings->push_back("PUBLIC may connect to database " + database +
                        ": any role can then take the advisory locks and send the notifications "
                        "queue manager " +
                        name + " uses; REVOKE CONNECT ON DATABASE " + database +
                        " FROM PUBLIC and grant it to the queue manager's roles");
  if (row.Int(0, 2) != 0)
    warnings->push_back("PUBLIC may create objects in database " + database +
                        " or its public schema; REVOKE CREATE ON DATABASE " + database +
                        " FROM PUBLIC and REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  return Ok();
}

Status DestroyPgStore(const std::string& name, const std::string& location) {
  PgTarget target;
  Status status = ParsePgLocation(location, &target);
  if (!status.ok()) return status;
  PgConn conn;
  status = conn.Open(target.uri, name);
  if (status.ok()) status = DropPgSchema(&conn, target);
  return status;
}

}  // namespace mqi
