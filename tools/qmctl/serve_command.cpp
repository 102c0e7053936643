// serve_command.cpp -- qmctl serve: the HTTP server, its routes and its
// answers.
//
// Every store call runs on the worker of its queue manager with a deadline
// (serve_worker.h), so a stuck store answers 503 and never holds a request.
// The figures of a queue manager are read once per kSnapshotReuse however
// many scrapers and consoles ask, so the cost of watching does not grow with
// the watchers.  Requests are routed here on their raw target, each path
// segment percent-decoded on its own: object names may hold '/' and '%'.
#include "serve_command.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "connection.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "message_format.h"
#include "report.h"
#include "serve_assets.h"
#include "serve_history.h"
#include "serve_metrics.h"
#include "serve_snapshot.h"
#include "serve_worker.h"

namespace qmctl {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// How long a request waits for a store before answering 503.
constexpr std::chrono::milliseconds kStoreDeadline{2000};
// Figures younger than this are shown again rather than read again.
constexpr std::chrono::milliseconds kSnapshotReuse{500};
// The largest request taken: target and headers, and body.
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 4096;
// A browse shows at most this many messages, each body cut to this many bytes.
constexpr long kMaxBrowse = 100;
constexpr long kDefaultBrowse = 10;
constexpr MQLONG kBrowseBodyBytes = 16384;
// The error log's tail: at most this many lines.
constexpr long kMaxLogLines = 1000;
// Messages cleared per unit of work.
constexpr int kClearBatch = 500;

const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// An answer that is not a success: HTTP status, reason code, text.
struct Failure {
  int http = 500;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  std::string text;
};

// The HTTP status that fits an admin or MQI reason code.
int HttpStatusFor(MQLONG reason) {
  switch (reason) {
    case MQRC_Q_MGR_NAME_ERROR:
    case MQRC_UNKNOWN_OBJECT_NAME:
    case MQRC_NO_MSG_AVAILABLE: return 404;
    case MQRC_NOT_AUTHORIZED: return 403;
    case MQRC_OBJECT_IN_USE:
    case MQRC_PUT_INHIBITED:
    case MQRC_GET_INHIBITED:
    case MQRC_Q_FULL: return 409;
    case MQRC_Q_MGR_NOT_AVAILABLE:
    case MQRC_Q_MGR_QUIESCING:
    case MQRC_Q_MGR_STOPPING:
    case MQRC_CONNECTION_BROKEN:
    case MQRC_RESOURCE_PROBLEM: return 503;
    case MQRC_MSG_TOO_BIG_FOR_Q:
    case MQRC_MSG_TOO_BIG_FOR_Q_MGR:
    case MQRC_DATA_LENGTH_ERROR: return 413;
    default: return 500;
  }
}

Failure FromAdmin(const std::string& action, const mqadmin::AdminStatus& status) {
  std::string text = action + " failed";
  if (!status.detail.empty()) text += ": " + status.detail;
  return Failure{HttpStatusFor(status.reason), status.reason, text};
}

Failure FromReason(const std::string& action, MQLONG reason) {
  return Failure{HttpStatusFor(reason), reason, action + " failed"};
}

// The answer for a store call that did not come back.
Failure FromOutcome(StoreWorkers::Outcome outcome, const std::string& qmgr) {
  std::string who = qmgr.empty() ? "the data directory" : "queue manager " + qmgr;
  switch (outcome) {
    case StoreWorkers::Outcome::kTimedOut:
      return Failure{
          503, MQRC_Q_MGR_NOT_AVAILABLE,
          who + " did not answer within " + std::to_string(kStoreDeadline.count()) + " ms"};
    case StoreWorkers::Outcome::kBusy:
      return Failure{503, MQRC_Q_MGR_NOT_AVAILABLE, who + " is still busy with an earlier request"};
    default: return Failure{503, MQRC_Q_MGR_STOPPING, "the server is stopping"};
  }
}

// Headers every answer carries.
void CommonHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", kSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
}

std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendJson(httplib::Response& res, int http, const Json& body) {
  res.status = http;
  res.set_header("Cache-Control", "no-store");
  // JSON is UTF-8 by definition; the bare type is also the one the
  // library compresses.
  res.set_content(Dump(body), "application/json");
}

void SendFailure(httplib::Response& res, const Failure& failure) {
  const char* name = MQReasonName(failure.reason);
  SendJson(res, failure.http,
           Json{{"error", failure.text},
                {"reason", failure.reason},
                {"reason_name", name != nullptr ? name : "unknown"}});
}

// Compares in time that depends only on the expected token's length, so
// that the answer's timing says nothing about how much of a guess was right.
bool TokenMatches(const std::string& expected, const std::string& given) {
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(expected[i]) ^ g;
  }
  return diff == 0;
}

// Decodes one percent-encoded path segment; false for a bad escape.
bool DecodeSegment(const std::string& raw, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      *out += c;
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The decoded segments of the target's path; false when one is malformed.
bool PathSegments(const std::string& target, std::vector<std::string>* segments) {
  segments->clear();
  std::string path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment;
    if (!DecodeSegment(path.substr(start, end - start), &segment)) return false;
    segments->push_back(segment);
    start = end + 1;
  }
  return true;
}

