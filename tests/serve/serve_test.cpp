// serve_test.cpp -- qmctl serve as a real process on a loopback port, over
// real queue managers, asked through a real HTTP client; /metrics read by
// the Prometheus client's own parser of the text format.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>

#include "qmctl_fixture.h"

namespace qmctl_test {
namespace {

using nlohmann::json;

// Turns the exposition text into [{family, type, name, labels, value}].
const char* const kParser =
    "import sys, json\n"
    "from prometheus_client.parser import text_string_to_metric_families\n"
    "out = []\n"
    "for f in text_string_to_metric_families(sys.stdin.read()):\n"
    "    for s in f.samples:\n"
    "        out.append({'family': f.name, 'type': f.type, 'name': s.name,\n"
    "                    'labels': s.labels, 'value': s.value})\n"
    "print(json.dumps(out))\n";

// A port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ServeTest : public QmctlTest {
 protected:
  void TearDown() override {
    StopServer();
    QmctlTest::TearDown();
  }

  // Starts serve with `extra` options and waits until it answers.
  // With `tls`, over HTTPS (the certificate is not checked: the test made it).
  void StartServer(const std::vector<std::string>& extra = {}, bool tls = false) {
    port_ = FreePort();
    std::vector<std::string> args{"serve", "--listen", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = StartQmctl(args);
    client_ = std::make_unique<httplib::Client>(std::string(tls ? "https" : "http") +
                                                "://127.0.0.1:" + std::to_string(port_));
    client_->enable_server_certificate_verification(false);
    client_->set_read_timeout(std::chrono::seconds(30));
    ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(client_->Get("/api/v1/server")); }))
        << "serve did not answer";
  }

  // SIGTERM, then a clean exit 0 is expected.
  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    ProcessResult result = server_->Finish(kRunTimeout);
    server_.reset();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    last_err_ = result.err + result.out;
  }

  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return client_->Get(path, headers);
  }

  // The sample of `name` whose labels include all of `labels`.
  static const json* Sample(const json& samples, const std::string& name,
                            const std::map<std::string, std::string>& labels) {
    for (const auto& s : samples) {
      if (s["name"] != name) continue;
      bool all = true;
      for (const auto& [k, v] : labels) all = all && s["labels"].value(k, "") == v;
      if (all) return &s;
    }
    return nullptr;
  }

  json ParseMetrics(const std::string& text) {
    ProcessResult parsed = RunProcess({"/usr/bin/python3", "-c", kParser}, {}, text, kRunTimeout);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    return json::parse(parsed.out);
  }

  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::unique_ptr<httplib::Client> client_;
  std::string last_err_;
};

