// data_dir.h -- where queue managers live on disk: the data directory, one
// folder per queue manager, the files inside it and the default marker.
//
// Names in the data directory: a queue manager's folder (FolderForQMgr,
// never starting with '.'); ".default", the default marker, and its
// temporary ".default.tmp-<pid>"; ".creating-*" and ".deleting-*", folders
// being made or removed.  Everything of the directory's own starts with
// '.', so no queue manager name can collide with it.
#ifndef MQI_SRC_DATA_DIR_H
#define MQI_SRC_DATA_DIR_H

#include <string>

#include "core/status.h"

namespace mqi {

// The files of one queue manager.
struct QMgrPaths {
  std::string folder;    // <data>/<escaped name>
  std::string database;  // folder/qm.db (with -wal and -shm beside it)
  std::string locks;     // folder/connections.lock: one byte range per connection
  std::string notify;    // folder/notify: touched by every change waiters care about
};

// The data directory, read from the environment on every call.
std::string DataDir();

// The paths for the valid queue manager name `name`.
QMgrPaths PathsFor(const std::string& name);

// Creates the data directory (mode 0770) if it is missing.
Status EnsureDataDir();

// Creates `path` if missing and sets its mode to 0660 whatever the umask.
Status CreatePrivateFile(const std::string& path);

// 2035 for a permission problem (EACCES, EPERM in errno), 2102 for a
// process short of descriptors or memory or a read-only file system (see
// IoFailure), 2195 for anything else, with "<what> <path>: <the system's
// reason>".
Status SystemFailure(const char* what, const std::string& path);

// The default queue manager's name; 2058 when none is set, 2035 with the
// path when the marker cannot be read for lack of permission.
Status ReadDefaultQMgr(std::string* name);
// Makes `name` the default: replaces the marker atomically, or, with
// `only_if_none`, writes it only when no default exists yet.
Status WriteDefaultQMgr(const std::string& name, bool only_if_none);
// Removes the default marker if it names `name`.
void ClearDefaultQMgr(const std::string& name);
// Moves a default marker kept under the name of earlier versions
// ("default", which is also a valid queue manager name) to its own name
// (".default", which no queue manager folder can have).
void MoveLegacyDefaultMarker();

// Removes a folder and everything under it (no symlinks followed).
void RemoveTree(const std::string& path);

// fsync of the folder `path`: the names made, renamed or removed in it are
// durable once it returns Ok.
Status SyncFolder(const std::string& path);
// fsync of every file and folder under `path` (no symlinks followed), the
// folders after what they hold: a tree about to be renamed into place is
// whole on disk first.
Status SyncTree(const std::string& path);

}  // namespace mqi

#endif  // MQI_SRC_DATA_DIR_H
