// admin.cpp -- the administration interface (mqi_admin.h) over the store.
#include "mqi_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/attributes.h"
#include "core/data_dir.h"
#include "core/error_log.h"
#include "core/file_trust.h"
#include "core/names.h"
#include "core/store.h"
#include "stores/postgres/pg_store.h"

namespace mqadmin {

namespace {

using mqi::Fail;
using mqi::Ok;
using mqi::Status;

// Opens a session with queue manager `qmgr` ("" = the default one).
Status Session(const std::string& qmgr, std::unique_ptr<mqi::Store>* store) {
  // The name is resolved before any store is opened, so a malformed name fails here without
  // touching one. FromAdmin is needed because the public function returns an AdminStatus while
  // this helper works in the store layer's Status.
  std::string resolved;
  Status status = mqi::FromAdmin(ResolveQueueManager(qmgr, &resolved));
  if (!status.ok()) return status;
  // The caller owns the session through its unique_ptr, so the session lasts until that pointer
  // goes out of scope, on error returns as well.
  return mqi::OpenStore(resolved, store);
}

// Success when `name` is a valid name for an object of `kind` ("queue",
// "process"), or empty where `empty_ok` (a show of every object); else
// 2085.  Checked here, above the store seam, so that every store is only
// ever given names it can keep.
Status CheckObjectName(const std::string& name, const char* kind, bool empty_ok = false) {
  // Emptiness is tested first because an empty string is not a valid name. ShowQueues with ""
  // therefore passes and means every queue, while DefineQueue with "" gets 2085.
  if ((empty_ok && name.empty()) || mqi::IsValidObjectName(name)) return Ok();
  return Fail(MQRC_UNKNOWN_OBJECT_NAME, std::string(kind) + " name is not valid");
}

// The disk space the files under `folder` take, its subfolders (the
// journal's segments) included: allocated blocks, not apparent sizes, so a
// sparse or preallocated file counts for what it really uses.  Links are
// not followed.
int64_t FolderBytes(const std::string& folder) {
  int64_t total = 0;
  // The error_code forms of the constructor and of increment keep file system trouble from
  // throwing. A folder that cannot be opened gives 0, and an error partway ends the walk with the
  // sum so far.
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    struct stat info;
    // A file may vanish between being listed and being measured, as a store in use can remove its
    // own files; it is skipped and the walk goes on.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    // st_blocks counts units of 512 bytes whatever the file system's own block size: a 10-byte
    // file that occupies 8 such units adds 4096, not 10. Directories and links add nothing.
    if (S_ISREG(info.st_mode)) total += static_cast<int64_t>(info.st_blocks) * 512;
  }
  return total;
}

}  // namespace

bool IsValidName(const std::string& name) { return mqi::IsValidObjectName(name); }

std::string DataDirectory() { return mqi::DataDir(); }

const char* QMgrStateName(QMgrState state) {
  // There is no default label, so a compiler that checks switches can point out a state added to
  // the enum but not here. Only a value outside the enum reaches the "unknown" below.
  switch (state) {
    case QMgrState::kRunning: return "running";
    case QMgrState::kQuiescing: return "quiescing";
    case QMgrState::kStopped: return "stopped";
  }
  return "unknown";
}

