// serve_metrics.cpp -- the Prometheus text exposition format.
//
// Names follow the Prometheus conventions: a krq_ prefix, base units
// (seconds, bytes), _total on counters, the qmgr and queue labels.  The
// state and the store kind are label values of gauges that are 1 for the
// one that holds, the form alerting rules match on.
#include "serve_metrics.h"

#include <cinttypes>
#include <cstdio>
#include <functional>

namespace qmctl {

namespace {

// A label value with \, " and newline escaped as the format asks.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Must be called once per metric name, before that metric's samples. The help text is written as
// it stands, so it must hold no newline or backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// Appends one line of the current family. The labels go between the braces unchanged, so callers
// must pass them already escaped, quoted and joined by commas.
void Sample(std::string* out, const char* name, const std::string& labels, double value) {
  char number[64];
  // Whole values print without a decimal point, others with three decimals: 12.0 gives 12 and 2.5
  // gives 2.500. Ages are milliseconds divided by 1000, so three decimals keep them exact.
  if (value == static_cast<double>(static_cast<int64_t>(value)))
    std::snprintf(number, sizeof number, "%" PRId64, static_cast<int64_t>(value));
  else std::snprintf(number, sizeof number, "%.3f", value);
  *out += name;
  *out += '{';
  *out += labels;
  *out += "} ";
  *out += number;
  *out += '\n';
}

// The first label of every sample. Callers append further ones after it, beginning with a comma.
std::string QMgrLabel(const QMgrSnapshot& s) { return "qmgr=\"" + LabelValue(s.info.name) + "\""; }

}  // namespace

// Metrics form the outer loop and snapshots the inner one, because the format wants all samples of
// a metric in one group under its header. The pointers must be non-null and stay valid for the
// call. An empty list yields headers alone.
std::string MetricsText(const std::vector<const QMgrSnapshot*>& snapshots) {
  std::string out;
  // A starting size, not a limit: three snapshots reserve 3584 bytes, and the string grows when
  // many queues need more.
  out.reserve(512 + snapshots.size() * 1024);
  // Writes one family, letting `each` add no, one or several samples per snapshot. With `all`
  // false, snapshots that failed to read are passed over; only krq_qmgr_up sets it true.
  auto per_qmgr = [&](const char* name, const char* type, const char* help,
                      const std::function<void(const QMgrSnapshot&)>& each, bool all) {
    Family(&out, name, type, help);
    for (const QMgrSnapshot* s : snapshots)
      if (all || s->status.ok()) each(*s);
  };
  per_qmgr(
      "krq_qmgr_up", "gauge",
      "1 when the queue manager's figures could be read, 0 when not (see the JSON API for why).",
      [&](const QMgrSnapshot& s) {
        Sample(&out, "krq_qmgr_up", QMgrLabel(s), s.status.ok() ? 1 : 0);
      },
      true);
  per_qmgr(
      "krq_qmgr_state", "gauge",
      "1 for the state the queue manager is in: running, quiescing or stopped.",
      [&](const QMgrSnapshot& s) {
        // Every state gets a sample, so a running queue manager shows 1, 0, 0, and a state that
        // ends drops to 0 instead of vanishing from the output.
        for (auto state : {mqadmin::QMgrState::kRunning, mqadmin::QMgrState::kQuiescing,
                           mqadmin::QMgrState::kStopped}) {
          Sample(&out, "krq_qmgr_state",
                 QMgrLabel(s) + ",state=\"" + mqadmin::QMgrStateName(state) + "\"",
                 s.info.state == state ? 1 : 0);
        }
      },
      false);
  per_qmgr(
      "krq_qmgr_store_info", "gauge", "1, with the kind of store in the store label.",
      [&](const QMgrSnapshot& s) {
        Sample(&out, "krq_qmgr_store_info",
               QMgrLabel(s) + ",store=\"" + LabelValue(s.store_kind) + "\"", 1);
      },
      false);
  per_qmgr(
      "krq_qmgr_connections", "gauge", "Live MQI connections, of every process.",
      [&](const QMgrSnapshot& s) {
        // A negative count is left out, not exported as a number; 0 is a real figure and is
        // written.
        if (s.info.connections >= 0)
          Sample(&out, "krq_qmgr_connections", QMgrLabel(s), s.info.connections);
      },
      false);
  per_qmgr(
      "krq_qmgr_error_log_entries", "gauge", "Entries in the error log and its rotated part.",
      [&](const QMgrSnapshot& s) {
        // Needs no check for a negative: TakeSnapshot adds two line counts, and a missing log file
        // counts as 0.
        Sample(&out, "krq_qmgr_error_log_entries", QMgrLabel(s),
               static_cast<double>(s.error_log_entries));
      },
      false);
  per_qmgr(
      "krq_qmgr_set_aside_messages", "gauge",
      "Messages the store set aside as damaged, kept until restored or discarded.",
      [&](const QMgrSnapshot& s) {
        if (s.set_aside >= 0)
          Sample(&out, "krq_qmgr_set_aside_messages", QMgrLabel(s),
                 static_cast<double>(s.set_aside));
      },
      false);
  per_qmgr(
      "krq_qmgr_store_size_bytes", "gauge",
      "Disk space of the queue manager's store: its folder's files, or its tables on the "
      "PostgreSQL server.",
      [&](const QMgrSnapshot& s) {
        // The size can have been measured up to kStoreSizeReuseMs before the snapshot, as
        // TakeSnapshot reuses it; -1 means unknown and gives no sample.
        if (s.store_bytes >= 0)
          Sample(&out, "krq_qmgr_store_size_bytes", QMgrLabel(s),
                 static_cast<double>(s.store_bytes));
      },
      false);

  struct QueueMetric {
    const char* name;
    const char* type;
    const char* help;
    std::function<double(const QueueFigures&)> value;  // < 0: no sample
  };
  // One row per queue metric, written in this order by the loop below; a new row is all another
  // metric needs.
  const QueueMetric queue_metrics[] = {
      {"krq_queue_depth", "gauge", "Committed messages on the queue.",
       [](const QueueFigures& q) {
         return static_cast<double>(q.info.depth);
       }},
      {"krq_queue_uncommitted_messages", "gauge",
       "Puts and gets of the queue inside units of work not yet committed.",
       [](const QueueFigures& q) {
         return static_cast<double>(q.info.uncommitted);
       }},
      {"krq_queue_max_depth", "gauge", "The most messages the queue takes.",
       [](const QueueFigures& q) {
         return static_cast<double>(q.info.attributes.max_depth);
       }},
      {"krq_queue_messages_put_total", "counter",
       "Messages committed onto the queue since it was defined.",
       [](const QueueFigures& q) {
         return static_cast<double>(q.info.enqueued);
       }},
      {"krq_queue_messages_got_total", "counter",
       "Messages taken off the queue (got, expired or cleared) since it was defined.",
       [](const QueueFigures& q) {
         return static_cast<double>(q.info.dequeued);
       }},
      {"krq_queue_oldest_message_age_seconds", "gauge",
       "Seconds since the first message in delivery order was put; absent when the queue is empty.",
       [](const QueueFigures& q) {
         // Is -1 also when the queue manager is not running, since TakeSnapshot browses no queue
         // then; the loop below drops it.
         return q.oldest_age_seconds;
       }},
      {"krq_queue_open_input_handles", "gauge", "Handles open for input, of every process.",
       [](const QueueFigures& q) {
         return static_cast<double>(q.info.open_input);
       }},
      {"krq_queue_open_output_handles", "gauge", "Handles open for output, of every process.",
       [](const QueueFigures& q) {
         return static_cast<double>(q.info.open_output);
       }},
  };
  for (const QueueMetric& metric : queue_metrics) {
    Family(&out, metric.name, metric.type, metric.help);
    for (const QMgrSnapshot* s : snapshots) {
      if (!s->status.ok()) continue;
      // Left with its quote open, to be closed after each queue's name: QM1 and queue A give
      // qmgr="QM1",queue="A".
      std::string prefix = QMgrLabel(*s) + ",queue=\"";
      for (const QueueFigures& q : s->queues) {
        double value = metric.value(q);
        // Only negatives are skipped, so an empty queue still reports depth 0 while its age is
        // absent.
        if (value < 0) continue;
        Sample(&out, metric.name, prefix + LabelValue(q.info.name) + "\"", value);
      }
    }
  }
  return out;
}

}  // namespace qmctl
