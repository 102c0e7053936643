// mqi_admin.h -- administration of local queue managers.
//
// The eight MQI calls move messages; this interface creates and changes the
// objects they work on.  qmctl and the tests use it; applications never need
// it.  Every function returns an AdminStatus: reason 0 on success, otherwise
// the MQI reason code that describes the failure best, with a one-line
// human-readable detail.  Names are validated exactly as MQCONN and MQOPEN
// validate them.
#ifndef MQI_ADMIN_H
#define MQI_ADMIN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqi.h"

namespace mqadmin {

struct AdminStatus {
  MQLONG reason = MQRC_NONE;
  std::string detail;  // empty on success
  bool ok() const { return reason == MQRC_NONE; }
};

// Whether `name` is a valid object name (queue manager, queue, process):
// 1 to 48 characters from A-Z a-z 0-9 . _ / %, no "..", no empty or "."
// part between slashes.
bool IsValidName(const std::string& name);

// The data directory: $MQI_DATA, else $XDG_DATA_HOME/mqi, else
// ~/.local/share/mqi.  Read afresh on every call.
std::string DataDirectory();

enum class QMgrState { kRunning, kQuiescing, kStopped };
const char* QMgrStateName(QMgrState state);  // "running", "quiescing", "stopped"

struct QMgrInfo {
  std::string name;
  bool is_default = false;
  MQLONG ccsid = 1208;
  QMgrState state = QMgrState::kRunning;
  std::string store;       // the store kind ("journal", "sqlite", "postgresql"), with any location
  std::string store_kind;  // the kind alone ("" when its folder cannot say)
  std::string store_location;  // the location alone ("" for a store in the folder)
  std::string error_log;       // path of the queue manager's error log
  int32_t connections = -1;    // live MQI connections of every process; -1 unknown
  // Set by ListQueueManagers for a queue manager whose store cannot be
  // opened: the reason and what it said.  The other fields then hold what
  // its folder still tells (name, default, store kind, error log).
  MQLONG error_reason = 0;
  std::string error;
};

struct QueueAttributes {
  MQLONG max_depth = 5000;
  MQLONG max_msg_length = 4194304;
  bool put_inhibited = false;
  bool get_inhibited = false;
  bool shareable = true;  // shared input unless the open asks for exclusive
  MQLONG default_priority = 0;
  MQLONG default_persistence = MQPER_NOT_PERSISTENT;
  // Triggering.
  bool trigger_control = false;  // --trigger / --notrigger
  MQLONG trigger_type = MQTT_FIRST;
  std::string initiation_queue;
  std::string process_name;
  std::string trigger_data;  // at most 64 characters
};

// A change to some attributes of an existing queue: unset fields stay.
struct QueueChanges {
  std::optional<MQLONG> max_depth;
  std::optional<MQLONG> max_msg_length;
  std::optional<bool> put_inhibited;
  std::optional<bool> get_inhibited;
  std::optional<bool> shareable;
  std::optional<MQLONG> default_priority;
  std::optional<MQLONG> default_persistence;
  std::optional<bool> trigger_control;
  std::optional<MQLONG> trigger_type;
  std::optional<std::string> initiation_queue;
  std::optional<std::string> process_name;
  std::optional<std::string> trigger_data;
};

struct QueueInfo {
  std::string name;
  QueueAttributes attributes;
  int64_t depth = 0;            // committed, unexpired messages
  int64_t uncommitted = 0;      // puts and gets inside open units of work
  int32_t open_input = 0;       // handles open for input, all processes
  int32_t open_output = 0;      // handles open for output, all processes
  std::string trigger_problem;  // last reason a trigger could not fire
  // Messages committed onto / taken off (got, expired or cleared) the queue
  // since it was defined, for rates; 0 where a store does not count them.
  int64_t enqueued = 0;
  int64_t dequeued = 0;
};

// A queue a connection has open, and how.
struct OpenQueue {
  std::string queue;
  bool input = false;
  bool output = false;
};

// A live MQI connection of some process.
struct ConnectionInfo {
  int64_t id = 0;                 // the store's number for it, stable while it lives
  int64_t pid = 0;                // the process that made it, on its host
  std::string host;               // that host's name
  std::string program;            // the process's name when it runs on this host, else ""
  int64_t since_ms = 0;           // when it connected, ms since the epoch
  std::vector<OpenQueue> queues;  // one entry per open handle, in queue name order
};

struct ProcessDefinition {
  std::string name;
  std::string appl_id;    // at most 256 characters
  std::string env_data;   // at most 128 characters
  std::string user_data;  // at most 128 characters
};

struct ProcessChanges {
  std::optional<std::string> appl_id;
  std::optional<std::string> env_data;
  std::optional<std::string> user_data;
};

// A message a store set aside: kept, never delivered, until an operator
// restores or discards it.  A store sets a message aside when it cannot
// deliver it safely, for instance when its bytes failed their checksum as
// a get or browse read them.
struct SetAsideMessage {
  int64_t id = 0;       // the store's number for it, stable until restored or discarded
  std::string queue;    // the queue it was on ("" when that queue is gone)
  int64_t length = 0;   // body bytes
  MQMD md = {};         // its descriptor as stored, BackoutCount the store's count
  bool intact = false;  // its bytes match their checksum now
  std::string reason;   // why it was set aside
};

// Queue managers.  The first one created becomes the default.  `store`
// names the store kind ("journal", "sqlite", or a PostgreSQL URI); empty
// takes $MQI_STORE, else the built-in default (the journal).
AdminStatus CreateQueueManager(const std::string& name, MQLONG ccsid, bool make_default,
                               const std::string& store = "");
// Records on this host the queue manager `name` that lives in the shared
// store `store` (a PostgreSQL URI, optionally ending in "#schema"; without
// one the database is searched for it).  Nothing in the store changes.
AdminStatus AttachQueueManager(const std::string& name, const std::string& store,
                               bool make_default);
// Removes the queue manager and its store (a PostgreSQL schema too, for
// every host that uses it).  2042 while connections are open.  With
// `force`, a queue manager whose store cannot be opened (damaged, its
// server unreachable, its schema gone) is removed from this host all the
// same, provided its folder may be trusted; what could not be removed on a
// server is then described in *left_behind.
AdminStatus DeleteQueueManager(const std::string& name, bool force = false,
                               std::string* left_behind = nullptr);
// Every queue manager folder in the data directory, in name order; one
// whose store cannot be opened is listed with its error (QMgrInfo::error).
// Fails only when the data directory itself cannot be read.
AdminStatus ListQueueManagers(std::vector<QMgrInfo>* out);
// The names of every queue manager of the data directory, sorted, read
// from the directory alone: no store is opened, so one that is stuck
// cannot hold the list up.  2035 when the data directory may not be
// trusted.
AdminStatus ListQueueManagerNames(std::vector<std::string>* out);
// Makes the existing queue manager `name` the default one.
AdminStatus SetDefaultQueueManager(const std::string& name);
// Gives the space of got messages back to the file system, for a store
// that does not do so as it goes (SQLite keeps the pages it freed for new
// messages).  2042 while other connections are open, unless `force`: they
// would wait for the whole compaction.  *bytes_before / *bytes_after are
// the sizes of the queue manager's folder.
AdminStatus CompactQueueManager(const std::string& name, bool force, int64_t* bytes_before,
                                int64_t* bytes_after);
// The disk space the store of queue manager `name` takes: for a local
// store the blocks of the files in its folder, for a PostgreSQL one what
// its schema's tables take on the server (pg_total_relation_size: indexes
// and out-of-line values included).
AdminStatus StoreSize(const std::string& name, int64_t* bytes);
// What a monitor shows of a queue manager, read through one session of
// its store rather than one per call.
struct QMgrFigures {
  QMgrInfo info;                  // as GetQueueManager
  std::vector<QueueInfo> queues;  // as ShowQueues of every queue
  int64_t set_aside = -1;         // set-aside messages; -1 when they could not be listed
  int64_t store_bytes = -1;       // as StoreSize, when asked for; -1 otherwise or unknown
};
// Fills *out for queue manager `name`; the store's size only `with_size`
// (on PostgreSQL it is a query that sums every table).  Fails as
// GetQueueManager and ShowQueues do; the set-aside count and the size
// only leave their -1.
AdminStatus ReadQMgrFigures(const std::string& name, bool with_size, QMgrFigures* out);
// Resolves "" to the default queue manager's name.
AdminStatus ResolveQueueManager(const std::string& name, std::string* resolved);
AdminStatus GetQueueManager(const std::string& name, QMgrInfo* out);
// What about the store of queue manager `name` lets others in: for a
// PostgreSQL store, PUBLIC's right to connect to its database or create in
// it (anyone who may connect may take advisory locks and send
// notifications there, or make objects that shadow a queue manager's).
// Empty for the local stores and for a database closed to PUBLIC.
AdminStatus StoreAccessWarnings(const std::string& name, std::vector<std::string>* warnings);
// The path of the error log of queue manager `name` ("" = the default),
// found without opening its store, so that it can be read when the store
// is damaged.  2058 when there is no such queue manager, 2035 when its
// files may not be trusted (as for every other call); the file itself
// exists only once something was logged.
AdminStatus ErrorLogPath(const std::string& name, std::string* path);
// quiesce: fail-if-quiescing calls get 2161, new connections are refused.
// stop: new connections get 2059, existing ones 2009, their open work is
// backed out.  start: back to running.
AdminStatus SetQueueManagerState(const std::string& name, QMgrState state);

// Every live connection of the queue manager, in id order, with the queues
// it has open; connections whose process is gone are recovered first and
// never listed.
AdminStatus ListConnections(const std::string& qmgr, std::vector<ConnectionInfo>* out);

// Queues.
AdminStatus DefineQueue(const std::string& qmgr, const std::string& queue,
                        const QueueAttributes& attributes);
AdminStatus AlterQueue(const std::string& qmgr, const std::string& queue,
                       const QueueChanges& changes);
AdminStatus DeleteQueue(const std::string& qmgr, const std::string& queue);
// queue empty: every queue, in name order.
AdminStatus ShowQueues(const std::string& qmgr, const std::string& queue,
                       std::vector<QueueInfo>* out);

// Set-aside messages.  ListSetAside gives every one of the queue manager,
// in id order.  RestoreSetAside puts message `id` back on its queue, at its
// place in delivery order (no trigger fires for it); refused with 2195, the
// detail saying so, while its bytes still fail their checksum, with 2085 when
// its queue is gone, 2033 when no set-aside message has that id.
// DiscardSetAside removes message `id` for good; 2033 when no set-aside
// message has that id.
AdminStatus ListSetAside(const std::string& qmgr, std::vector<SetAsideMessage>* out);
AdminStatus RestoreSetAside(const std::string& qmgr, int64_t id);
AdminStatus DiscardSetAside(const std::string& qmgr, int64_t id);

// Process definitions (for triggering).
AdminStatus DefineProcess(const std::string& qmgr, const ProcessDefinition& process);
AdminStatus AlterProcess(const std::string& qmgr, const std::string& name,
                         const ProcessChanges& changes);
AdminStatus DeleteProcess(const std::string& qmgr, const std::string& name);
// name empty: every process, in name order.
AdminStatus ShowProcesses(const std::string& qmgr, const std::string& name,
                          std::vector<ProcessDefinition>* out);

// Asks every call of this process that waits for another process (the
// journal index's lock, a busy SQLite database) to stop waiting: once such
// a wait has lasted a moment (100 ms) it fails with 2102, detail
// "interrupted", and so do later ones, for the rest of the process.  A call
// that need not wait is unaffected.  Async-signal-safe: meant for the
// SIGINT / SIGTERM handler of a program that turns those into a flag.
void InterruptWaits();

}  // namespace mqadmin

#endif  // MQI_ADMIN_H