// A whole number query parameter in [1, max] (`fallback` when absent);
// a Failure for anything else, 413 above `max`.
std::optional<Failure> CountParameter(const httplib::Request& req, const char* key, long fallback,
                                      long max, long* value) {
  *value = fallback;
  if (!req.has_param(key)) return std::nullopt;
  std::string text = req.get_param_value(key);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return Failure{400, MQRC_OPTIONS_ERROR,
                   std::string(key) + " must be a whole number from 1 to " + std::to_string(max)};
  *value = std::stol(text);
  if (*value < 1)
    return Failure{400, MQRC_OPTIONS_ERROR,
                   std::string(key) + " must be a whole number from 1 to " + std::to_string(max)};
  if (*value > max)
    return Failure{413, MQRC_OPTIONS_ERROR,
                   std::string(key) + " " + text + " is above the limit of " + std::to_string(max)};
  return std::nullopt;
}

// One queue's figures for the tables.
Json QueueFiguresJson(const QueueFigures& q) {
  const mqadmin::QueueInfo& i = q.info;
  Json out{
      {"name", i.name},
      {"depth", i.depth},
      {"uncommitted", i.uncommitted},
      {"max_depth", i.attributes.max_depth},
      {"put_total", i.enqueued},
      {"got_total", i.dequeued},
      {"oldest_age_seconds", q.oldest_age_seconds < 0 ? Json(nullptr) : Json(q.oldest_age_seconds)},
      {"open_input", i.open_input},
      {"open_output", i.open_output},
      {"put", i.attributes.put_inhibited ? "inhibited" : "enabled"},
      {"get", i.attributes.get_inhibited ? "inhibited" : "enabled"}};
  return out;
}

// JSON text of `value`, escaped as Dump escapes.
void AppendJson(std::string* out, const Json& value) { *out += Dump(value); }

// Appends QueueFiguresJson(q) as text, written directly: the console polls
// every queue's figures, and building a JSON tree of 1,000 queues to print
// it at once cost more than reading them from the store.  Same keys, same
// order, same values.
void AppendQueueFigures(std::string* out, const QueueFigures& q) {
  const mqadmin::QueueInfo& i = q.info;
  auto number = [out](const char* key, int64_t value) {
    *out += ",\"";
    *out += key;
    *out += "\":";
    *out += std::to_string(value);
  };
  *out += "{\"name\":";
  AppendJson(out, i.name);
  number("depth", i.depth);
  number("uncommitted", i.uncommitted);
  number("max_depth", i.attributes.max_depth);
  number("put_total", i.enqueued);
  number("got_total", i.dequeued);
  *out += ",\"oldest_age_seconds\":";
  if (q.oldest_age_seconds < 0) *out += "null";
  else AppendJson(out, q.oldest_age_seconds);
  number("open_input", i.open_input);
  number("open_output", i.open_output);
  *out += i.attributes.put_inhibited ? ",\"put\":\"inhibited\"" : ",\"put\":\"enabled\"";
  *out += i.attributes.get_inhibited ? ",\"get\":\"inhibited\"}" : ",\"get\":\"enabled\"}";
}

// A queue with its attributes too.
Json QueueDetailJson(const QueueFigures& q) {
  Json out = QueueFiguresJson(q);
  const mqadmin::QueueAttributes& a = q.info.attributes;
  out["max_msg_length"] = a.max_msg_length;
  out["share"] = a.shareable;
  out["default_priority"] = a.default_priority;
  out["default_persistence"] = a.default_persistence == MQPER_PERSISTENT ? "persistent"
                                                                         : "not-persistent";
  out["trigger"] = a.trigger_control;
  out["trigger_type"] = a.trigger_type == MQTT_EVERY ? "every" : "first";
  out["initq"] = a.initiation_queue;
  out["process"] = a.process_name;
  out["trigger_data"] = a.trigger_data;
  out["trigger_problem"] = q.info.trigger_problem;
  return out;
}

// The queue manager's own figures.
Json QMgrJson(const QMgrSnapshot& s) {
  return Json{{"name", s.info.name},
              {"default", s.info.is_default},
              {"state", mqadmin::QMgrStateName(s.info.state)},
              {"ccsid", s.info.ccsid},
              {"store", s.store_kind},
              {"connections", s.info.connections},
              {"queue_count", s.queues.size()},
              {"set_aside", s.set_aside},
              {"error_log_entries", s.error_log_entries},
              {"store_bytes", s.store_bytes < 0 ? Json(nullptr) : Json(s.store_bytes)},
              {"at_ms", s.taken_at_ms}};
}

// A queue manager as the lists show it: its figures, whether they could
// be read, and when not the error object saying why.
Json QMgrEntryJson(const QMgrSnapshot& s) {
  Json q = QMgrJson(s);
  q["up"] = s.status.ok();
  if (!s.status.ok()) {
    const char* reason_name = MQReasonName(s.status.reason);
    q["error"] = Json{{"error", s.status.detail},
                      {"reason", s.status.reason},
                      {"reason_name", reason_name != nullptr ? reason_name : "unknown"}};
  }
  return q;
}

// Whether `host` (an address) is reachable from this host only.
bool IsLoopback(const std::string& host);

