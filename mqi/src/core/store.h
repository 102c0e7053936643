// store.h -- the narrow interface between the MQI calls and the place where
// a queue manager keeps its objects and messages.
//
// One Store object is one session with one queue manager: the MQI opens one
// per connection, the admin functions one per request.  Every method is a
// short, self-contained transaction; no method leaves a lock held when it
// returns, so a connection that sits in a waiting get never blocks another
// connection's put or commit.  Each store kind lives in a folder of its own
// under mqi/src; stores.cpp picks the kind a queue manager was created with.
#ifndef MQI_SRC_STORE_H
#define MQI_SRC_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "mqi.h"
#include "mqi_admin.h"

namespace mqi {

// A message as the store keeps it: the full descriptor, the body and the
// absolute expiry time.
struct StoredMessage {
  MQMD md;  // BackoutCount is the store's count
  std::string body;
  int64_t expiry_at_ms = 0;  // wall clock, ms since the epoch; 0 never
};

enum class InputMode { kNone, kAsQueueDefault, kShared, kExclusive };

struct OpenRequest {
  std::string queue;
  InputMode input = InputMode::kNone;
  bool output = false;
  bool fail_if_quiescing = false;
};

struct OpenResult {
  int64_t handle_id = 0;  // the store's record of the open, for open counts
  int64_t queue_id = 0;
};

struct PutRequest {
  int64_t queue_id = 0;
  // Priority / Persistence may be "as queue".  The store may move the body
  // out (a pending put keeps it until commit without a second copy): the
  // caller does not read it after Put.
  StoredMessage* message = nullptr;
  bool syncpoint = false;
  bool fail_if_quiescing = false;
};

struct PutResult {
  MQLONG priority = 0;  // as resolved against the queue's defaults
  MQLONG persistence = 0;
};

// A position in a queue's delivery order, kept per object handle.
struct BrowseCursor {
  bool valid = false;
  int64_t rank = 0;
  int64_t seq = 0;
  // Where the store found the message under the cursor, for the next step
  // to start there rather than search again; a store checks it still holds
  // that message before it uses it.  kNoHint: none.
  static constexpr uint32_t kNoHint = 0xffffffffu;
  uint32_t hint = kNoHint;
};

enum class GetMode { kRemove, kBrowseFirst, kBrowseNext };

// What the caller decides about the message the store offers.
enum class GetDecision {
  kTake,   // remove it (or move the browse cursor onto it)
  kLeave,  // leave it where it is, cursor unchanged (e.g. buffer too short)
};

struct GetRequest {
  int64_t queue_id = 0;
  GetMode mode = GetMode::kRemove;
  BrowseCursor* cursor = nullptr;  // read for kBrowseNext, set when taken
  bool match_msg_id = false;
  MQBYTE24 msg_id = {};
  bool match_correl_id = false;
  MQBYTE24 correl_id = {};
  bool syncpoint = false;
  bool fail_if_quiescing = false;
  // Called inside the store's transaction with the first eligible message.
  std::function<GetDecision(const StoredMessage&)> decide;
};

// Waits for the next change that could make a message eligible.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // Sleeps until a change is signalled or `timeout_ms` passes.
  virtual void Wait(int timeout_ms) = 0;
  // Discards the changes signalled so far without sleeping; later ones
  // still end the next Wait.
  virtual void Forget() {}
};

class Store {
 public:
  virtual ~Store() = default;

  // --- MQI sessions -----------------------------------------------------
  // Registers this session as a live connection; fails with 2059 when the
  // queue manager is stopped, 2161 when it is quiescing.  Backs out the
  // work of connections that died.
  virtual Status Connect() = 0;
  // Commits open work, closes every open handle, unregisters.
  virtual Status Disconnect() = 0;
  virtual MQLONG ccsid() const = 0;
  virtual Status OpenQueue(const OpenRequest& request, OpenResult* result) = 0;
  virtual Status CloseQueue(int64_t handle_id) = 0;
  virtual Status Put(const PutRequest& request, PutResult* result) = 0;
  // 2033 when no eligible message exists right now.
  virtual Status Get(const GetRequest& request) = 0;
  virtual Status Commit() = 0;
  virtual Status Backout() = 0;
  // A watch armed now: changes after this call wake it.  Valid while the
  // store lives; cheap to ask for again (the session keeps one watch).
  virtual std::unique_ptr<ChangeWatch> WatchChanges() = 0;
  // A watch armed now for a get on queue `queue_id`: a store that can wake
  // only the waiters of the queue a change concerns does so; by default it
  // is WatchChanges.
  virtual std::unique_ptr<ChangeWatch> WatchQueue(int64_t queue_id) {
    (void)queue_id;
    return WatchChanges();
  }
  // Backs out the work of connections whose process is gone; *recovered
  // tells whether there were any.
  virtual Status RecoverDeadConnections(bool* recovered) = 0;

