// stores.cpp -- which store a queue manager has, and the life cycle of its
// folder: create, open, destroy, list.  The store kinds themselves live in
// their own folders; this file only dispatches on the recorded kind.
//
// Folder layout shared by every kind:
//   <data>/<escaped name>/store    the store descriptor: the kind's name on
//                                  the first line, its location (if any) on
//                                  the second; written once at creation
//   <data>/<escaped name>/errors.log  the queue manager's error log
// plus whatever the kind keeps there.  A folder without a descriptor was
// made before descriptors existed and holds a SQLite store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/data_dir.h"
#include "core/error_log.h"
#include "core/file_trust.h"
#include "core/logged_store.h"
#include "core/names.h"
#include "core/store.h"
#include "stores/journal/journal_store.h"
#include "stores/postgres/pg_conn.h"
#include "stores/postgres/pg_store.h"
#include "stores/sqlite/sqlite_store.h"

namespace mqi {

namespace {

constexpr const char* kDescriptorName = "/store";

// Writes the descriptor of `choice` into the new folder `folder`.
Status WriteDescriptor(const std::string& folder, const StoreChoice& choice) {
  std::string path = folder + kDescriptorName;
  Status status = CreatePrivateFile(path);
  if (!status.ok()) return status;
  std::string text = std::string(StoreKindName(choice.kind)) + "\n";
  if (!choice.location.empty()) text += choice.location + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SystemFailure("open", path);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  if (!written) status = SystemFailure("write", path);
  ::close(fd);
  return status;
}

// Fills the new folder `folder` with an empty store of kind `*choice`; a
// store outside the folder is made first (*outside then tells so) and its
// location completed.
Status FillFolder(const std::string& folder, const std::string& name, MQLONG ccsid,
                  StoreChoice* choice, bool* outside) {
  if (choice->kind == StoreKind::kPostgres) {
    Status status = CreatePgStore(name, ccsid, &choice->location);
    if (!status.ok()) return status;
    *outside = true;
  }
  Status status = WriteDescriptor(folder, *choice);
  if (!status.ok()) return status;
  switch (choice->kind) {
    case StoreKind::kSqlite: return FillSqliteFolder(folder, name, ccsid);
    case StoreKind::kJournal: return FillJournalFolder(folder, name, ccsid);
    case StoreKind::kPostgres: return Ok();
  }
  return Fail(MQRC_UNEXPECTED_ERROR, "unknown store kind");
}

// Makes the folder of queue manager `name` under a temporary name, lets
// `fill` fill it, then renames it into place: a crash never leaves a
// half-made queue manager behind under its real name.
template <typename Fill>
Status MakeFolder(const std::string& name, Fill fill) {
  Status status = EnsureDataDir();
  // A queue manager made in a data directory others may change would not
  // be opened afterwards: refuse it now, saying why.
  if (status.ok()) status = CheckDataDirTrust();
  if (!status.ok()) return status;
  // A default marker of an older data directory may still sit where the
  // folder of a queue manager named "default" goes.
  MoveLegacyDefaultMarker();
  QMgrPaths paths = PathsFor(name);
  struct stat info;
  if (::lstat(paths.folder.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode)
               ? Fail(MQRC_OBJECT_ALREADY_EXISTS, "queue manager " + name + " exists")
               : Fail(MQRC_UNEXPECTED_ERROR, paths.folder + " is in the way: not a folder");
  if (errno != ENOENT) return SystemFailure("stat", paths.folder);
  // '-' is not a name character, so no queue manager has the temporary name.
  std::string temp = DataDir() + "/.creating-XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) return SystemFailure("mkdtemp", temp);
  if (::chmod(temp.c_str(), 0770) != 0) status = SystemFailure("chmod", temp);
  if (status.ok()) status = fill(temp);
  // Whole on disk before it gets its name, and the name durable before
  // the queue manager is reported made.
  if (status.ok()) status = SyncTree(temp);
  if (status.ok() && ::rename(temp.c_str(), paths.folder.c_str()) != 0)
    status = errno == EEXIST || errno == ENOTEMPTY
                 ? Fail(MQRC_OBJECT_ALREADY_EXISTS, "queue manager " + name + " exists")
                 : SystemFailure("rename", temp);
  if (status.ok()) status = SyncFolder(DataDir());
  if (!status.ok()) RemoveTree(temp);
  return status;
}

}  // namespace

const char* StoreKindName(StoreKind kind) {
  switch (kind) {
    case StoreKind::kSqlite: return "sqlite";
    case StoreKind::kJournal: return "journal";
    case StoreKind::kPostgres: return "postgresql";
  }
  return "unknown";
}

Status ParseStoreChoice(const std::string& text, StoreChoice* choice) {
  *choice = StoreChoice{};
  if (text == "sqlite") {
    choice->kind = StoreKind::kSqlite;
    return Ok();
  }
  if (text == "journal") {
    choice->kind = StoreKind::kJournal;
    return Ok();
  }
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) {
    PgTarget target;
    Status status = ParsePgLocation(text, &target);
    if (!status.ok()) return status;
    choice->kind = StoreKind::kPostgres;
    choice->location = text;
    return Ok();
  }
  return Fail(MQRC_UNEXPECTED_ERROR,
              "store '" + text + "' is not known: use sqlite, journal or postgresql://...");
}

Status DefaultStoreChoice(StoreChoice* choice) {
  const char* chosen = std::getenv("MQI_STORE");
  if (chosen != nullptr && *chosen != '\0') {
    Status status = ParseStoreChoice(chosen, choice);
    if (!status.ok()) status.detail = "MQI_STORE: " + status.detail;
    return status;
  }
  // The journal: it passes every suite the SQLite store passes and copies
  // persistent messages at about the disk's sync rate.
  *choice = StoreChoice{};
  choice->kind = StoreKind::kJournal;
  return Ok();
}

Status ReadStoreChoice(const std::string& folder, StoreChoice* choice) {
  std::string path = folder + kDescriptorName;
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    if (errno != ENOENT) return SystemFailure("open", path);
    *choice = StoreChoice{};  // made before descriptors existed
    return Ok();
  }
  char line[4096];
  std::string kind, location;
  if (std::fgets(line, sizeof line, file) != nullptr) kind = line;
  if (std::fgets(line, sizeof line, file) != nullptr) location = line;
  std::fclose(file);
  while (!kind.empty() && (kind.back() == '\n' || kind.back() == '\r')) kind.pop_back();
  while (!location.empty() && (location.back() == '\n' || location.back() == '\r'))
    location.pop_back();
  Status status = ParseStoreChoice(location.empty() ? kind : location, choice);
  if (status.ok() && StoreKindName(choice->kind) != kind) status = Fail(MQRC_UNEXPECTED_ERROR, "");
  if (!status.ok())
    return Fail(MQRC_UNEXPECTED_ERROR, "store descriptor " + path + " names '" + kind +
                                           "', which this build does not support");
  return Ok();
}