AdminStatus CreateQueueManager(const std::string& name, MQLONG ccsid, bool make_default,
                               const std::string& store) {
  if (!mqi::IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name '" + name + "' is not valid");
  // Checked before anything is created, so a bad value leaves no trace. 1 and 65535 are accepted,
  // 0 and 65536 refused.
  if (ccsid <= 0 || ccsid > 65535) return Fail(MQRC_OPTIONS_ERROR, "ccsid must be 1..65535");
  mqi::StoreChoice choice;
  Status status = store.empty() ? mqi::DefaultStoreChoice(&choice)
                                : mqi::ParseStoreChoice(store, &choice);
  if (!status.ok()) return status;
  // The store must exist before the default is written; otherwise a failed create could leave the
  // default naming a queue manager that was never made.
  status = mqi::CreateStore(name, ccsid, choice);
  if (!status.ok()) return status;
  // The first queue manager becomes the default even without asking.
  status = mqi::WriteDefaultQMgr(name, !make_default);
  // A create that fails leaves nothing behind, so that it can be tried
  // again once the cause is mended.
  if (!status.ok()) mqi::DestroyStore(name);
  // This is the outcome of writing the default. The cleanup's own result is dropped, so the caller
  // sees the original cause.
  return status;
}

AdminStatus AttachQueueManager(const std::string& name, const std::string& store,
                               bool make_default) {
  if (!mqi::IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name '" + name + "' is not valid");
  mqi::StoreChoice choice;
  Status status = mqi::ParseStoreChoice(store, &choice);
  if (status.ok()) status = mqi::AttachStore(name, choice);
  if (!status.ok()) return status;
  // The flag is the reverse of make_default: true sets the default only where there is none yet,
  // false replaces whatever is there. SetDefaultQueueManager passes false for that reason.
  return mqi::WriteDefaultQMgr(name, !make_default);
}

AdminStatus DeleteQueueManager(const std::string& name, bool force, std::string* left_behind) {
  // The name is not resolved here, so "" is refused with 2058 instead of deleting the default
  // queue manager. No session is opened either, which leaves DestroyStore free to deal with a
  // store that will not open.
  if (!mqi::IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name '" + name + "' is not valid");
  return mqi::DestroyStore(name, force, left_behind);
}

AdminStatus ListQueueManagers(std::vector<QMgrInfo>* out) {
  out->clear();
  std::vector<std::string> names;
  Status status = mqi::ListStores(&names);
  if (!status.ok()) return status;
  // One whose store cannot be opened is listed with its error, so that a
  // damaged or unreachable one can be seen (and deleted) rather than vanish.
  for (const std::string& name : names) {
    // A fresh entry for each name, so nothing from the previous queue manager carries over.
    QMgrInfo info;
    // Opens and closes one session per queue manager, in turn, so the list takes as long as all
    // the stores together. A failure is recorded in the entry and does not end the loop.
    status = mqi::FromAdmin(GetQueueManager(name, &info));
    if (!status.ok()) {
      std::error_code ignored;
      const std::string folder = mqi::PathsFor(name).folder;
      // Both conditions are needed: a name error while the folder still exists is a real fault to
      // show. symlink_status looks at the link itself, so a dangling link still counts as
      // existing.
      if (status.reason == MQRC_Q_MGR_NAME_ERROR &&
          !std::filesystem::exists(std::filesystem::symlink_status(folder, ignored)))
        continue;  // deleted meanwhile
      // Drops whatever the failed call had filled in. From here state, ccsid and connections hold
      // only their defaults (running, 1208, -1), so a reader must look at error_reason before
      // believing them.
      info = QMgrInfo{};
      info.name = name;
      info.error_reason = status.reason;
      info.error = status.detail;
      mqi::StoreChoice choice;
      // The trust check comes first, so that the folder's record of its store is read only when
      // its files may be trusted. If either step fails, the store fields stay empty.
      if (mqi::CheckQMgrTrust(name).ok() && mqi::ReadStoreChoice(folder, &choice).ok()) {
        info.store_kind = mqi::StoreKindName(choice.kind);
        info.store_location = choice.location;
        info.store = info.store_kind;
        // A store in the folder shows its kind alone, such as "journal"; one held elsewhere shows
        // kind, a space, then location.
        if (!choice.location.empty()) info.store += " " + choice.location;
      }
      info.error_log = mqi::ErrorLogPath(name);
      std::string default_name;
      // A default that cannot be read just means no entry is marked; it does not fail the list.
      info.is_default = mqi::ReadDefaultQMgr(&default_name).ok() && default_name == name;
    }
    out->push_back(info);
  }
  return Ok();
}

AdminStatus ListQueueManagerNames(std::vector<std::string>* out) { return mqi::ListStores(out); }

AdminStatus SetDefaultQueueManager(const std::string& name) {
  if (!mqi::IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name '" + name + "' is not valid");
  std::unique_ptr<mqi::Store> store;
  // The session is not used for anything else: opening it proves that the queue manager exists and
  // can be opened before it becomes the default.
  Status status = mqi::OpenStore(name, &store);
  if (!status.ok()) return status;
  return mqi::WriteDefaultQMgr(name, false);
}

AdminStatus CompactQueueManager(const std::string& name, bool force, int64_t* bytes_before,
                                int64_t* bytes_after) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(name, &store);
  if (!status.ok()) return status;
  int connections = 0;
  // The count is made even with `force`, so a store that cannot count its connections fails here
  // and is not compacted.
  status = store->CountLiveConnections(&connections);
  if (!status.ok()) return status;
  if (connections > 0 && !force)
    return Fail(MQRC_OBJECT_IN_USE,
                std::to_string(connections) +
                    " connections are open and would wait for the whole compaction");
  // Session keeps the name it resolved to itself, so "" has to be resolved again to find the
  // folder to measure.
  std::string resolved;
  ResolveQueueManager(name, &resolved);
  std::string folder = mqi::PathsFor(resolved).folder;
  *bytes_before = FolderBytes(folder);
  status = store->Compact();
  *bytes_after = FolderBytes(folder);
  // Both sizes are set by now even if the compaction failed; the earlier returns leave them
  // untouched.
  return status;
}

AdminStatus ResolveQueueManager(const std::string& name, std::string* resolved) {
  // Success here does not mean the queue manager exists. A well-formed name passes unchanged, and
  // an unknown one fails only when its store or files are looked for.
  if (name.empty()) return mqi::ReadDefaultQMgr(resolved);
  if (!mqi::IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name '" + name + "' is not valid");
  *resolved = name;
  return Ok();
}

AdminStatus StoreAccessWarnings(const std::string& name, std::vector<std::string>* warnings) {
  warnings->clear();
  std::string resolved;
  AdminStatus found = ResolveQueueManager(name, &resolved);
  if (!found.ok()) return found;
  mqi::StoreChoice choice;
  // The kind is read from the folder without opening a session, so a local store is answered
  // without being opened.
  Status status = mqi::ReadStoreChoice(mqi::PathsFor(resolved).folder, &choice);
  if (!status.ok()) return status;
  if (choice.kind != mqi::StoreKind::kPostgres) return Status();
  return mqi::PgAccessWarnings(resolved, choice.location, warnings);
}

namespace {

// GetQueueManager's answer, through the open session `store`.
Status FillQMgrInfo(mqi::Store* store, QMgrInfo* out) {
  // Must come first: it fills in out->name, which the folder, error log and default lookups below
  // rely on. The caller may have passed "", so its own name would not do. Only a failure here
  // fails the whole call.
  Status status = store->GetInfo(out);
  if (!status.ok()) return status;
  mqi::StoreChoice choice;
  if (mqi::ReadStoreChoice(mqi::PathsFor(out->name).folder, &choice).ok()) {
    out->store_kind = mqi::StoreKindName(choice.kind);
    out->store_location = choice.location;
    out->store = out->store_kind;
    if (!choice.location.empty()) out->store += " " + choice.location;
  }
  out->error_log = mqi::ErrorLogPath(out->name);
  // A count that cannot be made (a read-only store) leaves the rest shown.
  int live = 0;
  if (store->CountLiveConnections(&live).ok()) out->connections = live;
  std::string default_name;
  out->is_default = mqi::ReadDefaultQMgr(&default_name).ok() && default_name == out->name;
  return Ok();
}

// StoreSize's answer for queue manager `name`, through the open session
// `store`.
Status MeasureStore(mqi::Store* store, const std::string& name, int64_t* bytes) {
  Status status = store->ServerBytes(bytes);
  if (!status.ok()) return status;
  // A negative figure means there is no server to ask, so the local folder is measured. Both
  // callers start *bytes at -1; a server's answer of 0 is kept as it is.
  if (*bytes < 0) *bytes = FolderBytes(mqi::PathsFor(name).folder);
  return Ok();
}

}  // namespace

AdminStatus GetQueueManager(const std::string& name, QMgrInfo* out) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(name, &store);
  if (!status.ok()) return status;
  return FillQMgrInfo(store.get(), out);
}

AdminStatus StoreSize(const std::string& name, int64_t* bytes) {
  *bytes = -1;
  std::string resolved;
  // Resolved here and not through Session, because MeasureStore needs the real name to find the
  // folder.
  Status status = mqi::FromAdmin(ResolveQueueManager(name, &resolved));
  if (!status.ok()) return status;
  std::unique_ptr<mqi::Store> store;
  status = mqi::OpenStore(resolved, &store);
  if (!status.ok()) return status;
  return MeasureStore(store.get(), resolved, bytes);
}

AdminStatus ReadQMgrFigures(const std::string& name, bool with_size, QMgrFigures* out) {
  *out = QMgrFigures{};
  std::unique_ptr<mqi::Store> store;
  Status status = Session(name, &store);
  if (!status.ok()) return status;
  status = FillQMgrInfo(store.get(), &out->info);
  if (!status.ok()) return status;
  // The queue list is required, like the info before it, so its failure ends the call. The two
  // figures that follow are optional.
  status = store->ShowQueues("", &out->queues);
  if (!status.ok()) return status;
  std::vector<SetAsideMessage> set_aside;
  // An empty list gives 0, which differs from the -1 that stays when the list cannot be read.
  if (store->ListSetAside(&set_aside).ok()) out->set_aside = static_cast<int64_t>(set_aside.size());
  // Measured into a local, so that a failed measurement cannot overwrite the -1 in *out. Without
  // `with_size` the && stops before the query is made.
  int64_t bytes = -1;
  if (with_size && MeasureStore(store.get(), out->info.name, &bytes).ok()) out->store_bytes = bytes;
  return Ok();
}

AdminStatus ErrorLogPath(const std::string& name, std::string* path) {
  std::string resolved;
  Status status = mqi::FromAdmin(ResolveQueueManager(name, &resolved));
  if (!status.ok()) return status;
  // The log is read from the folder as the store is: only when its files
  // may be trusted.
  status = mqi::CheckQMgrTrust(resolved);
  if (!status.ok()) return status;
  *path = mqi::ErrorLogPath(resolved);
  return Ok();
}

namespace {

// The name of process `pid` of this host as the kernel keeps it (at most 15
// characters); "" when it cannot be read.
std::string ProgramOf(int64_t pid) {
  // For pid 4711 this reads /proc/4711/comm. The process may end at any moment, or the system may
  // have no /proc; either way the answer is "" and not an error.
  if (pid <= 0) return "";
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name)) return "";
  return name;
}

}  // namespace

AdminStatus ListConnections(const std::string& qmgr, std::vector<ConnectionInfo>* out) {
  out->clear();
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (!status.ok()) return status;
  status = store->ListConnections(out);
  if (!status.ok()) {
    // A store may have added some entries before it failed; the caller gets an empty list, never
    // part of one.
    out->clear();
    return status;
  }
  // A pid means something only on its own host: elsewhere it would name
  // whatever process of ours happens to have that number.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The buffer is zeroed and its last byte is kept out of gethostname's reach, so the name
  // compared here is terminated even if it was cut short.
  for (ConnectionInfo& info : *out) info.program = info.host == host ? ProgramOf(info.pid) : "";
  return Ok();
}

AdminStatus SetQueueManagerState(const std::string& name, QMgrState state) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(name, &store);
  if (!status.ok()) return status;
  return store->SetState(state);
}