TEST_F(ServeTest, MetricsParseAndCarryEveryQueuesFigures) {
  MustRun({"create", "QM1"});
  MustRun({"create", "QM2"});
  MustRun({"define", "QM1", "IN.Q"});
  MustRun({"define", "QM1", "EMPTY.Q"});
  MustRun({"define", "QM2", "OTHER/Q%1"});
  MustRun({"put", "QM1", "IN.Q", "--size", "10", "--count", "5"});
  MustRun({"get", "QM1", "IN.Q", "--quiet"}, "");
  MustRun({"put", "QM2", "OTHER/Q%1", "--text", "x"});
  StartServer();
  auto res = Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  json samples = ParseMetrics(res->body);

  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
  };
  const std::vector<Case> cases = {
      {"krq_queue_depth", {{"qmgr", "QM1"}, {"queue", "IN.Q"}}, 0},
      {"krq_queue_messages_put_total", {{"qmgr", "QM1"}, {"queue", "IN.Q"}}, 5},
      {"krq_queue_messages_got_total", {{"qmgr", "QM1"}, {"queue", "IN.Q"}}, 5},
      {"krq_queue_depth", {{"qmgr", "QM1"}, {"queue", "EMPTY.Q"}}, 0},
      {"krq_queue_depth", {{"qmgr", "QM2"}, {"queue", "OTHER/Q%1"}}, 1},
      {"krq_queue_max_depth", {{"qmgr", "QM2"}, {"queue", "OTHER/Q%1"}}, 5000},
      {"krq_queue_uncommitted_messages", {{"qmgr", "QM1"}, {"queue", "IN.Q"}}, 0},
      {"krq_queue_open_input_handles", {{"qmgr", "QM1"}, {"queue", "IN.Q"}}, 0},
      {"krq_qmgr_up", {{"qmgr", "QM1"}}, 1},
      {"krq_qmgr_state", {{"qmgr", "QM1"}, {"state", "running"}}, 1},
      {"krq_qmgr_state", {{"qmgr", "QM1"}, {"state", "stopped"}}, 0},
      {"krq_qmgr_set_aside_messages", {{"qmgr", "QM2"}}, 0},
      {"krq_qmgr_connections", {{"qmgr", "QM2"}}, 0},
  };
  // IN.Q had 5 put and 1 got... the get above took one; see the depth.
  for (const Case& c : cases) {
    const json* s = Sample(samples, c.name, c.labels);
    ASSERT_NE(s, nullptr) << c.name << " " << json(c.labels).dump();
    if (c.name == "krq_queue_depth" && c.labels.at("queue") == "IN.Q") {
      EXPECT_EQ((*s)["value"], 4);
    } else if (c.name == "krq_queue_messages_got_total") {
      EXPECT_EQ((*s)["value"], 1);
    } else {
      EXPECT_EQ((*s)["value"], c.value) << c.name << " " << json(c.labels).dump();
    }
  }
  const json* counter = Sample(samples, "krq_queue_messages_put_total", {{"queue", "IN.Q"}});
  EXPECT_EQ((*counter)["type"], "counter");
  const json* age = Sample(samples, "krq_queue_oldest_message_age_seconds", {{"queue", "IN.Q"}});
  ASSERT_NE(age, nullptr);
  EXPECT_GE((*age)["value"].get<double>(), 0);
  EXPECT_EQ(Sample(samples, "krq_queue_oldest_message_age_seconds", {{"queue", "EMPTY.Q"}}),
            nullptr);
  EXPECT_NE(Sample(samples, "krq_qmgr_store_info", {{"qmgr", "QM1"}}), nullptr);
  EXPECT_NE(Sample(samples, "krq_qmgr_error_log_entries", {{"qmgr", "QM1"}}), nullptr);
  // Every store tells its size: a local one its folder's files, a
  // PostgreSQL one its tables on the server.
  const json* size = Sample(samples, "krq_qmgr_store_size_bytes", {{"qmgr", "QM1"}});
  ASSERT_NE(size, nullptr);
  EXPECT_GT((*size)["value"].get<double>(), 0);
}

TEST_F(ServeTest, TableFiguresAreTheQueueDetailsFigures) {
  // The console's table is written by hand for speed; the details go
  // through the JSON library.  They must agree, names with every allowed
  // odd character included.
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "A/B%C_d.e"});
  MustRun({"define", "QM1", "STOPPED.Q", "--put", "inhibited", "--get", "inhibited", "--max-depth",
           "7"});
  MustRun({"define", "QM1", "EMPTY"});
  MustRun({"put", "QM1", "A/B%C_d.e", "--text", "x", "--count", "3"});
  MustRun({"get", "QM1", "A/B%C_d.e", "--quiet"}, "");
  StartServer();
  auto table = Get("/api/v1/queues");
  auto details = Get("/api/v1/qmgrs/QM1/queues");
  ASSERT_TRUE(table && details);
  ASSERT_EQ(table->status, 200) << table->body;
  ASSERT_EQ(details->status, 200) << details->body;
  json rows = json::parse(table->body)["qmgrs"][0]["queues"];
  json full = json::parse(details->body)["queues"];
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(full.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (auto& [key, value] : rows[i].items()) {
      ASSERT_TRUE(full[i].contains(key)) << key;
      if (key == "oldest_age_seconds" && !value.is_null()) {
        EXPECT_TRUE(full[i][key].is_number()) << rows[i]["name"];
        continue;  // two reads, moments apart
      }
      EXPECT_EQ(value, full[i][key]) << rows[i]["name"] << " " << key;
    }
  }
  EXPECT_EQ(rows[0]["name"], "A/B%C_d.e");
  EXPECT_EQ(rows[0]["depth"], 2);
  EXPECT_EQ(rows[0]["got_total"], 1);
  EXPECT_TRUE(rows[0]["oldest_age_seconds"].is_number());
  EXPECT_TRUE(rows[1]["oldest_age_seconds"].is_null());
  EXPECT_EQ(rows[2]["put"], "inhibited");
  EXPECT_EQ(rows[2]["get"], "inhibited");
  EXPECT_EQ(rows[2]["max_depth"], 7);
}

