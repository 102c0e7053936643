// admin_commands.cpp -- queue managers, queues and process definitions.
//
// Each command is one call of the admin interface; the interface validates
// names and values, this file turns options into its arguments and reports
// its answer.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"
#include "text_table.h"

namespace qmctl {
namespace {

using mqadmin::AdminStatus;

// The longest queue or queue manager name KRQ's configuration keeps.
constexpr std::size_t kKrqNameLength = 47;

// "queue manager QM1", or "the default queue manager" for an empty name.
std::string QMgrLabel(const std::string& qmgr) {
  return qmgr.empty() ? "the default queue manager" : "queue manager " + qmgr;
}

// Reports a failed status; returns the exit status for it.
int Finish(const AdminStatus& status, const std::string& action) {
  if (status.ok()) return kExitOk;
  ReportAdminFailure(action, status);
  return kExitFailure;
}

using Json = nlohmann::ordered_json;

// Finish, and under --json the result on success: {"command": ...,
// "queue_manager": ..., and `more`}.
int Finish(const AdminStatus& status, const std::string& action, const char* command,
           const std::string& qmgr, const Json& more = Json::object()) {
  if (!status.ok()) return Finish(status, action);
  if (JsonOutput()) {
    Json result{{"command", command}, {"queue_manager", qmgr}};
    for (const auto& [key, value] : more.items()) result[key] = value;
    PrintJsonResult(result);
  }
  return kExitOk;
}

// Checks that an option's text fits its field; reports and returns false if
// not.  The admin interface checks too, but this names the option.
bool CheckLength(const std::optional<std::string>& value, const char* option, std::size_t limit) {
  if (!value || value->size() <= limit) return true;
  ReportError(std::string(option) + " is " + std::to_string(value->size()) +
              " characters long, at most " + std::to_string(limit) + " are allowed");
  return false;
}

// Turns command-line queue options into a change set.  Returns false after
// reporting a value that cannot be used.
bool ToQueueChanges(const QueueOptions& options, mqadmin::QueueChanges* changes) {
  if (!CheckLength(options.trigger_data, "--trigger-data", MQ_TRIGGER_DATA_LENGTH)) {
    return false;
  }
  changes->max_depth = options.max_depth;
  changes->max_msg_length = options.max_msg_length;
  if (options.put) changes->put_inhibited = *options.put == "inhibited";
  if (options.get) changes->get_inhibited = *options.get == "inhibited";
  if (options.share) changes->shareable = true;
  if (options.noshare) changes->shareable = false;
  changes->default_priority = options.default_priority;
  if (options.default_persistence) {
    changes->default_persistence = *options.default_persistence == "persistent"
                                       ? MQPER_PERSISTENT
                                       : MQPER_NOT_PERSISTENT;
  }
  if (options.trigger) changes->trigger_control = true;
  if (options.notrigger) changes->trigger_control = false;
  if (options.trigger_type) {
    changes->trigger_type = *options.trigger_type == "every" ? MQTT_EVERY : MQTT_FIRST;
  }
  changes->initiation_queue = options.initq;
  changes->process_name = options.process;
  changes->trigger_data = options.trigger_data;
  return true;
}

// Applies a change set to a full set of attributes (for define).
void ApplyQueueChanges(const mqadmin::QueueChanges& changes, mqadmin::QueueAttributes* attributes) {
  if (changes.max_depth) attributes->max_depth = *changes.max_depth;
  if (changes.max_msg_length) {
    attributes->max_msg_length = *changes.max_msg_length;
  }
  if (changes.put_inhibited) attributes->put_inhibited = *changes.put_inhibited;
  if (changes.get_inhibited) attributes->get_inhibited = *changes.get_inhibited;
  if (changes.shareable) attributes->shareable = *changes.shareable;
  if (changes.default_priority) {
    attributes->default_priority = *changes.default_priority;
  }
  if (changes.default_persistence) {
    attributes->default_persistence = *changes.default_persistence;
  }
  if (changes.trigger_control) {
    attributes->trigger_control = *changes.trigger_control;
  }
  if (changes.trigger_type) attributes->trigger_type = *changes.trigger_type;
  if (changes.initiation_queue) {
    attributes->initiation_queue = *changes.initiation_queue;
  }
  if (changes.process_name) attributes->process_name = *changes.process_name;
  if (changes.trigger_data) attributes->trigger_data = *changes.trigger_data;
}

// Checks the lengths of the process definition fields.
bool CheckProcessOptions(const ProcessOptions& options) {
  return CheckLength(options.appl_id, "--appl-id", MQ_PROCESS_APPL_ID_LENGTH) &&
         CheckLength(options.env_data, "--env-data", MQ_PROCESS_ENV_DATA_LENGTH) &&
         CheckLength(options.user_data, "--user-data", MQ_PROCESS_USER_DATA_LENGTH);
}

}  // namespace

// ---------------------------------------------------------- queue managers

// Creates a queue manager; the first one also becomes the default.
int CreateQueueManagerCommand(const std::string& qmgr, bool make_default, MQLONG ccsid,
                              const std::string& store) {
  AdminStatus status = mqadmin::CreateQueueManager(qmgr, ccsid, make_default, store);
  if (!status.ok()) return Finish(status, "create queue manager " + qmgr);
  // Made either way; a database open to everyone is told, not refused.
  std::vector<std::string> warnings;
  if (mqadmin::StoreAccessWarnings(qmgr, &warnings).ok() && !JsonOutput())
    for (const std::string& warning : warnings) ReportInfo("warning: " + warning);
  return Finish(status, "", "create", qmgr, Json{{"warnings", warnings}});
}

// Deletes a queue manager with everything on it, once it is known to hold
// no message (or the operator said --force, which also removes one whose
// store cannot be opened, saying what it left on a server).
int DeleteQueueManagerCommand(const std::string& qmgr, bool force) {
  const std::string action = "delete " + QMgrLabel(qmgr);
  if (!force) {
    std::vector<mqadmin::QueueInfo> queues;
    AdminStatus status = mqadmin::ShowQueues(qmgr, "", &queues);
    if (status.reason == MQRC_Q_MGR_NAME_ERROR) return Finish(status, action);
    if (!status.ok()) {
      ReportAdminFailure(action +
                             " refused: cannot tell whether it holds messages; --force "
                             "deletes it anyway",
                         status);
      return kExitFailure;
    }
    int64_t messages = 0;
    int64_t holding = 0;
    for (const auto& q : queues) {
      int64_t held = q.depth + q.uncommitted;
      messages += held;
      if (held > 0) ++holding;
    }
    if (messages > 0) {
      ReportReason(action, MQRC_Q_NOT_EMPTY,
                   "; it holds " + std::to_string(messages) +
                       (messages == 1 ? " message on " : " messages on ") +
                       std::to_string(holding) + (holding == 1 ? " queue" : " queues") +
                       " (counting uncommitted ones); --force deletes it with them");
      return kExitFailure;
    }
  }
  std::string left_behind;
  AdminStatus status = mqadmin::DeleteQueueManager(qmgr, force, &left_behind);
  if (status.reason == MQRC_OBJECT_IN_USE) {
    status.detail += "; stop it first (qmctl stop " + (qmgr.empty() ? "QMGR" : qmgr) +
                     ") and delete it once they have ended";
  }
  if (status.ok() && !left_behind.empty() && !JsonOutput()) {
    ReportInfo("deleted " + QMgrLabel(qmgr) + " from this host; " + left_behind);
  }
  return Finish(status, action, "delete", qmgr,
                Json{{"left_behind", left_behind.empty() ? Json(nullptr) : Json(left_behind)}});
}

// Makes an existing queue manager the default.
int SetDefaultCommand(const std::string& qmgr) {
  return Finish(mqadmin::SetDefaultQueueManager(qmgr),
                "make queue manager " + qmgr + " the default", "set-default", qmgr);
}

// Compacts the store and says how much it gave back.
int CompactCommand(const std::string& qmgr, bool force) {
  int64_t before = 0;
  int64_t after = 0;
  AdminStatus status = mqadmin::CompactQueueManager(qmgr, force, &before, &after);
  if (!status.ok()) {
    if (status.reason == MQRC_OBJECT_IN_USE) status.detail += "; --force compacts anyway";
    return Finish(status, "compact " + QMgrLabel(qmgr));
  }
  if (JsonOutput())
    return Finish(status, "", "compact", qmgr,
                  Json{{"bytes_before", before}, {"bytes_after", after}});
  std::printf("compacted %s: %lld bytes before, %lld after\n", QMgrLabel(qmgr).c_str(),
              static_cast<long long>(before), static_cast<long long>(after));
  return kExitOk;
}

// Records on this host a queue manager that lives in a shared store.
int AttachQueueManagerCommand(const std::string& qmgr, bool make_default,
                              const std::string& store) {
  return Finish(mqadmin::AttachQueueManager(qmgr, store, make_default),
                "attach queue manager " + qmgr, "attach", qmgr, Json{{"default", make_default}});
}

// Lists the queue managers as a table, or as one JSON array.  One whose
// store cannot be opened is listed with the state "error" and its error
// (on standard error for the table, as "error" in JSON), and the exit
// status is then 1.
int ListQueueManagersCommand(bool json) {
  std::vector<mqadmin::QMgrInfo> qmgrs;
  AdminStatus status = mqadmin::ListQueueManagers(&qmgrs);
  if (!status.ok()) return Finish(status, "list queue managers");
  bool broken = false;
  for (const auto& info : qmgrs) broken = broken || info.error_reason != MQRC_NONE;
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& info : qmgrs) {
      const bool failed = info.error_reason != MQRC_NONE;
      nlohmann::ordered_json entry{
          {"name", info.name},
          {"default", info.is_default},
          {"state", failed ? "error" : mqadmin::QMgrStateName(info.state)},
          {"ccsid", failed ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(info.ccsid)},
          {"store", info.store_kind.empty() ? nlohmann::ordered_json(nullptr)
                                            : nlohmann::ordered_json(info.store_kind)},
          {"location", info.store_location},
          {"error_log", info.error_log}};
      if (failed) {
        entry["error"] = ReasonText(info.error_reason) +
                         (info.error.empty() ? "" : " (" + Printable(info.error) + ")");
      }
      list.push_back(entry);
    }
    std::cout << list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << '\n';
    std::cout.flush();
    return broken ? kExitFailure : kExitOk;
  }
  std::vector<TableRow> rows;
  for (const auto& info : qmgrs) {
    const bool failed = info.error_reason != MQRC_NONE;
    rows.push_back({info.name, info.is_default ? "*" : "",
                    failed ? "error" : mqadmin::QMgrStateName(info.state),
                    failed ? "-" : std::to_string(info.ccsid)});
  }
  PrintTable(stdout, {"NAME", "DEFAULT", "STATE", "CCSID"}, rows);
  std::fflush(stdout);
  for (const auto& info : qmgrs) {
    if (info.error_reason == MQRC_NONE) continue;
    mqadmin::AdminStatus failure;
    failure.reason = info.error_reason;
    failure.detail = info.error;
    ReportAdminFailure(
        "open " + QMgrLabel(info.name) + " (qmctl delete " + info.name + " --force removes it)",
        failure);
  }
  return broken ? kExitFailure : kExitOk;
}

