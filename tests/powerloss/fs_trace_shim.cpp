// fs_trace_shim.cpp -- an LD_PRELOAD library that records every file-system
// call a process makes under one folder, so that a test can build the disk
// images a power failure could leave (see trace_format.h for the records).
//
// Loaded with POWERLOSS_TRACE, POWERLOSS_ROOT and POWERLOSS_ACK set (see
// trace_format.h), it interposes the calls that create, change, sync,
// rename and remove files and folders, passes each to the next definition
// (the sanitizer runtime's or the C library's) and, when the call worked
// and touched the data directory, appends one record.  Without those
// variables it only passes the calls on.
//
// It is built without sanitizer flags: it runs inside sanitized processes,
// after their runtime in LD_PRELOAD, and must not bring a runtime of its
// own.  Writes through shared mappings are invisible here; the images
// leave out the two files written that way (MappedCache in trace_format.h).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "trace_format.h"

namespace {

using powerloss::Kind;
using powerloss::RecordWriter;

// The next definition of `name` after this library, looked up once.
template <typename F>
F Next(F* slot, const char* name) {
  if (*slot == nullptr) *slot = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
  return *slot;
}
#define NEXT(name) Next(&next_##name, #name)

int (*next_open)(const char*, int, ...);
int (*next_open64)(const char*, int, ...);
int (*next_openat)(int, const char*, int, ...);
int (*next_openat64)(int, const char*, int, ...);
int (*next_creat)(const char*, mode_t);
int (*next___open_2)(const char*, int);
int (*next___open64_2)(const char*, int);
int (*next___openat_2)(int, const char*, int);
int (*next___openat64_2)(int, const char*, int);
int (*next_close)(int);
ssize_t (*next_write)(int, const void*, size_t);
ssize_t (*next_pwrite)(int, const void*, size_t, off_t);
ssize_t (*next_pwrite64)(int, const void*, size_t, off_t);
ssize_t (*next_writev)(int, const struct iovec*, int);
ssize_t (*next_pwritev)(int, const struct iovec*, int, off_t);
ssize_t (*next_pwritev64)(int, const struct iovec*, int, off_t);
ssize_t (*next_pwritev2)(int, const struct iovec*, int, off_t, int);
int (*next_ftruncate)(int, off_t);
int (*next_ftruncate64)(int, off_t);
int (*next_fallocate)(int, int, off_t, off_t);
int (*next_fallocate64)(int, int, off_t, off_t);
int (*next_posix_fallocate)(int, off_t, off_t);
int (*next_posix_fallocate64)(int, off_t, off_t);
int (*next_fsync)(int);
int (*next_fdatasync)(int);
int (*next_sync_file_range)(int, off_t, off_t, unsigned int);
int (*next_rename)(const char*, const char*);
int (*next_renameat)(int, const char*, int, const char*);
int (*next_renameat2)(int, const char*, int, const char*, unsigned int);
int (*next_unlink)(const char*);
int (*next_unlinkat)(int, const char*, int);
int (*next_mkdir)(const char*, mode_t);
int (*next_mkdirat)(int, const char*, mode_t);
int (*next_rmdir)(const char*);
int (*next_link)(const char*, const char*);
int (*next_linkat)(int, const char*, int, const char*, int);

// A descriptor this library follows: a file or folder under the data
// directory, or the acknowledgement file.
struct Tracked {
  uint64_t ino = 0;
  bool ack = false;
  bool dir = false;
  std::string path;  // absolute, as opened
};

// Everything the recording needs, made on the first call.
struct Recorder {
  bool active = false;
  int trace_fd = -1;
  std::string root;  // absolute, no trailing slash
  std::string ack;   // absolute
  std::unordered_map<int, Tracked> fds;
};

// Serializes the calls that record, so that the trace has one order.
// Recursive: nothing here should re-enter, but a deadlock would be worse
// than a doubtful record.
std::recursive_mutex& Lock() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

// Appends `record` to the trace; a trace that cannot be written is
// useless, so the process stops.
void Emit(Recorder& r, RecordWriter& record) {
  const std::string& bytes = record.Done();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = NEXT(write)(r.trace_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::abort();
    done += static_cast<size_t>(n);
  }
}

// `path` with ".", ".." and repeated slashes taken out, without following
// links (the test's folders hold none).
std::string Normalize(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

// The absolute path `path` names relative to `dirfd` (AT_FDCWD or a
// folder's descriptor).
std::string Absolute(Recorder& r, int dirfd, const char* path) {
  if (path == nullptr) return "";
  if (path[0] == '/') return Normalize(path);
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
  } else if (auto known = r.fds.find(dirfd); known != r.fds.end()) {
    base = known->second.path;
  } else {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) base.assign(target, static_cast<size_t>(n));
  }
  return Normalize(base + "/" + path);
}

