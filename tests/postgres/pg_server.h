// pg_server.h -- a private, throw-away PostgreSQL server for one test
// program (scripts/pg-test-server.sh), which the tests may stop, restart
// or cut off without disturbing anyone else's server.
#ifndef TESTS_POSTGRES_PG_SERVER_H
#define TESTS_POSTGRES_PG_SERVER_H

#include <string>

class PgServer {
 public:
  PgServer() = default;
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  // Whatever a test did, no server of its own outlives it.
  ~PgServer() { Stop(); }
  // Starts the server, with a synchronous streaming standby when
  // `standby`; false (with `error()`) when that is not possible.
  bool Start(bool standby = false);
  // Stops it and removes its folder.
  void Stop();
  // Restarts it: mode "fast" (clients told) or "immediate" (a crash).
  bool Restart(const std::string& mode);
  // Stops it ("fast", or "immediate": a crash), keeping its folder;
  // Resume starts it again on the same port.
  bool Halt(const std::string& mode = "fast");
  bool Resume();
  // Makes the standby the primary.
  bool Promote();
  // Runs `sql` as the test role on the server; false on any failure.
  bool Sql(const std::string& sql) const;

  const std::string& uri() const { return uri_; }                // over loopback TCP
  const std::string& socket_uri() const { return socket_uri_; }  // over the Unix socket
  // Naming the primary and the standby, reaching whichever accepts writes.
  const std::string& multi_uri() const { return multi_uri_; }
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  bool Script(const std::string& args);

  std::string dir_, uri_, socket_uri_, multi_uri_, passfile_, error_;
};

#endif  // TESTS_POSTGRES_PG_SERVER_H
