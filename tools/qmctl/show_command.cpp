// show_command.cpp -- queues, their depths and attributes, and processes.
#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"
#include "text_table.h"

namespace qmctl {
namespace {

using Json = nlohmann::ordered_json;

// "enabled" or "inhibited", as the --put / --get options take them.
const char* EnabledText(bool inhibited) { return inhibited ? "inhibited" : "enabled"; }

// "first" or "every", as --trigger-type takes them.
const char* TriggerTypeText(MQLONG type) {
  switch (type) {
    case MQTT_FIRST: return "first";
    case MQTT_EVERY: return "every";
    default: return "none";
  }
}

// As --default-persistence takes it.
const char* PersistenceText(MQLONG persistence) {
  return persistence == MQPER_PERSISTENT ? "persistent" : "not-persistent";
}

// One queue as a JSON object; keys follow the command-line option names.
Json QueueToJson(const mqadmin::QueueInfo& queue) {
  const mqadmin::QueueAttributes& a = queue.attributes;
  return Json{{"name", queue.name},
              {"depth", queue.depth},
              {"uncommitted", queue.uncommitted},
              {"open_input", queue.open_input},
              {"open_output", queue.open_output},
              {"enqueued", queue.enqueued},
              {"dequeued", queue.dequeued},
              {"max_depth", a.max_depth},
              {"max_msg_length", a.max_msg_length},
              {"put", EnabledText(a.put_inhibited)},
              {"get", EnabledText(a.get_inhibited)},
              {"share", a.shareable},
              {"default_priority", a.default_priority},
              {"default_persistence", PersistenceText(a.default_persistence)},
              {"trigger", a.trigger_control},
              {"trigger_type", TriggerTypeText(a.trigger_type)},
              {"initq", a.initiation_queue},
              {"process", a.process_name},
              {"trigger_data", a.trigger_data},
              {"trigger_problem", queue.trigger_problem}};
}

// One process definition as a JSON object.
Json ProcessToJson(const mqadmin::ProcessDefinition& process) {
  return Json{{"name", process.name},
              {"appl_id", process.appl_id},
              {"env_data", process.env_data},
              {"user_data", process.user_data}};
}

// "first initq=INIT process=P data=..." or "off".
std::string TriggerSummary(const mqadmin::QueueAttributes& a) {
  if (!a.trigger_control) return "off";
  std::string text = TriggerTypeText(a.trigger_type);
  text += " initq=" + a.initiation_queue;
  text += " process=" + a.process_name;
  if (!a.trigger_data.empty()) text += " data=" + a.trigger_data;
  return text;
}

// The queue manager line, the queue table, trigger problems, then the
// process table.
void PrintHuman(const mqadmin::QMgrInfo& qmgr, const std::vector<mqadmin::QueueInfo>& queues,
                const std::vector<mqadmin::ProcessDefinition>& processes) {
  // Without headers only the queue rows are printed, for scripts.
  const bool headers = TableHeaders();
  if (headers) {
    std::printf("queue manager %s: %s%s, ccsid %d, store %s", qmgr.name.c_str(),
                mqadmin::QMgrStateName(qmgr.state), qmgr.is_default ? ", default" : "", qmgr.ccsid,
                qmgr.store.c_str());
    if (qmgr.connections >= 0)
      std::printf(", %d connection%s", qmgr.connections, qmgr.connections == 1 ? "" : "s");
    std::printf("\n");
  }
  std::vector<TableRow> rows;
  for (const auto& q : queues) {
    const mqadmin::QueueAttributes& a = q.attributes;
    rows.push_back({q.name, std::to_string(q.depth), std::to_string(q.uncommitted),
                    std::to_string(q.open_input), std::to_string(q.open_output),
                    std::to_string(a.max_depth), std::to_string(a.max_msg_length),
                    EnabledText(a.put_inhibited), EnabledText(a.get_inhibited),
                    a.shareable ? "share" : "noshare", TriggerSummary(a)});
  }
  if (headers) std::printf("\n");
  PrintTable(stdout,
             {"QUEUE", "DEPTH", "UNCOMMITTED", "IN", "OUT", "MAXDEPTH", "MAXMSGLEN", "PUT", "GET",
              "SHARE", "TRIGGER"},
             rows);
  if (!headers) return;
  for (const auto& q : queues) {
    if (!q.trigger_problem.empty()) {
      std::printf("trigger problem on %s: %s\n", q.name.c_str(), q.trigger_problem.c_str());
    }
  }
  if (processes.empty()) return;
  rows.clear();
  for (const auto& p : processes) {
    rows.push_back({p.name, p.appl_id, p.env_data, p.user_data});
  }
  std::printf("\n");
  PrintTable(stdout, {"PROCESS", "APPLID", "ENVDATA", "USERDATA"}, rows);
}

}  // namespace

// Shows one queue (with the process it names) or every queue and process.
int ShowCommand(const std::string& qmgr, const std::string& queue, bool json) {
  mqadmin::QMgrInfo info;
  mqadmin::AdminStatus status = mqadmin::GetQueueManager(qmgr, &info);
  std::string label = qmgr.empty() ? "the default queue manager" : "queue manager " + qmgr;
  if (!status.ok()) {
    ReportAdminFailure("show " + label, status);
    return kExitFailure;
  }
  // "APP.*": every queue whose name begins with the text before the "*".
  const bool pattern = !queue.empty() && queue.back() == '*';
  const std::string prefix = pattern ? queue.substr(0, queue.size() - 1) : "";
  std::vector<mqadmin::QueueInfo> queues;
  status = mqadmin::ShowQueues(info.name, pattern ? "" : queue, &queues);
  if (status.ok() && pattern) {
    std::erase_if(queues, [&](const mqadmin::QueueInfo& q) {
      return q.name.compare(0, prefix.size(), prefix) != 0;
    });
  }
  if (!status.ok()) {
    ReportAdminFailure(
        queue.empty() ? "show queues on " + label : "show queue " + queue + " on " + label, status);
    return kExitFailure;
  }
  std::vector<mqadmin::ProcessDefinition> processes;
  std::string process_name;  // empty: all of them
  if (pattern) {
    // The processes the matching queues name.
    std::vector<std::string> named;
    for (const auto& q : queues) {
      const std::string& name = q.attributes.process_name;
      if (!name.empty() && std::find(named.begin(), named.end(), name) == named.end())
        named.push_back(name);
    }
    for (const std::string& name : named) {
      std::vector<mqadmin::ProcessDefinition> one;
      if (mqadmin::ShowProcesses(info.name, name, &one).ok())
        processes.insert(processes.end(), one.begin(), one.end());
    }
  } else if (!queue.empty() && !queues.empty()) {
    process_name = queues.front().attributes.process_name;
  }
  if (!pattern && (queue.empty() || !process_name.empty())) {
    status = mqadmin::ShowProcesses(info.name, process_name, &processes);
    // A queue may name a process not defined (yet); that is shown as a
    // trigger problem, not a failure of show.
    if (!status.ok() && process_name.empty()) {
      ReportAdminFailure("show processes on " + label, status);
      return kExitFailure;
    }
  }
  if (!json) {
    PrintHuman(info, queues, processes);
    return kExitOk;
  }
  Json out{{"qmgr", info.name},
           {"default", info.is_default},
           {"state", mqadmin::QMgrStateName(info.state)},
           {"ccsid", info.ccsid},
           {"store", info.store},
           {"error_log", info.error_log},
           {"connections", info.connections},
           {"queues", Json::array()},
           {"processes", Json::array()}};
  for (const auto& q : queues) out["queues"].push_back(QueueToJson(q));
  for (const auto& p : processes) out["processes"].push_back(ProcessToJson(p));
  std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  return kExitOk;
}

}  // namespace qmctl
