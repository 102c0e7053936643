// data_dir.cpp -- on-disk layout of the queue managers; see data_dir.h.
#include "data_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "names.h"

namespace mqi {

namespace {

constexpr const char* kDefaultMarker = "default";

// "<what> <path>: <errno text>" for a failed system call.
std::string SystemError(const char* what, const std::string& path) {
  // Reads errno as it stands, so call it before any other system call can change it.
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Reads a whole small file; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One read into a fixed buffer: a longer file is cut to its first 256 bytes, and an empty one
  // gives an empty text and still returns true.
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

// MQI_DATA is used exactly as given, while the other two get a subfolder appended. A variable set
// to "" counts as unset for the first two; without HOME the path is relative to the current
// directory.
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
  for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    // For "/a/b" the prefixes are "/a" and then "/a/b": the search starts at 1 to skip the leading
    // slash, and npos makes substr return the whole path.
    std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0770) == 0) {
      // mkdir's mode is cut by the umask, so chmod restores group access, but only on the last
      // directory and only when this call made it. Existing directories keep the mode they have.
      if (slash == std::string::npos && ::chmod(prefix.c_str(), 0770) != 0)
        return Fail(MQRC_UNEXPECTED_ERROR, SystemError("chmod", prefix));
    } else if (errno != EEXIST) {
      return Fail(errno == EACCES ? MQRC_NOT_AUTHORIZED : MQRC_UNEXPECTED_ERROR,
                  SystemError("mkdir", prefix));
    }
    if (slash == std::string::npos) break;
  }
  return Ok();
}

Status CreatePrivateFile(const std::string& path) {
  // Without O_TRUNC an existing file keeps its contents, and O_NOFOLLOW makes the open fail when
  // the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0)
    return Fail(errno == EACCES ? MQRC_NOT_AUTHORIZED : MQRC_UNEXPECTED_ERROR,
                SystemError("open", path));
  struct stat info;
  // The mask finds any access for others and the set-id and sticky bits. The change only takes
  // bits away: 0644 becomes 0640, while 0600 has nothing to remove and stays.
  if (::fstat(fd, &info) == 0 && (info.st_mode & 07007) != 0 &&
      ::fchmod(fd, info.st_mode & 0660) != 0) {
    // The status is built before close(), which may overwrite errno.
    Status status = Fail(MQRC_UNEXPECTED_ERROR, SystemError("chmod", path));
    ::close(fd);
    return status;
  }
  ::close(fd);
  return Ok();
}

// *name is assigned only on success. An unreadable marker and one holding an invalid name give the
// same error.
Status ReadDefaultQMgr(std::string* name) {
  std::string text;
  if (!ReadSmallFile(DataDir() + "/" + kDefaultMarker, &text) ||
      !IsValidObjectName(text))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "no default queue manager");
  *name = text;
  return Ok();
}

Status WriteDefaultQMgr(const std::string& name, bool only_if_none) {
  std::string marker = DataDir() + "/" + kDefaultMarker;
  // The pid keeps processes from writing each other's temporary file, and the shared directory
  // keeps link() and rename() within one file system.
  std::string temp = marker + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return Fail(MQRC_UNEXPECTED_ERROR, SystemError("open", temp));
  // fchmod undoes the umask, and fsync puts the name on disk before the marker can point to it.
  bool written = ::fchmod(fd, 0660) == 0 &&
                 ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size()) &&
                 ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    Status status = Fail(MQRC_UNEXPECTED_ERROR, SystemError("write", temp));
    ::unlink(temp.c_str());
    return status;
  }
  // link() refuses to replace an existing marker, rename() replaces it
  // atomically: either way readers see the old or the new name, never half.
  int rc = only_if_none ? ::link(temp.c_str(), marker.c_str())
                        : ::rename(temp.c_str(), marker.c_str());
  // The unlink below may change errno; after a successful rename it finds no file at all.
  int saved = errno;
  ::unlink(temp.c_str());
  // With only_if_none, an existing marker is a success: the earlier default stays and the caller
  // is not told.
  if (rc != 0 && !(only_if_none && saved == EEXIST)) {
    errno = saved;
    return Fail(MQRC_UNEXPECTED_ERROR, SystemError("write", marker));
  }
  return Ok();
}

void ClearDefaultQMgr(const std::string& name) {
  std::string current;
  if (ReadDefaultQMgr(&current).ok() && current == name)
    ::unlink((DataDir() + "/" + kDefaultMarker).c_str());
}

// nftw callback: removes each entry after its contents.
static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // A nonzero result ends the walk, so the first entry that cannot be removed leaves the rest in
  // place.
  return ::remove(path);
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS removes
// symbolic links themselves instead of following them. Failures are not reported.
void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace mqi
