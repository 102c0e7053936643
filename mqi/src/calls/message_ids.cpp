// message_ids.cpp -- unique identifiers; see message_ids.h.
#include "calls/message_ids.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/process_id.h"

namespace mqi {

namespace {

// Writes `value` big-endian into `bytes` bytes at `out`.
void PutBigEndian(MQBYTE* out, uint64_t value, int bytes) {
  // Filled from the last byte backwards: 0x0102 in four bytes becomes 00 00 01 02, and higher bits
  // that don't fit are dropped.
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<MQBYTE>(value & 0xff);
    value >>= 8;
  }
}

std::mutex id_mutex;
pid_t prefix_pid = 0;
MQBYTE prefix[16];
uint64_t counter = 0;

// Makes the 16-byte prefix for this process.
void MakePrefix() {
  using namespace std::chrono;
  uint64_t micros = static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  PutBigEndian(prefix, micros, 8);
  prefix_pid = CurrentProcessId();
  PutBigEndian(prefix + 8, static_cast<uint64_t>(prefix_pid), 4);
  uint32_t random = 0;
  // A failed or short read falls back to bits mixed from the clock.
  if (::getrandom(&random, sizeof random, 0) != sizeof random)
    random = static_cast<uint32_t>(micros * 2654435761u);
  PutBigEndian(prefix + 12, random, 4);
  counter = 0;
}

}  // namespace

void NewMessageId(MQBYTE24 id) {
  std::lock_guard<std::mutex> lock(id_mutex);
  // A forked child inherits the parent's prefix and counter, so without this test both would issue
  // the same ids.
  if (prefix_pid != CurrentProcessId()) MakePrefix();
  for (int i = 0; i < 16; ++i) id[i] = prefix[i];
  // Incremented before use, so a new prefix starts at 1; these 8 bytes complete the 24.
  PutBigEndian(id + 16, ++counter, 8);
}

}  // namespace mqi
