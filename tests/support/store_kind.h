// store_kind.h -- the store kind a test runs against.
//
// The suites run once per kind with MQI_STORE set (tests/CMakeLists.txt);
// a test that is about one kind's own files skips itself on the others.
#ifndef TESTS_SUPPORT_STORE_KIND_H
#define TESTS_SUPPORT_STORE_KIND_H

#include <string>

namespace testsupport {

// "journal", "sqlite" or "postgresql" (for a postgresql:// location), as
// MQI_STORE chooses; "journal", the library's default, when it is unset
// or empty.  Any other value is returned as it is.
std::string StoreKind();

// Whether the store keeps its messages in the queue manager's folder on
// this machine (not on a database server).
bool StoreIsLocal();

}  // namespace testsupport

// Skips the running test, with `why`, unless the store kind is `kind`.
#define SKIP_UNLESS_STORE(kind, why)            \
  do {                                          \
    if (::testsupport::StoreKind() != (kind)) { \
      GTEST_SKIP() << (why);                    \
    }                                           \
  } while (0)

#endif  // TESTS_SUPPORT_STORE_KIND_H
