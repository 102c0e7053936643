// serve_snapshot.cpp -- reading one queue manager's figures.
#include "serve_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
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

// The put time the descriptor carries (UTC "YYYYMMDD" and "HHMMSSTH") in
// ms since the epoch; -1 when the fields do not hold a time.
int64_t PutTimeMs(const MQMD& md) {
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
  return static_cast<int64_t>(put) * 1000 + hundredths * 10;
}

// A first message browsed this long ago is browsed again even when nothing
// was taken off its queue: a put of a higher priority may have gone ahead
// of it.
constexpr int64_t kAgeRecheckMs = 30000;

// The ages of the first messages of the non-empty queues.  A queue whose
// dequeued count has not moved since its first message was browsed still
// has that message first (bar a put of a higher priority, see
// kAgeRecheckMs); the others are browsed, through one connection.  A queue
// that cannot be browsed keeps -1, and so do all when the queue manager
// takes no connection (stopped, quiescing).
void ReadOldestAges(const std::string& qmgr, int64_t now_ms, std::vector<QueueFigures>* queues,
                    AgeCache* ages) {
  std::map<std::string, AgeCache::Entry> kept;
  std::vector<QueueFigures*> to_browse;
  for (auto& q : *queues) {
    if (q.info.depth <= 0) continue;
    auto found = ages->queues.find(q.info.name);
    if (found != ages->queues.end() && found->second.dequeued == q.info.dequeued &&
        now_ms - found->second.browsed_ms < kAgeRecheckMs) {
      q.oldest_age_seconds = static_cast<double>(
                                 std::max<int64_t>(0, now_ms - found->second.put_ms)) /
                             1000.0;
      kept.insert(*found);
    } else {
      to_browse.push_back(&q);
    }
  }
  Connection connection;
  if (!to_browse.empty() && connection.Connect(qmgr) == MQRC_NONE) {
    for (QueueFigures* q : to_browse) {
      QueueHandle handle(connection);
      if (handle.Open(q->info.name, MQOO_BROWSE | MQOO_FAIL_IF_QUIESCING) != MQRC_NONE) continue;
      MQMD md = MQMD_DEFAULT;
      MQGMO gmo = MQGMO_DEFAULT;
      gmo.Options = MQGMO_BROWSE_FIRST | MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_NO_WAIT |
                    MQGMO_FAIL_IF_QUIESCING;
      MQBYTE byte = 0;
      MQLONG length = 0, cc = MQCC_FAILED, reason = MQRC_NONE;
      MQGET(connection.hconn(), handle.hobj(), &md, &gmo, sizeof byte, &byte, &length, &cc,
            &reason);
      if (cc == MQCC_FAILED && reason != MQRC_TRUNCATED_MSG_ACCEPTED) continue;
      int64_t put_ms = PutTimeMs(md);
      if (put_ms < 0) continue;
      q->oldest_age_seconds = static_cast<double>(std::max<int64_t>(0, now_ms - put_ms)) / 1000.0;
      kept[q->info.name] = AgeCache::Entry{q->info.dequeued, put_ms, now_ms};
    }
  }
  ages->queues.swap(kept);  // the queues now empty or gone drop out
}

}  // namespace

QMgrSnapshot TakeSnapshot(const std::string& name, AgeCache* ages) {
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
  if (snap.info.state == mqadmin::QMgrState::kRunning)
    ReadOldestAges(name, snap.taken_at_ms, &snap.queues, ages);
  std::vector<mqadmin::SetAsideMessage> set_aside;
  if (mqadmin::ListSetAside(name, &set_aside).ok())
    snap.set_aside = static_cast<int64_t>(set_aside.size());
  int64_t entries = 0;
  auto count = [&entries](const std::string&) {
    ++entries;
  };
  ForEachLine(snap.info.error_log + ".1", count);
  ForEachLine(snap.info.error_log, count);
  snap.error_log_entries = entries;
  // The messages of a PostgreSQL queue manager live in its server; the
  // local folder holds only its descriptor and log, so no size is claimed.
  if (snap.store_kind != "postgresql") {
    snap.store_bytes = TreeBytes(std::filesystem::path(snap.info.error_log).parent_path().string());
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
