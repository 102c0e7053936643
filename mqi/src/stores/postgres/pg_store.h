// pg_store.h -- the Store kept in a PostgreSQL schema, shared by every host
// that has the queue manager's descriptor.
//
// A unit of work is one server transaction on the session's main
// connection, begun by the first syncpoint call and ended by MQCMIT or
// MQBACK, so a client that dies or loses the network has its work rolled
// back by the server itself.  Work outside the unit of work while one is
// open (a non-syncpoint put or get, an open, a browse) runs on a second
// connection, made when first needed, which also carries the LISTEN that
// wakes waiting gets: notifications reach a listener only between its
// transactions, and the main connection may sit in one for long.
#ifndef MQI_SRC_POSTGRES_PG_STORE_H
#define MQI_SRC_POSTGRES_PG_STORE_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/queue_rules.h"
#include "core/store.h"
#include "stores/postgres/pg_conn.h"
#include "stores/postgres/pg_schema.h"

namespace mqi {

// How long the second connection waits for a lock (an in-flight record
// behind another session's table lock) before it gives the record up.
constexpr const char* kSideLockTimeout = "2s";

class PgStore : public Store {
 public:
  PgStore(const std::string& name, const PgTarget& target);
  ~PgStore() override;

  // Connects to the server and checks the schema.
  Status Open();

  Status Connect() override;
  Status Disconnect() override;
  MQLONG ccsid() const override { return record_.ccsid; }
  Status OpenQueue(const OpenRequest& request, OpenResult* result) override;
  Status CloseQueue(int64_t handle_id) override;
  Status Put(const PutRequest& request, PutResult* result) override;
  Status Get(const GetRequest& request) override;
  Status Commit() override;
  Status Backout() override;
  std::unique_ptr<ChangeWatch> WatchChanges() override;
  // A watch that records, once its get found no message, that this
  // session waits for messages on the queue, until the watch goes, so
  // that commits there wake it.
  std::unique_ptr<ChangeWatch> WatchQueue(int64_t queue_id) override;
  // Records that this session waits on the queue; false when it could not.
  bool BeginWait(int64_t queue_id);
  // Removes that record (on the second connection, the answer read
  // later).
  void EndWait(int64_t queue_id);
  Status RecoverDeadConnections(bool* recovered) override;

