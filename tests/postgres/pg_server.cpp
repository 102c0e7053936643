// pg_server.cpp -- see pg_server.h.
#include "pg_server.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Runs `command` and returns its standard output ("" on failure).
std::string Capture(const std::string& command, int* status) {
  std::string out;
  // Only standard output is read; a caller that wants the error text too adds 2>&1, as Script
  // does.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = ::pclose(pipe);
  // The status is pclose's raw wait status, not an exit code, so callers only compare it with 0.
  return out;
}

// The value of "export NAME='value'" in `text`.
std::string Exported(const std::string& text, const std::string& name) {
  // For example, name PGPASSFILE and a line export PGPASSFILE='/x/pass' give /x/pass; a name that
  // is not there gives "".
  std::string key = "export " + name + "='";
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find('\'', at) - at);
}

}  // namespace

bool PgServer::Start(bool standby) {
  int status = 0;
  // The server is stopped for this process even when it is killed before
  // it can stop it itself.
  std::string out = Capture("KRQ_PG_TEST_OWNER=" + std::to_string(::getpid()) +
                                " bash '" KRQ_PG_TEST_SERVER "' start" +
                                (standby ? " --standby" : ""),
                            &status);
  // Taken over before the check for failure, so that Stop can still clean up a start that failed
  // after printing its folder.
  dir_ = Exported(out, "KRQ_TEST_PG_DIR");
  uri_ = Exported(out, "KRQ_TEST_PG_URI");
  socket_uri_ = Exported(out, "KRQ_TEST_PG_SOCKET_URI");
  multi_uri_ = Exported(out, "KRQ_TEST_PG_MULTI_URI");
  passfile_ = Exported(out, "PGPASSFILE");
  if (status != 0 || uri_.empty() || (standby && multi_uri_.empty())) {
    error_ = "pg-test-server.sh start failed: " + out;
    return false;
  }
  // Every process the test starts finds the password the same way.
  ::setenv("PGPASSFILE", passfile_.c_str(), 1);
  return true;
}

bool PgServer::Script(const std::string& args) {
  int status = 0;
  // Holds the script's output after a success too, and each call replaces it.
  error_ = Capture("bash '" KRQ_PG_TEST_SERVER "' " + args + " 2>&1", &status);
  return status == 0;
}

void PgServer::Stop() {
  // Without a folder there is nothing to stop; clearing it afterwards makes a second Stop, such as
  // the destructor's after a TearDown, do nothing.
  if (!dir_.empty()) Script("stop '" + dir_ + "'");
  dir_.clear();
}

bool PgServer::Restart(const std::string& mode) { return Script("restart '" + dir_ + "' " + mode); }

bool PgServer::Halt(const std::string& mode) { return Script("halt '" + dir_ + "' " + mode); }

bool PgServer::Promote() { return Script("promote '" + dir_ + "'"); }

bool PgServer::Resume() { return Script("resume '" + dir_ + "'"); }

bool PgServer::Sql(const std::string& sql) const {
  // A failed connection still yields an object to release, hence PQfinish on both paths.
  PGconn* conn = PQconnectdb(uri_.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* res = PQexec(conn, sql.c_str());
    // Statements without rows end in the first status, queries in the second, even when they
    // return no row.
    ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
  }
  PQfinish(conn);
  return ok;
}
