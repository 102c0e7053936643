// hold_write_lock.cpp -- holds the write lock of a SQLite database, for the
// tests that make the store's writes fail on demand.
//
// Usage: hold_write_lock DATABASE.  Begins a write transaction (waiting up
// to 10 s for it), prints "ready", then holds the lock until its standard
// input reaches end of file, rolls back and exits.  Every other writer of
// the database meanwhile waits out its busy timeout and fails with
// SQLITE_BUSY, which the store reports as 2102.  Exit status 1 when the
// lock could not be taken.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

// Takes the lock, reports, waits for end of input, releases.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::printf("open failed: %s\n", db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 10000);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::printf("lock failed: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}
