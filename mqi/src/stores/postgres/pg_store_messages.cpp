// pg_store_messages.cpp -- opens, puts, gets and units of work of the
// PostgreSQL store; see pg_store.h.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/error_log.h"
#include "core/queue_rules.h"
#include "stores/postgres/pg_store.h"

namespace mqi {

namespace {

// handles.input of no open for input.
constexpr int kInputNone = 0;

// The rows of `puts` and `gets` together.
std::vector<int64_t> Joined(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// The turn of a queue's places: its depth row of shard -1, which never
// counts a message (n stays 0; commits update their own shards), made on
// first use and then only locked (ON CONFLICT DO UPDATE locks the row it
// meets even when its WHERE refuses the update).  A queue that is gone
// gets none.
constexpr const char* kTurnSql =
    "INSERT INTO depth(qid, shard, n) SELECT qid, -1, 0 FROM queues WHERE qid = $1 "
    "ON CONFLICT (qid, shard) DO UPDATE SET n = 0 WHERE false";

// Takes $5 places of queue $2 for session $1 (in-flight records with
// seq $3): first up to $6 of the session's own standing places (seq $4),
// made its own; then what committed messages and places taken leave
// free; then the standing places of other sessions, which it removes, so
// that no put is refused while places stand empty.  Run after kTurnSql
// in the same transaction, and so on a snapshot taken after the turn was
// had: it counts every place taken before it.  A commit turns its places
// into committed depth in one step, so no count ever sees a message
// twice or not at all.  A standing place being turned into a message by
// its owner's commit is locked, and passed over.  The answer: the places
// taken (fewer than $5 when the queue is full, none when it is gone),
// and how many of them were the session's standing ones.
constexpr const char* kTakePlaceSql =
    "WITH o AS (UPDATE inflight SET seq = $3::bigint WHERE ctid = ANY(ARRAY(SELECT ctid "
    "FROM inflight WHERE session = $1::bigint AND qid = $2 AND got = 0 AND seq = $4::bigint "
    "LIMIT LEAST($5::bigint, $6::bigint) FOR UPDATE SKIP LOCKED)) RETURNING 1), "
    "c AS (SELECT GREATEST(q.max_depth - (SELECT COALESCE(sum(n), 0) FROM depth d "
    "WHERE d.qid = $2) - (SELECT count(*) FROM inflight i WHERE i.qid = $2 AND i.got = 0), 0) "
    "AS room FROM queues q WHERE q.qid = $2), "
    "w AS (SELECT GREATEST($5::bigint - (SELECT count(*) FROM o), 0) AS want), "
    "s AS (DELETE FROM inflight WHERE ctid = ANY(ARRAY(SELECT ctid FROM inflight WHERE qid = $2 "
    "AND got = 0 AND seq = $4::bigint AND session <> $1::bigint "
    "LIMIT GREATEST((SELECT want FROM w) - (SELECT room FROM c), 0) FOR UPDATE SKIP LOCKED)) "
    "RETURNING 1), "
    "r AS (INSERT INTO inflight(session, qid, seq, got) SELECT $1::bigint, $2, $3::bigint, 0 "
    "FROM c, w, generate_series(1::bigint, LEAST(w.want, c.room) + (SELECT count(*) FROM s)) "
    "RETURNING 1) "
    "SELECT (SELECT count(*) FROM o) + (SELECT count(*) FROM r), (SELECT count(*) FROM o), "
    "set_config('synchronous_commit', 'off', true)";

// Takes $3 standing places (seq $5) of queue $2 for session $1 when
// committed messages and places taken leave room for them and $4 more.
// Run after kTurnSql, as kTakePlaceSql is.  The answer: the number taken
// ($3 or 0).
constexpr const char* kTakeStandingSql =
    "WITH c AS (SELECT q.max_depth - $4::bigint >= (SELECT COALESCE(sum(n), 0) FROM depth d "
    "WHERE d.qid = $2) + (SELECT count(*) FROM inflight i WHERE i.qid = $2 AND i.got = 0) + "
    "$3::bigint AS fits FROM queues q WHERE q.qid = $2), "
    "r AS (INSERT INTO inflight(session, qid, seq, got) SELECT $1::bigint, $2, $5::bigint, 0 "
    "FROM c, generate_series(1::bigint, $3::bigint) WHERE c.fits RETURNING 1) "
    "SELECT (SELECT count(*) FROM r), set_config('synchronous_commit', 'off', true)";

// Gives back one place of queue $2 that session $1 took under seq $3.
constexpr const char* kGiveBackSql =
    "DELETE FROM inflight WHERE ctid = (SELECT ctid FROM inflight WHERE session = $1 AND "
    "qid = $2 AND got = 0 AND seq = $3 LIMIT 1)";

// What a put checks, of queue $1 for session $2, in one row: the queue
// manager's state, the queue's attributes (qid null for a queue that is
// gone), the messages stored and places taken by others, and whether the
// queue triggers.  `lean` leaves out the count of what the queue holds
// (`stored` is null).
const std::string& PutChecksSql(bool lean = false) {
  static const std::string kHead =
      "SELECT (SELECT state FROM qmgr WHERE id = 1) AS state, q.qid, q.put_inhibited, "
      "q.max_msg_length, q.max_depth, q.default_priority, q.default_persistence, ";
  static const std::string kTail =
      " AS stored, q.trigger_control <> 0 AND q.trigger_type <> 0 AS triggered "
      "FROM (SELECT 1) AS one LEFT JOIN queues q ON q.qid = $1";
  static const std::string sql =
      kHead +
      "(SELECT COALESCE(sum(n), 0)::bigint FROM depth d WHERE d.qid = $1) + "
      "(SELECT count(*) FROM inflight i WHERE i.qid = $1 AND i.got = 0 AND i.session <> $2)" +
      kTail;
  static const std::string lean_sql = kHead + "NULLIF($2::bigint, $2::bigint)" + kTail;
  return lean ? lean_sql : sql;
}

// A put outside syncpoint after its place's transaction, with the columns
// of PutChecksSql() (the place answers for the depth, so `stored` is 0):
// the place (seq $17) always ends here, as the message or given back; the
// row goes in only when the place was had, every check passes and the
// queue does not trigger nor has defaults other than $15 and $16 (when
// $15 is not -1), and then counts in the depth of shard $13 and wakes the
// gets waiting there (channel $14; their records have got $18).  The
// answer: the checks' row, the message's seq (null when not stored).
constexpr const char* kPutNowSql =
    "WITH c AS (SELECT (SELECT state FROM qmgr WHERE id = 1) AS state, q.qid, q.put_inhibited, "
    "q.max_msg_length, q.max_depth, q.default_priority, q.default_persistence, 0::bigint AS "
    "stored, "
    "q.trigger_control <> 0 AND q.trigger_type <> 0 AS triggered "
    "FROM (SELECT 1) AS one LEFT JOIN queues q ON q.qid = $1), "
    "p AS (DELETE FROM inflight WHERE ctid = (SELECT ctid FROM inflight WHERE session = $2 "
    "AND qid = $1 AND got = 0 AND seq = $17 LIMIT 1) RETURNING 1), "
    "ins AS (INSERT INTO messages(qid, rank, expiry_at, persistent, msg_id, correl_id, md, body, "
    "crc) SELECT $1, $4, $5, $6::integer, $7, $8, $9, $10, $11 FROM c WHERE c.qid IS NOT NULL "
    "AND c.state <= $3 AND c.put_inhibited = 0 AND $12 <= c.max_msg_length AND NOT c.triggered "
    "AND ($15::integer < 0 OR (c.default_priority = $15::integer AND "
    "c.default_persistence = $16::integer)) AND EXISTS (SELECT 1 FROM p) RETURNING seq), "
    "d AS (INSERT INTO depth(qid, shard, n, enqueued, dequeued) SELECT $1, $13, 1, 1, 0 FROM ins "
    "ON CONFLICT (qid, shard) DO UPDATE SET n = depth.n + 1, enqueued = depth.enqueued + 1 "
    "RETURNING 1) "
    "SELECT c.*, (SELECT seq FROM ins), (SELECT count(*) FROM d), "
    "(SELECT count(*) FROM (SELECT pg_notify($14, '') FROM ins WHERE EXISTS (SELECT 1 FROM "
    "inflight w WHERE w.qid = $1 AND w.got = $18)) n), "
    "set_config('synchronous_commit', CASE WHEN $6::integer = 1 THEN 'on' ELSE 'off' END, true) "
    "FROM c";

// A put under syncpoint sent without waiting for its answer, on the
// columns of PutChecksSql(): the row goes in only when every check passes
// (the depth is settled by the put's place, taken on the second
// connection) and the defaults are still $13 and $14 (when $13 is not
// -1); otherwise the statement fails with a division by zero, which
// spoils the unit of work so that its commit cannot happen.  `lean`, for
// a put on a standing place, leaves out what the queue holds (`stored`
// is null): the place answers for the depth, and the count costs the
// server more than the rest of the statement.
const std::string& DeferredPutSql(bool lean = false) {
  static const std::string kTail =
      "), ins AS (INSERT INTO messages(qid, rank, expiry_at, persistent, msg_id, correl_id, md, "
      "body, crc) SELECT $1, $4, $5, $6, $7, $8, $9, $10, $11 FROM c WHERE c.qid IS NOT NULL "
      "AND c.state <= $3 AND c.put_inhibited = 0 AND $12 <= c.max_msg_length AND NOT c.triggered "
      "AND ($13::integer < 0 OR (c.default_priority = $13::integer AND "
      "c.default_persistence = $14::integer)) RETURNING seq) "
      "SELECT c.*, (SELECT seq FROM ins), 1 / (SELECT count(*) FROM ins)::integer FROM c";
  static const std::string sql = "WITH c AS (" + PutChecksSql() + kTail;
  static const std::string lean_sql = "WITH c AS (" + PutChecksSql(true) + kTail;
  return lean ? lean_sql : sql;
}

// The seq of a place taken by a put under syncpoint (its row is not
// stored yet), and of one taken by a put outside syncpoint the long way
// (the short way numbers its places below these).
constexpr int64_t kUnitPlace = 0;
constexpr int64_t kImmediatePlace = -1;

// A put under syncpoint waits for its place's answer when the queue has
// no more room than this as the put saw it.  Farther from full the answer
// is read later: only more puts racing than this between the put's look
// and its place could make it a refusal, which then backs out the commit.
constexpr int64_t kPlaceMargin = 64;

// At most this many short transactions wait unread on the second
// connection before a put under syncpoint waits for answers: it bounds
// how far behind the others' places a session's view of a queue is.
constexpr size_t kMaxUnanswered = 8;

// Standing places are taken this many at a time, when fewer than half of
// them are left, and only while the queue keeps kStandingRoom more places
// free besides: near full, every put takes a place of its own again, and
// what others hold standing is theirs to take.
constexpr int64_t kStandingBlock = 16;
constexpr int64_t kStandingRoom = 4 * kPlaceMargin;

// A commit looks for every record of its session at least this often.
constexpr int kSweepEvery = 64;

// Adds the values of a message row's columns rank, expiry_at, persistent,
// msg_id, correl_id, md, body and crc, in that order: `md` as stored
// (priority and persistence resolved).
void AddRow(PgParams* params, const MQMD& md, const StoredMessage& message) {
  params->Int(9 - md.Priority)
      .Int(message.expiry_at_ms)
      .Int(md.Persistence == MQPER_PERSISTENT ? 1 : 0)
      .Bytes(md.MsgId, sizeof md.MsgId)
      .Bytes(md.CorrelId, sizeof md.CorrelId)
      .Bytes(&md, sizeof md)
      .Bytes(message.body.data(), message.body.size())
      .Int(MessageChecksum(md, message.body));
}

// How long an open waits for the connection of a holder whose process died.
constexpr int kDyingRounds = 100;
constexpr int kDyingPauseMs = 20;

}  // namespace

bool PgStore::HolderIsDying(PgConn* conn, int64_t qid) {
  PgParams params;
  params.Int(qid);
  PgResult holders;
  if (!conn->Run("SELECT s.client_pid, s.client_host FROM handles h JOIN sessions s "
                 "ON s.id = h.session WHERE h.qid = $1 AND h.input > 0",
                 std::move(params), &holders)
           .ok())
    return false;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (int i = 0; i < holders.rows(); ++i) {
    pid_t pid = static_cast<pid_t>(holders.Int(i, 0));
    if (holders.Bytes(i, 1) == host && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
  }
  return false;
}

Status PgStore::BeginUnitOfWork() {
  if (in_uow_) return Ok();
  // BEGIN travels with the unit of work's first statement.
  main_.BeginWithNext();
  in_uow_ = true;
  uow_durable_ = false;
  uow_failed_ = false;
  return Ok();
}

Status PgStore::OpenQueue(const OpenRequest& request, OpenResult* result) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgConn* conn = Immediate(&status);
  if (conn == nullptr) return status;
  conn->BeginWithNext();
  PgResult row;
  if (status.ok()) {
    PgParams params;
    params.Text(request.queue);
    status = conn->Run(
        "SELECT (SELECT state FROM qmgr WHERE id = 1), q.qid, q.shareable "
        "FROM (SELECT 1) AS one LEFT JOIN queues q ON q.name = $1",
        std::move(params), &row);
  }
  if (status.ok())
    status = StateFailure(static_cast<int>(row.Int(0, 0)), request.fail_if_quiescing);
  if (status.ok() && row.IsNull(0, 1))
    status = Fail(MQRC_UNKNOWN_OBJECT_NAME, "no queue " + request.queue);
  if (!status.ok()) {
    if (!conn->broken()) conn->Exec("ROLLBACK");
    return Note(status);
  }
  int64_t qid = row.Int(0, 1);
  bool shareable = row.Int(0, 2) != 0;
  InputMode mode = ResolveInputMode(request.input, shareable);
  int input = StoredInputMode(mode);
  if (input != kInputNone) {
    // Opens for input of one queue take turns, so two exclusive opens on
    // different hosts cannot both see the queue free.  The turn is the
    // queue's row lock: only roles granted the schema's tables can take
    // it, where an advisory lock could be held by anyone who may connect.
    PgParams lock;
    lock.Int(qid);
    status = conn->Run("SELECT 1 FROM queues WHERE qid = $1 FOR NO KEY UPDATE", std::move(lock));
    // A conflict with a dead session's handle is cleared by forgetting
    // that session, then the check is made again.  A holder on this host
    // whose process is gone is waited for a little: the server ends its
    // connection a moment after the process dies.
    for (int round = 0; status.ok(); ++round) {
      PgParams params;
      params.Int(qid);
      PgResult others;
      status = conn->Run("SELECT max(input) FROM handles WHERE qid = $1 AND input > 0",
                         std::move(params), &others);
      if (!status.ok()) break;
      int existing = others.IsNull(0, 0) ? kInputNone : static_cast<int>(others.Int(0, 0));
      if (!InputConflicts(mode, InputModeFromStored(existing))) break;
      if (round > 0 && (round > kDyingRounds || !HolderIsDying(conn, qid))) {
        status = Fail(MQRC_OBJECT_IN_USE,
                      "queue " + request.queue + " is open for input elsewhere");
        break;
      }
      if (round > 0) ::usleep(kDyingPauseMs * 1000);
      bool found = false;
      status = ForgetDeadSessions(conn, &found);
    }
  }
  PgResult inserted;
  if (status.ok()) {
    PgParams params;
    params.Int(session_id_).Int(qid).Int(input).Int(request.output ? 1 : 0);
    status = conn->Run(
        "INSERT INTO handles(session, qid, input, output) VALUES($1, $2, $3, $4) RETURNING id",
        std::move(params), &inserted);
  }
  if (status.ok()) status = conn->Exec("COMMIT");
  if (!status.ok()) {
    if (!conn->broken()) conn->Exec("ROLLBACK");
    return Note(status);
  }
  result->handle_id = inserted.Int(0, 0);
  result->queue_id = qid;
  return Ok();
}

Status PgStore::CloseQueue(int64_t handle_id) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgConn* conn = Immediate(&status);
  if (conn == nullptr) return status;
  PgParams params;
  params.Int(handle_id).Int(session_id_);
  return Note(conn->Run("DELETE FROM handles WHERE id = $1 AND session = $2", std::move(params)));
}

PgStore::PlaceAsk PgStore::AskPlace(int64_t qid, bool in_unit) {
  Standing& standing = standing_[qid];
  PlaceAsk ask;
  ask.qid = qid;
  if (in_unit && standing.used > 0) {
    ask.need = 2;
    standing.used = 0;
  }
  if (in_unit) uow_own_places_ = true;
  int64_t free = standing.held - standing.used - standing.converting;
  ask.convert = std::min(ask.need, std::max<int64_t>(free, 0));
  standing.converting += ask.convert;
  return ask;
}

int64_t PgStore::SettlePlace(const PlaceAsk& ask, const PgResult* row) {
  Standing& standing = standing_[ask.qid];
  standing.converting -= ask.convert;
  assert(standing.converting >= 0);
  if (row == nullptr) {
    // The earlier put's place is left for the commit to take, with this
    // one's (which the caller handles).
    if (ask.need > 1) ++uow_unplaced_[ask.qid];
    return -1;
  }
  int64_t got = row->rows() == 1 ? row->Int(0, 0) : 0;
  standing.held -= row->rows() == 1 ? row->Int(0, 1) : 0;
  // The places go to the earlier put first: none at all means the unit
  // of work lost the one that put was counting on.
  if (ask.need > 1 && got == 0 && uow_refused_qid_ == 0) uow_refused_qid_ = ask.qid;
  return got;
}

Status PgStore::SendPlace(PgConn* conn, const PlaceAsk& ask, int64_t seq, bool stack) {
  // An earlier record's answer is read (and a failure logged) first,
  // unless this one goes behind it.
  if (conn == &side_ && !stack) CollectInFlight();
  std::vector<PgStatement> steps(2);
  steps[0].sql = kTurnSql;
  steps[0].params.Int(ask.qid);
  steps[1].sql = kTakePlaceSql;
  steps[1]
      .params.Int(session_id_)
      .Int(ask.qid)
      .Int(seq)
      .Int(kPgStandingPlace)
      .Int(ask.need)
      .Int(ask.convert);
  return conn->SendSteps(std::move(steps));
}

bool PgStore::TakeStanding(int64_t qid) {
  auto found = standing_.find(qid);
  if (found == standing_.end()) return false;
  Standing& standing = found->second;
  if (standing.used > 0 || standing.held - standing.converting <= 0) return false;
  standing.used = 1;
  return true;
}

void PgStore::AskStanding(int64_t qid, const SeenQueue& seen) {
  Standing& standing = standing_[qid];
  int64_t left = standing.held - standing.used - standing.converting;
  if (standing.asked || left >= kStandingBlock / 2) return;
  if (seen.max_depth - (seen.stored + OwnPutsTo(qid) + left) <= kStandingRoom + kStandingBlock)
    return;
  if (side_.raw() == nullptr || side_.broken() || side_sent_.size() >= kMaxUnanswered) return;
  std::vector<PgStatement> steps(2);
  steps[0].sql = kTurnSql;
  steps[0].params.Int(qid);
  steps[1].sql = kTakeStandingSql;
  steps[1]
      .params.Int(session_id_)
      .Int(qid)
      .Int(kStandingBlock)
      .Int(kStandingRoom)
      .Int(kPgStandingPlace);
  // Not had now, asked again by a later put.
  if (!side_.SendSteps(std::move(steps)).ok()) return;
  standing.asked = true;
  side_sent_.push_back(SideSent{SideKind::kBlock, qid, {}});
}

int64_t PgStore::RecountStanding() {
  int64_t lost = 0;
  CollectInFlight();
  PgParams params;
  params.Int(session_id_).Int(kPgStandingPlace);
  PgResult rows;
  Status status = main_.Run(
      "SELECT qid, count(*) FROM inflight WHERE session = $1 AND got = 0 AND seq = $2 "
      "GROUP BY qid",
      std::move(params), &rows);
  std::map<int64_t, int64_t> held;
  for (int i = 0; status.ok() && i < rows.rows(); ++i) held[rows.Int(i, 0)] = rows.Int(i, 1);
  // Uncounted, they are used no more: what stays stored is given up at
  // the session's end, or taken by others' puts when the queue fills.
  for (auto& [qid, standing] : standing_) {
    int64_t now = held.count(qid) != 0 ? held[qid] : 0;
    if (standing.used > now && lost == 0) lost = qid;
    standing = Standing{now, 0, 0, false};
  }
  for (const auto& [qid, n] : held) standing_[qid].held = n;
  return lost;
}

Status PgStore::ReadPlace(PgConn* conn, const PlaceAsk& ask, bool* taken) {
  PgResult row;
  Status status = conn->Collect(&row);
  // The place was the one group pending: its answer is in `row`.
  conn->TakeSteps();
  *taken = SettlePlace(ask, status.ok() ? &row : nullptr) == ask.need;
  return status;
}

// Two groups in one round trip: the place's short transaction (its turn
// held only that long, never through the put's wait for the disk), then
// the put's own.
Status PgStore::PutNow(const PutRequest& request, const PutDefaults* defaults, PutResult* result,
                       bool* handled) {
  const StoredMessage& message = *request.message;
  *handled = true;
  Status status;
  PgConn* conn = Immediate(&status);
  if (conn == nullptr) return status;
  MQMD md = message.md;
  if (defaults != nullptr) {
    PutDefaults resolved = ResolvePutDefaults(md, defaults->priority, defaults->persistence);
    md.Priority = resolved.priority;
    md.Persistence = resolved.persistence;
  }
  md.BackoutCount = 0;
  std::vector<std::vector<PgStatement>> groups(2);
  groups[0].resize(2);
  groups[0][0].sql = kTurnSql;
  groups[0][0].params.Int(request.queue_id);
  groups[0][1].sql = kTakePlaceSql;
  int64_t place_seq = -2 - quick_places_++;
  PlaceAsk ask = AskPlace(request.queue_id, false);
  groups[0][1]
      .params.Int(session_id_)
      .Int(request.queue_id)
      .Int(place_seq)
      .Int(kPgStandingPlace)
      .Int(ask.need)
      .Int(ask.convert);
  groups[1].resize(1);
  groups[1][0].sql = kPutNowSql;
  groups[1][0]
      .params.Int(request.queue_id)
      .Int(session_id_)
      .Int(request.fail_if_quiescing ? kPgRunning : kPgQuiescing);
  AddRow(&groups[1][0].params, md, message);
  groups[1][0]
      .params.Int(static_cast<int64_t>(message.body.size()))
      .Int(shard_)
      .Text(target_.schema)
      .Int(defaults != nullptr ? defaults->priority : -1)
      .Int(defaults != nullptr ? defaults->persistence : -1)
      .Int(place_seq)
      .Int(kPgWaiting);
  std::vector<PgGroupAnswer> answers;
  status = conn->RunGroups(std::move(groups), &answers);
  if (!status.ok()) {
    SettlePlace(ask, nullptr);
    return Note(status);
  }
  // A place that was not had (a lock not had in time) fails the put as it
  // would any statement; the second group then found no place and stored
  // nothing.
  bool placed = SettlePlace(ask, answers[0].status.ok() ? &answers[0].last : nullptr) == ask.need;
  if (!answers[0].status.ok()) return Note(answers[0].status);
  const PgResult& row = answers[1].last;
  status = answers[1].status;
  if (!status.ok()) {
    // The statement's transaction is gone, with the place's end in it.
    if (placed && !conn->broken()) {
      PgParams params;
      params.Int(session_id_).Int(request.queue_id).Int(place_seq);
      Status given = conn->Run(kGiveBackSql, std::move(params));
      if (!given.ok())
        RecordError(name_, "a place of queue " + std::to_string(request.queue_id) +
                               " taken by a failed put was not given back: " + given.detail);
    }
    return Note(status);
  }
  status = StateFailure(static_cast<int>(row.Int(0, 0)), request.fail_if_quiescing);
  if (!status.ok()) return Note(status);
  if (row.IsNull(0, 1)) return Note(Fail(MQRC_Q_DELETED, "queue was deleted"));
  int64_t max_depth = row.Int(0, 4);
  status = CheckPut(PutLimits{row.Int(0, 2) != 0, row.Int(0, 3), max_depth, placed ? 0 : max_depth},
                    message.body.size());
  if (!status.ok()) return Note(status);
  if (row.IsNull(0, 9)) {
    PutDefaults now{static_cast<MQLONG>(row.Int(0, 5)), static_cast<MQLONG>(row.Int(0, 6))};
    bool changed = defaults != nullptr &&
                   (now.priority != defaults->priority || now.persistence != defaults->persistence);
    if (changed) seen_[request.queue_id].defaults = now;
    if (row.Int(0, 8) != 0 || changed) {
      *handled = false;
      return Ok();
    }
    return Note(Fail(MQRC_UNEXPECTED_ERROR, "the message was not stored"));
  }
  result->priority = md.Priority;
  result->persistence = md.Persistence;
  return Ok();
}

int64_t PgStore::OwnPutsTo(int64_t qid) const {
  auto stored = uow_puts_.find(qid);
  auto deferred = uow_deferred_.find(qid);
  return (stored != uow_puts_.end() ? static_cast<int64_t>(stored->second.size()) : 0) +
         (deferred != uow_deferred_.end() ? deferred->second : 0);
}

void PgStore::NoteSeen(int64_t qid, const PgResult& row) {
  SeenQueue& seen = seen_[qid];
  seen.put_inhibited = row.Int(0, 2) != 0;
  seen.max_length = row.Int(0, 3);
  seen.max_depth = row.Int(0, 4);
  seen.defaults = {static_cast<MQLONG>(row.Int(0, 5)), static_cast<MQLONG>(row.Int(0, 6))};
  // A lean put's answer leaves it as last counted.
  if (!row.IsNull(0, 7)) seen.stored = row.Int(0, 7);
  seen.triggered = row.Int(0, 8) != 0;
}

Status PgStore::PutDeferred(const PutRequest& request, const SeenQueue& seen, PutResult* result) {
  const StoredMessage& message = *request.message;
  Status status = BeginUnitOfWork();
  if (!status.ok()) return Note(status);
  bool given = message.md.Priority != MQPRI_PRIORITY_AS_Q_DEF &&
               message.md.Persistence != MQPER_PERSISTENCE_AS_Q_DEF;
  MQMD md = message.md;
  PutDefaults resolved = ResolvePutDefaults(md, seen.defaults.priority, seen.defaults.persistence);
  md.Priority = resolved.priority;
  md.Persistence = resolved.persistence;
  md.BackoutCount = 0;
  PgParams params;
  params.Int(request.queue_id)
      .Int(session_id_)
      .Int(request.fail_if_quiescing ? kPgRunning : kPgQuiescing);
  AddRow(&params, md, message);
  params.Int(static_cast<int64_t>(message.body.size()))
      .Int(given ? -1 : seen.defaults.priority)
      .Int(given ? -1 : seen.defaults.persistence);
  // Its place: a standing one of this session's, or else one asked for
  // behind what the second connection has not answered yet, read before
  // the commit, which backs out when one was refused.
  bool standing = TakeStanding(request.queue_id);
  status = main_.Defer(DeferredPutSql(standing && main_.IsPrepared(DeferredPutSql(true))),
                       std::move(params));
  if (!status.ok()) {
    if (standing) --standing_[request.queue_id].used;
    if (ServerCaused(status)) uow_failed_ = true;
    return Note(status);
  }
  if (!standing) {
    PlaceAsk ask = AskPlace(request.queue_id, true);
    Status place = SendPlace(&side_, ask, kUnitPlace, true);
    if (place.ok()) {
      side_sent_.push_back(SideSent{SideKind::kPlace, request.queue_id, ask});
    } else {
      SettlePlace(ask, nullptr);
      ++uow_unplaced_[request.queue_id];
      if (place.reason != MQRC_CONNECTION_BROKEN) NotePlaceLeft(request.queue_id, place);
    }
  }
  ++uow_deferred_[request.queue_id];
  deferred_qids_.push_back(request.queue_id);
  AskStanding(request.queue_id, seen);
  uow_durable_ = uow_durable_ || md.Persistence == MQPER_PERSISTENT;
  result->priority = md.Priority;
  result->persistence = md.Persistence;
  return Ok();
}

Status PgStore::SettleDeferred() {
  std::vector<PgGroupAnswer> answers = main_.TakeDeferred();
  Status refusal;
  size_t settled = std::min(answers.size(), deferred_qids_.size());
  for (size_t i = 0; i < settled; ++i) {
    int64_t qid = deferred_qids_[i];
    const PgGroupAnswer& answer = answers[i];
    if (answer.status.ok() && answer.last.rows() == 1 && !answer.last.IsNull(0, 9)) {
      NoteSeen(qid, answer.last);
      uow_deferred_rows_.push_back(answer.last.Int(0, 9));
      continue;
    }
    // The statement fails whenever it stores nothing.
    assert(!answer.status.ok());
    // Refused, or failed: the unit of work is spoilt.  The queue's state
    // is looked at afresh by the next put there.
    seen_.erase(qid);
    if (refusal.ok() && !answer.status.ok()) {
      refusal = answer.status;
      if (refusal.reason != MQRC_CONNECTION_BROKEN && refusal.cause != Cause::kNone)
        refusal.detail = "a put to queue " + std::to_string(qid) +
                         " sent without waiting was refused (the queue changed since this "
                         "session's last put there) or failed: " +
                         refusal.detail;
    }
  }
  deferred_qids_.erase(deferred_qids_.begin(),
                       deferred_qids_.begin() + static_cast<std::ptrdiff_t>(settled));
  if (!refusal.ok() && ServerCaused(refusal)) uow_failed_ = true;
  return refusal;
}

// A put takes its place of the queue first, in a short transaction of
// its own that waits for the queue's turn: the exact check of the
// maximum depth, so that puts racing for the last places never take one
// twice.  Under syncpoint it goes on the second connection while the put
// itself goes on the main one, and is read after it: both round trips
// at once.  The commit turns the places into committed depth.
Status PgStore::Put(const PutRequest& request, PutResult* result) {
  const StoredMessage& message = *request.message;
  Status status = CheckBroken();
  if (!status.ok()) return status;
  if (!request.syncpoint) {
    bool given = message.md.Priority != MQPRI_PRIORITY_AS_Q_DEF &&
                 message.md.Persistence != MQPER_PERSISTENCE_AS_Q_DEF;
    auto seen = seen_.find(request.queue_id);
    if (given || seen != seen_.end()) {
      bool handled = false;
      status = PutNow(request, given ? nullptr : &seen->second.defaults, result, &handled);
      if (handled) return status;
    }
  }
  PgConn* conn = nullptr;
  PgConn* place_conn = nullptr;
  bool place_pending = false;  // its answer not read yet
  bool placed = false;         // a place taken, given back if the put fails
  bool from_standing = false;  // the put uses a standing place of the session's
  PlaceAsk ask;
  Status place_status;
  int64_t place_seq = request.syncpoint ? kUnitPlace : kImmediatePlace;
  if (request.syncpoint) {
    auto seen = seen_.find(request.queue_id);
    bool side_ready = side_.raw() != nullptr && !side_.broken() &&
                      side_sent_.size() < kMaxUnanswered && side_.IsPrepared(kTakePlaceSql);
    if (seen != seen_.end() && side_ready && !uow_failed_ && main_.IsPrepared(DeferredPutSql())) {
      const SeenQueue& q = seen->second;
      if (!q.triggered && !q.put_inhibited &&
          static_cast<int64_t>(message.body.size()) <= q.max_length &&
          q.max_depth - (q.stored + OwnPutsTo(request.queue_id)) > kPlaceMargin)
        return PutDeferred(request, q, result);
    }
    status = BeginUnitOfWork();
    conn = &main_;
    from_standing = status.ok() && TakeStanding(request.queue_id);
    if (status.ok() && !from_standing) place_conn = Side(&status);
    if (place_conn != nullptr) {
      ask = AskPlace(request.queue_id, true);
      status = SendPlace(place_conn, ask, place_seq);
      if (!status.ok()) SettlePlace(ask, nullptr);
    }
    place_pending = status.ok() && place_conn != nullptr;
    // A place that could not even be asked for (a lock the second
    // connection would not wait for) is left for the commit.
    if (!status.ok() && status.reason != MQRC_CONNECTION_BROKEN && place_conn != nullptr) {
      NotePlaceLeft(request.queue_id, status);
      place_status = status;
      status = Ok();
    }
  } else {
    conn = Immediate(&status);
    // The place is committed before the put's own transaction begins: that
    // one may wait for the disk, and the queue's turn is never held so
    // long.  The put's transaction turns the place into a message.
    if (conn != nullptr) {
      place_conn = conn;
      ask = AskPlace(request.queue_id, false);
      status = SendPlace(conn, ask, place_seq);
      if (status.ok()) status = ReadPlace(conn, ask, &placed);
      else SettlePlace(ask, nullptr);
    }
    if (status.ok()) conn->BeginWithNext();
  }
  if (!status.ok()) return Note(status);
  auto settle = [&] {
    if (!place_pending) return;
    place_pending = false;
    place_status = ReadPlace(place_conn, ask, &placed);
  };
  // A place taken for a put that failed is given back; one that cannot be
  // is freed when the session ends.
  auto give_back = [&] {
    if (from_standing) {
      from_standing = false;
      --standing_[request.queue_id].used;
      return;
    }
    settle();
    if (!placed || place_conn->broken()) return;
    placed = false;
    PgParams params;
    params.Int(session_id_).Int(request.queue_id).Int(place_seq);
    Status given = request.syncpoint ? place_conn->Send(kGiveBackSql, std::move(params))
                                     : place_conn->Run(kGiveBackSql, std::move(params));
    if (!given.ok())
      RecordError(name_, "a place of queue " + std::to_string(request.queue_id) +
                             " taken by a failed put was not given back: " + given.detail);
  };
  // Every failure from here on ends the short transaction; inside the unit
  // of work only a failed statement spoils it.
  auto fail = [&](const Status& failure) {
    if (!request.syncpoint && conn->raw() != nullptr && !conn->broken()) conn->Exec("ROLLBACK");
    if (request.syncpoint && ServerCaused(failure)) uow_failed_ = true;
    give_back();
    return Note(failure);
  };
  // Under syncpoint, once the put's own checks passed: the place's answer.
  // A full queue removes the row the put stored (if any) again, and the
  // unit of work goes on.  A place that could not be asked for in time
  // (the second connection waits for no lock long) is settled by the
  // commit instead, under the queue's turn.
  bool unplaced = !place_status.ok();
  auto placed_or_undo = [&](int64_t stored_seq) {
    settle();
    if (unplaced || from_standing) return Ok();
    if (place_status.ok() && placed) return Ok();
    if (!place_status.ok() && place_status.reason != MQRC_CONNECTION_BROKEN) {
      NotePlaceLeft(request.queue_id, place_status);
      unplaced = true;
      return Ok();
    }
    Status refusal = place_status.ok() ? Fail(MQRC_Q_FULL, "queue is full") : place_status;
    if (stored_seq != 0) {
      PgParams params;
      params.Int(stored_seq);
      Status removed = conn->Run("DELETE FROM messages WHERE seq = $1", std::move(params));
      if (!removed.ok()) return fail(removed);
    }
    return Note(refusal);
  };
  // Inside a unit of work, with priority and persistence given, the checks
  // and the insert are one statement (one round trip): the row goes in
  // only when every check passes, and the checks' figures come back to
  // tell which one failed.  Those figures count other sessions' places
  // without waiting for their turn: a queue plainly full is refused
  // there, the place's answer settles the rest.
  int64_t own_puts = OwnPutsTo(request.queue_id);
  bool merged = request.syncpoint && message.md.Priority != MQPRI_PRIORITY_AS_Q_DEF &&
                message.md.Persistence != MQPER_PERSISTENCE_AS_Q_DEF;
  MQMD given = message.md;
  given.BackoutCount = 0;
  PgResult row;
  {
    PgParams params;
    params.Int(request.queue_id).Int(session_id_);
    const std::string& checks = PutChecksSql();
    if (!merged) {
      status = conn->Run(checks, std::move(params), &row);
    } else {
      params.Int(request.fail_if_quiescing ? kPgRunning : kPgQuiescing).Int(own_puts);
      AddRow(&params, given, message);
      params.Int(static_cast<int64_t>(message.body.size()));
      status = conn->Run(
          "WITH c AS (" + checks +
              "), ins AS (INSERT INTO messages(qid, rank, expiry_at, "
              "persistent, msg_id, correl_id, md, body, crc) SELECT $1, $5, $6, $7, $8, $9, $10, "
              "$11, "
              "$12 FROM c WHERE c.qid IS NOT NULL AND c.state <= $3 AND c.put_inhibited = 0 "
              "AND $13 <= c.max_msg_length AND c.stored + $4 < c.max_depth RETURNING seq) "
              "SELECT c.*, (SELECT seq FROM ins) FROM c",
          std::move(params), &row);
    }
  }
  if (!status.ok()) return fail(status);
  status = StateFailure(static_cast<int>(row.Int(0, 0)), request.fail_if_quiescing);
  if (!status.ok()) return fail(status);
  if (row.IsNull(0, 1)) return fail(Fail(MQRC_Q_DELETED, "queue was deleted"));
  bool put_inhibited = row.Int(0, 2) != 0;
  int64_t max_length = row.Int(0, 3);
  int64_t max_depth = row.Int(0, 4);
  NoteSeen(request.queue_id, row);
  if (request.syncpoint) {
    // The next puts here may go without waiting: their statement is
    // prepared now, once per connection.  A failed prepare spoils the
    // open transaction, as any failed statement does.
    if (!main_.IsPrepared(DeferredPutSql(true))) {
      Status prepared = main_.Prepare(DeferredPutSql());
      if (prepared.ok()) prepared = main_.Prepare(DeferredPutSql(true));
      if (ServerCaused(prepared)) uow_failed_ = true;
    }
  }
  PutDefaults resolved = ResolvePutDefaults(message.md, static_cast<MQLONG>(row.Int(0, 5)),
                                            static_cast<MQLONG>(row.Int(0, 6)));
  MQLONG priority = resolved.priority;
  MQLONG persistence = resolved.persistence;
  // Outside syncpoint the place already answered for the depth.
  int64_t stored = request.syncpoint ? row.Int(0, 7) + own_puts : (placed ? 0 : max_depth);
  status = CheckPut(PutLimits{put_inhibited, max_length, max_depth, stored}, message.body.size());
  if (!status.ok()) return fail(status);
  // With the queue near full as the put saw it, the place's answer is
  // waited for, so that a put losing the last place to another is refused
  // here with 2053.  Otherwise it is read later (before the next statement
  // on the second connection, at the latest by the commit), and a refusal,
  // which takes more puts racing than the margin, backs out the commit.
  bool wait_place = max_depth - stored <= kPlaceMargin;
  // The put succeeded: its place's answer, when not read yet, is read by
  // CollectInFlight.
  auto leave_place = [&] {
    if (!place_pending) return;
    place_pending = false;
    side_sent_.push_back(SideSent{SideKind::kPlace, request.queue_id, ask});
  };
  bool persistent = persistence == MQPER_PERSISTENT;

  MQMD md = message.md;
  md.Priority = priority;
  md.Persistence = persistence;
  md.BackoutCount = 0;
  if (!request.syncpoint) {
    status = FireTriggers(conn, request.queue_id, 1, {});
    if (!status.ok()) return fail(status);
  }
  // Whether the queue triggers, as the put saw it: the commit looks for
  // trigger conditions only on queues that did (and reads their settings
  // afresh there), so a commit without one costs no look at all.
  bool triggered = request.syncpoint && row.Int(0, 8) != 0;
  PgResult inserted;
  if (merged) {
    if (row.IsNull(0, 9)) return fail(Fail(MQRC_UNEXPECTED_ERROR, "the message was not stored"));
    if (wait_place) {
      status = placed_or_undo(row.Int(0, 9));
      if (!status.ok()) return status;
    }
    leave_place();
    if (triggered) uow_triggered_.insert(request.queue_id);
    if (unplaced) ++uow_unplaced_[request.queue_id];
    uow_puts_[request.queue_id].push_back(row.Int(0, 9));
    uow_durable_ = uow_durable_ || persistent;
    AskStanding(request.queue_id, seen_[request.queue_id]);
    result->priority = priority;
    result->persistence = persistence;
    return Ok();
  }
  if (request.syncpoint && wait_place) {
    status = placed_or_undo(0);
    if (!status.ok()) return status;
  }
  {
    PgParams params;
    params.Int(request.queue_id);
    AddRow(&params, md, message);
    std::string insert =
        "INSERT INTO messages(qid, rank, expiry_at, persistent, msg_id, correl_id, md, body, crc) "
        "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING seq";
    // Outside syncpoint the put's place becomes its message in the same
    // transaction.
    if (!request.syncpoint) {
      params.Int(session_id_).Int(place_seq);
      insert =
          "WITH p AS (DELETE FROM inflight WHERE ctid = (SELECT ctid FROM inflight "
          "WHERE session = $10 AND qid = $1 AND got = 0 AND seq = $11 LIMIT 1)) " +
          insert;
    }
    status = conn->Run(insert, std::move(params), &inserted);
  }
  if (!status.ok()) return fail(status);
  if (request.syncpoint) {
    if (triggered) uow_triggered_.insert(request.queue_id);
    if (unplaced) ++uow_unplaced_[request.queue_id];
    uow_puts_[request.queue_id].push_back(inserted.Int(0, 0));
    leave_place();
    uow_durable_ = uow_durable_ || persistent;
    AskStanding(request.queue_id, seen_[request.queue_id]);
  } else {
    status = AddDepth(conn, {{request.queue_id, {1, 1, 0}}});
    if (status.ok()) status = NotifyWaiters(conn, request.queue_id);
    if (status.ok())
      status = conn->Exec(persistent ? "SET LOCAL synchronous_commit = on"
                                     : "SET LOCAL synchronous_commit = off");
    if (status.ok()) status = conn->Exec("COMMIT");
    if (!status.ok()) return fail(status);
  }
  result->priority = priority;
  result->persistence = persistence;
  return Ok();
}

PgStore::LoopGet PgStore::LoopGetOf(const GetRequest& request) {
  LoopGet get;
  get.queue_id = request.queue_id;
  get.fail_if_quiescing = request.fail_if_quiescing;
  get.match_msg_id = request.match_msg_id;
  get.match_correl_id = request.match_correl_id;
  if (get.match_msg_id) std::memcpy(get.msg_id.data(), request.msg_id, get.msg_id.size());
  if (get.match_correl_id)
    std::memcpy(get.correl_id.data(), request.correl_id, get.correl_id.size());
  return get;
}

GetRequest PgStore::RequestOf(const LoopGet& get) {
  GetRequest request;
  request.queue_id = get.queue_id;
  request.syncpoint = true;
  request.fail_if_quiescing = get.fail_if_quiescing;
  request.match_msg_id = get.match_msg_id;
  request.match_correl_id = get.match_correl_id;
  std::memcpy(request.msg_id, get.msg_id.data(), get.msg_id.size());
  std::memcpy(request.correl_id, get.correl_id.data(), get.correl_id.size());
  return request;
}

void PgStore::BuildGet(const GetRequest& request, const std::vector<int64_t>& own, std::string* sql,
                       PgParams* out) const {
  // Only constant fragments are joined; every value is a parameter.
  bool after_cursor = request.mode == GetMode::kBrowseNext && request.cursor->valid;
  bool browse = request.mode != GetMode::kRemove;
  PgParams& params = *out;
  params = PgParams();
  params.Int(request.queue_id)
      .Int(request.fail_if_quiescing ? kPgRunning : kPgQuiescing)
      .Int(session_id_);
  int next = 4;
  std::string where = "m.qid = $1";
  if (request.match_msg_id) {
    params.Bytes(request.msg_id, sizeof request.msg_id);
    where += " AND m.msg_id = $" + std::to_string(next++);
  }
  if (request.match_correl_id) {
    params.Bytes(request.correl_id, sizeof request.correl_id);
    where += " AND m.correl_id = $" + std::to_string(next++);
  }
  if (after_cursor) {
    params.Int(request.cursor->rank).Int(request.cursor->seq);
    where += " AND (m.rank, m.seq) > ($" + std::to_string(next) + "::int, $" +
             std::to_string(next + 1) + "::bigint)";
    next += 2;
  }
  if (!own.empty()) {
    params.IntArray(own);
    where += " AND m.seq <> ALL($" + std::to_string(next++) + "::bigint[])";
  }
  // A browse passes over messages that others have got but not committed
  // by asking for the weakest lock that conflicts with a getter's.  Whether
  // the queue holds any message at all in the statement's view (locked or
  // not) is asked only when none could be taken, and in delivery order:
  // a plain EXISTS gets a plan that reads the table from its start, past
  // every row taken off it since the last vacuum and every row of other
  // queues, at every get.
  *sql =
      "SELECT q.state, q.get_inhibited, m.seq, m.rank, m.expiry_at, m.md, m.body, "
      "m.backout_count + (SELECT count(*) FROM inflight i WHERE i.seq = m.seq AND i.got = 1 "
      "AND i.session <> $3)::int, m.persistent, m.crc, m.msg_id, m.correl_id, "
      "CASE WHEN m.seq IS NOT NULL THEN true ELSE (SELECT 1 FROM messages m WHERE "
      "q.state <= $2 AND " +
      where +
      " ORDER BY m.rank, m.seq LIMIT 1) IS NOT NULL END "
      "FROM (SELECT (SELECT "
      "state FROM qmgr WHERE id = 1) AS state, "
      "(SELECT get_inhibited FROM queues WHERE qid = $1) AS get_inhibited) AS q "
      "LEFT JOIN LATERAL (SELECT * FROM messages m WHERE q.state <= $2 AND q.get_inhibited = 0 "
      "AND " +
      where + " ORDER BY m.rank, m.seq LIMIT 1 " + (browse ? "FOR KEY SHARE" : "FOR UPDATE") +
      " SKIP LOCKED) AS m ON true";
}

Status PgStore::Get(const GetRequest& request) {
  bool browse = request.mode != GetMode::kRemove;
  bool in_unit = !browse && request.syncpoint;
  // The get the last commit sent ahead is this one's first look when it
  // asks the same; its BEGIN went with it.
  bool ahead = ahead_sent_ && in_unit && !in_uow_ && last_first_get_ == LoopGetOf(request);
  if (ahead) ahead_sent_ = false;
  Status status = CheckBroken();
  if (!status.ok()) return status;
  PgConn* conn = nullptr;
  // A get that begins the unit of work and finds nothing leaves no server
  // transaction open behind it: the caller may now wait for long, and an
  // open transaction would hold its locks (every exclusive lock request
  // queues behind them) and meet idle_in_transaction_session_timeout.
  bool opens_unit = in_unit && !in_uow_;
  if (ahead) {
    in_uow_ = true;
    uow_durable_ = false;
    uow_failed_ = false;
    conn = &main_;
  } else if (in_unit) {
    status = BeginUnitOfWork();
    conn = &main_;
  } else {
    conn = Immediate(&status);
    if (conn != nullptr && !browse) conn->BeginWithNext();
  }
  if (!status.ok()) return Note(status);
  bool short_tx = !in_unit && !browse;
  auto finish = [&](Status outcome, bool keep) {
    if (short_tx && conn->raw() != nullptr && !conn->broken()) {
      Status ended = conn->Exec(keep ? "COMMIT" : "ROLLBACK");
      if (outcome.ok() || outcome.reason == MQRC_NO_MSG_AVAILABLE)
        if (!ended.ok()) outcome = ended;
    }
    if (in_unit && ServerCaused(outcome)) uow_failed_ = true;
    if (opens_unit && outcome.reason == MQRC_NO_MSG_AVAILABLE) {
      // Expired messages it removed stay removed: those are committed
      // (with their depth); otherwise there is nothing to keep.
      Status ended = Ok();
      if (!uow_expired_.empty()) {
        ended = EndUnitOfWork(true);
      } else {
        ended = Note(main_.Exec("ROLLBACK"));
        in_uow_ = false;
        uow_durable_ = false;
      }
      if (!ended.ok()) outcome = ended;
    }
    return outcome.reason == MQRC_NO_MSG_AVAILABLE ? outcome : Note(outcome);
  };

  // The unit of work's own rows are visible to it: its puts are not yet
  // messages, its gets are gone.
  std::vector<int64_t> own;
  if (in_unit) {
    auto puts = uow_puts_.find(request.queue_id);
    own = Joined(uow_gets_, puts != uow_puts_.end() ? puts->second : std::vector<int64_t>());
  }
  std::string sql;
  PgParams params;
  BuildGet(request, own, &sql, &params);

  int64_t now = NowMs();
  int64_t expired = 0;
  PgResult row;
  int retries = 0;
  while (true) {
    if (ahead) {
      ahead = false;
      status = main_.Collect();
      std::vector<PgGroupAnswer> answers = main_.TakeDeferred();
      if (status.ok() && answers.size() != 1)
        status = Fail(MQRC_CONNECTION_BROKEN, "PostgreSQL: the answer of a get sent ahead is lost",
                      Cause::kConnectionLost);
      if (status.ok()) row = std::move(answers.front().last);
    } else {
      status = conn->Run(sql, params, &row);
    }
    if (!status.ok()) return finish(status, false);
    status = StateFailure(static_cast<int>(row.Int(0, 0)), request.fail_if_quiescing);
    if (!status.ok()) return finish(status, false);
    if (row.IsNull(0, 1)) return finish(Fail(MQRC_Q_DELETED, "queue was deleted"), false);
    status = CheckGet(row.Int(0, 1) != 0);
    if (!status.ok()) return finish(status, false);
    if (row.IsNull(0, 2)) {
      // The statement saw the queue as it was when it began, but met the
      // locks taken since: every message it saw may have been got since,
      // while messages committed meanwhile were not yet in its view.  A
      // fresh look finds those.
      if ((retries == 0 || row.Int(0, 12) != 0) && ++retries <= 3) continue;
      break;
    }
    int64_t expiry_at = row.Int(0, 4);
    if (expiry_at == 0 || expiry_at > now) break;
    // Expired messages are removed when a get meets them.  Inside the unit
    // of work the depth follows at its end: this session's depth row must
    // not stay locked by the open transaction.
    PgParams drop;
    drop.Int(row.Int(0, 2));
    if (in_unit) {
      status = conn->Run("DELETE FROM messages WHERE seq = $1", std::move(drop));
      ++uow_expired_[request.queue_id];
    } else {
      drop.Int(shard_);
      status = conn->Run(
          "WITH d AS (DELETE FROM messages WHERE seq = (SELECT seq FROM messages "
          "WHERE seq = $1 FOR UPDATE SKIP LOCKED) RETURNING qid) "
          "INSERT INTO depth(qid, shard, n, dequeued) SELECT qid, $2, -1, 1 FROM d "
          "ON CONFLICT (qid, shard) DO UPDATE SET n = depth.n - 1, dequeued = depth.dequeued + 1",
          std::move(drop));
    }
    if (!status.ok()) return finish(status, false);
    ++expired;
  }
  if (row.IsNull(0, 2)) return finish(Fail(MQRC_NO_MSG_AVAILABLE, "no message available"), true);

  StoredMessage message;
  if (row.Length(0, 5) != static_cast<int>(sizeof message.md))
    return finish(Fail(MQRC_OBJECT_DAMAGED, "stored descriptor has a wrong size"), false);
  std::memcpy(&message.md, row.Data(0, 5), sizeof message.md);
  message.body = row.Bytes(0, 6);
  // Damaged bytes are never delivered as good data; the message stays for
  // the operator to look at.
  if (MessageChecksum(message.md, message.body) != row.Int(0, 9) ||
      row.Bytes(0, 10) != std::string(reinterpret_cast<const char*>(message.md.MsgId), 24) ||
      row.Bytes(0, 11) != std::string(reinterpret_cast<const char*>(message.md.CorrelId), 24)) {
    // Set aside (kept, under a queue id no queue has) so that it never
    // blocks the queue; the call fails as the local stores fail it.
    PgParams aside;
    aside.Int(row.Int(0, 2));
    Status moved = conn->Run("UPDATE messages SET qid = -qid WHERE seq = $1", std::move(aside));
    // Off the queue, so off its depth and counted as taken off (a restore
    // brings it back); inside the unit of work the depth follows at its
    // end, as for an expired message.
    if (moved.ok() && in_unit) ++uow_expired_[request.queue_id];
    if (moved.ok() && !in_unit) moved = AddDepth(conn, {{request.queue_id, {-1, 0, 1}}});
    return finish(Fail(MQRC_UNEXPECTED_ERROR,
                       "message " + std::to_string(row.Int(0, 2)) + " of queue id " +
                           std::to_string(request.queue_id) + " fails its checksum; " +
                           (moved.ok() ? "set aside" : "not set aside: " + moved.detail),
                       moved.cause),
                  moved.ok());
  }
  message.md.BackoutCount = static_cast<MQLONG>(row.Int(0, 7));
  message.expiry_at_ms = row.Int(0, 4);
  int64_t seq = row.Int(0, 2);
  int64_t rank = row.Int(0, 3);
  bool persistent = row.Int(0, 8) != 0;

  if (request.decide(message) == GetDecision::kLeave) return finish(Ok(), true);
  if (browse) {
    request.cursor->valid = true;
    request.cursor->rank = rank;
    request.cursor->seq = seq;
    return Ok();
  }
  if (in_unit) {
    if (opens_unit) uow_first_get_ = LoopGetOf(request);
    uow_gets_.push_back(seq);
    ++uow_got_count_[request.queue_id];
    uow_durable_ = uow_durable_ || persistent;
    return RecordInFlight(request.queue_id, seq, true);
  }
  PgParams drop;
  drop.Int(seq);
  status = conn->Run(
      "WITH i AS (DELETE FROM inflight WHERE seq = $1 AND got = 1) "
      "DELETE FROM messages WHERE seq = $1",
      std::move(drop));
  if (status.ok()) status = AddDepth(conn, {{request.queue_id, {-1, 0, 1}}});
  // A persistent message removed outside a unit of work must stay removed
  // after a power failure too; others need not wait for the disk.
  if (status.ok())
    status = conn->Exec(persistent ? "SET LOCAL synchronous_commit = on"
                                   : "SET LOCAL synchronous_commit = off");
  return finish(status, status.ok());
}

void PgStore::ForgetInFlight(const std::vector<int64_t>& gets) {
  CollectInFlight();
  PgParams params;
  params.IntArray(gets).Int(session_id_).Int(kPgStandingPlace);
  // Standing places outlive the unit of work.
  Status status = main_.Run(
      "WITH b AS (UPDATE messages m SET backout_count = m.backout_count + (SELECT count(*) "
      "      FROM inflight i WHERE i.seq = m.seq AND i.got = 1)::int "
      "      WHERE m.seq = ANY($1::bigint[]) RETURNING 1) "
      "DELETE FROM inflight WHERE (session = $2 AND seq <> $3) OR "
      "(got = 1 AND seq = ANY($1::bigint[]))",
      std::move(params));
  // Left for the next end of a unit of work, or the end of the session,
  // which delete this session's records too.
  if (!status.ok())
    RecordError(name_, "the in-flight records of a backed-out unit of work were not removed: " +
                           status.detail);
}

Status PgStore::Commit() { return EndUnitOfWork(true); }

Status PgStore::Backout() { return EndUnitOfWork(false); }

// A commit waits for the disk only when the unit of work holds a
// persistent message.  A back-out never needs to: after a crash the server
// rolls the unit of work back, with the same result but the back-out count.
Status PgStore::EndUnitOfWork(bool commit) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  if (!in_uow_) return Ok();
  // A get loop goes on when this unit of work began as the one committed
  // before it did.
  std::optional<LoopGet> began = uow_first_get_;
  uow_first_get_.reset();
  bool loop = commit && began && last_first_get_ && *began == *last_first_get_;
  last_first_get_.reset();
  auto clear = [&] {
    in_uow_ = false;
    uow_durable_ = false;
    uow_failed_ = false;
    uow_gets_.clear();
    uow_puts_.clear();
    uow_got_count_.clear();
    uow_expired_.clear();
    uow_triggered_.clear();
    uow_unplaced_.clear();
    uow_own_places_ = false;
    uow_refused_qid_ = 0;
    uow_deferred_.clear();
    deferred_qids_.clear();
    uow_deferred_rows_.clear();
    main_.TakeDeferred();
    // Standing places the unit of work did not turn into messages stay
    // the session's.
    for (auto& [qid, standing] : standing_) standing.used = 0;
  };
  // After a failed end: the session's standing places counted afresh
  // when the unit of work used some, for they may be why it failed.  A
  // queue whose places it used were taken meanwhile, or 0.
  auto recount = [&]() -> int64_t {
    bool used = std::any_of(standing_.begin(), standing_.end(),
                            [](const auto& entry) { return entry.second.used > 0; });
    return used && !main_.broken() ? RecountStanding() : 0;
  };
  // A back-out removes the rows the deferred puts stored: their answers
  // are read first.
  if (!commit && !deferred_qids_.empty()) {
    main_.Collect();
    SettleDeferred();
  }
  if (uow_failed_) {
    status = main_.Exec("ROLLBACK");
    if (status.ok()) ForgetInFlight(uow_gets_);
    recount();
    clear();
    if (!status.ok()) return Note(status);
    return commit ? Fail(MQRC_BACKED_OUT, "a step of the unit of work failed; it was backed out")
                  : Ok();
  }
  std::vector<int64_t> puts = uow_deferred_rows_;
  std::vector<int64_t> ended_gets = uow_gets_;
  std::map<int64_t, DepthChange> delta;
  for (const auto& [qid, rows] : uow_puts_) {
    puts.insert(puts.end(), rows.begin(), rows.end());
    if (commit) {
      delta[qid].depth += static_cast<int64_t>(rows.size());
      delta[qid].enqueued += static_cast<int64_t>(rows.size());
    }
  }
  if (commit)
    for (const auto& [qid, n] : uow_deferred_) {
      delta[qid].depth += n;
      delta[qid].enqueued += n;
    }
  for (const auto& [qid, n] : uow_got_count_)
    if (commit) {
      delta[qid].depth -= n;
      delta[qid].dequeued += n;
    }
  // Expired rows removed inside the unit of work stay removed either way.
  for (const auto& [qid, n] : uow_expired_) {
    delta[qid].depth -= n;
    delta[qid].dequeued += n;
  }
  // In ascending queue order, as every commit takes the queues' locks.
  if (commit)
    for (const auto& [qid, rows] : uow_puts_) {
      if (!status.ok()) break;
      if (uow_triggered_.count(qid) == 0) continue;
      status = FireTriggers(&main_, qid, static_cast<int64_t>(rows.size()), rows);
    }
  // The places its puts could not take at the put are taken now, under
  // each queue's turn (ascending, as every commit takes its locks) and
  // held to the end of the commit: nothing is left to wait for on the
  // second connection by then.  A queue with no room left backs the
  // unit of work out.
  if (commit && status.ok() && PlaceUnanswered()) CollectInFlight();
  if (commit && status.ok() && uow_refused_qid_ != 0) {
    status = Fail(MQRC_BACKED_OUT, "queue " + std::to_string(uow_refused_qid_) +
                                       " is full: a put of the unit of work lost the last place "
                                       "to another session; it was backed out");
    RecordError(name_, status.detail);
  }
  if (commit && status.ok() && !uow_unplaced_.empty()) {
    for (const auto& [qid, n] : uow_unplaced_) {
      PgParams turn;
      turn.Int(qid);
      status = main_.Run(kTurnSql, std::move(turn));
      if (!status.ok()) break;
      PgParams count;
      count.Int(qid).Int(n);
      PgResult row;
      status = main_.Run(
          "SELECT q.max_depth >= (SELECT COALESCE(sum(n), 0) FROM depth d WHERE d.qid = $1) + "
          "(SELECT count(*) FROM inflight i WHERE i.qid = $1 AND i.got = 0) + $2, q.name "
          "FROM queues q WHERE q.qid = $1",
          std::move(count), &row);
      if (!status.ok()) break;
      if (row.rows() == 1 && row.Int(0, 0) == 0) {
        status = Fail(MQRC_BACKED_OUT, "queue " + row.Bytes(0, 1) +
                                           " is full: the unit of work's puts there found no "
                                           "place left at the commit; it was backed out");
        RecordError(name_, status.detail);
        break;
      }
    }
  }
  bool refused = false;  // a put sent without waiting was refused
  if (status.ok()) {
    std::vector<int64_t> qids, counts, ins, outs;
    for (const auto& [qid, change] : delta) {
      qids.push_back(qid);
      counts.push_back(change.depth);
      ins.push_back(change.enqueued);
      outs.push_back(change.dequeued);
    }
    bool wake = commit ? !puts.empty() || !uow_deferred_.empty() : !uow_gets_.empty();
    PgParams params;
    params.IntArray(commit ? uow_gets_ : puts)
        .IntArray(uow_gets_)
        .Int(shard_)
        .IntArray(qids)
        .IntArray(counts)
        .Int(wake ? 1 : 0)
        .Text(target_.schema)
        .Int(commit && uow_durable_ ? 0 : 1)
        .Int(commit ? 1 : 0)
        .Int(session_id_)
        .IntArray(ins)
        .IntArray(outs);
    // The standing places the commit turns into messages, per queue; and
    // the queues near full where the session holds some, counted again as
    // they stand (only there may another session's put take them).
    std::vector<int64_t> used_qids, used_counts, recount_qids;
    int64_t used_total = 0;
    for (const auto& [qid, standing] : standing_) {
      if (commit && standing.used > 0) {
        used_qids.push_back(qid);
        used_counts.push_back(standing.used);
        used_total += standing.used;
      }
      auto seen = seen_.find(qid);
      bool near_full = seen == seen_.end() || seen->second.max_depth - seen->second.stored <=
                                                  2 * kStandingRoom + kStandingBlock;
      if (commit && standing.held > 0 && !standing.asked && near_full) recount_qids.push_back(qid);
    }
    params.Int(kPgStandingPlace).IntArray(used_qids).IntArray(used_counts).Int(used_total);
    // The queues that gain messages, whose waiting gets it wakes.
    std::vector<int64_t> wake_qids;
    if (commit) {
      for (const auto& [qid, rows] : uow_puts_) wake_qids.push_back(qid);
      for (const auto& [qid, n] : uow_deferred_)
        if (uow_puts_.count(qid) == 0) wake_qids.push_back(qid);
    } else {
      for (const auto& [qid, n] : uow_got_count_) wake_qids.push_back(qid);
    }
    params.Int(kPgWaiting).IntArray(wake_qids).IntArray(recount_qids);
    // The session's records go by its number only when the unit of work
    // took places of its own, and now and then for what a failure left:
    // the session's index entries of the rows it deleted before are many
    // until the table is vacuumed, and a look by number reads them all.
    // Its got-records go by their rows, the last unit of work's too (one
    // may have been written after that commit).
    bool sweep = uow_own_places_ || ++commits_unswept_ >= kSweepEvery;
    if (sweep) commits_unswept_ = 0;
    params.Int(sweep ? 1 : 0).IntArray(last_gets_);
    // In a get loop the next unit of work's get goes with the commit: the
    // application's next MQGET finds its answer there (CheckBroken rolls
    // it back for any other call).
    PgStatement next;
    if (loop) BuildGet(RequestOf(*began), {}, &next.sql, &next.params);
    bool next_sent = false;
    // A back-out counts the got-records, so they must be in first.  A
    // commit need not wait for them: one written after it names a row
    // gone, and the session's next end of a unit of work deletes it.
    if (!commit || PlaceUnanswered()) CollectInFlight();
    // s: the standing places used, each locked first, so that one a put
    // elsewhere takes meanwhile is passed over; the statement fails (and
    // the commit with it) when fewer are left than the puts used.
    PgResult ended;
    status = main_.RunThenCommit(
        "WITH d AS (DELETE FROM messages WHERE seq = ANY($1::bigint[]) RETURNING 1), "
        "b AS (UPDATE messages m SET backout_count = m.backout_count + (SELECT count(*) "
        "      FROM inflight i WHERE i.seq = m.seq AND i.got = 1)::int "
        "      WHERE $9 = 0 AND m.seq = ANY($2::bigint[]) RETURNING 1), "
        "i AS (DELETE FROM inflight WHERE $20 = 1 AND session = $10 AND seq <> $13 "
        "      RETURNING 1), "
        "j AS (DELETE FROM inflight WHERE got = 1 AND (seq = ANY($2::bigint[]) OR "
        "      (session = $10 AND seq = ANY($21::bigint[]))) RETURNING 1), "
        "s AS (DELETE FROM inflight WHERE ctid = ANY(ARRAY(SELECT p.ctid "
        "      FROM unnest($14::bigint[], $15::bigint[]) AS t(q, k) CROSS JOIN LATERAL "
        "      (SELECT ctid FROM inflight WHERE session = $10 AND qid = t.q AND got = 0 "
        "       AND seq = $13 LIMIT t.k FOR UPDATE SKIP LOCKED) p)) RETURNING 1), "
        "a AS (INSERT INTO depth(qid, shard, n, enqueued, dequeued) SELECT q, $3, n, ni, no "
        "      FROM unnest($4::bigint[], $5::bigint[], $11::bigint[], $12::bigint[]) "
        "      AS t(q, n, ni, no) ORDER BY q ON CONFLICT (qid, shard) DO UPDATE SET "
        "      n = depth.n + EXCLUDED.n, enqueued = depth.enqueued + EXCLUDED.enqueued, "
        "      dequeued = depth.dequeued + EXCLUDED.dequeued RETURNING 1) "
        "SELECT (SELECT count(*) FROM d), (SELECT count(*) FROM b), (SELECT count(*) FROM a), "
        "(SELECT count(*) FROM i) + (SELECT count(*) FROM j), "
        "CASE WHEN $6 = 1 AND EXISTS (SELECT 1 FROM inflight w WHERE w.got = $17 "
        "  AND w.qid = ANY($18::bigint[])) THEN pg_notify($7, '') END, "
        "CASE WHEN $8 = 1 THEN set_config('synchronous_commit', 'off', true) END, "
        "1 / ((SELECT count(*) FROM s) = $16)::integer, "
        "(SELECT string_agg((SELECT count(*) FROM inflight i WHERE i.session = $10 "
        "  AND i.qid = t.q AND i.got = 0 AND i.seq = $13)::text, ',' ORDER BY t.o) "
        "  FROM unnest($19::bigint[]) WITH ORDINALITY AS t(q, o))",
        std::move(params), &ended, loop ? &next : nullptr, &next_sent);
    // The deferred puts' answers came first in that round trip; a refused
    // one says why the commit failed better than the aborted rest.
    Status deferred = SettleDeferred();
    if (!status.ok() && !deferred.ok()) status = deferred;
    refused = !deferred.ok();
    // After a failed commit, the ROLLBACK below reads the answers of the
    // get sent ahead and ends its transaction too; clear() drops them.
    ahead_sent_ = next_sent && status.ok();
    if (status.ok()) {
      for (auto& [qid, standing] : standing_) standing.held -= commit ? standing.used : 0;
      // Near full, the commit's own count (as the statement began) less
      // what it used.
      std::string counts = ended.rows() == 1 ? ended.Bytes(0, 7) : std::string();
      const char* at = counts.c_str();
      for (int64_t qid : recount_qids) {
        char* end = nullptr;
        int64_t before = std::strtoll(at, &end, 10);
        if (end == at) break;
        at = *end == ',' ? end + 1 : end;
        Standing& standing = standing_[qid];
        standing.held = before - (standing.used > 0 ? standing.used : 0);
      }
    }
  }
  if (!status.ok()) {
    if (!main_.broken() && main_.Exec("ROLLBACK").ok()) ForgetInFlight(uow_gets_);
    int64_t lost = recount();
    // The queue filled since this session last looked: its next put there
    // looks afresh, and waits for its place.
    if (lost != 0) seen_.erase(lost);
    if (lost != 0 && commit && status.reason != MQRC_CONNECTION_BROKEN)
      status.detail = "queue " + std::to_string(lost) +
                      " filled: another session took the place a put of the unit of work counted "
                      "on; it was backed out";
    clear();
    // A put sent without waiting is refused too when the queue manager
    // stopped since the unit of work's last look: the commit then fails
    // with 2009, as every call now does, not with 2003.
    int state = 0;
    if (refused && !main_.broken() && ReadState(&main_, &state).ok() && state == kPgStopped) {
      Status now = StateFailure(state, false);
      if (!now.ok()) return Note(now);
    }
    // The server rolled the unit of work back: a commit did not happen.
    if (commit && status.reason != MQRC_CONNECTION_BROKEN) status.reason = MQRC_BACKED_OUT;
    return Note(status);
  }
  last_gets_ = commit ? std::move(ended_gets) : std::vector<int64_t>();
  clear();
  if (commit) last_first_get_ = began;
  return Ok();
}

