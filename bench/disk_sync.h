// disk_sync.h -- timed 4 KiB write + fdatasync pairs, the disk's limit for
// commits that must survive a power failure, for any benchmark that pairs
// its figures with it.
#ifndef KRQ_BENCH_DISK_SYNC_H
#define KRQ_BENCH_DISK_SYNC_H

#include <cstdint>
#include <string>

namespace bench {

// Creates dir/disk-sync.bench, filled and synced once so that the timed
// writes only overwrite blocks on disk.  Returns its descriptor (the
// caller closes it and removes *path), or -1 with a message on error.
int OpenSyncFile(const std::string& dir, std::string* path);

// Writes 4 KiB blocks into the file of fd, each followed by fdatasync,
// for about seconds; *elapsed receives the time taken.  Returns the
// number of pairs, or -1 with a message when a write or sync failed.
int64_t TimeSyncs(int fd, double seconds, double* elapsed);

}  // namespace bench

#endif  // KRQ_BENCH_DISK_SYNC_H
