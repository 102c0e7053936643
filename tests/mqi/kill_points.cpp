// kill_points.cpp -- the queue manager's fault points as the crash tests
// use them: when $MQI_JOURNAL_KILL names a point (optionally "point:N" for
// its N-th arrival in this process), the process kills itself there with
// SIGKILL; when $MQI_JOURNAL_STOP names one (same form), it stops itself
// there with SIGSTOP, once, and goes on when continued.  Linked only into
// test programs.
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Whether `point` arriving now is the one `wanted` ("point" or "point:N")
// names; `arrivals` counts its arrivals so far.
bool Wanted(const char* wanted, const char* point, long* arrivals) {
  if (wanted == nullptr) return false;
  size_t len = std::strlen(point);
  if (std::strncmp(wanted, point, len) != 0 || (wanted[len] != '\0' && wanted[len] != ':'))
    return false;
  long nth = wanted[len] == ':' ? std::strtol(wanted + len + 1, nullptr, 10) : 1;
  return ++*arrivals == nth || (nth < 1 && *arrivals == 1);
}

}  // namespace

extern "C" void mqi_test_fault_point(const char* point) {
  static const char* kill_at = std::getenv("MQI_JOURNAL_KILL");
  static const char* stop_at = std::getenv("MQI_JOURNAL_STOP");
  static long kill_arrivals = 0;
  static long stop_arrivals = 0;
  if (Wanted(kill_at, point, &kill_arrivals)) std::raise(SIGKILL);
  if (Wanted(stop_at, point, &stop_arrivals)) std::raise(SIGSTOP);
}