// Opens a session with the existing queue manager `name` with the store
// kind its folder records, once its files are found trustworthy.
static Status OpenRecordedKind(const std::string& name, std::unique_ptr<Store>* store) {
  if (!IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid");
  Status status = CheckQMgrTrust(name);
  if (!status.ok()) return status;
  StoreChoice choice;
  status = ReadStoreChoice(PathsFor(name).folder, &choice);
  if (!status.ok()) return status;
  switch (choice.kind) {
    case StoreKind::kSqlite: return OpenSqliteStore(name, store);
    case StoreKind::kJournal: return OpenJournalStore(name, store);
    case StoreKind::kPostgres: return OpenPgStore(name, choice.location, store);
  }
  return Fail(MQRC_UNEXPECTED_ERROR, "unknown store kind");
}

Status OpenStore(const std::string& name, std::unique_ptr<Store>* store) {
  // The log first, while descriptors are still free: a session that runs
  // out of them can then still say so.
  if (IsValidObjectName(name)) KeepErrorLogOpen(name);
  std::unique_ptr<Store> opened;
  Status status = LogIfSerious(name, "open store", OpenRecordedKind(name, &opened));
  if (!status.ok()) return status;
  *store = WithErrorLog(name, std::move(opened));
  return Ok();
}

Status CreateStore(const std::string& name, MQLONG ccsid, const StoreChoice& choice) {
  if (!IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid");
  StoreChoice made = choice;
  bool outside = false;
  Status status = MakeFolder(name, [&](const std::string& folder) {
    return FillFolder(folder, name, ccsid, &made, &outside);
  });
  // A store made outside the folder goes again when the folder could not
  // be put in place.
  if (!status.ok() && outside) DestroyPgStore(name, made.location);
  return status;
}

Status AttachStore(const std::string& name, const StoreChoice& choice) {
  if (!IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid");
  if (choice.kind != StoreKind::kPostgres)
    return Fail(MQRC_UNEXPECTED_ERROR, "only a PostgreSQL queue manager can be attached");
  StoreChoice found = choice;
  Status status = AttachPgStore(name, &found.location);
  if (!status.ok()) return status;
  return MakeFolder(name,
                    [&](const std::string& folder) { return WriteDescriptor(folder, found); });
}

Status DestroyStore(const std::string& name, bool force, std::string* left_behind) {
  std::unique_ptr<Store> store;
  Status status = OpenStore(name, &store);
  const bool opened = status.ok();
  if (opened) {
    int live = 0;
    status = store->CountLiveConnections(&live);
    if (!status.ok()) return status;
    if (live > 0)
      return Fail(MQRC_OBJECT_IN_USE,
                  "queue manager " + name + " has " + std::to_string(live) + " connection(s)");
    store.reset();
  } else {
    if (!force) return status;
    // Forced past a store that cannot be opened: only a folder that may be
    // trusted is removed (never a link, never another user's files).
    Status trusted = CheckQMgrTrust(name);
    if (!trusted.ok()) return trusted;
  }
  StoreChoice choice;
  status = ReadStoreChoice(PathsFor(name).folder, &choice);
  if (!status.ok() && opened) return status;
  if (status.ok() && choice.kind == StoreKind::kPostgres) {
    status = DestroyPgStore(name, choice.location);
    if (!status.ok()) {
      if (opened) return status;
      if (left_behind != nullptr)
        *left_behind = "its schema on the PostgreSQL server was not removed: " + status.detail;
    }
  }
  // Move it out of the way first so no new connection can find it.
  static std::atomic<int> counter{0};
  std::string doomed = DataDir() + "/.deleting-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++);
  QMgrPaths paths = PathsFor(name);
  if (::rename(paths.folder.c_str(), doomed.c_str()) != 0)
    return SystemFailure("rename", paths.folder);
  // Gone for good, also after a power failure.
  SyncFolder(DataDir());
  RemoveTree(doomed);
  ClearDefaultQMgr(name);
  return Ok();
}

Status ListStores(std::vector<std::string>* names) {
  names->clear();
  bool missing = false;
  Status status = CheckDataDirTrust(&missing);
  if (!status.ok() || missing) return status;  // no data directory yet: no queue managers
  DIR* dir = ::opendir(DataDir().c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return Ok();  // no data directory yet: no queue managers
    return SystemFailure("open", DataDir());
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name;
    if (!QMgrFromFolder(entry->d_name, &name)) continue;
    QMgrPaths paths = PathsFor(name);
    // A folder that cannot be looked into is listed: opening it then says
    // why it cannot be used, instead of it quietly missing from the list.
    bool found = ::access((paths.folder + kDescriptorName).c_str(), F_OK) == 0;
    bool locked_out = !found && errno == EACCES;
    if (!found && !locked_out && ::access(paths.database.c_str(), F_OK) != 0) continue;
    names->push_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return Ok();
}

}  // namespace mqi