// Whether `abs` is the data directory or under it; *rel gets the path
// relative to it.
bool UnderRoot(const Recorder& r, const std::string& abs, std::string* rel) {
  if (!r.active) return false;
  if (abs == r.root) {
    *rel = "";
    return true;
  }
  if (abs.size() > r.root.size() && abs.compare(0, r.root.size(), r.root) == 0 &&
      abs[r.root.size()] == '/') {
    *rel = abs.substr(r.root.size() + 1);
    return true;
  }
  return false;
}

// Records `size` bytes of `data` written at `offset` of `ino`: runs of at
// least 512 zero bytes as lengths, the rest as bytes.
void EmitData(Recorder& r, uint64_t ino, uint64_t offset, const char* data, size_t size) {
  constexpr size_t kZeroRun = 512;
  size_t start = 0, i = 0;
  while (i < size) {
    if (data[i] != 0) {
      ++i;
      continue;
    }
    size_t run = i;
    while (run < size && data[run] == 0) ++run;
    if (run - i >= kZeroRun) {
      if (i > start) {
        RecordWriter w(Kind::kWrite);
        Emit(r, w.Number(ino).Number(offset + start).Bytes(data + start, i - start));
      }
      RecordWriter z(Kind::kZeros);
      Emit(r, z.Number(ino).Number(offset + i).Number(run - i));
      start = run;
    }
    i = run;
  }
  if (size > start) {
    RecordWriter w(Kind::kWrite);
    Emit(r, w.Number(ino).Number(offset + start).Bytes(data + start, size - start));
  }
}

// Records the folder `abs` (relative `rel`) and everything under it as
// the starting state.
void EmitBase(Recorder& r, const std::string& abs, const std::string& rel) {
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    RecordWriter w(Kind::kBaseDir);
    Emit(r, w.Number(st.st_ino).Text(rel));
    DIR* dir = ::opendir(abs.c_str());
    if (dir == nullptr) return;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      EmitBase(r, abs + "/" + name, rel.empty() ? name : rel + "/" + name);
    }
    ::closedir(dir);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  RecordWriter w(Kind::kBaseFile);
  Emit(r, w.Number(st.st_ino).Number(static_cast<uint64_t>(st.st_size)).Text(rel));
  // The caches no image holds need no bytes (the journal's index is large).
  if (powerloss::MappedCache(rel)) return;
  int fd = NEXT(open)(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char buffer[1 << 16];
  off_t offset = 0;
  // Only the parts that hold data: a hole reads as zeros, which the
  // starting state has already.
  while ((offset = ::lseek(fd, offset, SEEK_DATA)) >= 0) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    EmitData(r, st.st_ino, static_cast<uint64_t>(offset), buffer, static_cast<size_t>(n));
    offset += n;
  }
  NEXT(close)(fd);
}

// The recorder, set up on first use: the trace opened and the starting
// state of the data directory written to it.  Call with Lock() held.
Recorder& State() {
  static Recorder* recorder = nullptr;
  if (recorder != nullptr) return *recorder;
  recorder = new Recorder;
  const char* trace = std::getenv(powerloss::kTraceEnv);
  const char* root = std::getenv(powerloss::kRootEnv);
  const char* ack = std::getenv(powerloss::kAckEnv);
  if (trace == nullptr || root == nullptr || *trace == '\0' || *root == '\0') return *recorder;
  recorder->trace_fd = NEXT(open)(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (recorder->trace_fd < 0) ::abort();
  recorder->root = Normalize(root);
  recorder->ack = ack != nullptr && *ack != '\0' ? Normalize(ack) : "";
  recorder->active = true;
  EmitBase(*recorder, recorder->root, "");
  RecordWriter end(Kind::kBaseEnd);
  Emit(*recorder, end);
  return *recorder;
}

// After an open-like call returned `fd` for `path` (relative to `dirfd`)
// with `flags`; `existed` tells whether the path was there before it.
void AfterOpen(Recorder& r, int fd, const std::string& abs, int flags, bool existed) {
  if (fd < 0) return;
  r.fds.erase(fd);  // a number reused behind this library's back
  if (!r.active) return;
  if (!r.ack.empty() && abs == r.ack) {
    r.fds[fd] = Tracked{0, true, false, abs};
    return;
  }
  std::string rel;
  if (!UnderRoot(r, abs, &rel)) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  bool dir = S_ISDIR(st.st_mode);
  uint64_t open_flags = 0;
  if (!existed) open_flags |= powerloss::kOpenCreated;
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && !dir)
    open_flags |= powerloss::kOpenTruncated;
  if (dir) open_flags |= powerloss::kOpenDirectory;
  RecordWriter w(Kind::kOpen);
  Emit(r, w.Number(st.st_ino).Number(open_flags).Text(rel));
  r.fds[fd] = Tracked{static_cast<uint64_t>(st.st_ino), false, dir, abs};
}