class Server {
 public:
  explicit Server(const ServeOptions& options, std::string token)
      : options_(options), token_(std::move(token)) {}

  // Wires the routes into `http`.
  void Install(httplib::Server* http);

  StoreWorkers& workers() { return workers_; }

 private:
  using Snapshot = std::shared_ptr<const QMgrSnapshot>;

  void Dispatch(const httplib::Request& req, httplib::Response& res);
  // Every route below answers into `res`.
  void Metrics(httplib::Response& res);
  void AllQueues(httplib::Response& res);
  void ListQMgrs(httplib::Response& res);
  void OneQMgr(const std::string& qmgr, httplib::Response& res);
  void Queues(const std::string& qmgr, const std::string* queue, httplib::Response& res);
  void Browse(const std::string& qmgr, const std::string& queue, const httplib::Request& req,
              httplib::Response& res);
  void Put(const std::string& qmgr, const std::string& queue, const httplib::Request& req,
           httplib::Response& res);
  void Clear(const std::string& qmgr, const std::string& queue, httplib::Response& res);
  void Errors(const std::string& qmgr, const httplib::Request& req, httplib::Response& res);
  void Connections(const std::string& qmgr, httplib::Response& res);
  void History(const std::string& qmgr, const std::string& queue, httplib::Response& res);

  // Whether the request carries the token (true when none is configured).
  bool Authorized(const httplib::Request& req) const;
  // The names of the queue managers, or why they could not be read.
  std::optional<Failure> Names(std::vector<std::string>* names);
  // The figures of each of `names`, read in parallel within one deadline;
  // a queue manager that failed or did not answer gets a snapshot whose
  // status says why.
  std::vector<Snapshot> Snapshots(const std::vector<std::string>& names);
  // One queue manager's figures, or why not.
  std::optional<Failure> OneSnapshot(const std::string& qmgr, Snapshot* out);
  // Runs `job` on qmgr's worker within the deadline.
  std::optional<Failure> OnWorker(const std::string& qmgr, std::function<void()> job);

  ServeOptions options_;
  std::string token_;
  StoreWorkers workers_;
  std::mutex cache_mutex_;
  std::map<std::string, std::pair<Clock::time_point, Snapshot>> cache_;
  // Per queue manager; each used only by that queue manager's worker.
  std::map<std::string, std::shared_ptr<SnapshotMemory>> memories_;
  // Fed by every snapshot read, whoever asked for it.
  QueueHistory history_;
};

bool Server::Authorized(const httplib::Request& req) const {
  if (token_.empty()) return true;
  std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  return TokenMatches(token_, header.substr(prefix.size()));
}

std::optional<Failure> Server::OnWorker(const std::string& qmgr, std::function<void()> job) {
  StoreWorkers::Outcome outcome = workers_.Run(qmgr, std::move(job), kStoreDeadline);
  if (outcome != StoreWorkers::Outcome::kDone) return FromOutcome(outcome, qmgr);
  return std::nullopt;
}

std::optional<Failure> Server::Names(std::vector<std::string>* names) {
  auto result = std::make_shared<std::pair<mqadmin::AdminStatus, std::vector<std::string>>>();
  // The data directory has a worker of its own (key ""), so a slow file
  // system holds up only the lists.
  if (auto failure = OnWorker(
          "", [result] { result->first = mqadmin::ListQueueManagerNames(&result->second); }))
    return failure;
  if (!result->first.ok()) return FromAdmin("list queue managers", result->first);
  *names = std::move(result->second);
  return std::nullopt;
}

std::vector<Server::Snapshot> Server::Snapshots(const std::vector<std::string>& names) {
  std::vector<Snapshot> out(names.size());
  std::vector<std::shared_ptr<QMgrSnapshot>> fresh(names.size());
  std::vector<StoreWorkers::Ticket> tickets(names.size());
  std::vector<bool> waiting(names.size(), false);
  auto now = Clock::now();
  for (std::size_t i = 0; i < names.size(); ++i) {
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      auto found = cache_.find(names[i]);
      if (found != cache_.end() && now - found->second.first < kSnapshotReuse) {
        out[i] = found->second.second;
        continue;
      }
    }
    fresh[i] = std::make_shared<QMgrSnapshot>();
    auto target = fresh[i];
    const std::string& name = names[i];
    std::shared_ptr<SnapshotMemory> memory;
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      auto& slot = memories_[name];
      if (!slot) slot = std::make_shared<SnapshotMemory>();
      memory = slot;
    }
    tickets[i] = workers_.Submit(
        name, [target, name, memory] { *target = TakeSnapshot(name, memory.get()); },
        kStoreDeadline);
    waiting[i] = true;
  }
  auto until = Clock::now() + kStoreDeadline;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!waiting[i]) continue;
    StoreWorkers::Outcome outcome = StoreWorkers::Wait(&tickets[i], until);
    if (outcome != StoreWorkers::Outcome::kDone) {
      auto failed = std::make_shared<QMgrSnapshot>();
      Failure failure = FromOutcome(outcome, names[i]);
      failed->status = mqadmin::AdminStatus{failure.reason, failure.text};
      failed->info.name = names[i];
      out[i] = failed;
      continue;
    }
    if (fresh[i]->info.name.empty()) fresh[i]->info.name = names[i];
    out[i] = fresh[i];
    history_.Record(*fresh[i]);
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cache_[names[i]] = {now, out[i]};
  }
  return out;
}

