// main.cpp -- qmctl: administer local queue managers and move messages.
//
// This file only wires the command line to the command functions (see
// commands.h); every command is parsed completely before anything runs, so
// a usage error never leaves half a change behind.
#include <cstdint>
#include <functional>
#include <limits>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"

namespace qmctl {
namespace {

// Every value the command line can set, alive for the whole run.
struct CommandLine {
  std::string qmgr;
  std::string name;  // queue, process or initiation queue
  bool make_default = false;
  MQLONG ccsid = 1208;
  std::string store;  // "" = $MQI_STORE, else the built-in default
  bool json = false;
  bool once = false;
  QueueOptions queue;
  ProcessOptions process;
  PutOptions put;
  GetOptions get;
  std::function<int()> run;  // set by the subcommand that was given
};

constexpr MQLONG kMaxLong = std::numeric_limits<MQLONG>::max();

// The first positional argument of most commands.
void AddQMgrArgument(CLI::App* sub, CommandLine* cl) {
  sub->add_option("QMGR", cl->qmgr, "Queue manager name (\"\" for the default)")
      ->required();
}

// The second positional argument: a queue, process or initiation queue.
void AddNameArgument(CLI::App* sub, CommandLine* cl, const char* what) {
  sub->add_option(what, cl->name, std::string(what) + " name")->required();
}

// create, delete, list, quiesce, stop, start.
void AddQueueManagerCommands(CLI::App& app, CommandLine* cl) {
  CLI::App* create = app.add_subcommand("create", "Create a queue manager");
  AddQMgrArgument(create, cl);
  create->add_flag("--default", cl->make_default,
                   "Make it the default queue manager");
  create->add_option("--ccsid", cl->ccsid, "Coded character set (default 1208)")
      ->check(CLI::Range(1, 65535));
  create->add_option("--store", cl->store,
                     "Where the messages are kept: sqlite (default: $MQI_STORE, else sqlite)");
  create->callback([cl] {
    cl->run = [cl] {
      return CreateQueueManagerCommand(cl->qmgr, cl->make_default, cl->ccsid, cl->store);
    };
  });

  CLI::App* del = app.add_subcommand("delete", "Delete a queue manager");
  AddQMgrArgument(del, cl);
  del->callback([cl] {
    cl->run = [cl] { return DeleteQueueManagerCommand(cl->qmgr); };
  });

  CLI::App* list = app.add_subcommand("list", "List the queue managers");
  list->add_flag("--json", cl->json, "Output JSON");
  list->callback([cl] {
    cl->run = [cl] { return ListQueueManagersCommand(cl->json); };
  });

  struct StateCommand {
    const char* name;
    const char* help;
    mqadmin::QMgrState state;
  };
  static const StateCommand kStates[] = {
      {"quiesce", "Quiesce: fail-if-quiescing calls and new connections fail",
       mqadmin::QMgrState::kQuiescing},
      {"stop", "Stop: connections are broken, open work is backed out",
       mqadmin::QMgrState::kStopped},
      {"start", "Start: back to running", mqadmin::QMgrState::kRunning},
  };
  for (const StateCommand& command : kStates) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    AddQMgrArgument(sub, cl);
    mqadmin::QMgrState state = command.state;
    sub->callback([cl, state] {
      cl->run = [cl, state] {
        return SetQueueManagerStateCommand(cl->qmgr, state);
      };
    });
  }
}

// The attribute options shared by define and alter.
void AddQueueAttributeOptions(CLI::App* sub, QueueOptions* q) {
  const auto states = CLI::IsMember({"enabled", "inhibited"});
  sub->add_option("--max-depth", q->max_depth, "Maximum number of messages")
      ->check(CLI::Range(0, kMaxLong));
  sub->add_option("--max-msg-length", q->max_msg_length,
                  "Maximum message length in bytes")
      ->check(CLI::Range(0, kMaxLong));
  sub->add_option("--put", q->put, "enabled or inhibited")->check(states);
  sub->add_option("--get", q->get, "enabled or inhibited")->check(states);
  CLI::Option* share =
      sub->add_flag("--share", q->share, "Shared input by default");
  CLI::Option* noshare =
      sub->add_flag("--noshare", q->noshare, "Exclusive input by default");
  share->excludes(noshare);
  sub->add_option("--default-priority", q->default_priority,
                  "Priority of messages put with the queue's default")
      ->check(CLI::Range(0, 9));
  sub->add_option("--default-persistence", q->default_persistence,
                  "persistent or not-persistent")
      ->check(CLI::IsMember({"persistent", "not-persistent"}));
  CLI::Option* trigger =
      sub->add_flag("--trigger", q->trigger, "Triggering on");
  CLI::Option* notrigger =
      sub->add_flag("--notrigger", q->notrigger, "Triggering off");
  trigger->excludes(notrigger);
  sub->add_option("--trigger-type", q->trigger_type, "first or every")
      ->check(CLI::IsMember({"first", "every"}));
  sub->add_option("--initq", q->initq, "Initiation queue");
  sub->add_option("--process", q->process, "Process definition to start");
  sub->add_option("--trigger-data", q->trigger_data,
                  "Trigger data, at most 64 characters");
}

// define, alter, delete-queue, show.
void AddQueueCommands(CLI::App& app, CommandLine* cl) {
  CLI::App* define = app.add_subcommand("define", "Define a local queue");
  AddQMgrArgument(define, cl);
  AddNameArgument(define, cl, "QUEUE");
  AddQueueAttributeOptions(define, &cl->queue);
  define->callback([cl] {
    cl->run = [cl] { return DefineQueueCommand(cl->qmgr, cl->name, cl->queue); };
  });

  CLI::App* alter =
      app.add_subcommand("alter", "Change the given attributes of a queue");
  AddQMgrArgument(alter, cl);
  AddNameArgument(alter, cl, "QUEUE");
  AddQueueAttributeOptions(alter, &cl->queue);
  alter->callback([cl] {
    cl->run = [cl] { return AlterQueueCommand(cl->qmgr, cl->name, cl->queue); };
  });

  CLI::App* del = app.add_subcommand("delete-queue", "Delete a queue");
  AddQMgrArgument(del, cl);
  AddNameArgument(del, cl, "QUEUE");
  del->callback([cl] {
    cl->run = [cl] { return DeleteQueueCommand(cl->qmgr, cl->name); };
  });

  CLI::App* show = app.add_subcommand(
      "show", "Show queues with depth and attributes, and processes");
  AddQMgrArgument(show, cl);
  show->add_option("QUEUE", cl->name, "Only this queue");
  show->add_flag("--json", cl->json, "Output JSON");
  show->callback([cl] {
    cl->run = [cl] { return ShowCommand(cl->qmgr, cl->name, cl->json); };
  });
}

// define-process (--appl-id required), alter-process, delete-process.
void AddProcessCommands(CLI::App& app, CommandLine* cl) {
  struct ProcessCommand {
    const char* name;
    const char* help;
    bool appl_id_required;
    int (*command)(const std::string&, const std::string&,
                   const ProcessOptions&);
  };
  static const ProcessCommand kCommands[] = {
      {"define-process", "Define a process to start on a trigger", true,
       DefineProcessCommand},
      {"alter-process", "Change the given fields of a process", false,
       AlterProcessCommand},
  };
  for (const ProcessCommand& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    AddQMgrArgument(sub, cl);
    AddNameArgument(sub, cl, "NAME");
    sub->add_option("--appl-id", cl->process.appl_id,
                    "Program to start (a path, run without a shell)")
        ->required(command.appl_id_required);
    sub->add_option("--env-data", cl->process.env_data,
                    "Environment data, passed as the second argument");
    sub->add_option("--user-data", cl->process.user_data, "User data");
    auto run = command.command;
    sub->callback([cl, run] {
      cl->run = [cl, run] { return run(cl->qmgr, cl->name, cl->process); };
    });
  }
  CLI::App* del = app.add_subcommand("delete-process", "Delete a process");
  AddQMgrArgument(del, cl);
  AddNameArgument(del, cl, "NAME");
  del->callback([cl] {
    cl->run = [cl] { return DeleteProcessCommand(cl->qmgr, cl->name); };
  });
}

// put, with the message bodies and descriptor fields it can set.
void AddPutCommand(CLI::App& app, CommandLine* cl) {
  PutOptions* p = &cl->put;
  CLI::App* put = app.add_subcommand(
      "put", "Put messages: --text, --file, --size, or one per input line");
  put->add_option("QMGR", p->qmgr, "Queue manager name")->required();
  put->add_option("QUEUE", p->queue, "Queue name")->required();
  CLI::Option* text = put->add_option("--text", p->texts,
                                      "A message body (repeatable)")
                          ->allow_extra_args(false);
  CLI::Option* file =
      put->add_option("--file", p->file, "One message with the file's bytes");
  CLI::Option* size = put->add_option("--size", p->size,
                                      "One generated body of N bytes")
                          ->check(CLI::Range(int64_t{0}, int64_t{kMaxLong}));
  text->excludes(file)->excludes(size);
  file->excludes(size);
  // Bounded so that count times the number of bodies cannot overflow.
  put->add_option("--count", p->count, "Put each message N times")
      ->check(CLI::Range(int64_t{1}, int64_t{kMaxLong}));
  CLI::Option* persistent =
      put->add_flag("--persistent", p->persistent, "Persistent messages");
  CLI::Option* not_persistent = put->add_flag(
      "--not-persistent", p->not_persistent, "Non-persistent messages");
  persistent->excludes(not_persistent);
  put->add_option("--priority", p->priority, "0 to 9")
      ->check(CLI::Range(0, 9));
  put->add_option("--format", p->format, "Format name, at most 8 characters");
  put->add_option("--ccsid", p->ccsid, "Coded character set of the body");
  put->add_option("--feedback", p->feedback, "Feedback code, or quit (256)");
  put->add_option("--msg-id", p->msg_id, "Message id, up to 48 hex digits");
  put->add_option("--correl-id", p->correl_id,
                  "Correlation id, up to 48 hex digits");
  put->add_option("--expiry", p->expiry, "Expiry in tenths of a second");
  put->add_option("--user", p->user, "UserIdentifier (sets all context)");
  put->add_option("--appl-name", p->appl_name,
                  "PutApplName (sets all context)");
  put->add_flag("--json", p->json,
                "Read messages as get --json writes them, one per line, whole "
                "descriptor kept");
  put->add_flag("-q,--quiet", p->quiet, "No progress line and no closing count");
  put->callback([cl] {
    cl->run = [cl] { return PutCommand(cl->put); };
  });
}

// get and browse share their options; only the open and get options
// differ.
void AddGetCommands(CLI::App& app, CommandLine* cl) {
  for (bool browse : {false, true}) {
    CLI::App* sub = app.add_subcommand(
        browse ? "browse" : "get",
        browse ? "Show messages, leaving them on the queue"
               : "Get messages and write them to standard output");
    GetOptions* g = &cl->get;
    sub->add_option("QMGR", g->qmgr, "Queue manager name")->required();
    sub->add_option("QUEUE", g->queue, "Queue name")->required();
    sub->add_flag("--all", g->all, "Until the queue is empty");
    sub->add_option("--wait", g->wait_seconds,
                    "Wait up to SECONDS for the first / each next message")
        ->check(CLI::NonNegativeNumber);
    sub->add_flag("--json", g->json, "One JSON object per message and line");
    sub->add_flag("-q,--quiet", g->quiet, "No progress line");
    sub->callback([cl, browse] {
      cl->get.browse = browse;
      cl->run = [cl] { return GetCommand(cl->get); };
    });
  }
}

// trigger-monitor.
void AddTriggerCommands(CLI::App& app, CommandLine* cl) {
  CLI::App* monitor = app.add_subcommand(
      "trigger-monitor", "Start the programs named by trigger messages");
  AddQMgrArgument(monitor, cl);
  AddNameArgument(monitor, cl, "INITQ");
  monitor->add_flag("--once", cl->once, "Handle one trigger message and exit");
  monitor->callback([cl] {
    cl->run = [cl] {
      return TriggerMonitorCommand(cl->qmgr, cl->name, cl->once);
    };
  });
}

}  // namespace
}  // namespace qmctl

// Parses the command line completely, then runs the one command given.
int main(int argc, char** argv) {
  using namespace qmctl;
  CLI::App app{"qmctl -- administer local queue managers and move messages"};
  app.require_subcommand(1, 1);
  CommandLine cl;
  AddQueueManagerCommands(app, &cl);
  AddQueueCommands(app, &cl);
  AddProcessCommands(app, &cl);
  AddPutCommand(app, &cl);
  AddGetCommands(app, &cl);
  AddTriggerCommands(app, &cl);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    ReportError(e.what());
    return kExitUsage;
  }
  try {
    return cl.run ? cl.run() : kExitUsage;
  } catch (const std::exception& e) {
    ReportError(e.what());
    return kExitFailure;
  }
}