// Whether `abs` names something, without following a final link.
bool Exists(const std::string& abs) {
  struct stat st;
  return ::lstat(abs.c_str(), &st) == 0;
}

// Every open-like call: records what `call` opened.
template <typename Call>
int TracedOpen(int dirfd, const char* path, int flags, Call call) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Recorder& r = State();
  std::string abs = r.active ? Absolute(r, dirfd, path) : "";
  bool existed = r.active && Exists(abs);
  int fd = call();
  int saved = errno;
  if (r.active) AfterOpen(r, fd, abs, flags, existed);
  else if (fd >= 0) r.fds.erase(fd);
  errno = saved;
  return fd;
}

// The data-directory file behind `fd`, or nullptr.
const Tracked* FileOf(Recorder& r, int fd) {
  auto known = r.fds.find(fd);
  return known == r.fds.end() ? nullptr : &known->second;
}

// Records a write of `done` bytes, gathered from `iov`, at `offset` of
// the file behind `fd`; offset -1 means the position it ended at less
// `done`.
void AfterWrite(Recorder& r, int fd, const struct iovec* iov, int count, ssize_t done,
                off_t offset) {
  if (done <= 0) return;
  const Tracked* file = FileOf(r, fd);
  if (file == nullptr) return;
  if (offset < 0) offset = ::lseek(fd, 0, SEEK_CUR) - done;
  if (file->ack) {
    std::string text;
    size_t left = static_cast<size_t>(done);
    for (int i = 0; i < count && left > 0; ++i) {
      size_t take = std::min(left, iov[i].iov_len);
      text.append(static_cast<const char*>(iov[i].iov_base), take);
      left -= take;
    }
    RecordWriter w(Kind::kAck);
    Emit(r, w.Text(text));
    return;
  }
  size_t left = static_cast<size_t>(done);
  uint64_t at = static_cast<uint64_t>(offset);
  for (int i = 0; i < count && left > 0; ++i) {
    size_t take = std::min(left, iov[i].iov_len);
    EmitData(r, file->ino, at, static_cast<const char*>(iov[i].iov_base), take);
    at += take;
    left -= take;
  }
}

// Every write-like call: `call` does it, then it is recorded.
template <typename Call>
ssize_t TracedWrite(int fd, const struct iovec* iov, int count, off_t offset, Call call) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Recorder& r = State();
  ssize_t done = call();
  int saved = errno;
  AfterWrite(r, fd, iov, count, done, offset);
  errno = saved;
  return done;
}

// Every call on a descriptor that records one fixed record when it works:
// `make` fills the record for the file behind `fd`.
template <typename Call, typename Make>
int TracedFdCall(int fd, Kind kind, Call call, Make make) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Recorder& r = State();
  int rc = call();
  int saved = errno;
  const Tracked* file = rc == 0 ? FileOf(r, fd) : nullptr;
  if (file != nullptr && !file->ack) {
    RecordWriter w(kind);
    w.Number(file->ino);
    make(w);
    Emit(r, w);
  }
  errno = saved;
  return rc;
}

// Every call on one path: `call` does it; when it worked on a path under
// the data directory, `make` fills the record with the relative path and
// the absolute one.
template <typename Call, typename Make>
int TracedPathCall(int dirfd, const char* path, Call call, Make make) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Recorder& r = State();
  std::string abs = r.active ? Absolute(r, dirfd, path) : "";
  int rc = call();
  int saved = errno;
  std::string rel;
  if (rc == 0 && UnderRoot(r, abs, &rel)) make(r, rel, abs);
  errno = saved;
  return rc;
}

