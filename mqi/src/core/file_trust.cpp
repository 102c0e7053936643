// file_trust.cpp -- see file_trust.h.
#include "core/file_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/data_dir.h"

namespace mqi {

namespace {

// The running user and every group it acts with.
struct Identity {
  uid_t uid = 0;
  std::vector<gid_t> groups;
};

// The identity of this process now: its effective user, effective group and
// supplementary groups.
Identity CurrentIdentity() {
  Identity me;
  me.uid = ::geteuid();
  me.groups.push_back(::getegid());
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<size_t>(count));
    // The groups may change in between; then only the effective one counts.
    count = ::getgroups(count, more.data());
    if (count > 0) me.groups.insert(me.groups.end(), more.begin(), more.begin() + count);
  }
  return me;
}

// The name of user `uid`, or its number when it has none.
std::string UserName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

// The name of group `gid`, or its number when it has none.
std::string GroupName(gid_t gid) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

// "a folder", "a symbolic link", ... for the type bits of `mode`.
const char* TypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "of an unknown type";
}

// "read, write and enter" for the bits of `others` (mode & 0007).
std::string OthersCan(mode_t others, EntryKind kind) {
  std::vector<const char*> words;
  if (others & S_IROTH) words.push_back("read");
  if (others & S_IWOTH) words.push_back("write");
  if (others & S_IXOTH) words.push_back(kind == EntryKind::kFolder ? "enter" : "run");
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

// The 2035 refusal of `path` for `problem`.
Status Refuse(const std::string& path, const struct stat& info, const std::string& problem) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return Fail(MQRC_NOT_AUTHORIZED, path + " is mode " + mode + ", owner " + UserName(info.st_uid) +
                                       ", group " + GroupName(info.st_gid) + ": " + problem +
                                       "; refusing to use it");
}

// CheckTrust for the identity `me`.
Status CheckAs(const Identity& me, const std::string& path, const struct stat& info,
               EntryKind kind) {
  bool folder = kind == EntryKind::kFolder;
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
    return Refuse(path, info,
                  std::string("it is ") + TypeName(info.st_mode) + ", not " +
                      (folder ? "a folder" : "a regular file"));
  bool ours = info.st_uid == me.uid;
  for (gid_t gid : me.groups) ours = ours || info.st_gid == gid;
  if (!ours)
    return Refuse(path, info,
                  "it belongs neither to user " + UserName(me.uid) + " nor to one of its groups");
  mode_t others = info.st_mode & 0007;
  if (others != 0)
    return Refuse(path, info, "users outside its group can " + OthersCan(others, kind) + " it");
  return Ok();
}

// Closes a folder read with opendir.
struct FolderCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Checks every entry of the trusted folder `folder`; in the queue manager's
// folder (`top`) the entry journal/ must be a folder, whose entries are
// checked too, and every other entry a regular file.
Status CheckEntries(const Identity& me, const std::string& folder, bool top) {
  std::unique_ptr<DIR, FolderCloser> dir(::opendir(folder.c_str()));
  if (!dir) return SystemFailure("open", folder);
  bool has_journal = false;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return SystemFailure("read", folder);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat info;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return SystemFailure("stat", path);
    }
    bool journal = top && name == "journal";
    Status status = CheckAs(me, path, info, journal ? EntryKind::kFolder : EntryKind::kFile);
    if (!status.ok()) return status;
    has_journal = has_journal || journal;
  }
  return has_journal ? CheckEntries(me, folder + "/journal", false) : Ok();
}

}  // namespace

Status CheckTrust(const std::string& path, const struct stat& info, EntryKind kind) {
  return CheckAs(CurrentIdentity(), path, info, kind);
}

Status CheckDataDirTrust(bool* missing) {
  if (missing != nullptr) *missing = false;
  std::string dir = DataDir();
  struct stat info;
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT) return SystemFailure("stat", dir);
    if (missing != nullptr) *missing = true;
    return Ok();
  }
  return CheckTrust(dir, info, EntryKind::kFolder);
}

Status CheckQMgrTrust(const std::string& name) {
  Identity me = CurrentIdentity();
  std::string dir = DataDir();
  struct stat info;
  if (::lstat(dir.c_str(), &info) != 0)
    return errno == ENOENT ? Fail(MQRC_Q_MGR_NAME_ERROR, "no queue manager " + name)
                           : SystemFailure("stat", dir);
  Status status = CheckAs(me, dir, info, EntryKind::kFolder);
  if (!status.ok()) return status;
  std::string folder = PathsFor(name).folder;
  if (::lstat(folder.c_str(), &info) != 0)
    return errno == ENOENT ? Fail(MQRC_Q_MGR_NAME_ERROR, "no queue manager " + name)
                           : SystemFailure("stat", folder);
  status = CheckAs(me, folder, info, EntryKind::kFolder);
  if (!status.ok()) return status;
  return CheckEntries(me, folder, true);
}

}  // namespace mqi
