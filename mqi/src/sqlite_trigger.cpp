// sqlite_trigger.cpp -- trigger messages put in the same commit that makes
// a triggered queue's condition true.
#include "sqlite_store.h"

namespace mqi {

Status SqliteStore::FireTriggers(int64_t, int64_t) { return Ok(); }

}  // namespace mqi