namespace {

// Columns 0..8 of a set-aside row: seq, its queue's id, that queue's name
// (NULL when the queue is gone), then md, body, crc, msg_id, correl_id and
// backout_count; a statement adds the row's seq to the condition.
constexpr const char* kSetAsideSelect =
    "SELECT m.seq, -m.qid, q.name, m.md, m.body, m.crc, m.msg_id, m.correl_id, m.backout_count "
    "FROM messages m LEFT JOIN queues q ON q.qid = -m.qid WHERE m.qid < 0";

// Why set-aside row `r` of `rows` (kSetAsideSelect) cannot be delivered, or
// "" when its bytes are sound again: the checks a get makes.  Fills *md and
// *body from the row as far as they can be read.
std::string SetAsideDamage(const PgResult& rows, int r, MQMD* md, std::string* body) {
  if (rows.Length(r, 3) != static_cast<int>(sizeof(MQMD))) return "its descriptor has a wrong size";
  std::memcpy(md, rows.Data(r, 3), sizeof(MQMD));
  *body = rows.Bytes(r, 4);
  if (MessageChecksum(*md, *body) != rows.Int(r, 5))
    return "its descriptor or body does not match its checksum";
  if (rows.Bytes(r, 6) != std::string(reinterpret_cast<const char*>(md->MsgId), 24) ||
      rows.Bytes(r, 7) != std::string(reinterpret_cast<const char*>(md->CorrelId), 24))
    return "its message or correlation id differs from its descriptor's";
  return "";
}

}  // namespace