// quiesce, stop or start.
int SetQueueManagerStateCommand(const std::string& qmgr, mqadmin::QMgrState state) {
  std::string action = std::string("set ") + QMgrLabel(qmgr) + " to " +
                       mqadmin::QMgrStateName(state);
  const char* name = mqadmin::QMgrStateName(state);
  const char* command = state == mqadmin::QMgrState::kQuiescing ? "quiesce"
                        : state == mqadmin::QMgrState::kStopped ? "stop"
                                                                : "start";
  return Finish(mqadmin::SetQueueManagerState(qmgr, state), action, command, qmgr,
                Json{{"state", name}});
}

// ------------------------------------------------------------------ queues

// Defines a queue: the defaults with the given options applied.
int DefineQueueCommand(const std::string& qmgr, const std::string& queue,
                       const QueueOptions& options) {
  mqadmin::QueueChanges changes;
  if (!ToQueueChanges(options, &changes)) return kExitUsage;
  mqadmin::QueueAttributes attributes;
  ApplyQueueChanges(changes, &attributes);
  AdminStatus status = mqadmin::DefineQueue(qmgr, queue, attributes);
  if (!status.ok()) return Finish(status, "define queue " + queue + " on " + QMgrLabel(qmgr));
  // KRQ keeps at most 47 characters of a queue name from its
  // configuration, so a longer name works here but not for a KRQ run.
  std::vector<std::string> warnings;
  if (queue.size() > kKrqNameLength) {
    warnings.push_back("queue name " + queue + " is " + std::to_string(queue.size()) +
                       " characters long; KRQ keeps only the first " +
                       std::to_string(kKrqNameLength) + " of a name, so KRQ cannot use this queue");
    if (!JsonOutput()) ReportInfo("warning: " + warnings.back());
  }
  return Finish(status, "", "define", qmgr, Json{{"queue", queue}, {"warnings", warnings}});
}

