// file_trust.h -- whether the files of a queue manager may be used.
//
// The owner of a queue manager and the members of its group share it: each
// of them may read and change every message.  Everybody else is kept out by
// the modes (folders 0770, files 0660).  A path that users outside its group
// can reach (any of the mode bits 0007), that belongs to neither the running
// user nor one of its groups, or that is a symbolic link or not of the kind
// expected is refused with 2035 before anything is read from or written to
// it: otherwise a stranger who made the folder, or put an empty journal
// segment in it, would read every message body written there.  Root is no
// exception, apart from files root owns.
#ifndef MQI_SRC_FILE_TRUST_H
#define MQI_SRC_FILE_TRUST_H

#include <sys/stat.h>

#include <string>

#include "core/status.h"

namespace mqi {

// The kind of entry a path must be.
enum class EntryKind { kFolder, kFile };

// Checks the lstat result `info` of `path` for kind `kind`.  Ok when it may
// be trusted; 2035 with "<path> is mode 0777, owner bob, group bob: <what
// is wrong>; refusing to use it" when not.  No locking; reads the process's
// user and groups on every call.
Status CheckTrust(const std::string& path, const struct stat& info, EntryKind kind);

// Checks the data directory: Ok when it is trusted, and also when it does
// not exist yet (*missing, when given, then set); 2035 when it may not be
// used, or SystemFailure's status when it cannot be looked at.
Status CheckDataDirTrust(bool* missing = nullptr);

// Checks every file of queue manager `name` (a valid name): the data
// directory, the queue manager's folder, each entry of the folder and of its
// journal/ subfolder.  Ok when all are trusted; 2058 when the queue manager
// has no folder; 2035 naming the path when one of them may not be used or
// cannot be read.  Takes no lock: entries that disappear while the folder is
// read (a rotated log, a removed database log) are passed over.
Status CheckQMgrTrust(const std::string& name);

}  // namespace mqi

#endif  // MQI_SRC_FILE_TRUST_H