// Every call that takes two paths (rename, link): recorded as `kind` when
// both are under the data directory, as kForeign when only one is.
template <typename Call>
int TracedTwoPaths(int olddirfd, const char* from, int newdirfd, const char* to, Kind kind,
                   uint64_t flags, Call call) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Recorder& r = State();
  std::string abs_from = r.active ? Absolute(r, olddirfd, from) : "";
  std::string abs_to = r.active ? Absolute(r, newdirfd, to) : "";
  int rc = call();
  int saved = errno;
  std::string rel_from, rel_to;
  bool in_from = rc == 0 && UnderRoot(r, abs_from, &rel_from);
  bool in_to = rc == 0 && UnderRoot(r, abs_to, &rel_to);
  if (in_from && in_to) {
    RecordWriter w(kind);
    if (kind == Kind::kRename) w.Number(flags);
    Emit(r, w.Text(rel_from).Text(rel_to));
  } else if (in_from || in_to) {
    RecordWriter w(Kind::kForeign);
    Emit(r, w.Text(in_from ? rel_from : rel_to));
  }
  errno = saved;
  return rc;
}

// The mode argument of an open-like call, present when the flags create.
#define OPEN_MODE(flags)                                            \
  mode_t mode = 0;                                                  \
  if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
    va_list args;                                                   \
    va_start(args, flags);                                          \
    mode = static_cast<mode_t>(va_arg(args, int));                  \
    va_end(args);                                                   \
  }

// unlinkat's record: a file's or a folder's removal.
void EmitRemoval(Recorder& r, const std::string& rel, bool dir) {
  RecordWriter w(dir ? Kind::kRmdir : Kind::kUnlink);
  Emit(r, w.Text(rel));
}

// mkdir's record, with the new folder's inode.
void EmitMkdir(Recorder& r, const std::string& rel, const std::string& abs) {
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return;
  RecordWriter w(Kind::kMkdir);
  Emit(r, w.Number(st.st_ino).Text(rel));
}

}  // namespace