TEST_F(ServeTest, OldestAgeFollowsAPutThatGoesAhead) {
  // The server keeps each first message's put time while the queue's
  // figures stay put; a message of a higher priority that goes ahead of
  // it must be seen at the next refresh, not minutes later.
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  MustRun({"put", "QM1", "Q1", "--text", "old", "--priority", "0"});
  StartServer();
  auto age = [&] {
    auto res = Get("/api/v1/qmgrs/QM1/queues/Q1");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body)["oldest_age_seconds"] : json();
  };
  json first = age();
  ASSERT_TRUE(first.is_number()) << first;
  // The old message's age grows past a second and a half before the new
  // one is put, so the two ages cannot be taken for each other however
  // slowly the refreshes come: the old one's is always that much more.
  double old_age = 0;
  ASSERT_TRUE(WaitFor([&] {
    json a = age();
    old_age = a.is_number() ? a.get<double>() : 0;
    return old_age >= 1.5;
  }));
  auto measured = std::chrono::steady_clock::now();
  MustRun({"put", "QM1", "Q1", "--text", "new", "--priority", "9"});
  json ahead;
  ASSERT_TRUE(WaitFor([&] {
    ahead = age();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - measured).count();
    return ahead.is_number() && ahead.get<double>() + 1.0 < old_age + elapsed;
  })) << "the first message's age stayed "
      << ahead;
}

TEST_F(ServeTest, HistoryKeepsTheRefreshesAQueuePageThenPlotsAtOnce) {
  // Each refresh anyone asked for leaves one sample per queue, at most one
  // a second, so a queue page opened later has the minutes before it.
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  MustRun({"define", "QM1", "Q2"});
  StartServer();
  auto history = [&](const std::string& queue) {
    auto res = Get("/api/v1/qmgrs/QM1/queues/" + queue + "/history");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? json::parse(res->body) : json::object();
  };
  json before = history("Q1");
  EXPECT_TRUE(before["samples"].empty()) << before;
  EXPECT_TRUE(before["watched_since_ms"].is_null()) << before;
  int puts = 0;
  json h;
  ASSERT_TRUE(WaitFor([&] {
    MustRun({"put", "QM1", "Q1", "--text", "x"});
    ++puts;
    auto res = Get("/api/v1/queues");
    EXPECT_TRUE(res && res->status == 200);
    h = history("Q1");
    return h["samples"].size() >= 3;
  })) << h;
  EXPECT_EQ(h["fields"], json::array({"at_ms", "depth", "put_total", "got_total"}));
  const json& samples = h["samples"];
  int64_t step = h["min_step_ms"].get<int64_t>();
  EXPECT_LE(h["watched_since_ms"].get<int64_t>(), samples[0][0].get<int64_t>());
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GE(samples[i][0].get<int64_t>() - samples[i - 1][0].get<int64_t>(), step) << h;
    EXPECT_GE(samples[i][2].get<int64_t>(), samples[i - 1][2].get<int64_t>()) << h;
    EXPECT_EQ(samples[i][1], samples[i][2]) << "nothing was got: depth is the put count";
  }
  // The last sample is the figures of the last refresh.
  EXPECT_EQ(samples.back()[2], puts);
  EXPECT_EQ(history("Q2")["samples"].size(), samples.size());

  // A queue deleted leaves the history; one defined again starts afresh.
  MustRun({"delete-queue", "QM1", "Q2"});
  ASSERT_TRUE(WaitFor([&] {
    auto res = Get("/api/v1/queues");
    EXPECT_TRUE(res && res->status == 200);
    return history("Q2")["samples"].empty();
  }));
  // Unknown names answer an empty history; a name that cannot be one, 404.
  EXPECT_TRUE(history("NO.SUCH.Q")["samples"].empty());
  auto bad = Get("/api/v1/qmgrs/no%20such/queues/Q1/history");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 404);
  EXPECT_EQ(json::parse(bad->body)["reason"], 2058);
}