Status PgStore::ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) {
  out->clear();
  Status status = CheckBroken();
  if (!status.ok()) return status;
  // The ids first, then each message on its own: never more than one body
  // in memory, however many are set aside.
  PgResult ids;
  status = main_.Run("SELECT seq FROM messages WHERE qid < 0 ORDER BY seq", PgParams(), &ids);
  if (!status.ok()) return Note(status);
  for (int i = 0; i < ids.rows(); ++i) {
    PgParams params;
    params.Int(ids.Int(i, 0));
    PgResult row;
    status = main_.Run(std::string(kSetAsideSelect) + " AND m.seq = $1", std::move(params), &row);
    if (!status.ok()) return Note(status);
    if (row.rows() == 0) continue;  // restored or discarded meanwhile
    mqadmin::SetAsideMessage message;
    message.id = row.Int(0, 0);
    message.queue = row.IsNull(0, 2) ? "" : row.Bytes(0, 2);
    message.length = row.Length(0, 4);
    std::string body;
    // Only a failed check sets a row aside here, so the reason is that
    // check, as it fails now or as it failed when the row was set aside.
    std::string damage = SetAsideDamage(row, 0, &message.md, &body);
    message.md.BackoutCount = static_cast<MQLONG>(row.Int(0, 8));
    message.intact = damage.empty();
    message.reason = message.intact ? "its bytes failed their check when it was read" : damage;
    out->push_back(std::move(message));
  }
  return Ok();
}