std::optional<Failure> Server::OneSnapshot(const std::string& qmgr, Snapshot* out) {
  if (!mqadmin::IsValidName(qmgr))
    return Failure{404, MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid"};
  Snapshot snap = Snapshots({qmgr}).front();
  if (!snap->status.ok()) {
    Failure failure = FromAdmin("read queue manager " + qmgr, snap->status);
    // A deadline missed is already worded as such.
    if (snap->status.reason == MQRC_Q_MGR_NOT_AVAILABLE && snap->queues.empty() &&
        snap->info.store.empty())
      failure.text = snap->status.detail;
    return failure;
  }
  *out = snap;
  return std::nullopt;
}

void Server::Metrics(httplib::Response& res) {
  std::vector<std::string> names;
  if (auto failure = Names(&names)) return SendFailure(res, *failure);
  std::vector<Snapshot> snaps = Snapshots(names);
  std::vector<const QMgrSnapshot*> pointers;
  for (const auto& s : snaps) pointers.push_back(s.get());
  res.set_header("Cache-Control", "no-store");
  res.set_content(MetricsText(pointers), "text/plain; version=0.0.4; charset=utf-8");
}

void Server::AllQueues(httplib::Response& res) {
  std::vector<std::string> names;
  if (auto failure = Names(&names)) return SendFailure(res, *failure);
  std::vector<Snapshot> snaps = Snapshots(names);
  // {"qmgrs":[{...QMgrEntryJson...,"queues":[...]}, ...]}: each queue
  // manager's object is closed after its queues are written into it.
  std::string body = "{\"qmgrs\":[";
  for (std::size_t n = 0; n < snaps.size(); ++n) {
    const QMgrSnapshot& s = *snaps[n];
    if (n > 0) body += ',';
    std::string head = Dump(QMgrEntryJson(s));
    head.pop_back();  // its closing brace
    body += head;
    body += ",\"queues\":[";
    if (s.status.ok()) {
      body.reserve(body.size() + s.queues.size() * 240);
      for (std::size_t i = 0; i < s.queues.size(); ++i) {
        if (i > 0) body += ',';
        AppendQueueFigures(&body, s.queues[i]);
      }
    }
    body += "]}";
  }
  body += "]}";
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

void Server::ListQMgrs(httplib::Response& res) {
  std::vector<std::string> names;
  if (auto failure = Names(&names)) return SendFailure(res, *failure);
  Json qmgrs = Json::array();
  for (const auto& s : Snapshots(names)) qmgrs.push_back(QMgrEntryJson(*s));
  SendJson(res, 200, Json{{"qmgrs", std::move(qmgrs)}});
}

void Server::OneQMgr(const std::string& qmgr, httplib::Response& res) {
  Snapshot snap;
  if (auto failure = OneSnapshot(qmgr, &snap)) return SendFailure(res, *failure);
  Json out = QMgrJson(*snap);
  out["up"] = true;
  SendJson(res, 200, out);
}

void Server::Queues(const std::string& qmgr, const std::string* queue, httplib::Response& res) {
  Snapshot snap;
  if (auto failure = OneSnapshot(qmgr, &snap)) return SendFailure(res, *failure);
  if (queue == nullptr) {
    Json list = Json::array();
    for (const auto& q : snap->queues) list.push_back(QueueDetailJson(q));
    return SendJson(
        res, 200,
        Json{{"qmgr", snap->info.name}, {"at_ms", snap->taken_at_ms}, {"queues", std::move(list)}});
  }
  for (const auto& q : snap->queues) {
    if (q.info.name == *queue) {
      Json out = QueueDetailJson(q);
      out["qmgr"] = snap->info.name;
      out["at_ms"] = snap->taken_at_ms;
      return SendJson(res, 200, out);
    }
  }
  SendFailure(res, Failure{404, MQRC_UNKNOWN_OBJECT_NAME,
                           "queue manager " + qmgr + " has no queue " + *queue});
}

// Answered from memory alone, without reading the store: a queue the
// server has no samples of (unknown, or not yet seen) has an empty list.
void Server::History(const std::string& qmgr, const std::string& queue, httplib::Response& res) {
  if (!mqadmin::IsValidName(qmgr))
    return SendFailure(res, Failure{404, MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid"});
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int64_t first_ms = 0;
  std::vector<HistorySample> samples = history_.Samples(qmgr, queue, now_ms, &first_ms);
  // [at_ms, depth, put_total, got_total] each: 400 of them as objects
  // would repeat the keys 400 times.
  Json list = Json::array();
  for (const HistorySample& h : samples)
    list.push_back(Json::array({h.at_ms, h.depth, h.put_total, h.got_total}));
  SendJson(res, 200,
           Json{{"qmgr", qmgr},
                {"queue", queue},
                {"window_ms", kHistoryWindowMs},
                {"min_step_ms", kHistoryMinStepMs},
                {"watched_since_ms", first_ms == 0 ? Json(nullptr) : Json(first_ms)},
                {"fields", Json::array({"at_ms", "depth", "put_total", "got_total"})},
                {"samples", std::move(list)}});
}

void Server::Browse(const std::string& qmgr, const std::string& queue, const httplib::Request& req,
                    httplib::Response& res) {
  long limit = 0;
  if (auto failure = CountParameter(req, "limit", kDefaultBrowse, kMaxBrowse, &limit))
    return SendFailure(res, *failure);
  if (!mqadmin::IsValidName(qmgr) || !mqadmin::IsValidName(queue))
    return SendFailure(res, Failure{404, MQRC_UNKNOWN_OBJECT_NAME, "name is not valid"});
  struct Result {
    MQLONG reason = MQRC_NONE;
    std::string action;
    Json messages = Json::array();
  };
  auto result = std::make_shared<Result>();
  if (auto failure = OnWorker(qmgr, [result, qmgr, queue, limit] {
        Connection connection;
        result->action = "connect to " + qmgr;
        if ((result->reason = connection.Connect(qmgr)) != MQRC_NONE) return;
        QueueHandle handle(connection);
        result->action = "open " + queue + " for browse";
        if ((result->reason = handle.Open(queue, MQOO_BROWSE | MQOO_FAIL_IF_QUIESCING)) !=
            MQRC_NONE)
          return;
        std::vector<MQBYTE> buffer(kBrowseBodyBytes);
        result->action = "browse " + queue;
        for (long n = 0; n < limit; ++n) {
          MQMD md = MQMD_DEFAULT;
          MQGMO gmo = MQGMO_DEFAULT;
          gmo.Options = (n == 0 ? MQGMO_BROWSE_FIRST : MQGMO_BROWSE_NEXT) |
                        MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_NO_WAIT | MQGMO_FAIL_IF_QUIESCING;
          MQLONG length = 0, cc = MQCC_FAILED, reason = MQRC_NONE;
          MQGET(connection.hconn(), handle.hobj(), &md, &gmo, kBrowseBodyBytes, buffer.data(),
                &length, &cc, &reason);
          if (cc == MQCC_FAILED) {
            if (reason != MQRC_NO_MSG_AVAILABLE) result->reason = reason;
            return;
          }
          std::size_t shown = static_cast<std::size_t>(std::min(length, kBrowseBodyBytes));
          Json message = MessageToJson(md, buffer.data(), shown);
          message["DataLength"] = length;
          message["Truncated"] = length > kBrowseBodyBytes;
          result->messages.push_back(std::move(message));
        }
      }))
    return SendFailure(res, *failure);
  if (result->reason != MQRC_NONE)
    return SendFailure(res, FromReason(result->action, result->reason));
  SendJson(res, 200,
           Json{{"qmgr", qmgr},
                {"queue", queue},
                {"limit", limit},
                {"body_limit", kBrowseBodyBytes},
                {"messages", std::move(result->messages)}});
}

void Server::Put(const std::string& qmgr, const std::string& queue, const httplib::Request& req,
                 httplib::Response& res) {
  if (!mqadmin::IsValidName(qmgr) || !mqadmin::IsValidName(queue))
    return SendFailure(res, Failure{404, MQRC_UNKNOWN_OBJECT_NAME, "name is not valid"});
  auto result = std::make_shared<std::pair<MQLONG, std::string>>(MQRC_NONE, "");
  std::string body = req.body;
  if (auto failure = OnWorker(qmgr, [result, qmgr, queue, body]() mutable {
        Connection connection;
        result->second = "connect to " + qmgr;
        if ((result->first = connection.Connect(qmgr)) != MQRC_NONE) return;
        QueueHandle handle(connection);
        result->second = "open " + queue + " for output";
        if ((result->first = handle.Open(queue, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING)) != MQRC_NONE)
          return;
        MQMD md = MQMD_DEFAULT;
        std::memcpy(md.Format, MQFMT_STRING, sizeof md.Format);
        MQPMO pmo = MQPMO_DEFAULT;
        pmo.Options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
        MQLONG cc = MQCC_FAILED, reason = MQRC_NONE;
        result->second = "put to " + queue;
        MQPUT(connection.hconn(), handle.hobj(), &md, &pmo, static_cast<MQLONG>(body.size()),
              body.data(), &cc, &reason);
        if (cc == MQCC_FAILED) {
          result->first = reason;
          return;
        }
        result->second = "commit the put to " + queue;
        result->first = connection.Commit();
      }))
    return SendFailure(res, *failure);
  if (result->first != MQRC_NONE)
    return SendFailure(res, FromReason(result->second, result->first));
  SendJson(res, 201, Json{{"qmgr", qmgr}, {"queue", queue}, {"put", 1}});
}

void Server::Clear(const std::string& qmgr, const std::string& queue, httplib::Response& res) {
  if (!mqadmin::IsValidName(qmgr) || !mqadmin::IsValidName(queue))
    return SendFailure(res, Failure{404, MQRC_UNKNOWN_OBJECT_NAME, "name is not valid"});
  struct Result {
    MQLONG reason = MQRC_NONE;
    std::string action;
    int64_t cleared = 0;
  };
  auto result = std::make_shared<Result>();
  // A long clear outlives the request's deadline: it goes on, in batches
  // that each commit, and the answer says 503 while it does.
  if (auto failure = OnWorker(qmgr, [result, qmgr, queue] {
        Connection connection;
        result->action = "connect to " + qmgr;
        if ((result->reason = connection.Connect(qmgr)) != MQRC_NONE) return;
        QueueHandle handle(connection);
        result->action = "open " + queue + " for input";
        if ((result->reason = handle.Open(queue, MQOO_INPUT_SHARED | MQOO_FAIL_IF_QUIESCING)) !=
            MQRC_NONE)
          return;
        result->action = "clear " + queue;
        int in_batch = 0;
        while (true) {
          MQMD md = MQMD_DEFAULT;
          MQGMO gmo = MQGMO_DEFAULT;
          gmo.Options = MQGMO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_NO_WAIT |
                        MQGMO_FAIL_IF_QUIESCING;
          MQBYTE byte = 0;
          MQLONG length = 0, cc = MQCC_FAILED, reason = MQRC_NONE;
          MQGET(connection.hconn(), handle.hobj(), &md, &gmo, sizeof byte, &byte, &length, &cc,
                &reason);
          if (cc == MQCC_FAILED) {
            if (reason != MQRC_NO_MSG_AVAILABLE) result->reason = reason;
            break;
          }
          if (++in_batch == kClearBatch) {
            if ((result->reason = connection.Commit()) != MQRC_NONE) return;
            result->cleared += in_batch;
            in_batch = 0;
          }
        }
        if (result->reason != MQRC_NONE) return;  // the open batch is backed out
        if ((result->reason = connection.Commit()) == MQRC_NONE) result->cleared += in_batch;
      }))
    return SendFailure(res, *failure);
  if (result->reason != MQRC_NONE)
    return SendFailure(res, FromReason(result->action, result->reason));
  SendJson(res, 200, Json{{"qmgr", qmgr}, {"queue", queue}, {"cleared", result->cleared}});
}

void Server::Errors(const std::string& qmgr, const httplib::Request& req, httplib::Response& res) {
  long lines = 0;
  if (auto failure = CountParameter(req, "lines", 100, kMaxLogLines, &lines))
    return SendFailure(res, *failure);
  if (!mqadmin::IsValidName(qmgr))
    return SendFailure(res, Failure{404, MQRC_Q_MGR_NAME_ERROR, "queue manager name is not valid"});
  auto result = std::make_shared<std::pair<mqadmin::AdminStatus, std::vector<std::string>>>();
  if (auto failure = OnWorker(qmgr, [result, qmgr, lines] {
        result->first = ErrorLogTail(qmgr, static_cast<std::size_t>(lines), &result->second);
      }))
    return SendFailure(res, *failure);
  if (!result->first.ok())
    return SendFailure(res, FromAdmin("read the error log of " + qmgr, result->first));
  SendJson(res, 200, Json{{"qmgr", qmgr}, {"lines", result->second}});
}

void Server::Connections(const std::string& qmgr, httplib::Response& res) {
  Snapshot snap;
  if (auto failure = OneSnapshot(qmgr, &snap)) return SendFailure(res, *failure);
  // The list is read on a worker, as every store call, so that a stuck
  // store answers 503 rather than holding the request.
  auto result =
      std::make_shared<std::pair<mqadmin::AdminStatus, std::vector<mqadmin::ConnectionInfo>>>();
  const std::string name = snap->info.name;
  if (auto failure = OnWorker(name, [result, name] {
        result->first = mqadmin::ListConnections(name, &result->second);
      }))
    return SendFailure(res, *failure);
  if (!result->first.ok())
    return SendFailure(res, FromAdmin("list the connections of " + name, result->first));
  Json queues = Json::array();
  for (const auto& q : snap->queues) {
    if (q.info.open_input == 0 && q.info.open_output == 0) continue;
    queues.push_back(Json{{"name", q.info.name},
                          {"open_input", q.info.open_input},
                          {"open_output", q.info.open_output}});
  }
  Json list = Json::array();
  for (const auto& c : result->second) {
    Json open = Json::array();
    for (const auto& q : c.queues)
      open.push_back(Json{{"name", q.queue}, {"input", q.input}, {"output", q.output}});
    list.push_back(Json{{"id", c.id},
                        {"pid", c.pid},
                        {"program", c.program},
                        {"host", c.host},
                        {"since_ms", c.since_ms},
                        {"queues", std::move(open)}});
  }
  SendJson(res, 200,
           Json{{"qmgr", snap->info.name},
                {"connections", snap->info.connections},
                {"list", std::move(list)},
                {"open_queues", std::move(queues)},
                {"at_ms", snap->taken_at_ms}});
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string> s;
  if (!PathSegments(req.target, &s))
    return SendFailure(res, Failure{400, MQRC_OPTIONS_ERROR, "the path is not well formed"});
  bool get = req.method == "GET" || req.method == "HEAD";
  bool post = req.method == "POST";
  // Which methods the path takes; empty when the path is unknown.
  std::string allow;
  std::function<void()> run;

  std::string path = req.target.substr(0, req.target.find('?'));
  const Asset* asset = FindAsset(path);
  if (asset != nullptr) {
    allow = "GET, HEAD";
    run = [&] {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(std::string(asset->body), std::string(asset->content_type).c_str());
    };
  } else if (s.size() == 1 && s[0] == "metrics") {
    allow = "GET, HEAD";
    run = [&] {
      Metrics(res);
    };
  } else if (s.size() >= 2 && s[0] == "api" && s[1] == "v1") {
    const std::size_t n = s.size();
    if (n == 3 && s[2] == "server") {
      allow = "GET, HEAD";
      run = [&] {
        SendJson(res, 200,
                 Json{{"version", KRQ_VERSION},
                      {"token_required", !token_.empty()},
                      {"allow_write", options_.allow_write},
                      {"browse_limit", kMaxBrowse},
                      {"store_deadline_ms", kStoreDeadline.count()}});
      };
    } else if (n == 3 && s[2] == "queues") {
      allow = "GET, HEAD";
      run = [&] {
        AllQueues(res);
      };
    } else if (n == 3 && s[2] == "qmgrs") {
      allow = "GET, HEAD";
      run = [&] {
        ListQMgrs(res);
      };
    } else if (n >= 4 && s[2] == "qmgrs") {
      const std::string& qmgr = s[3];
      if (n == 4) {
        allow = "GET, HEAD";
        run = [&] {
          OneQMgr(qmgr, res);
        };
      } else if (n == 5 && s[4] == "queues") {
        allow = "GET, HEAD";
        run = [&] {
          Queues(qmgr, nullptr, res);
        };
      } else if (n == 5 && s[4] == "errors") {
        allow = "GET, HEAD";
        run = [&] {
          Errors(qmgr, req, res);
        };
      } else if (n == 5 && s[4] == "connections") {
        allow = "GET, HEAD";
        run = [&] {
          Connections(qmgr, res);
        };
      } else if (n == 6 && s[4] == "queues") {
        allow = "GET, HEAD";
        run = [&] {
          Queues(qmgr, &s[5], res);
        };
      } else if (n == 7 && s[4] == "queues" && s[6] == "messages") {
        allow = "GET, HEAD, POST";
        run = [&] {
          if (post) Put(qmgr, s[5], req, res);
          else Browse(qmgr, s[5], req, res);
        };
      } else if (n == 7 && s[4] == "queues" && s[6] == "history") {
        allow = "GET, HEAD";
        run = [&] {
          History(qmgr, s[5], res);
        };
      } else if (n == 7 && s[4] == "queues" && s[6] == "clear") {
        allow = "POST";
        run = [&] {
          Clear(qmgr, s[5], res);
        };
      }
    }
  }
  if (allow.empty())
    return SendFailure(res, Failure{404, MQRC_UNKNOWN_OBJECT_NAME, "no such path"});
  bool allowed = (get && allow.find("GET") != std::string::npos) ||
                 (post && allow.find("POST") != std::string::npos);
  if (!allowed) {
    res.set_header("Allow", allow);
    return SendFailure(res, Failure{405, MQRC_OPTIONS_ERROR,
                                    req.method + " is not allowed here; allowed: " + allow});
  }
  // The console's files and the server's description hold no queue
  // manager data: the page loads, then asks for the token.
  bool needs_token = asset == nullptr && !(s.size() == 3 && s[0] == "api" && s[2] == "server");
  if (needs_token && !Authorized(req)) {
    res.set_header("WWW-Authenticate", "Bearer");
    return SendFailure(res, Failure{401, MQRC_NOT_AUTHORIZED, "a valid bearer token is required"});
  }
  if (post && !options_.allow_write)
    return SendFailure(res, Failure{403, MQRC_NOT_AUTHORIZED,
                                    "the server was started read-only (no --allow-write)"});
  run();
}

void Server::Install(httplib::Server* http) {
  http->set_payload_max_length(kMaxBodyBytes);
  http->set_read_timeout(std::chrono::seconds(10));
  http->set_write_timeout(std::chrono::seconds(10));
  // One request per connection: the library watches an idle kept-alive
  // connection by waking every millisecond, most of an idle server's CPU.
  // A new loopback connection every poll costs far less.
  http->set_keep_alive_max_count(1);
  // Refused before anything else is read: requests too large, by their
  // headers or their declared body.
  http->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    CommonHeaders(res);
    // The library compresses with brotli at its highest quality when the
    // client takes it, as browsers do: a hundred times the cost of gzip,
    // which made one open console page cost a third of a core.  Only gzip
    // is offered.  (The request object is the library's own, not const.)
    // A client on this host gets no compression at all: the bytes cross
    // no network, and compressing the queue table was a sixth of what an
    // open console page costs.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto accepted = headers.find("Accept-Encoding");
    if (accepted != headers.end()) {
      if (accepted->second.find("gzip") != std::string::npos && !IsLoopback(req.remote_addr))
        accepted->second = "gzip";
      else headers.erase(accepted);
    }
    std::size_t header_bytes = req.target.size() + req.method.size();
    for (const auto& [key, value] : req.headers) header_bytes += key.size() + value.size() + 4;
    std::size_t declared = 0;
    std::string length = req.get_header_value("Content-Length");
    bool bad_length = !length.empty() &&
                      (length.size() > 12 ||
                       length.find_first_not_of("0123456789") != std::string::npos);
    if (!bad_length && !length.empty()) declared = std::stoull(length);
    if (header_bytes > kMaxHeaderBytes || bad_length || declared > kMaxBodyBytes) {
      SendFailure(res, Failure{413, MQRC_DATA_LENGTH_ERROR,
                               "the request is larger than the " +
                                   std::to_string(header_bytes > kMaxHeaderBytes ? kMaxHeaderBytes
                                                                                 : kMaxBodyBytes) +
                                   " bytes taken"});
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  http->Get(".*", dispatch);
  http->Post(".*", dispatch);
  http->Put(".*", dispatch);
  http->Delete(".*", dispatch);
  http->Patch(".*", dispatch);
  http->Options(".*", dispatch);
  // What the library answers on its own (a malformed request, a body
  // over the limit) is turned into the same JSON form.
  http->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        CommonHeaders(res);
        MQLONG reason = res.status == 413 || res.status == 414 ? MQRC_DATA_LENGTH_ERROR
                        : res.status == 404                    ? MQRC_UNKNOWN_OBJECT_NAME
                                                               : MQRC_OPTIONS_ERROR;
        int status = res.status == 414 ? 413 : res.status;
        SendFailure(
            res, Failure{status, reason,
                         "the request was refused with HTTP status " + std::to_string(res.status)});
        return httplib::Server::HandlerResponse::Handled;
      }));
  http->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        CommonHeaders(res);
        SendFailure(res, Failure{500, MQRC_UNEXPECTED_ERROR, "the request failed"});
      });
}