AdminStatus DefineQueue(const std::string& qmgr, const std::string& queue,
                        const QueueAttributes& attributes) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  // Each step runs only if the one before succeeded, so the first failure is the one reported: a
  // bad queue manager name hides a bad queue name. The other queue and process calls follow the
  // same pattern.
  if (status.ok()) status = CheckObjectName(queue, "queue");
  if (status.ok()) status = mqi::CheckQueueAttributes(attributes);
  if (!status.ok()) return status;
  return store->DefineQueue(queue, attributes);
}

AdminStatus AlterQueue(const std::string& qmgr, const std::string& queue,
                       const QueueChanges& changes) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (status.ok()) status = CheckObjectName(queue, "queue");
  if (!status.ok()) return status;
  // The changes go to the store as given, unset fields included; only the store knows the current
  // values that they are to be combined with.
  return store->AlterQueue(queue, changes);
}

AdminStatus DeleteQueue(const std::string& qmgr, const std::string& queue) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (status.ok()) status = CheckObjectName(queue, "queue");
  if (!status.ok()) return status;
  return store->DeleteQueue(queue);
}

AdminStatus ShowQueues(const std::string& qmgr, const std::string& queue,
                       std::vector<QueueInfo>* out) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (status.ok()) status = CheckObjectName(queue, "queue", true);
  if (!status.ok()) return status;
  return store->ShowQueues(queue, out);
}