Status PgStore::RestoreSetAside(int64_t id) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  status = main_.Exec("BEGIN");
  PgResult row;
  if (status.ok()) {
    PgParams params;
    params.Int(id);
    status = main_.Run(std::string(kSetAsideSelect) + " AND m.seq = $1 FOR UPDATE OF m",
                       std::move(params), &row);
  }
  if (status.ok() && row.rows() == 0)
    status = Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  int64_t qid = status.ok() ? row.Int(0, 1) : 0;
  if (status.ok()) {
    // A queue cannot be deleted while it holds set-aside messages, so this
    // finds it unless it was gone before the message was set aside.
    PgParams params;
    params.Int(qid);
    PgResult queue;
    status = main_.Run("SELECT 1 FROM queues WHERE qid = $1", std::move(params), &queue);
    if (status.ok() && queue.rows() == 0)
      status = Fail(MQRC_UNKNOWN_OBJECT_NAME,
                    "the queue of set-aside message " + std::to_string(id) + " is gone");
  }
  if (status.ok()) {
    MQMD md = {};
    std::string body;
    std::string damage = SetAsideDamage(row, 0, &md, &body);
    if (!damage.empty())
      status = Fail(MQRC_UNEXPECTED_ERROR, "set-aside message " + std::to_string(id) +
                                               " is still damaged (" + damage + "); not restored");
  }
  // Back on its queue's depth and counted as come onto it, undoing what
  // setting it aside counted; not a new arrival, so no trigger fires.
  if (status.ok()) {
    PgParams params;
    params.Int(id);
    status = main_.Run("UPDATE messages SET qid = -qid WHERE seq = $1", std::move(params));
  }
  if (status.ok()) status = AddDepth(&main_, {{qid, {1, 1, 0}}});
  if (status.ok()) status = Notify(&main_);
  if (status.ok()) status = main_.Exec("COMMIT");
  if (!status.ok() && !main_.broken()) main_.Exec("ROLLBACK");
  return Note(status);
}

Status PgStore::DiscardSetAside(int64_t id) {
  Status status = CheckBroken();
  if (!status.ok()) return status;
  // It left its queue's depth, counted as taken off, when it was set
  // aside: nothing more to count.
  PgParams params;
  params.Int(id);
  PgResult removed;
  status = main_.Run("DELETE FROM messages WHERE seq = $1 AND qid < 0 RETURNING seq",
                     std::move(params), &removed);
  if (!status.ok()) return Note(status);
  if (removed.rows() == 0)
    return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  return Ok();
}

}  // namespace mqi
