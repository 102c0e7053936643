// store_kind.cpp -- see store_kind.h.
#include "support/store_kind.h"

#include <cstdlib>

namespace testsupport {

// Derives the store kind from MQI_STORE afresh on each call, giving both PostgreSQL URL schemes
// one name.
std::string StoreKind() {
  const char* chosen = std::getenv("MQI_STORE");
  std::string store = chosen != nullptr ? chosen : "";
  if (store.empty()) return "journal";
  // Searching back from position 0 matches only a prefix.
  if (store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0)
    return "postgresql";
  return store;
}

bool StoreIsLocal() { return StoreKind() != "postgresql"; }

}  // namespace testsupport