  // --- administration -------------------------------------------------
  // Every name given is a valid object name (empty for a show of every
  // object), and a definition's attributes are in range: the admin layer
  // checks them before any store sees them.  A store checks what it alone
  // can: attributes as an alter leaves them (CheckQueueAttributes).
  virtual Status GetInfo(mqadmin::QMgrInfo* info) = 0;
  virtual Status SetState(mqadmin::QMgrState state) = 0;
  virtual Status CountLiveConnections(int* count) = 0;
  // Fills *out with every live connection other than this session, in id
  // order: id, pid, host, since and open queues (program left empty: the
  // admin layer reads it).  Recovers dead connections first.
  virtual Status ListConnections(std::vector<mqadmin::ConnectionInfo>* out) = 0;
  virtual Status DefineQueue(const std::string& name,
                             const mqadmin::QueueAttributes& attributes) = 0;
  virtual Status AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) = 0;
  virtual Status DeleteQueue(const std::string& name) = 0;
  virtual Status ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) = 0;
  virtual Status DefineProcess(const mqadmin::ProcessDefinition& process) = 0;
  virtual Status AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) = 0;
  virtual Status DeleteProcess(const std::string& name) = 0;
  virtual Status ShowProcesses(const std::string& name,
                               std::vector<mqadmin::ProcessDefinition>* out) = 0;
  // Gives freed space back to the file system; a store that does so as it
  // goes has nothing to do and returns Ok.
  virtual Status Compact() = 0;
  // The bytes a store kept outside the queue manager's folder takes on its
  // server (tables, their indexes and out-of-line values), or -1 in
  // *bytes for a store whose files all live in the folder, where the admin
  // layer measures them.
  virtual Status ServerBytes(int64_t* bytes) {
    *bytes = -1;
    return Ok();
  }

  // --- set-aside messages ---------------------------------------------
  // Kept but never delivered (see mqadmin::SetAsideMessage).  A store
  // that sets nothing aside keeps these defaults: nothing to list, no id
  // to restore or discard (2033).
  // Fills *out with every set-aside message, in id order.
  virtual Status ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) {
    out->clear();
    return Ok();
  }
  // Puts set-aside message `id` back at its place in its queue's delivery
  // order once its bytes match their checksum again (2195 while not), and
  // wakes waiting gets; fires no trigger.  2085 when its queue is gone, 2033
  // when no set-aside message has that id.
  virtual Status RestoreSetAside(int64_t id) {
    return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  }
  // Removes set-aside message `id` for good; 2033 when there is none.
  virtual Status DiscardSetAside(int64_t id) {
    return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  }
};

// The kinds of store a queue manager can be created with.  The kind is
// fixed at creation and recorded in the queue manager's folder.
enum class StoreKind { kSqlite, kJournal, kPostgres };

// A default-constructed choice is SQLite because that is what a queue
// manager folder without a store descriptor holds (it was made when SQLite
// was the only store; ReadStoreChoice relies on it).  It is not the store new
// queue managers get: that is DefaultStoreChoice's, the journal unless
// $MQI_STORE names another.
struct StoreChoice {
  StoreKind kind = StoreKind::kSqlite;
  std::string location;  // where a store outside the folder lives ("" for local kinds)
};

// Parses a store as an operator names it: "sqlite", "journal", or a
// PostgreSQL connection URI "postgresql://..." / "postgres://..."
// (optionally ending in "#schema"; a password in it is refused).  2195 with the accepted
// forms for anything else.
Status ParseStoreChoice(const std::string& text, StoreChoice* choice);
// The store for queue managers created without naming one: $MQI_STORE
// when set and not empty, else the built-in default (the journal).
Status DefaultStoreChoice(StoreChoice* choice);
// The name of a kind as ParseStoreChoice accepts it ("sqlite").
const char* StoreKindName(StoreKind kind);

// Reads the store descriptor of the queue manager whose folder is
// `folder`.  A folder without one predates the descriptor and is SQLite.
Status ReadStoreChoice(const std::string& folder, StoreChoice* choice);

// Opens a session with the existing queue manager `name` (a valid name).
// 2058 when there is no such queue manager, 2035 naming the path when one
// of its files may not be trusted (file_trust.h).  The session logs its
// serious failures, and so does a failed open (see logged_store.h).
Status OpenStore(const std::string& name, std::unique_ptr<Store>* store);

// Creates the queue manager `name` with an empty store of kind `choice`.
// 2100 when it exists, 2035 when the data directory may not be trusted.  A failed create leaves
// nothing behind.
Status CreateStore(const std::string& name, MQLONG ccsid, const StoreChoice& choice);

// Records on this host the queue manager `name` that already lives in the
// shared store `choice` (PostgreSQL): writes its folder and descriptor only.
// 2100 when the name is taken here, 2058 when the store has no such queue
// manager.
Status AttachStore(const std::string& name, const StoreChoice& choice);

// Removes the queue manager `name` and all its data; 2042 while it has
// live connections.  With `force` a store that cannot be opened does not
// stop it: once the folder may be trusted it is removed, and a PostgreSQL
// schema that could not be dropped is described in *left_behind.
Status DestroyStore(const std::string& name, bool force = false,
                    std::string* left_behind = nullptr);

// The names of every queue manager in the data directory, sorted; 2035
// when the data directory may not be trusted.
Status ListStores(std::vector<std::string>* names);

}  // namespace mqi

#endif  // MQI_SRC_STORE_H
