// commands.h -- the qmctl commands and their parsed options.
//
// main.cpp fills these structures from the command line; each command
// function does the work and returns the process exit status (see
// exit_codes.h), having reported any failure on standard error.
#ifndef QMCTL_COMMANDS_H
#define QMCTL_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqi_admin.h"

namespace qmctl {

// ---------------------------------------------------------- queue managers

int CreateQueueManagerCommand(const std::string& qmgr, bool make_default, MQLONG ccsid,
                              const std::string& store);
// Refuses a queue manager that holds messages unless `force`.
int DeleteQueueManagerCommand(const std::string& qmgr, bool force);
int SetDefaultCommand(const std::string& qmgr);
// Refuses while other connections are open unless `force`.
int CompactCommand(const std::string& qmgr, bool force);
int AttachQueueManagerCommand(const std::string& qmgr, bool make_default, const std::string& store);
int ListQueueManagersCommand(bool json);
int SetQueueManagerStateCommand(const std::string& qmgr, mqadmin::QMgrState state);
struct ErrorsOptions {
  std::string qmgr;
  bool follow = false;
  std::optional<int64_t> tail;       // only the last N entries of the log
  std::optional<std::string> since;  // a UTC stamp prefix: entries from then on
  bool json = false;                 // one JSON object per entry
};
// Prints the queue manager's error log; with `follow`, then the entries
// written after, until Ctrl-C or SIGTERM.
int ErrorsCommand(const ErrorsOptions& options);
// Turns --since TIME (an age such as 30m, 2h or 1d, or a UTC time
// YYYY-MM-DD[THH:MM[:SS]][Z]) into the prefix of the log's stamps it
// stands for.  False when TIME is neither.
bool SinceStamp(const std::string& text, std::string* stamp);

// ------------------------------------------------------------------ queues

// Queue attribute options as given on the command line; unset ones are
// left as they are (alter) or at their defaults (define).
struct QueueOptions {
  std::optional<MQLONG> max_depth;
  std::optional<MQLONG> max_msg_length;
  std::optional<std::string> put;  // "enabled" or "inhibited"
  std::optional<std::string> get;
  bool share = false;
  bool noshare = false;
  std::optional<MQLONG> default_priority;
  std::optional<std::string> default_persistence;  // "persistent", "not-persistent"
  bool trigger = false;
  bool notrigger = false;
  std::optional<std::string> trigger_type;  // "first" or "every"
  std::optional<std::string> initq;
  std::optional<std::string> process;
  std::optional<std::string> trigger_data;
};

int DefineQueueCommand(const std::string& qmgr, const std::string& queue,
                       const QueueOptions& options);
int AlterQueueCommand(const std::string& qmgr, const std::string& queue,
                      const QueueOptions& options);
int DeleteQueueCommand(const std::string& qmgr, const std::string& queue);
// Removes every message from a queue; refuses while it is open unless
// `force`.
int ClearQueueCommand(const std::string& qmgr, const std::string& queue, bool force, bool quiet);
int ShowCommand(const std::string& qmgr, const std::string& queue, bool json);

// ------------------------------------------------------- process definitions

struct ProcessOptions {
  std::optional<std::string> appl_id;
  std::optional<std::string> env_data;
  std::optional<std::string> user_data;
};

int DefineProcessCommand(const std::string& qmgr, const std::string& name,
                         const ProcessOptions& options);
int AlterProcessCommand(const std::string& qmgr, const std::string& name,
                        const ProcessOptions& options);
int DeleteProcessCommand(const std::string& qmgr, const std::string& name);

// ---------------------------------------------------------------- messages

struct PutOptions {
  std::string qmgr;
  std::string queue;
  // Bodies: --text (one message each), --file, --size, else standard input.
  std::vector<std::string> texts;
  std::optional<std::string> file;
  std::optional<int64_t> size;
  int64_t count = 1;
  bool persistent = false;
  bool not_persistent = false;
  std::optional<MQLONG> priority;
  std::optional<std::string> format;
  std::optional<MQLONG> ccsid;
  std::optional<std::string> feedback;  // a number or "quit"
  std::optional<std::string> msg_id;    // hexadecimal
  std::optional<std::string> correl_id;
  std::optional<MQLONG> expiry;  // tenths of a second
  std::optional<std::string> user;
  std::optional<std::string> appl_name;
  bool json = false;   // standard input holds `get --json` lines
  bool quiet = false;  // no progress line, no closing count
};

int PutCommand(const PutOptions& options);

struct GetOptions {
  std::string qmgr;
  std::string queue;
  bool browse = false;
  bool all = false;
  double wait_seconds = 0;
  bool json = false;
  bool quiet = false;
};

int GetCommand(const GetOptions& options);

// ------------------------------------------------------ set-aside messages

struct DamagedOptions {
  std::string qmgr;
  std::optional<int64_t> restore;  // the id of a message to put back on its queue
  std::optional<int64_t> discard;  // the id of a message to remove for good
  bool json = false;
};

// Lists the messages the store set aside as damaged, or restores or
// discards one of them (at most one of restore and discard is set).
int DamagedCommand(const DamagedOptions& options);

// ------------------------------------------------------------------- watch

struct WatchOptions {
  std::string qmgr;
  std::vector<std::string> queues;  // empty: every queue
  double interval_seconds = 1;
  int64_t count = 0;  // refreshes; 0 until Ctrl-C
  bool json = false;
};

int WatchCommand(const WatchOptions& options);

// ---------------------------------------------------------------- triggers

int TriggerMonitorCommand(const std::string& qmgr, const std::string& initq, bool once);

}  // namespace qmctl

#endif  // QMCTL_COMMANDS_H
