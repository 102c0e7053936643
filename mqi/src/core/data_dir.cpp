// data_dir.cpp -- on-disk layout of the queue managers; see data_dir.h.
#include "core/data_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/io_status.h"
#include "core/names.h"

namespace mqi {

namespace {

// The default marker starts with '.', which no queue manager's folder
// name can (FolderForQMgr escapes a leading '.'), so every valid name is
// free for a queue manager.  Data directories made before kept it as
// "default", which collided with a queue manager of that name: that marker
// is still read while the new one is missing, and moved to the new name by
// the next change of the data directory.
constexpr const char* kDefaultMarker = "/.default";
constexpr const char* kLegacyDefaultMarker = "/default";

// "<what> <path>: <errno text>" for a failed system call.
std::string SystemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Status SystemFailure(const char* what, const std::string& path) {
  int err = errno;
  if (err == EACCES || err == EPERM) return Fail(MQRC_NOT_AUTHORIZED, SystemError(what, path));
  Status status = IoFailure(what, path, err);
  if (status.reason != MQRC_RESOURCE_PROBLEM) status.reason = MQRC_UNEXPECTED_ERROR;
  return status;
}

namespace {

// Reads a whole small file.  *missing tells a file that is not there (or
// a directory, where the legacy marker's name is a queue manager's folder)
// from one that cannot be read, whose failure is returned.
Status ReadSmallFile(const std::string& path, std::string* text, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    return SystemFailure("open", path);
  }
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  Status status = n < 0 ? SystemFailure("read", path) : Ok();
  if (n < 0 && errno == EISDIR) *missing = true;
  ::close(fd);
  if (n >= 0) text->assign(buffer, static_cast<size_t>(n));
  return status;
}

}  // namespace

// A new marker already there wins over the old one.  Best effort: while
// the move fails the old marker is still read.
void MoveLegacyDefaultMarker() {
  std::string legacy = DataDir() + kLegacyDefaultMarker;
  struct stat info;
  if (::lstat(legacy.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::string marker = DataDir() + kDefaultMarker;
  if (::link(legacy.c_str(), marker.c_str()) == 0 || errno == EEXIST) ::unlink(legacy.c_str());
}

std::string DataDir() {
  const char* explicit_dir = std::getenv("MQI_DATA");
  if (explicit_dir != nullptr && *explicit_dir != '\0') return explicit_dir;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/mqi";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.local/share/mqi";
}

QMgrPaths PathsFor(const std::string& name) {
  QMgrPaths paths;
  paths.folder = DataDir() + "/" + FolderForQMgr(name);
  paths.database = paths.folder + "/qm.db";
  paths.locks = paths.folder + "/connections.lock";
  paths.notify = paths.folder + "/notify";
  return paths;
}

Status EnsureDataDir() {
  std::string dir = DataDir();
  // Create missing parents too (e.g. ~/.local/share on a fresh account).
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0770) == 0) {
      if (slash == std::string::npos && ::chmod(prefix.c_str(), 0770) != 0)
        return Fail(MQRC_UNEXPECTED_ERROR, SystemError("chmod", prefix));
      // The new folder's name is durable before anything goes into it.
      size_t parent = prefix.rfind('/');
      Status synced = SyncFolder(parent == 0 ? "/" : prefix.substr(0, parent));
      if (!synced.ok()) return synced;
    } else if (errno != EEXIST) {
      return Fail(errno == EACCES ? MQRC_NOT_AUTHORIZED : MQRC_UNEXPECTED_ERROR,
                  SystemError("mkdir", prefix));
    }
    if (slash == std::string::npos) break;
  }
  return Ok();
}

Status CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0)
    return Fail(errno == EACCES ? MQRC_NOT_AUTHORIZED : MQRC_UNEXPECTED_ERROR,
                SystemError("open", path));
  // Exactly owner and group read-write, as the folders are 0770: every
  // member of the group can use the queue manager, nobody else can read it.
  struct stat info;
  if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != 0660 && ::fchmod(fd, 0660) != 0)) {
    Status status = Fail(MQRC_UNEXPECTED_ERROR, SystemError("chmod", path));
    ::close(fd);
    return status;
  }
  ::close(fd);
  return Ok();
}

Status ReadDefaultQMgr(std::string* name) {
  std::string text;
  bool missing = false;
  Status status = ReadSmallFile(DataDir() + kDefaultMarker, &text, &missing);
  if (missing) status = ReadSmallFile(DataDir() + kLegacyDefaultMarker, &text, &missing);
  if (missing) return Fail(MQRC_Q_MGR_NAME_ERROR, "no default queue manager");
  if (!status.ok()) return status;
  if (!IsValidObjectName(text))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "no default queue manager (the marker names none)");
  *name = text;
  return Ok();
}

Status WriteDefaultQMgr(const std::string& name, bool only_if_none) {
  MoveLegacyDefaultMarker();
  std::string marker = DataDir() + kDefaultMarker;
  std::string temp = marker + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return SystemFailure("open", temp);
  bool written = ::fchmod(fd, 0660) == 0 &&
                 ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size()) &&
                 ::fsync(fd) == 0;
  Status status = written ? Ok() : SystemFailure("write", temp);
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return status;
  }
  // link() refuses to replace an existing marker, rename() replaces it
  // atomically: either way readers see the old or the new name, never half.
  int rc = only_if_none ? ::link(temp.c_str(), marker.c_str())
                        : ::rename(temp.c_str(), marker.c_str());
  if (rc != 0 && !(only_if_none && errno == EEXIST)) status = SystemFailure("write", marker);
  ::unlink(temp.c_str());
  if (status.ok()) status = SyncFolder(DataDir());
  return status;
}

void ClearDefaultQMgr(const std::string& name) {
  MoveLegacyDefaultMarker();
  std::string current;
  if (ReadDefaultQMgr(&current).ok() && current == name)
    ::unlink((DataDir() + kDefaultMarker).c_str());
}

// nftw callback: removes each entry after its contents.
static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {

// fsync of the file or folder at `path` (not following a symlink).
Status SyncPath(const std::string& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return SystemFailure("open", path);
  Status status = ::fsync(fd) == 0 ? Ok() : SystemFailure("sync", path);
  ::close(fd);
  return status;
}

thread_local Status tree_status;

// nftw callback: syncs each file and folder, folders after their contents.
int SyncEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type != FTW_F && type != FTW_DP) return 0;  // symlinks and the like: nothing to sync
  tree_status = SyncPath(path, type == FTW_DP);
  return tree_status.ok() ? 0 : 1;
}

}  // namespace

Status SyncFolder(const std::string& path) { return SyncPath(path, true); }

Status SyncTree(const std::string& path) {
  tree_status = Ok();
  if (::nftw(path.c_str(), SyncEntry, 16, FTW_DEPTH | FTW_PHYS) < 0)
    return SystemFailure("sync", path);
  return tree_status;
}

}  // namespace mqi
