// handles.cpp -- process-wide handle tables; see handles.h.
#include "calls/handles.h"

#include <unistd.h>

#include <atomic>

#include "core/process_id.h"

namespace mqi {

namespace {

std::mutex table_mutex;
std::map<MQHCONN, std::shared_ptr<Connection>>& Table() {
  // Allocated once and never deleted, so code running during static destruction at exit can still
  // use the table.
  static auto* table = new std::map<MQHCONN, std::shared_ptr<Connection>>();
  return *table;
}
MQHCONN next_hconn = 1;
std::atomic<MQHOBJ> next_hobj{1};

}  // namespace

MQHCONN AddConnection(std::shared_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(table_mutex);
  MQHCONN hconn = next_hconn++;
  if (next_hconn <= 0) next_hconn = 1;  // after 2^31 connections, wrap past 0 and -1
  Table()[hconn] = std::move(connection);
  return hconn;
}

std::shared_ptr<Connection> FindConnection(MQHCONN hconn) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto found = Table().find(hconn);
  // A forked child inherits the entries; the pid test refuses them but leaves them in the table.
  if (found == Table().end() || found->second->pid != CurrentProcessId()) return nullptr;
  return found->second;
}

void RemoveConnection(MQHCONN hconn) {
  // Declared before `lock` because locals die in reverse order: the mutex is released first, then
  // this reference, possibly the last.
  std::shared_ptr<Connection> doomed;  // destroyed outside the table lock
  std::lock_guard<std::mutex> lock(table_mutex);
  auto found = Table().find(hconn);
  if (found == Table().end()) return;
  doomed = std::move(found->second);
  Table().erase(found);
}

MQHOBJ NextObjectHandle() {
  // Needs no `table_mutex`: the atomic increment gives concurrent callers different values.
  MQHOBJ hobj = next_hobj++;
  while (hobj <= 0) hobj = next_hobj++;
  return hobj;
}

}  // namespace mqi
