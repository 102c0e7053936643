// sqlite_store_files.cpp -- opening a SQLite queue manager and filling the
// folder of a new one.
#include "stores/sqlite/sqlite_catalog.h"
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
  return SqliteCatalog::CreateDatabase(folder, name, ccsid, CreateMessageTables);
}

}  // namespace mqi
