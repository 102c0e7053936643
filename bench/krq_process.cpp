// krq_process.cpp -- see krq_process.h.
#include "krq_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "clock.h"
#include "mqi_session.h"

namespace bench {

// Replaces any earlier krq.ini with one key=value line per setting, in the order given.
bool WriteKrqIni(const std::string& work_dir, const Settings& settings) {
  // The result is ignored because the directory may already exist; a real failure shows up in the
  // fopen below.
  mkdir(work_dir.c_str(), 0700);
  std::string path = work_dir + "/krq.ini";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  for (const auto& [key, value] : settings)
    std::fprintf(file, "%s=%s\n", key.c_str(), value.c_str());
  // Buffered text may reach the disk only here, so a write error can first appear at the close.
  bool ok = std::fclose(file) == 0;
  if (!ok) std::perror(path.c_str());
  return ok;
}

Settings StandardSettings(const std::string& qmgr, int outputs, bool logging, int timeout) {
  Settings settings = {{"QMgrName", qmgr},
                       {"InputQName", InputQueueName()},
                       {"DestructiveGet", "Y"},
                       {"PerformLogging", logging ? "Y" : "N"},
                       {"TimeOut", std::to_string(timeout)},
                       {"GetBufferSize", "65536"},
                       {"OutputQCount", std::to_string(outputs)}};
  for (int k = 1; k <= outputs; ++k) {
    char key[32];
    // Two digits, zero-padded: k = 1 gives OutputQName01, k = 12 gives OutputQName12.
    std::snprintf(key, sizeof key, "OutputQName%02d", k);
    settings.emplace_back(key, OutputQueueName(k));
  }
  return settings;
}

// The child changes into work_dir so that krq.ini, krq.log and the
// archive all stay there.
pid_t StartKrq(const std::string& krq, const std::string& work_dir) {
  std::string out = work_dir + "/krq.out";
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return -1;
  }
  if (pid == 0) {
    // Opened before the chdir, since a relative work_dir would no longer resolve after it.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    if (chdir(work_dir.c_str()) != 0) _exit(126);
    // execl does not search PATH, and a relative krq is resolved from work_dir. If it fails, 127
    // reaches WaitKrq as the exit status.
    execl(krq.c_str(), krq.c_str(), "-i", "krq.ini", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The RssAnon of process `pid` in KiB, or 0 when it cannot be read.
static long PrivateKib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr)
    if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::strtol(line + 8, nullptr, 10);
  std::fclose(file);
  return kib;
}

KrqCost WaitKrq(pid_t pid, double start_seconds) {
  KrqCost cost;
  // Passing -1 on to wait4 would wait for any child.
  if (pid < 0) return cost;
  // The sampler runs beside the blocking wait, so the wall time keeps its
  // precision whatever the sampling interval.
  std::atomic<bool> ended{false};
  std::atomic<long> peak_private{0};
  // Polls about every 5 ms, so a shorter peak can be missed. A failed read gives 0 and leaves the
  // peak as it is.
  std::thread sampler([&] {
    while (!ended.load()) {
      long kib = PrivateKib(pid);
      if (kib > peak_private.load()) peak_private.store(kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int status = 0;
  rusage usage{};
  pid_t done = -1;
  do {
    done = wait4(pid, &status, 0, &usage);
  } while (done < 0 && errno == EINTR);
  // Taken before the join, which may last one more sampling sleep.
  cost.wall_seconds = NowSeconds() - start_seconds;
  ended.store(true);
  sampler.join();
  cost.max_private_kib = peak_private.load();
  if (done != pid) return cost;
  // User plus system time: 1 s + 2 s and 300000 us + 900000 us give 3 + 1.2 = 4.2 s.
  cost.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.max_rss_kib = usage.ru_maxrss;
  // Death by a signal becomes -1, so a caller testing for 0 rejects it.
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return cost;
}

// The clock starts before the fork, so wall_seconds includes process start-up.
KrqCost RunKrq(const std::string& krq, const std::string& work_dir) {
  double start = NowSeconds();
  return WaitKrq(StartKrq(krq, work_dir), start);
}

}  // namespace bench
