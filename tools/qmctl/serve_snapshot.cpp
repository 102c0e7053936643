// serve_snapshot.cpp -- reading one queue manager's figures.
#include "serve_snapshot.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>

#include "connection.h"

namespace qmctl {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each line of the file at `path` handed to `line`; nothing when it does
// not exist.  Lines longer than the buffer count once.
template <typename LineFn>
void ForEachLine(const std::string& path, LineFn line) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return;
  std::string current;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        line(current);
        current.clear();
      } else if (current.size() < 4096) {
        current += buffer[i];
      }
    }
  }
  if (!current.empty()) line(current);
  std::fclose(file);
}

// The disk space of every regular file under `folder` (blocks in use,
// not apparent sizes: a store may reserve its files ahead sparsely),
// symlinks not followed.
int64_t TreeBytes(const std::string& folder) {
  int64_t total = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info;
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
      total += static_cast<int64_t>(info.st_blocks) * 512;
  }
  return error ? -1 : total;
}

// Seconds since the put time the descriptor carries (UTC "YYYYMMDD" and
// "HHMMSSTH"); -1 when the fields do not hold a time.
double AgeFromPutTime(const MQMD& md, int64_t now_ms) {
  auto digits = [](const MQCHAR* field, int from, int count, int* value) {
    int v = 0;
    for (int i = from; i < from + count; ++i) {
      if (field[i] < '0' || field[i] > '9') return false;
      v = v * 10 + (field[i] - '0');
    }
    *value = v;
    return true;
  };
  int year, month, day, hour, minute, second, hundredths;
  if (!digits(md.PutDate, 0, 4, &year) || !digits(md.PutDate, 4, 2, &month) ||
      !digits(md.PutDate, 6, 2, &day) || !digits(md.PutTime, 0, 2, &hour) ||
      !digits(md.PutTime, 2, 2, &minute) || !digits(md.PutTime, 4, 2, &second) ||
      !digits(md.PutTime, 6, 2, &hundredths))
    return -1;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t put = timegm(&tm);
  if (put == static_cast<time_t>(-1)) return -1;
  double age = (static_cast<double>(now_ms) - (static_cast<double>(put) * 1000 + hundredths * 10)) / 1000;
  return age < 0 ? 0 : age;
}

// The ages of the first messages of the non-empty queues, through one
// connection; the queues it cannot browse keep -1.  A queue manager that
// takes no connection (stopped, quiescing) leaves them all -1.
void ReadOldestAges(const std::string& qmgr, std::vector<QueueFigures>* queues) {
  bool any = false;
  for (const auto& q : *queues) any = any || q.info.depth > 0;
  if (!any) return;
  Connection connection;
  if (connection.Connect(qmgr) != MQRC_NONE) return;
  for (auto& q : *queues) {
    if (q.info.depth <= 0) continue;
    QueueHandle handle(connection);
    if (handle.Open(q.info.name, MQOO_BROWSE | MQOO_FAIL_IF_QUIESCING) != MQRC_NONE) continue;
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_BROWSE_FIRST | MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_NO_WAIT |
                  MQGMO_FAIL_IF_QUIESCING;
    MQBYTE byte = 0;
    MQLONG length = 0, cc = MQCC_FAILED, reason = MQRC_NONE;
    MQGET(connection.hconn(), handle.hobj(), &md, &gmo, sizeof byte, &byte, &length, &cc, &reason);
    if (cc != MQCC_FAILED || reason == MQRC_TRUNCATED_MSG_ACCEPTED)
      q.oldest_age_seconds = AgeFromPutTime(md, NowMs());
  }
}

}  // namespace

QMgrSnapshot TakeSnapshot(const std::string& name) {
  QMgrSnapshot snap;
  snap.taken_at_ms = NowMs();
  snap.status = mqadmin::GetQueueManager(name, &snap.info);
  if (!snap.status.ok()) return snap;
  snap.store_kind = snap.info.store.substr(0, snap.info.store.find(' '));
  std::vector<mqadmin::QueueInfo> queues;
  snap.status = mqadmin::ShowQueues(name, "", &queues);
  if (!snap.status.ok()) return snap;
  snap.queues.reserve(queues.size());
  for (auto& q : queues) snap.queues.push_back(QueueFigures{std::move(q), -1});
  if (snap.info.state == mqadmin::QMgrState::kRunning) ReadOldestAges(name, &snap.queues);
  std::vector<mqadmin::SetAsideMessage> set_aside;
  if (mqadmin::ListSetAside(name, &set_aside).ok())
    snap.set_aside = static_cast<int64_t>(set_aside.size());
  int64_t entries = 0;
  auto count = [&entries](const std::string&) { ++entries; };
  ForEachLine(snap.info.error_log + ".1", count);
  ForEachLine(snap.info.error_log, count);
  snap.error_log_entries = entries;
  // The messages of a PostgreSQL queue manager live in its server; the
  // local folder holds only its descriptor and log, so no size is claimed.
  if (snap.store_kind != "postgresql") {
    snap.store_bytes =
        TreeBytes(std::filesystem::path(snap.info.error_log).parent_path().string());
  }
  return snap;
}

mqadmin::AdminStatus ErrorLogTail(const std::string& name, std::size_t lines,
                                  std::vector<std::string>* out) {
  out->clear();
  std::string path;
  mqadmin::AdminStatus status = mqadmin::ErrorLogPath(name, &path);
  if (!status.ok()) return status;
  std::deque<std::string> tail;
  auto keep = [&](const std::string& line) {
    tail.push_back(line);
    if (tail.size() > lines) tail.pop_front();
  };
  ForEachLine(path + ".1", keep);
  ForEachLine(path, keep);
  out->assign(tail.begin(), tail.end());
  return status;
}

}  // namespace qmctl