// promtool from Debian's prometheus package, when it is installed.
std::string Promtool() {
  std::string path = PROMTOOL_EXECUTABLE;
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// The whole file at `path`; "" when it cannot be read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ServeTest, PromtoolAcceptsTheReadmesConfigAndRulesAndARealScrape) {
  const std::string promtool = Promtool();
  if (promtool.empty())
    GTEST_SKIP() << "promtool not found: install Debian's prometheus package "
                    "(scripts/setup.sh does) to check the example rules and a scrape";
  const std::string source = KRQ_SOURCE_DIR;
  const std::string readme = ReadText(source + "/README.md");
  // README.md shows the files as they are, so what is checked here is what
  // a reader copies.
  for (const char* file : {"docs/prometheus.yml", "docs/alerts.yml"}) {
    std::string text = ReadText(source + "/" + file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_NE(readme.find("```yaml\n" + text + "```\n"), std::string::npos)
        << "README.md does not show " << file << " as it is";
  }
  // The configuration with the rules it loads, and the rules' own unit
  // test: each alert fires on the series it is meant for and no other.
  const std::string work = dir() + "/promtool";
  std::filesystem::create_directory(work);
  std::filesystem::copy_file(source + "/docs/prometheus.yml", work + "/prometheus.yml");
  std::filesystem::copy_file(source + "/docs/alerts.yml", work + "/alerts.yml");
  std::filesystem::copy_file(source + "/tests/serve/alerts_test.yml", work + "/alerts_test.yml");
  struct Check {
    std::vector<std::string> argv;
  };
  const std::vector<Check> checks = {
      {{promtool, "check", "config", work + "/prometheus.yml"}},
      {{promtool, "check", "rules", work + "/alerts.yml"}},
      {{promtool, "test", "rules", work + "/alerts_test.yml"}},
  };
  for (const Check& check : checks) {
    ProcessResult result = RunProcess(check.argv, {}, "", kRunTimeout);
    EXPECT_EQ(result.exit_code, 0) << check.argv[2] << " " << check.argv[3] << ":\n"
                                   << result.out << result.err;
  }

  // A scrape of queue managers with queues of every kind of name, held
  // to the format's rules and its naming conventions (promtool's lint).
  MustRun({"create", "QM1"});
  MustRun({"create", "QM2"});
  MustRun({"define", "QM1", "IN.Q"});
  MustRun({"define", "QM2", "A/B%C"});
  MustRun({"put", "QM1", "IN.Q", "--text", "x"});
  StartServer();
  auto res = Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ProcessResult lint = RunProcess({promtool, "check", "metrics"}, {}, res->body, kRunTimeout);
  EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");
}

TEST_F(ServeTest, ApiShowsQueuesAndBrowsesBodiesAsData) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "A/B"});
  MustRun({"define", "QM1", "WAIT.Q"});
  MustRun({"put", "QM1", "A/B", "--text", "<b>first</b>", "--text", "second"});
  StartServer();
  auto res = Get("/api/v1/queues");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json all = json::parse(res->body);
  ASSERT_EQ(all["qmgrs"].size(), 1u);
  EXPECT_EQ(all["qmgrs"][0]["queues"][0]["name"], "A/B");
  EXPECT_EQ(all["qmgrs"][0]["queues"][0]["depth"], 2);

  res = Get("/api/v1/qmgrs/QM1/queues/A%2FB");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["max_msg_length"], 4194304);

  res = Get("/api/v1/qmgrs/QM1/queues/A%2FB/messages?limit=1");
  ASSERT_EQ(res->status, 200) << res->body;
  json browse = json::parse(res->body);
  ASSERT_EQ(browse["messages"].size(), 1u);
  EXPECT_EQ(DecodeBase64(browse["messages"][0]["Data"]), "<b>first</b>");
  EXPECT_EQ(Depth("QM1", "A/B"), 2) << "a browse took a message";

  res = Get("/api/v1/qmgrs/QM1/errors?lines=5");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(json::parse(res->body)["lines"].is_array());
  res = Get("/api/v1/qmgrs/QM1/connections");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["connections"], 0);
  EXPECT_EQ(json::parse(res->body)["list"], json::array());

  // A process waiting in a get is listed with what it has open, and is
  // gone from the list once it has ended.
  std::unique_ptr<Process> waiter = StartQmctl({"get", "QM1", "WAIT.Q", "--wait", "60"});
  json conns;
  ASSERT_TRUE(WaitFor([&] {
    res = Get("/api/v1/qmgrs/QM1/connections");
    if (!res || res->status != 200) return false;
    conns = json::parse(res->body);
    // It connects before it opens the queue: wait for both.
    return conns["list"].size() == 1 && !conns["list"][0]["queues"].empty();
  })) << (res ? res->body : "no answer");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const json& c = conns["list"][0];
  EXPECT_EQ(c["pid"], waiter->pid());
  EXPECT_EQ(c["program"], "qmctl");
  EXPECT_EQ(c["host"], host);
  EXPECT_GT(c["since_ms"].get<int64_t>(), 0);
  EXPECT_EQ(c["queues"], json::parse(R"([{"name":"WAIT.Q","input":true,"output":false}])"));
  waiter->Signal(SIGTERM);
  waiter->Finish(kRunTimeout);
  res = Get("/api/v1/qmgrs/QM1/connections");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["list"], json::array());
}