AdminStatus DefineProcess(const std::string& qmgr, const ProcessDefinition& process) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  // The definition carries its own name, so the whole of it goes through CheckProcess instead of
  // CheckObjectName.
  if (status.ok()) status = mqi::CheckProcess(process);
  if (!status.ok()) return status;
  return store->DefineProcess(process);
}

AdminStatus AlterProcess(const std::string& qmgr, const std::string& name,
                         const ProcessChanges& changes) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (status.ok()) status = CheckObjectName(name, "process");
  if (!status.ok()) return status;
  return store->AlterProcess(name, changes);
}

AdminStatus DeleteProcess(const std::string& qmgr, const std::string& name) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (status.ok()) status = CheckObjectName(name, "process");
  if (!status.ok()) return status;
  return store->DeleteProcess(name);
}

AdminStatus ShowProcesses(const std::string& qmgr, const std::string& name,
                          std::vector<ProcessDefinition>* out) {
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (status.ok()) status = CheckObjectName(name, "process", true);
  if (!status.ok()) return status;
  return store->ShowProcesses(name, out);
}

AdminStatus ListSetAside(const std::string& qmgr, std::vector<SetAsideMessage>* out) {
  // Emptied before the session is opened, so a caller that reuses its vector does not see old
  // entries after a failure.
  out->clear();
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (!status.ok()) return status;
  return store->ListSetAside(out);
}

AdminStatus RestoreSetAside(const std::string& qmgr, int64_t id) {
  // Every store numbers its messages from 1: another id is nobody's.
  if (id <= 0) return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (!status.ok()) return status;
  return store->RestoreSetAside(id);
}

AdminStatus DiscardSetAside(const std::string& qmgr, int64_t id) {
  // As in RestoreSetAside, this comes before the session is opened: id 0 gets 2033 even when the
  // queue manager's name is wrong too.
  if (id <= 0) return Fail(MQRC_NO_MSG_AVAILABLE, "no set-aside message " + std::to_string(id));
  std::unique_ptr<mqi::Store> store;
  Status status = Session(qmgr, &store);
  if (!status.ok()) return status;
  return store->DiscardSetAside(id);
}

}  // namespace mqadmin