// Splits "ADDR:PORT" or "[ADDR]:PORT"; false when malformed.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;
  }
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::stoi(p);
  if (*port > 65535) return false;
  unsigned char buffer[16];
  if (inet_pton(AF_INET, h.c_str(), buffer) != 1 && inet_pton(AF_INET6, h.c_str(), buffer) != 1)
    return false;
  *host = h;
  return true;
}

// 127.0.0.0/8 and ::1: reachable from this host only.
bool IsLoopback(const std::string& host) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    for (int i = 0; i < 15; ++i)
      if (v6[i] != 0) return false;
    return v6[15] == 1;
  }
  return false;
}

// The token: the file's first line, without surrounding blanks.  Never
// printed: the failures name the file only.
bool ReadToken(const std::string& path, std::string* token) {
  std::ifstream file(path);
  if (!file) {
    ReportError("cannot read the token file " + Printable(path));
    return false;
  }
  std::string line;
  std::getline(file, line);
  std::size_t first = line.find_first_not_of(" \t\r");
  std::size_t last = line.find_last_not_of(" \t\r");
  *token = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  if (token->size() < 16) {
    ReportError("the token in " + Printable(path) +
                " is shorter than 16 characters; write a long random one, for instance "
                "with: head -c 32 /dev/urandom | base64");
    return false;
  }
  for (char c : *token) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      ReportError("the token in " + Printable(path) +
                  " holds blanks or characters outside printable ASCII");
      return false;
    }
  }
  return true;
}

}  // namespace

