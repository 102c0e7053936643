// sqlite_store_files.cpp -- opening a SQLite queue manager and filling the
// folder of a new one.
#include "core/names.h"
#include "stores/sqlite/sqlite_schema.h"
#include "stores/sqlite/sqlite_store.h"

namespace mqi {

Status OpenSqliteStore(const std::string& name, std::unique_ptr<Store>* store) {
  auto sqlite = std::make_unique<SqliteStore>(name);
  Status status = sqlite->Open();
  if (!status.ok()) return status;
  *store = std::move(sqlite);
  return Ok();
}

Status FillSqliteFolder(const std::string& folder, const std::string& name, MQLONG ccsid) {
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

}  // namespace mqi
