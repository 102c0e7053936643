// serve_snapshot.cpp -- reading one queue manager's figures.
#include "serve_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>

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

// The line count of the file at `path`, counted again only when its size
// or change time differ from *mark (then updated); 0 when it is missing.
int64_t LinesOf(const std::string& path, SnapshotMemory::LogMark* mark, int64_t* lines) {
  struct stat info;
  SnapshotMemory::LogMark now;
  if (::stat(path.c_str(), &info) == 0) {
    now.size = static_cast<int64_t>(info.st_size);
    now.changed_ns = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  }
  if (now.size != mark->size || now.changed_ns != mark->changed_ns) {
    int64_t count = 0;
    if (now.size >= 0) ForEachLine(path, [&count](const std::string&) { ++count; });
    *lines = count;
    *mark = now;
  }
  return *lines;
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

// A first message browsed this long ago is browsed again even when the
// queue's counts did not move: a message set aside or restored moves the
// depth alone, and a store may miss a count; this bounds how long such an
// age stays wrong.
constexpr int64_t kAgeRecheckMs = 300000;

// The ages of the first messages of the non-empty queues.  A queue whose
// put and got counts and depth have not moved since its first message was
// browsed still has that message first: nothing was taken off it, and
// nothing came that could go ahead of it (a put of a higher priority).  The
// others are browsed, through one connection.  A queue that cannot be
// browsed keeps -1, and so do all when the queue manager takes no
// connection (stopped, quiescing).
void ReadOldestAges(const std::string& qmgr, int64_t now_ms, std::vector<QueueFigures>* queues,
                    std::map<std::string, SnapshotMemory::Age>* ages) {
  std::map<std::string, SnapshotMemory::Age> kept;
  std::vector<QueueFigures*> to_browse;
  for (auto& q : *queues) {
    if (q.info.depth <= 0) continue;
    auto found = ages->find(q.info.name);
    if (found != ages->end() && found->second.dequeued == q.info.dequeued &&
        found->second.enqueued == q.info.enqueued && found->second.depth == q.info.depth &&
        now_ms >= found->second.browsed_ms && now_ms - found->second.browsed_ms < kAgeRecheckMs) {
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
      kept[q->info.name] = SnapshotMemory::Age{q->info.dequeued, q->info.enqueued, q->info.depth,
                                               put_ms, now_ms};
    }
  }
  ages->swap(kept);  // the queues now empty or gone drop out
}

}  // namespace

QMgrSnapshot TakeSnapshot(const std::string& name, SnapshotMemory* memory) {
  QMgrSnapshot snap;
  snap.taken_at_ms = NowMs();
  bool measure = memory->store_bytes_ms == 0 ||
                 snap.taken_at_ms - memory->store_bytes_ms >= kStoreSizeReuseMs ||
                 snap.taken_at_ms < memory->store_bytes_ms;
  mqadmin::QMgrFigures figures;
  snap.status = mqadmin::ReadQMgrFigures(name, measure, &figures);
  snap.info = std::move(figures.info);
  if (!snap.status.ok()) return snap;
  snap.store_kind = snap.info.store.substr(0, snap.info.store.find(' '));
  snap.queues.reserve(figures.queues.size());
  for (auto& q : figures.queues) snap.queues.push_back(QueueFigures{std::move(q), -1});
  if (snap.info.state == mqadmin::QMgrState::kRunning)
    ReadOldestAges(name, snap.taken_at_ms, &snap.queues, &memory->ages);
  else memory->ages.clear();
  snap.set_aside = figures.set_aside;
  snap.error_log_entries = LinesOf(snap.info.error_log + ".1", &memory->rotated_mark,
                                   &memory->rotated_lines) +
                           LinesOf(snap.info.error_log, &memory->log_mark, &memory->log_lines);
  if (measure) {
    // A size that could not be read is asked for again next time.
    memory->store_bytes = figures.store_bytes;
    memory->store_bytes_ms = figures.store_bytes < 0 ? 0 : snap.taken_at_ms;
  }
  snap.store_bytes = memory->store_bytes;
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