  Status GetInfo(mqadmin::QMgrInfo* info) override;
  Status SetState(mqadmin::QMgrState state) override;
  Status CountLiveConnections(int* count) override;
  Status ListConnections(std::vector<mqadmin::ConnectionInfo>* out) override;
  Status DefineQueue(const std::string& name, const mqadmin::QueueAttributes& attributes) override;
  Status AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) override;
  Status DeleteQueue(const std::string& name) override;
  Status ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) override;
  Status DefineProcess(const mqadmin::ProcessDefinition& process) override;
  Status AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) override;
  Status DeleteProcess(const std::string& name) override;
  Status ShowProcesses(const std::string& name,
                       std::vector<mqadmin::ProcessDefinition>* out) override;
  // The server's autovacuum frees space as it goes; this runs a plain
  // VACUUM of the busy tables now (never a blocking VACUUM FULL).
  Status Compact() override;
  // The sum of pg_total_relation_size over the tables of the schema.
  Status ServerBytes(int64_t* bytes) override;
  // Set-aside messages are the rows under the negated id of their queue,
  // ids their seq: a restore negates the queue id back, so the message is
  // again at its place (rank, seq) and on its queue's depth.
  Status ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) override;
  Status RestoreSetAside(int64_t id) override;
  Status DiscardSetAside(int64_t id) override;

  // Drops the queue manager's schema (the session must be the only one).
  Status DropSchema();
  // (Re)makes the second connection, with the session's lock and its own
  // settings; the failure as the connection met it.
  Status OpenSide();
  // The second connection (made again if it was lost), or null with
  // *status set (2009: the session is broken).
  PgConn* Side(Status* status);

 private:
  // What a put last saw of a queue (from the server, at most one unit of
  // work ago): enough to tell whether the next put there passes its checks
  // and is far from full, and may then be sent without waiting for its
  // answer, or take the short way outside syncpoint with the queue's
  // defaults (its statement checks they still hold).
  struct SeenQueue {
    bool put_inhibited = false;
    int64_t max_length = 0;
    int64_t max_depth = 0;
    int64_t stored = 0;  // committed messages and other sessions' places
    bool triggered = false;
    PutDefaults defaults;
  };
  // The connection for work that takes effect at once: the main one when
  // no unit of work is open, else the second one.
  PgConn* Immediate(Status* status);
  // Begins the unit of work on the main connection if none is open.
  Status BeginUnitOfWork();
  // Ends the server transaction of the unit of work and forgets it.
  Status EndUnitOfWork(bool commit);
  // Turns a failed step into the call's status: a lost connection breaks
  // the session (2009, every later call too); the server's refusals
  // (unreachable, credentials, missing schema) go to the error log with
  // the server's message.  Returns `status`.
  Status Note(Status status);
  // Checks the session before a call: 2009 once broken.  A get sent
  // ahead that this call is not the one to take is dropped first.
  Status CheckBroken();
  // What a get under syncpoint that begins a unit of work asks for.  In a
  // get loop (a unit of work begun by the same get as the one committed
  // before it), the commit sends the next such get with it, and an MQGET
  // asking exactly this takes its answer instead of a round trip.
  struct LoopGet {
    int64_t queue_id = 0;
    bool fail_if_quiescing = false;
    bool match_msg_id = false;
    bool match_correl_id = false;
    std::array<MQBYTE, 24> msg_id{};  // zero unless matched
    std::array<MQBYTE, 24> correl_id{};
    bool operator==(const LoopGet&) const = default;
  };
  static LoopGet LoopGetOf(const GetRequest& request);
  // The get under syncpoint that asks what `get` says.
  static GetRequest RequestOf(const LoopGet& get);
  // The get statement for `request` with this session's parameters,
  // leaving out the unit of work's own rows `own`.
  void BuildGet(const GetRequest& request, const std::vector<int64_t>& own, std::string* sql,
                PgParams* params) const;
  // Ends the transaction a get sent ahead began, unread or unwanted: the
  // message it locked goes back to the others at once.
  void DropAheadGet();
  // The state to act on; `conn` reads it afresh.
  Status ReadState(PgConn* conn, int* state);
  // Maps a stored state to the failure a call sees: 2009 when stopped,
  // 2161 when quiescing and the caller asked to fail then.
  Status StateFailure(int state, bool fail_if_quiescing);
  // Inside a transaction on `conn`: applies `delta` to the committed depth
  // and the in / out counters of each queue (ascending qid), in this
  // session's shard.
  struct DepthChange {
    int64_t depth = 0;
    int64_t enqueued = 0;
    int64_t dequeued = 0;
  };
  Status AddDepth(PgConn* conn, const std::map<int64_t, DepthChange>& delta);
  // Inside a transaction on `conn`: trigger messages for queue `qid`, which
  // gets `new_messages` committed messages now; `own_puts` are this
  // transaction's uncommitted rows there.
  Status FireTriggers(PgConn* conn, int64_t qid, int64_t new_messages,
                      const std::vector<int64_t>& own_puts);
  // Inside a transaction on `conn`: wakes waiting gets at commit.
  Status Notify(PgConn* conn);
  // Inside a transaction on `conn`: wakes the gets waiting on queue `qid`
  // at commit, when there are any.
  Status NotifyWaiters(PgConn* conn, int64_t qid);
  // What a put asks for when it takes a place of queue `qid`: `need`
  // places, 2 when an earlier put of the unit of work counts on a
  // standing place not yet made its own (it gets the first), of which up
  // to `convert` may be the session's own standing places.
  struct PlaceAsk {
    int64_t qid = 0;
    int64_t need = 1;
    int64_t convert = 0;
  };
  // Sends on `conn`, without waiting, the taking of the places `ask`
  // describes by this session (in-flight records with `seq`) as a short
  // transaction of its own: it waits for the queue's turn and takes a
  // place only while committed messages and places taken stay under the
  // maximum depth, or in place of another session's standing one.
  // `stack`: behind whatever else is pending on side_, unread.
  Status SendPlace(PgConn* conn, const PlaceAsk& ask, int64_t seq, bool stack = false);
  // The place a put of queue `qid` asks for (inside the unit of work when
  // `in_unit`), with the session's standing places it may make its own
  // set by for it until its answer is settled.
  PlaceAsk AskPlace(int64_t qid, bool in_unit);
  // Settles `ask` with its answer `row` (null when the transaction
  // failed): the session's standing places as they now stand, the unit
  // of work marked for a back-out when the earlier put lost its place.
  // The places taken, or -1 when failed.
  int64_t SettlePlace(const PlaceAsk& ask, const PgResult* row);
  // A put outside syncpoint of a message whose priority and persistence
  // are given, in one round trip: the place, then the checks, the row, the
  // depth and the wake-up as one statement that stores the message only
  // when the place was had.  `defaults`, when the descriptor leaves
  // priority or persistence to the queue, are the queue's as last seen.
  // *handled is false (and nothing is stored, no place kept) for a queue
  // that triggers, whose trigger look goes before the row, or whose
  // defaults changed: Put then takes its longer way.
  Status PutNow(const PutRequest& request, const PutDefaults* defaults, PutResult* result,
                bool* handled);
  // A put under syncpoint sent without waiting for its answer, for a
  // queue whose last seen state `seen` says it passes: the statement
  // stores the row only when every check still passes, and fails
  // otherwise, spoiling the unit of work, which the commit then backs out.
  Status PutDeferred(const PutRequest& request, const SeenQueue& seen, PutResult* result);
  // Takes the deferred puts' answers read so far: their queues' seen
  // state refreshed, their rows added to the unit of work.  A refused
  // one forgets its queue's seen state (the next put there waits for its
  // answer) and gives the reason for the unit of work's end; Ok
  // otherwise.
  Status SettleDeferred();
  // The open unit of work's puts to queue `qid`: stored, and sent without
  // waiting.
  int64_t OwnPutsTo(int64_t qid) const;
  // Keeps what the checks row `row` (the columns of a put's checks) shows
  // of queue `qid`.
  void NoteSeen(int64_t qid, const PgResult& row);
  // Takes one of this session's standing places of queue `qid` for the
  // open unit of work's next put there, if one is left.
  bool TakeStanding(int64_t qid);
  // Asks (on the second connection, unwaited) for a block of standing
  // places of queue `qid` when few are left and the queue, as `seen`
  // shows it, is far from full.
  void AskStanding(int64_t qid, const SeenQueue& seen);
  // After a commit that failed: what was asked for is read, and the
  // standing places this session holds are counted afresh.  A queue
  // whose places the unit of work used were taken by another session
  // meanwhile, or 0.
  int64_t RecountStanding();
  // Reads SendPlace's answer to `ask` on `conn` and settles it: *taken
  // tells whether the put's place was taken (false too when the
  // transaction failed: the status says so).
  Status ReadPlace(PgConn* conn, const PlaceAsk& ask, bool* taken);
  // Records at once (on the second connection, without waiting for the
  // answer) a row got by the open unit of work.
  Status RecordInFlight(int64_t qid, int64_t seq, bool got);
  // Reads the answer to the last in-flight record or place sent, if any (a
  // wait bounded by the second connection's lock_timeout); a record that
  // failed goes to the error log.  A place refused marks the unit of work
  // for a back-out at the commit; one that failed is left for the commit
  // to take.  Its status.
  Status CollectInFlight();
  // Logs that a put's place of queue `qid` could not be had at the put
  // (`why`) and is left for the commit to take.
  void NotePlaceLeft(int64_t qid, const Status& why);
  // After the server rolled back a unit of work that could not end
  // normally: what its in-flight records described is undone as a
  // back-out would, so none of them goes on taking a place of a queue or
  // counting a back-out twice.  `gets` are the rows it had got.
  void ForgetInFlight(const std::vector<int64_t>& gets);
  // True when a handle open for input on `qid` belongs to a process of this
  // host that is gone (its server connection is about to end).
  bool HolderIsDying(PgConn* conn, int64_t qid);
  // Registers `conn` as belonging to this session (shared advisory lock),
  // never waiting for it: *locked tells whether it was free to take.
  Status HoldSessionLock(PgConn* conn, bool* locked);
  // Backs out nothing (the server did) but forgets sessions whose
  // connections are gone, and their handles; *found tells whether any.
  Status ForgetDeadSessions(PgConn* conn, bool* found);

  std::string name_;
  PgTarget target_;
  PgQMgrRecord record_;
  PgConn main_;
  PgConn side_;
  std::unique_ptr<ChangeWatch> watch_;
  bool side_listening_ = false;
  int64_t session_id_ = 0;  // 0 for an administrative session
  int shard_ = 0;
  bool broken_ = false;
  bool in_uow_ = false;            // a server transaction is open on main_
  bool uow_durable_ = false;       // it holds a persistent message
  bool uow_failed_ = false;        // a statement in it failed; only a rollback remains
  std::vector<int64_t> uow_gets_;  // rows locked by the unit of work
  std::map<int64_t, std::vector<int64_t>> uow_puts_;  // qid -> rows it inserted
  std::map<int64_t, int64_t> uow_got_count_;          // qid -> rows it got
  std::map<int64_t, int64_t> uow_expired_;            // qid -> expired rows it removed
  std::set<int64_t> uow_triggered_;                   // queues it put to that trigger
  std::map<int64_t, int64_t> uow_unplaced_;           // qid -> its puts there with no place taken
  int64_t uow_refused_qid_ = 0;  // a queue that refused a place its put asked for unwaited
  bool uow_own_places_ = false;  // its puts asked for places of their own
  // The rows the last commit's unit of work got (their records may come
  // in after it), and the commits since one last looked for every record
  // of the session.
  std::vector<int64_t> last_gets_;
  int commits_unswept_ = 0;
  // What was sent on side_ as short transactions whose answers are not
  // read yet, in order: places (of queue qid) and in-flight records.
  enum class SideKind { kRecord, kPlace, kBlock };
  struct SideSent {
    SideKind kind = SideKind::kRecord;
    int64_t qid = 0;
    PlaceAsk ask;  // for a place
  };
  std::vector<SideSent> side_sent_;
  // True when a place of the open unit of work's puts is not answered yet.
  bool PlaceUnanswered() const;
  // This session's standing places of a queue: held (answered, stored),
  // of which one put of the open unit of work may count on one (`used`)
  // without having made it its own, and places asked for may make
  // `converting` their own; `asked` while a block is asked for and not
  // answered.
  struct Standing {
    int64_t held = 0;
    int64_t used = 0;
    int64_t converting = 0;
    bool asked = false;
  };
  std::map<int64_t, Standing> standing_;
  std::map<int64_t, SeenQueue> seen_;
  // Puts of the open unit of work sent without waiting: per queue, how
  // many (the commit counts them in the depth), and the queue of each in
  // the order sent, matching the connection's deferred answers.
  std::map<int64_t, int64_t> uow_deferred_;
  std::vector<int64_t> deferred_qids_;
  std::vector<int64_t> uow_deferred_rows_;  // rows the answered ones stored
  // Puts that took the short way: each names its place by a seq of its
  // own (-2, -3, ...), so that a put whose place's transaction failed can
  // never store its message on a place left by an earlier one.
  int64_t quick_places_ = 0;
  // The get that began the open unit of work (when one did and took a
  // message), and the one that began the unit committed last.
  std::optional<LoopGet> uow_first_get_;
  std::optional<LoopGet> last_first_get_;
  // That commit sent last_first_get_ ahead; its answer is unread on main_.
  bool ahead_sent_ = false;
};

// Opens a session with the PostgreSQL queue manager `name` at `location`.
Status OpenPgStore(const std::string& name, const std::string& location,
                   std::unique_ptr<Store>* store);

// Creates the schema for the new queue manager `name`; `*location` gets the
// schema appended when it names none.
Status CreatePgStore(const std::string& name, MQLONG ccsid, std::string* location);

// Checks that `*location` holds queue manager `name` (finding its schema
// when it names none, which is then appended).
Status AttachPgStore(const std::string& name, std::string* location);

// What the database at `location` lets PUBLIC do that it should not: one
// line for each of connecting and creating (in the database or its public
// schema).
Status PgAccessWarnings(const std::string& name, const std::string& location,
                        std::vector<std::string>* warnings);

// Drops the schema at `location`.
Status DestroyPgStore(const std::string& name, const std::string& location);

}  // namespace mqi

#endif  // MQI_SRC_POSTGRES_PG_STORE_H