int ServeCommand(const ServeOptions& options) {
  std::string host;
  int port = 0;
  if (!ParseListen(options.listen, &host, &port)) {
    ReportError("--listen " + Printable(options.listen) +
                " is not ADDR:PORT (an IPv4 address, or an IPv6 one in brackets)");
    return kExitUsage;
  }
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    ReportError("--tls-cert and --tls-key go together");
    return kExitUsage;
  }
  std::string token;
  if (!options.token_file.empty() && !ReadToken(options.token_file, &token)) return kExitFailure;
  if (token.empty() && !IsLoopback(host)) {
    ReportError("listening on " + host + ", reachable from other hosts, needs --token-file");
    return kExitUsage;
  }
  if (options.allow_write && token.empty()) {
    ReportError("--allow-write needs --token-file: put and clear are for token holders");
    return kExitUsage;
  }
  std::unique_ptr<httplib::Server> http;
  if (!options.tls_cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(),
                                                    options.tls_key.c_str());
    if (!tls->is_valid()) {
      ReportError("cannot use the certificate " + Printable(options.tls_cert) + " and key " +
                  Printable(options.tls_key));
      return kExitFailure;
    }
    http = std::move(tls);
  } else {
    http = std::make_unique<httplib::Server>();
  }
  Server server(options, token);
  server.Install(http.get());
  if (host.find(':') != std::string::npos) http->set_address_family(AF_INET6);
  int bound = port == 0 ? http->bind_to_any_port(host)
                        : (http->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    ReportError("cannot listen on " + Printable(options.listen));
    return kExitFailure;
  }
  InstallInterruptHandlers();
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::printf("qmctl: serving %s://%s:%d/\n", options.tls_cert.empty() ? "http" : "https",
              shown_host.c_str(), bound);
  std::fflush(stdout);
  std::atomic<bool> listening{true};
  std::thread listener([&http, &listening] {
    http->listen_after_bind();
    listening = false;
  });
  while (!Interrupted() && listening) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Store calls waiting on another process give up; the rest end in turn.
  mqadmin::InterruptWaits();
  http->stop();
  listener.join();
  bool clean = server.workers().Stop(std::chrono::milliseconds(3000));
  if (!clean) {
    ReportError("a queue manager call was still running at the stop; it is abandoned");
    std::fflush(stdout);
    std::_Exit(kExitOk);
  }
  return kExitOk;
}

}  // namespace qmctl
