// disk_sync.cpp -- the disk's limit: synchronous 4 KiB writes per second.
//
// A commit that must survive a power failure costs at least one write and
// one fdatasync on the data directory's file system.  This measures that
// floor: 4 KiB written into a file that is already allocated and written
// once (so no write extends the file or converts an unwritten extent),
// each write followed by fdatasync.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "disk_sync.h"
#include "report.h"

namespace bench {

namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kFileSize = 64u << 20;  // 64 MiB: the writes cycle over it

// Writes the whole of data at offset, retrying short writes.  False on an
// error, with errno set.
bool WriteAll(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t done = pwrite(fd, data, size, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
    offset += done;
  }
  return true;
}

// Fills the file with kFileSize bytes and syncs it, so that the timed
// writes only overwrite blocks already on disk.
bool Preallocate(int fd) {
  std::vector<char> chunk(1u << 20, 0);
  for (size_t at = 0; at < kFileSize; at += chunk.size())
    if (!WriteAll(fd, chunk.data(), chunk.size(), static_cast<off_t>(at))) return false;
  return fsync(fd) == 0;
}

}  // namespace

// Contract in disk_sync.h.
int OpenSyncFile(const std::string& dir, std::string* path) {
  *path = dir + "/disk-sync.bench";
  int fd = open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "disk: cannot create %s: %s\n", path->c_str(), std::strerror(errno));
    return -1;
  }
  if (!Preallocate(fd)) {
    std::fprintf(stderr, "disk: cannot fill %s: %s\n", path->c_str(), std::strerror(errno));
    close(fd);
    unlink(path->c_str());
    return -1;
  }
  return fd;
}

// Contract in disk_sync.h.
int64_t TimeSyncs(int fd, double seconds, double* elapsed) {
  static int64_t cursor = 0;  // the writes go on cycling over the file
  char block[kBlock];
  std::memset(block, 'k', sizeof block);
  int64_t writes = 0;
  double start = NowSeconds();
  *elapsed = 0;
  while (*elapsed < seconds) {
    off_t offset = static_cast<off_t>((static_cast<size_t>(cursor) * kBlock) % kFileSize);
    if (!WriteAll(fd, block, sizeof block, offset) || fdatasync(fd) != 0) {
      std::fprintf(stderr, "disk: write or sync failed: %s\n", std::strerror(errno));
      return -1;
    }
    ++writes;
    ++cursor;
    *elapsed = NowSeconds() - start;
  }
  return writes;
}

// --dir DIR (default ".") --seconds S (default 3).  Prints the rate of
// 4 KiB write + fdatasync pairs.  Returns 0, or 1 when the file cannot be
// made or written.
int RunDiskSync(const Options& options) {
  std::string dir = options.Text("dir", ".");
  double seconds = static_cast<double>(options.Number("seconds", 3));
  std::string path;
  int fd = OpenSyncFile(dir, &path);
  if (fd < 0) return 1;
  double elapsed = 0;
  int64_t writes = TimeSyncs(fd, seconds, &elapsed);
  close(fd);
  unlink(path.c_str());
  if (writes < 0) return 1;
  Report("disk", {{"syncs_per_s", Fixed(static_cast<double>(writes) / elapsed, 0)},
                  {"writes", std::to_string(writes)},
                  {"seconds", Fixed(elapsed, 2)}});
  return 0;
}

}  // namespace bench