// Changes only the given attributes of a queue.
int AlterQueueCommand(const std::string& qmgr, const std::string& queue,
                      const QueueOptions& options) {
  mqadmin::QueueChanges changes;
  if (!ToQueueChanges(options, &changes)) return kExitUsage;
  return Finish(mqadmin::AlterQueue(qmgr, queue, changes),
                "alter queue " + queue + " on " + QMgrLabel(qmgr), "alter", qmgr,
                Json{{"queue", queue}});
}

// Deletes a queue.
int DeleteQueueCommand(const std::string& qmgr, const std::string& queue) {
  return Finish(mqadmin::DeleteQueue(qmgr, queue),
                "delete queue " + queue + " on " + QMgrLabel(qmgr), "delete-queue", qmgr,
                Json{{"queue", queue}});
}

// ------------------------------------------------------- process definitions

// Defines a process; --appl-id is required by the command line.
int DefineProcessCommand(const std::string& qmgr, const std::string& name,
                         const ProcessOptions& options) {
  if (!CheckProcessOptions(options)) return kExitUsage;
  mqadmin::ProcessDefinition process;
  process.name = name;
  process.appl_id = options.appl_id.value_or("");
  process.env_data = options.env_data.value_or("");
  process.user_data = options.user_data.value_or("");
  return Finish(mqadmin::DefineProcess(qmgr, process),
                "define process " + name + " on " + QMgrLabel(qmgr), "define-process", qmgr,
                Json{{"process", name}});
}

// Changes only the given fields of a process definition.
int AlterProcessCommand(const std::string& qmgr, const std::string& name,
                        const ProcessOptions& options) {
  if (!CheckProcessOptions(options)) return kExitUsage;
  mqadmin::ProcessChanges changes;
  changes.appl_id = options.appl_id;
  changes.env_data = options.env_data;
  changes.user_data = options.user_data;
  return Finish(mqadmin::AlterProcess(qmgr, name, changes),
                "alter process " + name + " on " + QMgrLabel(qmgr), "alter-process", qmgr,
                Json{{"process", name}});
}

// Deletes a process definition.
int DeleteProcessCommand(const std::string& qmgr, const std::string& name) {
  return Finish(mqadmin::DeleteProcess(qmgr, name),
                "delete process " + name + " on " + QMgrLabel(qmgr), "delete-process", qmgr,
                Json{{"process", name}});
}

}  // namespace qmctl