TEST_F(ServeTest, BadRequestsGetAJsonErrorWithTheirReason) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  StartServer();
  struct Case {
    std::string method, path, body;
    httplib::Headers headers;
    int status;
    int reason;
  };
  const std::vector<Case> cases = {
      {"GET", "/nothing/here", "", {}, 404, 2085},
      {"GET", "/api/v1/qmgrs/NOPE", "", {}, 404, 2058},
      {"GET", "/api/v1/qmgrs/QM1/queues/NOPE", "", {}, 404, 2085},
      {"GET", "/api/v1/qmgrs/QM1/queues/NOPE/messages", "", {}, 404, 2085},
      {"GET", "/api/v1/qmgrs/bad..name", "", {}, 404, 2058},
      {"DELETE", "/api/v1/qmgrs", "", {}, 405, 2046},
      {"PUT", "/metrics", "x", {}, 405, 2046},
      {"OPTIONS", "/api/v1/queues", "", {{"Origin", "http://elsewhere.example"}}, 405, 2046},
      {"POST", "/api/v1/qmgrs/QM1/queues/Q1/messages", "hi", {}, 403, 2035},
      {"GET", "/api/v1/qmgrs/QM1/queues/Q1/messages?limit=101", "", {}, 413, 2046},
      {"GET", "/api/v1/qmgrs/QM1/queues/Q1/messages?limit=0", "", {}, 400, 2046},
      {"GET", "/api/v1/qmgrs/QM1/queues/Q1/messages?limit=ten", "", {}, 400, 2046},
      {"GET", "/api/v1/qmgrs/QM1/errors?lines=100000", "", {}, 413, 2046},
      {"GET", "/api/v1/qmgrs/Q%zz1", "", {}, 400, 2046},
      {"GET",
       "/metrics",
       "",
       {{"X-A", std::string(4500, 'a')}, {"X-B", std::string(4500, 'b')}},
       413,
       2010},
      // One header line beyond what the library reads at all: refused by it.
      {"GET", "/metrics", "", {{"X-Filler", std::string(9000, 'a')}}, 400, 2046},
      {"POST", "/api/v1/qmgrs/QM1/queues/Q1/messages", std::string(5000, 'b'), {}, 413, 2010},
      {"GET", "/" + std::string(10000, 'p'), "", {}, 413, 2010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 80));
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    req.body = c.body;
    if (!c.body.empty()) req.set_header("Content-Type", "text/plain");
    auto res = client_->send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    json error = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(error.is_object()) << res->body;
    EXPECT_EQ(error["reason"], c.reason) << res->body;
    EXPECT_TRUE(error["reason_name"].is_string());
    EXPECT_TRUE(error["error"].is_string());
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
  }
  // The page's own policy: its script comes from the server, none inline.
  auto page = Get("/");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->body.find("<script src=\"/console.js\""), std::string::npos);
  EXPECT_EQ(Depth("QM1", "Q1"), 0) << "a refused put was done";
}

