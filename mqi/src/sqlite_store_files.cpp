// sqlite_store_files.cpp -- creating, finding and removing the folders of
// SQLite queue managers.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "names.h"
#include "sqlite_schema.h"
#include "sqlite_store.h"

namespace mqi {

Status OpenStore(const std::string& name, std::unique_ptr<Store>* store) {
  if (!IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid");
  auto sqlite = std::make_unique<SqliteStore>(name);
  Status status = sqlite->Open();
  if (!status.ok()) return status;
  *store = std::move(sqlite);
  return Ok();
}

// Fills a new folder with the database and side files of `name`.
static Status FillNewFolder(const std::string& folder, const std::string& name, MQLONG ccsid) {
  QMgrPaths paths;
  paths.database = folder + "/qm.db";
  paths.locks = folder + "/connections.lock";
  paths.notify = folder + "/notify";
  for (const std::string* path : {&paths.database, &paths.locks, &paths.notify}) {
    Status status = CreatePrivateFile(*path);
    if (!status.ok()) return status;
  }
  Db db;
  Status status = db.Open(paths.database, false);
  if (status.ok()) status = ConfigureConnection(&db);
  if (status.ok()) status = CreateSchema(&db, name, ccsid);
  return status;
}

Status CreateStore(const std::string& name, MQLONG ccsid) {
  if (!IsValidObjectName(name))
    return Fail(MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid");
  Status status = EnsureDataDir();
  if (!status.ok()) return status;
  QMgrPaths paths = PathsFor(name);
  if (::access(paths.folder.c_str(), F_OK) == 0)
    return Fail(MQRC_OBJECT_ALREADY_EXISTS, "queue manager " + name + " exists");
  // Build the folder under a name no queue manager can have ('-' is not a
  // name character), then rename it into place: a crash never leaves a
  // half-made queue manager behind under its real name.
  std::string temp = DataDir() + "/.creating-XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr)
    return Fail(errno == EACCES ? MQRC_NOT_AUTHORIZED : MQRC_UNEXPECTED_ERROR,
                "mkdtemp " + temp + ": " + std::strerror(errno));
  if (::chmod(temp.c_str(), 0770) != 0) status = Fail(MQRC_UNEXPECTED_ERROR, "chmod " + temp);
  if (status.ok()) status = FillNewFolder(temp, name, ccsid);
  if (status.ok() && ::rename(temp.c_str(), paths.folder.c_str()) != 0)
    status = errno == EEXIST || errno == ENOTEMPTY
                 ? Fail(MQRC_OBJECT_ALREADY_EXISTS, "queue manager " + name + " exists")
                 : Fail(MQRC_UNEXPECTED_ERROR, "rename " + temp + ": " + std::strerror(errno));
  if (!status.ok()) RemoveTree(temp);
  return status;
}

Status DestroyStore(const std::string& name) {
  std::unique_ptr<Store> store;
  Status status = OpenStore(name, &store);
  if (!status.ok()) return status;
  int live = 0;
  status = store->CountLiveConnections(&live);
  if (!status.ok()) return status;
  if (live > 0)
    return Fail(MQRC_OBJECT_IN_USE, "queue manager " + name + " has " + std::to_string(live) +
                                        " connection(s)");
  store.reset();
  // Move it out of the way first so no new connection can find it.
  static std::atomic<int> counter{0};
  std::string doomed = DataDir() + "/.deleting-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++);
  QMgrPaths paths = PathsFor(name);
  if (::rename(paths.folder.c_str(), doomed.c_str()) != 0)
    return Fail(MQRC_UNEXPECTED_ERROR, "rename " + paths.folder + ": " + std::strerror(errno));
  RemoveTree(doomed);
  ClearDefaultQMgr(name);
  return Ok();
}

Status ListStores(std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(DataDir().c_str());
  if (dir == nullptr) return Ok();  // no data directory yet: no queue managers
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name;
    if (!QMgrFromFolder(entry->d_name, &name)) continue;
    if (::access(PathsFor(name).database.c_str(), F_OK) != 0) continue;
    names->push_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return Ok();
}

}  // namespace mqi
