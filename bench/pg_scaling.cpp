// pg_scaling.cpp -- the PostgreSQL store against the server's own ceiling.
//
//   pgloop    the unit of work krq does, done directly through libpq: delete
//             the oldest row of the input with FOR UPDATE SKIP LOCKED
//             returning its body, insert it for each output, commit; on
//             --connections connections at once, each a thread
//   krqmulti  --instances krq processes sharing one input queue of the
//             queue manager $MQI_STORE names (a PostgreSQL URI), timed from
//             their start until every output holds every message
#include <libpq-fe.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "krq_process.h"
#include "mqi_admin.h"
#include "mqi_session.h"
#include "report.h"

namespace bench {

namespace {

// Runs `sql` on `conn`; false with the server's message on failure.
bool Exec(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "pgloop: %s: %s", sql.substr(0, 40).c_str(), PQerrorMessage(conn));
  PQclear(res);
  return ok;
}

// Moves rows from queue 0 to queues 1..outputs until none is left; adds
// the units of work done to *done.  False on any failure.
bool MoveRows(const std::string& uri, const std::string& schema, int outputs,
              std::atomic<int64_t>* done) {
  PGconn* conn = PQconnectdb(uri.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK && Exec(conn, "SET search_path TO " + schema);
  if (ok) {
    PGresult* a = PQprepare(conn, "take",
                            "DELETE FROM q WHERE seq = (SELECT seq FROM q WHERE qid = 0 "
                            "ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING body",
                            0, nullptr);
    PGresult* b = PQprepare(conn, "put", "INSERT INTO q(qid, body) VALUES($1, $2)", 0, nullptr);
    ok = PQresultStatus(a) == PGRES_COMMAND_OK && PQresultStatus(b) == PGRES_COMMAND_OK;
    PQclear(a);
    PQclear(b);
  }
  while (ok) {
    ok = Exec(conn, "BEGIN");
    PGresult* got = ok ? PQexecPrepared(conn, "take", 0, nullptr, nullptr, nullptr, 1) : nullptr;
    if (got == nullptr || PQresultStatus(got) != PGRES_TUPLES_OK) {
      PQclear(got);
      ok = false;
      break;
    }
    if (PQntuples(got) == 0) {
      PQclear(got);
      Exec(conn, "ROLLBACK");
      break;
    }
    for (int k = 1; ok && k <= outputs; ++k) {
      std::string qid = std::to_string(k);
      const char* values[2] = {qid.c_str(), PQgetvalue(got, 0, 0)};
      int lengths[2] = {0, PQgetlength(got, 0, 0)};
      int formats[2] = {0, 1};
      PGresult* put = PQexecPrepared(conn, "put", 2, values, lengths, formats, 0);
      ok = PQresultStatus(put) == PGRES_COMMAND_OK;
      PQclear(put);
    }
    PQclear(got);
    ok = ok && Exec(conn, "COMMIT");
    if (ok) ++*done;
  }
  if (!ok) std::fprintf(stderr, "pgloop: %s", PQerrorMessage(conn));
  PQfinish(conn);
  return ok;
}

// The committed depth of queue, or -1 when it cannot be read.
int64_t Depth(const std::string& qmgr, const std::string& queue) {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::AdminStatus status = mqadmin::ShowQueues(qmgr, queue, &info);
  return status.ok() && info.size() == 1 ? info[0].depth : -1;
}

}  // namespace

// --uri URI --count N --size BYTES --outputs K --connections C.
int RunPgLoop(const Options& options) {
  std::string uri = options.Text("uri", "");
  int64_t count = options.Number("count", 4000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  int connections = static_cast<int>(options.Number("connections", 1));
  PGconn* admin = PQconnectdb(uri.c_str());
  if (PQstatus(admin) != CONNECTION_OK) {
    std::fprintf(stderr, "pgloop: %s", PQerrorMessage(admin));
    PQfinish(admin);
    return 1;
  }
  std::string schema = "bench_loop_" + std::to_string(std::random_device{}() % 1000000);
  bool ok = Exec(admin, "CREATE SCHEMA " + schema) &&
            Exec(admin,
                 "CREATE TABLE " + schema +
                     ".q(seq bigserial PRIMARY KEY, qid integer NOT NULL, body bytea NOT NULL)") &&
            Exec(admin, "CREATE INDEX ON " + schema + ".q(qid, seq)") &&
            Exec(admin, "INSERT INTO " + schema + ".q(qid, body) SELECT 0, decode(repeat('a5', " +
                            std::to_string(size) + "), 'hex') FROM generate_series(1, " +
                            std::to_string(count) + ")") &&
            Exec(admin, "VACUUM ANALYZE " + schema + ".q");
  std::atomic<int64_t> done{0};
  std::atomic<bool> all_ok{ok};
  double start = NowSeconds();
  if (ok) {
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
      threads.emplace_back([&] {
        if (!MoveRows(uri, schema, outputs, &done)) all_ok = false;
      });
    for (auto& thread : threads) thread.join();
  }
  double seconds = NowSeconds() - start;
  Exec(admin, "DROP SCHEMA " + schema + " CASCADE");
  PQfinish(admin);
  if (!all_ok || done != count) {
    std::fprintf(stderr, "pgloop: moved %lld of %lld\n", static_cast<long long>(done.load()),
                 static_cast<long long>(count));
    return 1;
  }
  Fields fields = ThroughputFields(true, size, outputs, count, seconds);
  fields.emplace_back("connections", std::to_string(connections));
  Report("pgloop", fields);
  return 0;
}

// --krq PATH --work DIR --qmgr NAME --count N --size BYTES --outputs K
// --instances I --persistent.
int RunKrqMulti(const Options& options) {
  std::string krq = options.Text("krq", "krq");
  std::string work = options.Text("work", "krq-work");
  std::string qmgr = options.Text("qmgr", "BENCHMULTI");
  int64_t count = options.Number("count", 2000);
  int size = static_cast<int>(options.Number("size", 1024));
  int outputs = static_cast<int>(options.Number("outputs", 3));
  int instances = static_cast<int>(options.Number("instances", 1));
  bool persistent = options.Flag("persistent");
  if (!FreshQueueManager(qmgr, outputs) ||
      !Preload(qmgr, InputQueueName(), count, size, persistent, false))
    return 1;
  std::vector<std::string> dirs;
  for (int i = 0; i < instances; ++i) {
    dirs.push_back(work + "/instance" + std::to_string(i));
    std::error_code ignored;
    std::filesystem::create_directories(dirs.back(), ignored);
    if (!WriteKrqIni(dirs.back(), StandardSettings(qmgr, outputs, false, 2))) return 1;
  }
  double start = NowSeconds();
  std::vector<pid_t> pids;
  for (const std::string& dir : dirs) pids.push_back(StartKrq(krq, dir));
  double finished = 0;
  // A look at the depths counts every message of the queue on the server
  // (tens of ms at these depths): looked at every 5 ms, the looks kept a
  // server core busy beside the instances they measured.  The last output
  // is looked at alone until it is full, every 50 ms.
  while (NowSeconds() - start < 600) {
    bool all = Depth(qmgr, OutputQueueName(outputs)) == count;
    for (int k = 1; all && k < outputs; ++k) all = Depth(qmgr, OutputQueueName(k)) == count;
    if (all) {
      finished = NowSeconds();
      break;
    }
    ::usleep(50 * 1000);
  }
  bool ok = finished > 0;
  for (pid_t pid : pids) ok = WaitKrq(pid, start).status == 0 && ok;
  mqadmin::DeleteQueueManager(qmgr);
  if (!ok) {
    std::fprintf(stderr, "krqmulti: run incomplete; see %s\n", work.c_str());
    return 1;
  }
  Fields fields = ThroughputFields(persistent, size, outputs, count, finished - start);
  fields.emplace_back("instances", std::to_string(instances));
  Report("krqmulti", fields);
  return 0;
}

}  // namespace bench
