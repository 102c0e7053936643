// kill_points.cpp -- the queue manager's fault points as the crash tests
// use them: when $MQI_JOURNAL_KILL names a point (optionally "point:N" for
// its N-th arrival in this process), the process kills itself there with
// SIGKILL.  Linked only into test programs.
#include <csignal>
#include <cstdlib>
#include <cstring>

extern "C" void mqi_test_fault_point(const char* point) {
  static const char* wanted = std::getenv("MQI_JOURNAL_KILL");
  if (wanted == nullptr) return;
  size_t len = std::strlen(point);
  if (std::strncmp(wanted, point, len) != 0 || (wanted[len] != '\0' && wanted[len] != ':')) return;
  static long arrivals = 0;
  long nth = wanted[len] == ':' ? std::strtol(wanted + len + 1, nullptr, 10) : 1;
  if (++arrivals >= nth) std::raise(SIGKILL);
}