// The interposed calls.  Each does exactly what the next definition does,
// with the same result and errno, and records itself when it worked on the
// data directory (or wrote to the acknowledgement file).
extern "C" {

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return TracedOpen(AT_FDCWD, path, flags, [&] { return NEXT(open)(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return TracedOpen(AT_FDCWD, path, flags, [&] { return NEXT(open64)(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return TracedOpen(dirfd, path, flags, [&] { return NEXT(openat)(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return TracedOpen(dirfd, path, flags, [&] { return NEXT(openat64)(dirfd, path, flags, mode); });
}

int creat(const char* path, mode_t mode) {
  return TracedOpen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,
                    [&] { return NEXT(creat)(path, mode); });
}

int __open_2(const char* path, int flags) {
  return TracedOpen(AT_FDCWD, path, flags, [&] { return NEXT(__open_2)(path, flags); });
}

int __open64_2(const char* path, int flags) {
  return TracedOpen(AT_FDCWD, path, flags, [&] { return NEXT(__open64_2)(path, flags); });
}

int __openat_2(int dirfd, const char* path, int flags) {
  return TracedOpen(dirfd, path, flags, [&] { return NEXT(__openat_2)(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags) {
  return TracedOpen(dirfd, path, flags, [&] { return NEXT(__openat64_2)(dirfd, path, flags); });
}

int close(int fd) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Recorder& r = State();
  auto known = r.fds.find(fd);
  if (known != r.fds.end()) {
    if (!known->second.ack) {
      RecordWriter w(Kind::kClose);
      Emit(r, w.Number(known->second.ino));
    }
    r.fds.erase(known);
  }
  return NEXT(close)(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
  struct iovec iov = {const_cast<void*>(buf), count};
  return TracedWrite(fd, &iov, 1, -1, [&] { return NEXT(write)(fd, buf, count); });
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  struct iovec iov = {const_cast<void*>(buf), count};
  return TracedWrite(fd, &iov, 1, offset, [&] { return NEXT(pwrite)(fd, buf, count, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  struct iovec iov = {const_cast<void*>(buf), count};
  return TracedWrite(fd, &iov, 1, offset, [&] { return NEXT(pwrite64)(fd, buf, count, offset); });
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  return TracedWrite(fd, iov, count, -1, [&] { return NEXT(writev)(fd, iov, count); });
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  return TracedWrite(fd, iov, count, offset, [&] { return NEXT(pwritev)(fd, iov, count, offset); });
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  return TracedWrite(fd, iov, count, offset,
                     [&] { return NEXT(pwritev64)(fd, iov, count, offset); });
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  return TracedWrite(fd, iov, count, offset,
                     [&] { return NEXT(pwritev2)(fd, iov, count, offset, flags); });
}

int ftruncate(int fd, off_t length) noexcept {
  return TracedFdCall(
      fd, Kind::kTruncate, [&] { return NEXT(ftruncate)(fd, length); },
      [&](RecordWriter& w) { w.Number(static_cast<uint64_t>(length)); });
}

int ftruncate64(int fd, off_t length) noexcept {
  return TracedFdCall(
      fd, Kind::kTruncate, [&] { return NEXT(ftruncate64)(fd, length); },
      [&](RecordWriter& w) { w.Number(static_cast<uint64_t>(length)); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  return TracedFdCall(
      fd, Kind::kFallocate, [&] { return NEXT(fallocate)(fd, mode, offset, length); },
      [&](RecordWriter& w) {
        w.Number(static_cast<uint64_t>(mode)).Number(offset).Number(length);
      });
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return TracedFdCall(
      fd, Kind::kFallocate, [&] { return NEXT(fallocate64)(fd, mode, offset, length); },
      [&](RecordWriter& w) {
        w.Number(static_cast<uint64_t>(mode)).Number(offset).Number(length);
      });
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  return TracedFdCall(
      fd, Kind::kFallocate, [&] { return NEXT(posix_fallocate)(fd, offset, length); },
      [&](RecordWriter& w) { w.Number(0).Number(offset).Number(length); });
}

int posix_fallocate64(int fd, off_t offset, off_t length) {
  return TracedFdCall(
      fd, Kind::kFallocate, [&] { return NEXT(posix_fallocate64)(fd, offset, length); },
      [&](RecordWriter& w) { w.Number(0).Number(offset).Number(length); });
}

int fsync(int fd) {
  return TracedFdCall(
      fd, Kind::kSync, [&] { return NEXT(fsync)(fd); }, [](RecordWriter& w) { w.Number(0); });
}

int fdatasync(int fd) {
  return TracedFdCall(
      fd, Kind::kSync, [&] { return NEXT(fdatasync)(fd); }, [](RecordWriter& w) { w.Number(1); });
}

int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
  return TracedFdCall(
      fd, Kind::kSyncRange, [&] { return NEXT(sync_file_range)(fd, offset, length, flags); },
      [&](RecordWriter& w) { w.Number(offset).Number(length); });
}

int rename(const char* from, const char* to) noexcept {
  return TracedTwoPaths(AT_FDCWD, from, AT_FDCWD, to, Kind::kRename, 0,
                        [&] { return NEXT(rename)(from, to); });
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) noexcept {
  return TracedTwoPaths(olddirfd, from, newdirfd, to, Kind::kRename, 0,
                        [&] { return NEXT(renameat)(olddirfd, from, newdirfd, to); });
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to,
              unsigned int flags) noexcept {
  return TracedTwoPaths(olddirfd, from, newdirfd, to, Kind::kRename, flags,
                        [&] { return NEXT(renameat2)(olddirfd, from, newdirfd, to, flags); });
}

int unlink(const char* path) noexcept {
  return TracedPathCall(
      AT_FDCWD, path, [&] { return NEXT(unlink)(path); },
      [](Recorder& r, const std::string& rel, const std::string&) { EmitRemoval(r, rel, false); });
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  return TracedPathCall(
      dirfd, path, [&] { return NEXT(unlinkat)(dirfd, path, flags); },
      [&](Recorder& r, const std::string& rel, const std::string&) {
        EmitRemoval(r, rel, (flags & AT_REMOVEDIR) != 0);
      });
}

int rmdir(const char* path) noexcept {
  return TracedPathCall(
      AT_FDCWD, path, [&] { return NEXT(rmdir)(path); },
      [](Recorder& r, const std::string& rel, const std::string&) { EmitRemoval(r, rel, true); });
}

int mkdir(const char* path, mode_t mode) noexcept {
  return TracedPathCall(
      AT_FDCWD, path, [&] { return NEXT(mkdir)(path, mode); }, EmitMkdir);
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  return TracedPathCall(
      dirfd, path, [&] { return NEXT(mkdirat)(dirfd, path, mode); }, EmitMkdir);
}

int link(const char* from, const char* to) noexcept {
  return TracedTwoPaths(AT_FDCWD, from, AT_FDCWD, to, Kind::kLink, 0,
                        [&] { return NEXT(link)(from, to); });
}

int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) noexcept {
  return TracedTwoPaths(olddirfd, from, newdirfd, to, Kind::kLink, 0,
                        [&] { return NEXT(linkat)(olddirfd, from, newdirfd, to, flags); });
}

}  // extern "C"
