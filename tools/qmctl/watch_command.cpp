// watch_command.cpp -- qmctl watch: a live view of a queue manager's queues.
//
// Each refresh reads the queues through the admin interface (the counters,
// so it costs the same on a deep queue as on an empty one) and shows, per
// queue, the depth, the messages in and out per second since the previous
// refresh, the open input and output handles and the uncommitted messages.
// On a terminal the screen is redrawn; otherwise each refresh is one plain
// line per queue (or one JSON object per queue with --json), so the output
// can be logged or piped.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "report.h"
#include "text_table.h"

namespace qmctl {
namespace {

using Clock = std::chrono::steady_clock;

// What the previous refresh saw of one queue.
struct Seen {
  int64_t enqueued = 0;
  int64_t dequeued = 0;
};

// "2026-12-18T20:55:01Z".
std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// One decimal: "12.5".
std::string Rate(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Sleeps `seconds`, in short slices so that Ctrl-C ends it at once.
void SleepUnlessInterrupted(double seconds) {
  auto until = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!Interrupted() && Clock::now() < until) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
  }
}

// The queues asked for, in the order asked, or every queue.  Reports an
// unknown one and returns false.
bool Select(const std::vector<mqadmin::QueueInfo>& all, const std::vector<std::string>& names,
            std::vector<const mqadmin::QueueInfo*>* out) {
  out->clear();
  if (names.empty()) {
    for (const auto& q : all) out->push_back(&q);
    return true;
  }
  for (const std::string& name : names) {
    const mqadmin::QueueInfo* found = nullptr;
    for (const auto& q : all) {
      if (q.name == name) found = &q;
    }
    if (found == nullptr) {
      ReportReason("watch queue " + name, MQRC_UNKNOWN_OBJECT_NAME, "; no such queue");
      return false;
    }
    out->push_back(found);
  }
  return true;
}

// The terminal's width in columns: the window's, else $COLUMNS, else 80.
std::size_t TerminalWidth() {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  long from_env = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
  return from_env > 0 && from_env < 10000 ? static_cast<std::size_t>(from_env) : 80;
}

// `rows` under `header` as PrintTable lays them out, one string a line.
std::vector<std::string> TableLines(const TableRow& header, const std::vector<TableRow>& rows) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return {};
  PrintTable(out, header, rows);
  std::fclose(out);
  std::vector<std::string> lines;
  std::string all(text, size);
  std::free(text);
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The screen: a title and the table, every line at most `width` columns
// (short headers first, then cut), so that a narrow terminal never wraps
// and the redraw stays in place.
void DrawScreen(const std::string& title, const std::vector<TableRow>& rows, std::size_t width) {
  std::vector<std::string> lines = TableLines(
      {"QUEUE", "DEPTH", "IN/S", "OUT/S", "INPUTS", "OUTPUTS", "UNCOMMITTED"}, rows);
  std::size_t widest = 0;
  for (const std::string& line : lines) widest = std::max(widest, line.size());
  if (widest > width) lines = TableLines({"QUEUE", "DEPTH", "IN", "OUT", "I", "O", "UNC"}, rows);
  std::string screen = "\x1b[H\x1b[2J";
  std::vector<std::string> all{title, ""};
  all.insert(all.end(), lines.begin(), lines.end());
  for (const std::string& line : all) {
    // Names and figures are ASCII: a byte is a column.
    screen += line.size() > width ? line.substr(0, width) : line;
    screen += '\n';
  }
  std::fwrite(screen.data(), 1, screen.size(), stdout);
}

}  // namespace

// Refreshes until Ctrl-C (or `count` refreshes, when not 0).
int WatchCommand(const WatchOptions& o) {
  mqadmin::QMgrInfo info;
  mqadmin::AdminStatus status = mqadmin::GetQueueManager(o.qmgr, &info);
  if (!status.ok()) {
    ReportAdminFailure("watch " + (o.qmgr.empty() ? std::string("the default queue manager")
                                                  : "queue manager " + o.qmgr),
                       status);
    return kExitFailure;
  }
  InstallInterruptHandlers();
  const bool screen = !o.json && isatty(STDOUT_FILENO) == 1;
  std::map<std::string, Seen> seen;
  Clock::time_point previous{};
  for (int64_t refresh = 0; !Interrupted() && (o.count == 0 || refresh < o.count); ++refresh) {
    if (refresh > 0) SleepUnlessInterrupted(o.interval_seconds);
    if (Interrupted()) break;
    // The state as of this refresh: a stopped or quiescing queue manager
    // is shown as such (its queues still are).
    mqadmin::QMgrInfo now_info;
    if (mqadmin::GetQueueManager(info.name, &now_info).ok()) info.state = now_info.state;
    const char* state = mqadmin::QMgrStateName(info.state);
    std::vector<mqadmin::QueueInfo> all;
    status = mqadmin::ShowQueues(info.name, "", &all);
    Clock::time_point now = Clock::now();
    if (!status.ok()) {
      ReportAdminFailure("watch queue manager " + info.name, status);
      return kExitFailure;
    }
    std::vector<const mqadmin::QueueInfo*> queues;
    if (!Select(all, o.queues, &queues)) return kExitFailure;
    double elapsed = std::chrono::duration<double>(now - previous).count();
    std::string stamp = UtcNow();
    std::vector<TableRow> rows;
    for (const mqadmin::QueueInfo* q : queues) {
      auto last = seen.find(q->name);
      bool known = refresh > 0 && last != seen.end() && elapsed > 0;
      double in = known ? static_cast<double>(q->enqueued - last->second.enqueued) / elapsed : 0;
      double out = known ? static_cast<double>(q->dequeued - last->second.dequeued) / elapsed : 0;
      seen[q->name] = {q->enqueued, q->dequeued};
      if (o.json) {
        nlohmann::ordered_json line{{"time", stamp},
                                    {"qmgr", info.name},
                                    {"queue", q->name},
                                    {"depth", q->depth},
                                    {"in_per_s", nullptr},
                                    {"out_per_s", nullptr},
                                    {"open_input", q->open_input},
                                    {"open_output", q->open_output},
                                    {"uncommitted", q->uncommitted},
                                    {"state", state}};
        if (known) {
          line["in_per_s"] = in;
          line["out_per_s"] = out;
        }
        std::printf("%s\n", line.dump().c_str());
      } else if (!screen) {
        std::printf(
            "%s %s %s depth=%lld in_per_s=%s out_per_s=%s open_input=%d open_output=%d "
            "uncommitted=%lld state=%s\n",
            stamp.c_str(), info.name.c_str(), q->name.c_str(), static_cast<long long>(q->depth),
            known ? Rate(in).c_str() : "-", known ? Rate(out).c_str() : "-", q->open_input,
            q->open_output, static_cast<long long>(q->uncommitted), state);
      } else {
        rows.push_back({q->name, std::to_string(q->depth), known ? Rate(in) : "-",
                        known ? Rate(out) : "-", std::to_string(q->open_input),
                        std::to_string(q->open_output), std::to_string(q->uncommitted)});
      }
    }
    if (screen) {
      DrawScreen("queue manager " + info.name + " " + state + " at " + stamp + ", every " +
                     Rate(o.interval_seconds) + " s; Ctrl-C ends",
                 rows, TerminalWidth());
    }
    std::fflush(stdout);
    previous = now;
  }
  return kExitOk;
}

}  // namespace qmctl