TEST_F(ServeTest, TokenGuardsTheDataAndWritesNeedIt) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  const std::string token = "s3cret-token-0123456789abcdef";
  std::string token_file = dir() + "/token";
  std::ofstream(token_file) << token << "\n";

  // Off loopback without a token, and writes without one, are refused
  // before anything listens.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve", "--listen", "0.0.0.0:0"},
        std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--allow-write"},
        std::vector<std::string>{"serve", "--listen", "localhost"}}) {
    ProcessResult refused = Qmctl(args);
    EXPECT_EQ(refused.exit_code, 2) << Describe(args) << refused.err;
    EXPECT_NE(refused.err.find("qmctl: "), std::string::npos);
  }

  StartServer({"--token-file", token_file, "--allow-write"});
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer " + token + "x"}}, 401},
      {{{"Authorization", "Basic " + token}}, 401},
      {{{"Authorization", "Bearer " + token}}, 200},
  };
  for (const Case& c : cases) {
    for (const char* path :
         {"/metrics", "/api/v1/queues", "/api/v1/qmgrs/QM1/queues/Q1/messages"}) {
      auto res = Get(path, c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << path;
      if (c.status == 401) {
        EXPECT_EQ(json::parse(res->body)["reason"], 2035);
      }
    }
  }
  // The page itself loads without the token, and asks for it.
  EXPECT_EQ(Get("/")->status, 200);
  EXPECT_TRUE(json::parse(Get("/api/v1/server")->body)["token_required"]);

  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto put = client_->Post("/api/v1/qmgrs/QM1/queues/Q1/messages", auth, "hello", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201) << put->body;
  EXPECT_EQ(client_->Post("/api/v1/qmgrs/QM1/queues/Q1/messages", "hello", "text/plain")->status,
            401);
  EXPECT_EQ(Depth("QM1", "Q1"), 1);
  auto clear = client_->Post("/api/v1/qmgrs/QM1/queues/Q1/clear", auth, "", "text/plain");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->status, 200) << clear->body;
  EXPECT_EQ(json::parse(clear->body)["cleared"], 1);
  EXPECT_EQ(Depth("QM1", "Q1"), 0);

  StopServer();
  EXPECT_EQ(last_err_.find(token), std::string::npos) << "the token was written out";
}

TEST_F(ServeTest, TlsServesTheSameAnswersAndNothingInTheClear) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  std::string key = dir() + "/key.pem", cert = dir() + "/cert.pem";
  ProcessResult made = RunProcess(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
       cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
      {}, "", kRunTimeout);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  StartServer({"--tls-cert", cert, "--tls-key", key}, true);
  auto res = Get("/api/v1/qmgrs/QM1/queues/Q1");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["depth"], 0);
  httplib::Client plain("127.0.0.1", port_);
  auto refused = plain.Get("/api/v1/qmgrs");
  EXPECT_TRUE(!refused || refused->status != 200) << "answered in the clear";
}

TEST_F(ServeTest, StuckStoreAnswers503AndTheOthersStillAnswer) {
  MustRun({"create", "FINE"});
  MustRun({"define", "FINE", "Q1"});
  MustRun({"create", "STUCK", "--store", "sqlite"});
  MustRun({"define", "STUCK", "Q1"});
  MustRun({"put", "STUCK", "Q1", "--text", "waiting"});
  StartServer();
  ASSERT_EQ(Get("/api/v1/qmgrs/STUCK/queues")->status, 200);

  // A writer holds the database: a connection to the store (a browse
  // makes one) waits on it, 30 s by default -- far beyond the deadline.
  Process lock({HOLD_WRITE_LOCK_EXECUTABLE, dir() + "/STUCK/qm.db"}, {}, "", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it has taken the lock
  auto started = std::chrono::steady_clock::now();
  auto res = Get("/api/v1/qmgrs/STUCK/queues/Q1/messages");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503) << res->body;
  EXPECT_EQ(json::parse(res->body)["reason"], 2059);
  EXPECT_LT(took, std::chrono::seconds(10));

  // While that call is stuck, every request about STUCK is refused at
  // once, and FINE answers as ever.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // cached figures age out
  started = std::chrono::steady_clock::now();
  res = Get("/api/v1/qmgrs/STUCK/queues");
  EXPECT_EQ(res->status, 503) << res->body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(Get("/api/v1/qmgrs/FINE/queues")->status, 200);
  auto metrics = Get("/metrics");
  ASSERT_EQ(metrics->status, 200);
  json samples = ParseMetrics(metrics->body);
  EXPECT_EQ((*Sample(samples, "krq_qmgr_up", {{"qmgr", "STUCK"}}))["value"], 0);
  EXPECT_EQ((*Sample(samples, "krq_qmgr_up", {{"qmgr", "FINE"}}))["value"], 1);
  EXPECT_NE(Sample(samples, "krq_queue_depth", {{"qmgr", "FINE"}, {"queue", "Q1"}}), nullptr);

  lock.Finish(kRunTimeout);
  EXPECT_TRUE(WaitFor([&] {
    auto again = Get("/api/v1/qmgrs/STUCK/queues");
    return again && again->status == 200;
  }));
}

}  // namespace
}  // namespace qmctl_test
