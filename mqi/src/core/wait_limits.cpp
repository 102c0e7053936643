// wait_limits.cpp -- see wait_limits.h.
#include "core/wait_limits.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "mqi_admin.h"

namespace mqi {

namespace {

// Set from a signal handler: it has to be a lock-free atomic.
std::atomic<bool> interrupt_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

// Only a value that is entirely digits within range counts: "5000" gives 5000, but "30s" falls
// back because strtol stops at the "s" and *end is not the terminator. A number too big for long
// comes back clamped to the largest or smallest long, which the range test also refuses.
int WaitLimitMs(const char* name, int fallback) {
  constexpr long kLongest = 3600000;
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > kLongest) return fallback;
  return static_cast<int>(value);
}

std::string WaitText(int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Three digits keep the leading zeros: 1050 ms gives ".050", trimmed to ".05", so the text is
    // "1.05 s".
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03d", static_cast<int>(ms % 1000));
    std::string fraction(digits);
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text + " s";
}

bool WaitsInterrupted() { return interrupt_requested.load(std::memory_order_relaxed); }

}  // namespace mqi

namespace mqadmin {

void InterruptWaits() { mqi::interrupt_requested.store(true, std::memory_order_relaxed); }

}  // namespace mqadmin
