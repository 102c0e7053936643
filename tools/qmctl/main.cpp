// main.cpp -- qmctl: administer local queue managers and move messages.
//
// This file only wires the command line to the command functions (see
// commands.h); every command is parsed completely before anything runs, so
// a usage error never leaves half a change behind.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_support.h"
#include "commands.h"
#include "exit_codes.h"
#include "report.h"
#include "serve_command.h"
#include "text_table.h"

namespace qmctl {
namespace {

// Every value the command line can set, alive for the whole run.
struct CommandLine {
  // Commands that keep their arguments directly in this struct share the plain fields, so delete,
  // show and define all bind the same qmgr. That cannot mix values, as main lets at most one
  // subcommand be parsed. put, get, browse, damaged, watch and errors keep the name in their own
  // options struct instead.
  std::string qmgr;
  std::string name;  // queue, process or initiation queue
  bool make_default = false;
  MQLONG ccsid = 1208;
  std::string store;  // "" = $MQI_STORE, else the built-in default
  // list and show hand this on to their command. For the commands that get --json from the loop in
  // main it is only the place the parser writes to: their callbacks do not pass it, and main's
  // SetJsonErrors call carries the choice.
  bool json = false;
  bool once = false;
  bool follow = false;
  // delete, compact and clear bind this one field, each with its own meaning for it.
  bool force = false;
  bool quiet = false;
  QueueOptions queue;
  ProcessOptions process;
  PutOptions put;
  GetOptions get;
  DamagedOptions damaged;
  WatchOptions watch;
  ErrorsOptions errors;
  // Empty until a subcommand's callback fills it during the parse. main calls it only after the
  // parse has succeeded and no argument is left over, which is what keeps a usage error from
  // changing anything.
  std::function<int()> run;  // set by the subcommand that was given
};

// The limits follow the type the MQI fields have, so a number the parser accepts also fits the
// field. Help texts that spell out 2147483647 must be kept in step by hand.
constexpr MQLONG kMaxLong = std::numeric_limits<MQLONG>::max();
constexpr MQLONG kMinLong = std::numeric_limits<MQLONG>::min();

// The first positional argument of most commands; `allow_default` lets ""
// stand for the default queue manager.
void AddQMgrArgument(CLI::App* sub, std::string* qmgr, bool allow_default = true) {
  // Two separate tests: required() wants the argument to be there, the check decides whether an
  // empty one will do. So a command that accepts the default queue manager still needs an explicit
  // "" on the command line.
  sub->add_option("QMGR", *qmgr,
                  allow_default ? "Queue manager name (\"\" for the default queue manager)"
                                : "Queue manager name")
      ->required()
      ->check(ObjectName("queue manager", allow_default));
}
// For commands whose name lives in CommandLine itself; the others call the overload above with the
// field of their options struct. create, attach, delete and set-default pass false, so these four
// must be given a real name.
void AddQMgrArgument(CLI::App* sub, CommandLine* cl, bool allow_default = true) {
  AddQMgrArgument(sub, &cl->qmgr, allow_default);
}

// The second positional argument: a queue, process or initiation queue.
void AddNameArgument(CLI::App* sub, std::string* name, const char* what, const char* help) {
  // Compared as std::string because == on two const char* would compare addresses. Whatever is not
  // "NAME" is checked as a queue, so "INITQ" follows the queue rule.
  std::string kind = std::string(what) == "NAME" ? "process" : "queue";
  sub->add_option(what, *name, help)->required()->check(ObjectName(kind));
}
void AddNameArgument(CLI::App* sub, CommandLine* cl, const char* what) {
  const char* help = std::string(what) == "NAME"    ? "Process name"
                     : std::string(what) == "INITQ" ? "Initiation queue name"
                                                    : "Queue name";
  AddNameArgument(sub, &cl->name, what, help);
}

// --no-headers: tables without their header row.
void AddNoHeadersFlag(CLI::App* sub, const char* help = "Leave out the table's header row") {
  // Nothing is stored in CommandLine: the callback switches the table setting during the parse, so
  // it is already in force when the command runs and prints.
  sub->add_flag_callback(
      "--no-headers", [] { SetTableHeaders(false); }, help);
}

// create, delete, list, quiesce, stop, start.
void AddQueueManagerCommands(CLI::App& app, CommandLine* cl) {
  CLI::App* create = app.add_subcommand("create", "Create a queue manager");
  AddQMgrArgument(create, cl, false);
  create->add_flag("--default", cl->make_default, "Make it the default queue manager");
  create->add_option("--ccsid", cl->ccsid, "Coded character set, 1 to 65535 (default 1208)")
      ->option_text("N")
      ->check(WholeNumber(1, 65535));
  // No fallback is worked out here. Without the option cl->store stays "" and goes to the command
  // in that form.
  create
      ->add_option("--store", cl->store,
                   "Where the messages are kept: journal, sqlite, or a PostgreSQL URI "
                   "postgresql://[user@]host[:port]/database without a password "
                   "(default: $MQI_STORE, else journal)")
      ->option_text("KIND|URI")
      ->check(StoreName(false));
  // The two nested lambdas run at different times: the outer one during the parse, when it only
  // stores the inner one, and the inner one when main calls cl->run. Both copy the pointer cl, not
  // a reference to this function's parameter, which is gone by then. The other subcommands follow
  // the same pattern.
  create->callback([cl] {
    cl->run = [cl] {
      return CreateQueueManagerCommand(cl->qmgr, cl->make_default, cl->ccsid, cl->store);
    };
  });

  CLI::App* attach = app.add_subcommand(
      "attach", "Use on this host a queue manager that lives in a PostgreSQL database");
  AddQMgrArgument(attach, cl, false);
  // Same field as create's --store, but positional and required: attach has no default to fall
  // back on, since the URI is what tells where the queue manager lives.
  attach
      ->add_option("store", cl->store,
                   "Its PostgreSQL URI, as qmctl show prints it on the host that created it")
      ->required()
      ->check(StoreName(true));
  attach->add_flag("--default", cl->make_default, "Make it the default queue manager");
  attach->callback([cl] {
    cl->run = [cl] {
      return AttachQueueManagerCommand(cl->qmgr, cl->make_default, cl->store);
    };
  });

  CLI::App* del = app.add_subcommand("delete",
                                     "Delete a queue manager (refused while it holds messages)");
  AddQMgrArgument(del, cl, false);
  del->add_flag("--force", cl->force, "Delete it with every message it holds");
  del->callback([cl] {
    cl->run = [cl] {
      return DeleteQueueManagerCommand(cl->qmgr, cl->force);
    };
  });

  CLI::App* set_default = app.add_subcommand("set-default",
                                             "Make a queue manager the default one (\"\")");
  AddQMgrArgument(set_default, cl, false);
  set_default->callback([cl] {
    cl->run = [cl] {
      return SetDefaultCommand(cl->qmgr);
    };
  });

  CLI::App* compact = app.add_subcommand("compact",
                                         "Give the space of got messages back to the file system");
  AddQMgrArgument(compact, cl);
  compact->add_flag("--force", cl->force,
                    "Compact even while connections are open (they wait meanwhile)");
  compact->callback([cl] {
    cl->run = [cl] {
      return CompactCommand(cl->qmgr, cl->force);
    };
  });

  CLI::App* list = app.add_subcommand("list", "List the queue managers");
  list->add_flag("--json", cl->json, "Output JSON");
  AddNoHeadersFlag(list);
  list->callback([cl] {
    cl->run = [cl] {
      return ListQueueManagersCommand(cl->json);
    };
  });

  CLI::App* errors = app.add_subcommand(
      "errors", "Show the queue manager's error log (works when its store does not)");
  // The options go straight into the nested struct, queue manager name included, so the callback
  // can hand over cl->errors whole.
  ErrorsOptions* e = &cl->errors;
  AddQMgrArgument(errors, &e->qmgr);
  errors->add_flag("--follow", e->follow, "Then show new entries as they come, until Ctrl-C");
  errors->add_option("--tail", e->tail, "Only the last N entries logged so far, 0 to 1000000000")
      ->option_text("N")
      ->check(WholeNumber(0, 1000000000));
  errors
      ->add_option("--since", e->since,
                   "Only entries from TIME on: an age (30s, 10m, 2h, 1d) or a UTC time "
                   "YYYY-MM-DD[THH:MM[:SS]]")
      ->option_text("TIME")
      ->transform(CLI::Validator(
          [](std::string& text) {
            std::string stamp;
            // A validator reports a problem by returning its text and success by returning an
            // empty string. The age is turned into a time once, here in the parse, so it does not
            // move on while --follow runs.
            if (!SinceStamp(text, &stamp))
              return "'" + text +
                     "' is neither an age such as 10m, 2h or 1d nor a UTC time "
                     "YYYY-MM-DD[THH:MM[:SS]]";
            // transform() keeps what the validator writes back, where check() would discard it.
            // e->since therefore receives the stamp, not the "10m" that was typed.
            text = stamp;
            return std::string();
          },
          ""));
  errors->add_flag("--json", e->json, "One JSON object per entry: time, pid, queue_manager, text");
  errors->callback([cl] {
    cl->run = [cl] {
      return ErrorsCommand(cl->errors);
    };
  });

  struct StateCommand {
    const char* name;
    const char* help;
    mqadmin::QMgrState state;
  };
  // One row makes one subcommand. A new row that should also accept --json needs its name in the
  // list in main, which is kept separately.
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
    // Copied into the lambdas by value, so each subcommand keeps its own state: the callback of
    // "stop" holds kStopped whatever rows follow it.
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
  // define and alter bind the same QueueOptions fields. An option that is not given writes
  // nothing, so its field keeps the value QueueOptions starts with; the defaults named in the help
  // texts are not set here.
  const auto states = OneOf({"enabled", "inhibited"});
  sub->add_option("--max-depth", q->max_depth,
                  "Most messages the queue holds, 0 to 999999999 (default 5000)")
      ->option_text("N")
      ->check(WholeNumber(0, 999999999));
  // 104857600 is 100 * 1024 * 1024, the same upper bound as put --size. The default of 4194304 is
  // 4 * 1024 * 1024, so the largest body put can generate is longer than a queue takes by default.
  sub->add_option("--max-msg-length", q->max_msg_length,
                  "Longest message in bytes, 0 to 104857600 (default 4194304)")
      ->option_text("N")
      ->check(WholeNumber(0, 104857600));
  sub->add_option("--put", q->put, "Puts enabled or inhibited (default enabled)")
      ->option_text("enabled|inhibited")
      ->check(states);
  sub->add_option("--get", q->get, "Gets enabled or inhibited (default enabled)")
      ->option_text("enabled|inhibited")
      ->check(states);
  // Two flags rather than one give three cases: on, off and not mentioned. alter needs the third,
  // as it changes only the attributes that were given.
  CLI::Option* share = sub->add_flag("--share", q->share, "Shared input by default (the default)");
  CLI::Option* noshare = sub->add_flag("--noshare", q->noshare, "Exclusive input by default");
  // One call is enough for both directions: CLI11 records an exclusion on both options, so the
  // order in which the flags are typed does not matter.
  share->excludes(noshare);
  sub->add_option("--default-priority", q->default_priority,
                  "Priority of messages put with the queue's default, 0 to 9 (default 0)")
      ->option_text("N")
      ->check(WholeNumber(0, 9));
  sub->add_option("--default-persistence", q->default_persistence,
                  "Persistence of messages put with the queue's default (default "
                  "not-persistent)")
      ->option_text("persistent|not-persistent")
      ->check(OneOf({"persistent", "not-persistent"}));
  CLI::Option* trigger = sub->add_flag("--trigger", q->trigger, "Triggering on");
  CLI::Option* notrigger = sub->add_flag("--notrigger", q->notrigger,
                                         "Triggering off (the default)");
  trigger->excludes(notrigger);
  sub->add_option("--trigger-type", q->trigger_type,
                  "Trigger on the first message or on every one (default first)")
      ->option_text("first|every")
      ->check(OneOf({"first", "every"}));
  sub->add_option("--initq", q->initq, "Initiation queue for trigger messages")
      ->option_text("QUEUE")
      ->check(ObjectName("initiation queue"));
  sub->add_option("--process", q->process, "Process definition the trigger starts")
      ->option_text("NAME")
      ->check(ObjectName("process"));
  sub->add_option("--trigger-data", q->trigger_data, "Trigger data, at most 64 characters")
      ->option_text("TEXT");
}

// define, alter, delete-queue, show.
void AddQueueCommands(CLI::App& app, CommandLine* cl) {
  CLI::App* define = app.add_subcommand("define", "Define a local queue");
  AddQMgrArgument(define, cl);
  AddNameArgument(define, cl, "QUEUE");
  AddQueueAttributeOptions(define, &cl->queue);
  define->callback([cl] {
    cl->run = [cl] {
      return DefineQueueCommand(cl->qmgr, cl->name, cl->queue);
    };
  });

  CLI::App* alter = app.add_subcommand("alter", "Change the given attributes of a queue");
  AddQMgrArgument(alter, cl);
  AddNameArgument(alter, cl, "QUEUE");
  AddQueueAttributeOptions(alter, &cl->queue);
  alter->callback([cl] {
    cl->run = [cl] {
      return AlterQueueCommand(cl->qmgr, cl->name, cl->queue);
    };
  });

  CLI::App* del = app.add_subcommand("delete-queue", "Delete a queue");
  AddQMgrArgument(del, cl);
  AddNameArgument(del, cl, "QUEUE");
  del->callback([cl] {
    cl->run = [cl] {
      return DeleteQueueCommand(cl->qmgr, cl->name);
    };
  });

  CLI::App* clear = app.add_subcommand(
      "clear", "Remove every message from a queue (refused while it is open)");
  AddQMgrArgument(clear, cl);
  AddNameArgument(clear, cl, "QUEUE");
  clear->add_flag("--force", cl->force, "Clear it even while it is open");
  clear->add_flag("-q,--quiet", cl->quiet, "No progress line and no closing count");
  clear->callback([cl] {
    cl->run = [cl] {
      return ClearQueueCommand(cl->qmgr, cl->name, cl->force, cl->quiet);
    };
  });

  CLI::App* show = app.add_subcommand("show",
                                      "Show queues with depth and attributes, and processes");
  AddQMgrArgument(show, cl);
  // Not required, unlike the queue of the other commands: without it cl->name stays "" and
  // ShowCommand gets that.
  show->add_option("QUEUE", cl->name,
                   "Only this queue, or with a trailing * every queue whose name begins so "
                   "(quote it: 'APP.*')")
      ->check(CLI::Validator(
          [](std::string& text) {
            // A lone * has no name in front of it to check, so it is accepted before the name
            // test.
            if (text == "*") return std::string();
            // Only the part before the star has to be a valid name: 'APP.*' is tested as "APP.",
            // while "APP" is tested as it stands. The test works on a copy, so cl->name keeps the
            // star for ShowCommand.
            std::string name = !text.empty() && text.back() == '*' ? text.substr(0, text.size() - 1)
                                                                   : text;
            return ObjectName("queue")(name);
          },
          ""));
  show->add_flag("--json", cl->json, "Output JSON");
  AddNoHeadersFlag(show, "Only the queue rows, without any header");
  show->callback([cl] {
    cl->run = [cl] {
      return ShowCommand(cl->qmgr, cl->name, cl->json);
    };
  });
}

// define-process (--appl-id required), alter-process, delete-process.
void AddProcessCommands(CLI::App& app, CommandLine* cl) {
  struct ProcessCommand {
    const char* name;
    const char* help;
    bool appl_id_required;
    int (*command)(const std::string&, const std::string&, const ProcessOptions&);
  };
  // Both functions have the signature of the command member, so one loop can register the two
  // subcommands with the same options. They differ only in whether --appl-id must be given: a new
  // definition needs a program, a change may leave it alone.
  static const ProcessCommand kCommands[] = {
      {"define-process", "Define a process to start on a trigger", true, DefineProcessCommand},
      {"alter-process", "Change the given fields of a process", false, AlterProcessCommand},
  };
  for (const ProcessCommand& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    AddQMgrArgument(sub, cl);
    AddNameArgument(sub, cl, "NAME");
    sub->add_option("--appl-id", cl->process.appl_id,
                    "Program to start: a path, run without a shell, at most 256 characters")
        ->option_text("PATH")
        ->required(command.appl_id_required);
    sub->add_option("--env-data", cl->process.env_data,
                    "Environment data, passed as the second argument, at most 128 characters")
        ->option_text("TEXT");
    sub->add_option("--user-data", cl->process.user_data, "User data, at most 128 characters")
        ->option_text("TEXT");
    // Copied out of the row so that the lambdas hold the function pointer itself. The name avoids
    // hiding cl->run, which is a different thing.
    auto run = command.command;
    sub->callback([cl, run] {
      cl->run = [cl, run] {
        return run(cl->qmgr, cl->name, cl->process);
      };
    });
  }
  CLI::App* del = app.add_subcommand("delete-process", "Delete a process");
  AddQMgrArgument(del, cl);
  AddNameArgument(del, cl, "NAME");
  del->callback([cl] {
    cl->run = [cl] {
      return DeleteProcessCommand(cl->qmgr, cl->name);
    };
  });
}

// put, with the message bodies and descriptor fields it can set.
void AddPutCommand(CLI::App& app, CommandLine* cl) {
  PutOptions* p = &cl->put;
  CLI::App* put = app.add_subcommand("put",
                                     "Put messages: --text, --file, --size, or one per input line");
  AddQMgrArgument(put, &p->qmgr);
  AddNameArgument(put, &p->queue, "QUEUE", "Queue name");
  // p->texts collects several values, and by default CLI11 lets such an option take all the words
  // that follow. Limited to one word each, "put --text hi QM Q" still finds its queue manager and
  // queue, and "--text a --text b" gives two bodies.
  CLI::Option* text = put->add_option("--text", p->texts,
                                      "A message body (repeatable: one message each)")
                          ->option_text("TEXT")
                          ->allow_extra_args(false);
  CLI::Option* file =
      put->add_option("--file", p->file, "One message with the file's bytes")->option_text("PATH");
  CLI::Option* size = put->add_option("--size", p->size,
                                      "One generated body of N bytes, 0 to 104857600")
                          ->option_text("N")
                          ->check(WholeNumber(0, 104857600));
  // excludes() returns the option it was called on, so this line pairs text with file and text
  // with size. The pair of file and size needs the next line.
  text->excludes(file)->excludes(size);
  file->excludes(size);
  // Bounded so that count times the number of bodies cannot overflow.
  put->add_option("--count", p->count, "Put each message N times, 1 to 2147483647 (default 1)")
      ->option_text("N")
      ->check(WholeNumber(1, kMaxLong));
  CLI::Option* persistent = put->add_flag("--persistent", p->persistent, "Persistent messages");
  CLI::Option* not_persistent = put->add_flag(
      "--not-persistent", p->not_persistent,
      "Non-persistent messages (default: as the queue's default persistence)");
  persistent->excludes(not_persistent);
  put->add_option("--priority", p->priority, "0 to 9 (default: the queue's default priority)")
      ->option_text("N")
      ->check(WholeNumber(0, 9));
  put->add_option("--format", p->format,
                  "Format name, at most 8 characters (default MQSTR for text, none for "
                  "--file)")
      ->option_text("NAME");
  // The range is that of the whole type, negative numbers included, so the check only asks for a
  // number that fits. create is stricter with its own --ccsid and takes 1 to 65535.
  put->add_option("--ccsid", p->ccsid,
                  "Coded character set of the body (default: the queue manager's)")
      ->option_text("N")
      ->check(WholeNumber(kMinLong, kMaxLong, "a whole number"));
  // Taken without a numeric check, because the word "quit" is as valid here as a number.
  put->add_option("--feedback", p->feedback, "Feedback code, or quit (256)")->option_text("N|quit");
  // Two digits per byte, so the limit of 48 digits is 24 bytes, the length of an MQI message or
  // correlation identifier.
  put->add_option("--msg-id", p->msg_id,
                  "Message id, 2 to 48 hex digits, two per byte (default: a new one per "
                  "message)")
      ->option_text("HEX");
  put->add_option("--correl-id", p->correl_id, "Correlation id, 2 to 48 hex digits, two per byte")
      ->option_text("HEX");
  put->add_option("--expiry", p->expiry,
                  "Expiry in tenths of a second, 1 to 2147483647, or -1 for none (the "
                  "default)")
      ->option_text("TENTHS")
      ->check(CLI::Validator(
          [](std::string& v) {
            // Tested first because the range below starts at 1 and would refuse it. 0 and -2 reach
            // the range test and fail, so -1 is the one value below 1 that passes.
            if (v == "-1") return std::string();
            // The description is spelled out so that the error mentions -1 as well, which the two
            // limits alone would not show.
            return WholeNumber(1, kMaxLong,
                               "a number of tenths of a second from 1 to 2147483647, or -1 "
                               "for no expiry")(v);
          },
          ""));
  put->add_option("--user", p->user, "UserIdentifier, at most 12 characters (sets all context)")
      ->option_text("ID");
  put->add_option("--appl-name", p->appl_name,
                  "PutApplName, at most 28 characters (sets all context)")
      ->option_text("NAME");
  // --file is deliberately absent from the exclusions: with --json it names the input to read,
  // while --text and --size would supply a second source of bodies.
  put->add_flag("--json", p->json,
                "Read messages as get --json writes them, one per line of --file "
                "or standard input, whole descriptor kept")
      ->excludes(text)
      ->excludes(size);
  put->add_flag("-q,--quiet", p->quiet, "No progress line and no closing count");
  put->callback([cl] {
    cl->run = [cl] {
      return PutCommand(cl->put);
    };
  });
}

// get and browse share their options; only the open and get options
// differ.
void AddGetCommands(CLI::App& app, CommandLine* cl) {
  for (bool browse : {false, true}) {
    CLI::App* sub = app.add_subcommand(browse ? "browse" : "get",
                                       browse ? "Show messages, leaving them on the queue"
                                              : "Get messages and write them to standard output");
    // Both passes of the loop bind the same struct. Only the subcommand that was typed writes to
    // it, so get and browse do not disturb each other.
    GetOptions* g = &cl->get;
    AddQMgrArgument(sub, &g->qmgr);
    AddNameArgument(sub, &g->queue, "QUEUE", "Queue name");
    sub->add_flag("--all", g->all, "Until the queue is empty (default: one message)");
    // 2147483 seconds are 2147483000 milliseconds, which still fits a signed 32-bit number; one
    // second more, 2147484000, would not.
    sub->add_option("--wait", g->wait_seconds,
                    "Wait up to SECONDS for the first / each next message, 0 to 2147483 "
                    "(default 0)")
        ->option_text("SECONDS")
        ->check(Seconds(2147483));
    sub->add_flag("--json", g->json, "One JSON object per message and line");
    sub->add_flag("-q,--quiet", g->quiet, "No progress line");
    sub->callback([cl, browse] {
      // Set in the callback, which runs only for the subcommand given. Set in the loop body
      // instead, the last pass would win and get would browse too, as the loop goes from false to
      // true.
      cl->get.browse = browse;
      cl->run = [cl] {
        return GetCommand(cl->get);
      };
    });
  }
}

// damaged, with --restore or --discard of one message.
void AddDamagedCommand(CLI::App& app, CommandLine* cl) {
  DamagedOptions* d = &cl->damaged;
  CLI::App* damaged = app.add_subcommand(
      "damaged", "List the messages the store set aside, never to deliver; restore or discard one");
  AddQMgrArgument(damaged, &d->qmgr);
  // One validator serves both options, so --restore and --discard accept the same IDs. 0 and
  // negative numbers are refused in the parse, before the store is touched.
  const auto id = WholeNumber(1, std::numeric_limits<int64_t>::max(),
                              "a whole number from 1, an ID as the list shows it");
  CLI::Option* restore = damaged
                             ->add_option(
                                 "--restore", d->restore,
                                 "Put message ID back at its place on its queue (refused while its "
                                 "bytes still fail their checksum)")
                             ->option_text("ID")
                             ->check(id);
  CLI::Option* discard = damaged->add_option("--discard", d->discard, "Remove message ID for good")
                             ->option_text("ID")
                             ->check(id);
  CLI::Option* json = damaged->add_flag("--json", d->json, "Output the list as JSON");
  AddNoHeadersFlag(damaged);
  // With neither option the command lists, so there are three modes and at most one may be chosen.
  // --json shapes only the list and is therefore refused together with either action.
  restore->excludes(discard);
  json->excludes(restore)->excludes(discard);
  damaged->callback([cl] {
    cl->run = [cl] {
      return DamagedCommand(cl->damaged);
    };
  });
}

// watch.
void AddWatchCommand(CLI::App& app, CommandLine* cl) {
  WatchOptions* w = &cl->watch;
  CLI::App* watch = app.add_subcommand(
      "watch", "A live view of the queues: depth, messages in and out per second, handles");
  AddQMgrArgument(watch, &w->qmgr);
  // Each name is checked as a complete queue name. The trailing * that show takes off before its
  // check gets no such treatment here.
  watch->add_option("QUEUE", w->queues, "Only these queues (default: every queue)")
      ->check(ObjectName("queue"));
  watch
      ->add_option("--interval", w->interval_seconds,
                   "Seconds between refreshes, 0.1 to 3600 (default 1)")
      ->option_text("SECONDS")
      ->check(CLI::Validator(
          [](std::string& v) {
            std::string problem = Seconds(3600)(v);
            // The order matters: std::stod throws on text that is not a number, and || keeps it
            // from running unless Seconds has accepted the text. "abc" stops at the first half;
            // "0.05" passes Seconds and fails the second.
            if (!problem.empty() || std::stod(v) < 0.1) {
              // Replaces the text from Seconds too, so that the user sees both ends of the range
              // whichever one was missed.
              problem = "'" + v + "' is not a number of seconds from 0.1 to 3600";
            }
            return problem;
          },
          ""));
  watch->add_option("--count", w->count, "Stop after N refreshes (default: at Ctrl-C)")
      ->option_text("N")
      ->check(WholeNumber(1, std::numeric_limits<int64_t>::max()));
  watch->add_flag("--json", w->json, "One JSON object per queue and refresh");
  watch->callback([cl] {
    cl->run = [cl] {
      return WatchCommand(cl->watch);
    };
  });
}

// serve.
void AddServeCommand(CLI::App& app, CommandLine* cl) {
  // Static because the parser keeps references to these fields and the command reads them long
  // after this function has returned. The other commands have their options in CommandLine for the
  // same reason.
  static ServeOptions options;
  CLI::App* serve = app.add_subcommand(
      "serve", "Serve metrics, a JSON API and a web console for the queue managers");
  serve
      ->add_option("--listen", options.listen,
                   "ADDR:PORT to listen on (default 127.0.0.1:9470; port 0 picks a free one)")
      ->option_text("ADDR:PORT");
  serve
      ->add_option("--token-file", options.token_file,
                   "File holding the bearer token every API and metrics request must carry "
                   "(required off loopback)")
      ->option_text("FILE");
  serve->add_flag("--allow-write", options.allow_write,
                  "Allow put and clear through the API (needs --token-file)");
  serve->add_option("--tls-cert", options.tls_cert, "PEM certificate: serve HTTPS")
      ->option_text("FILE");
  serve->add_option("--tls-key", options.tls_key, "PEM private key of --tls-cert")
      ->option_text("FILE");
  serve->callback([cl] {
    // Needs no capture, as options has static storage.
    cl->run = [] {
      return ServeCommand(options);
    };
  });
}

// trigger-monitor.
void AddTriggerCommands(CLI::App& app, CommandLine* cl) {
  CLI::App* monitor = app.add_subcommand("trigger-monitor",
                                         "Start the programs named by trigger messages");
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

namespace qmctl {
namespace {

// The names of every command, for suggestions.
std::vector<std::string> CommandNames(const CLI::App& app) {
  // "help" is put in by hand because main handles it before the parse and it is not a registered
  // subcommand. "__complete" is not registered either and stays out, so it is never suggested or
  // offered.
  std::vector<std::string> names{"help"};
  // The filter that accepts everything is needed: without one, CLI11 returns the subcommands that
  // were parsed, and none has been at this point.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

// qmctl __complete WHAT [ARG]: the words the shell completions offer, one
// a line, from this binary itself so that they never drift from it:
//   commands          every command
//   options COMMAND   its options, "--name" for a flag, "--name VALUE" for
//                     one that takes a value
//   qmgrs             the queue managers of the data directory
//   queues QMGR       the queues of one (nothing when it cannot be read)
//   processes QMGR    its process definitions
// Not in the help: a shell's, not a person's.  Always exits 0, printing
// nothing it cannot tell, so a completion never shows an error.
int CompleteCommand(const CLI::App& app, int argc, char** argv) {
  // argv[1] is "__complete" itself, so WHAT is argv[2]. A missing WHAT becomes "", which matches
  // no branch and prints nothing.
  std::string what = argc > 2 ? argv[2] : "";
  std::string arg = argc > 3 ? argv[3] : "";
  auto print = [](const std::string& word) {
    std::printf("%s\n", word.c_str());
  };
  if (what == "commands") {
    for (const std::string& name : CommandNames(app)) print(name);
  } else if (what == "options") {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() != arg) continue;
      for (const CLI::Option* option : sub->get_options()) {
        if (option->get_positional()) continue;
        // These are the long names without their dashes, hence the "--" put back below. A short
        // form is left out: "-q,--quiet" offers only "--quiet".
        for (const std::string& name : option->get_lnames()) {
          // A flag expects no value, so its maximum is 0: "--force" is printed bare, while
          // "--tail" becomes "--tail VALUE".
          print("--" + name + (option->get_expected_max() > 0 ? " VALUE" : ""));
        }
      }
    }
  } else if (what == "qmgrs") {
    std::vector<mqadmin::QMgrInfo> qmgrs;
    mqadmin::ListQueueManagers(&qmgrs);
    for (const auto& info : qmgrs) print(info.name);
  } else if (what == "queues" || what == "processes") {
    if (what == "queues") {
      std::vector<mqadmin::QueueInfo> queues;
      // A queue manager that cannot be read simply yields no words; the error is dropped here on
      // purpose, as it would land in the middle of the user's command line.
      if (mqadmin::ShowQueues(arg, "", &queues).ok())
        for (const auto& q : queues) print(q.name);
    } else {
      std::vector<mqadmin::ProcessDefinition> processes;
      if (mqadmin::ShowProcesses(arg, "", &processes).ok())
        for (const auto& process : processes) print(process.name);
    }
  }
  return kExitOk;
}

// "unknown command 'bogus'; did you mean 'browse'?  'qmctl help' lists them".
int UnknownCommand(const CLI::App& app, const std::string& word) {
  std::string text = "unknown command '" + word + "'";
  std::string nearest = NearestName(word, CommandNames(app));
  // An empty result means no name was close enough, and the message then goes without a
  // suggestion.
  if (!nearest.empty()) text += "; did you mean '" + nearest + "'?";
  ReportError(text + " ('qmctl help' lists the commands)");
  return kExitUsage;
}

// qmctl help [COMMAND]: the overview, or one command's options.
int HelpCommand(CLI::App& app, int argc, char** argv) {
  if (argc <= 2) {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  }
  std::string name = argv[2];
  // "help" is not a registered subcommand, so without this case the loop below would miss it and
  // "qmctl help help" would be reported as an unknown command.
  if (name == "help") {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  }
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) {
      // The argument is put in front of the subcommand's name, so the usage line reads "qmctl get
      // ..." as the user has to type it.
      std::fputs(sub->help("qmctl").c_str(), stdout);
      return kExitOk;
    }
  }
  return UnknownCommand(app, name);
}

// "; did you mean '--force'?" when `word` is an unknown option close to
// one of `sub`'s own; "" otherwise.
std::string OptionSuggestion(const CLI::App& sub, const std::string& word) {
  // A prefix test: only words starting with "--" are compared. A stray plain word or a short
  // option such as "-x" gets no suggestion.
  if (word.rfind("--", 0) != 0) return "";
  std::vector<std::string> names;
  for (const CLI::Option* option : sub.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  std::string nearest = NearestName(word, names);
  return nearest.empty() ? "" : "; did you mean '" + nearest + "'?";
}

// The subcommand the parse reached, if any.
const CLI::App* GivenCommand(const CLI::App& app) {
  // main allows at most one subcommand, so the first element is the only one. The result is null
  // when the parse failed before it reached a command, and callers must test for that.
  std::vector<const CLI::App*> given = app.get_subcommands(
      [](const CLI::App* sub) { return sub->parsed(); });
  return given.empty() ? nullptr : given.front();
}

// Arguments left over after the positionals, in the order given.
int ExtraArguments(const CLI::App& sub) {
  std::string text = sub.get_name() + ": unexpected argument";
  std::vector<std::string> extra = sub.remaining();
  if (extra.size() > 1) text += "s";
  for (std::size_t i = 0; i < extra.size(); ++i) {
    text += (i == 0 ? " '" : ", '") + extra[i] + "'";
  }
  // Suggests only for a single leftover. "get QM Q --al" leaves one word and can be matched, but
  // "get QM Q --wiat 5" leaves two, '--wiat' and '5', and both are just listed.
  if (extra.size() == 1) text += OptionSuggestion(sub, extra[0]);
  ReportError(text + " ('qmctl help " + sub.get_name() + "' shows the usage)");
  return kExitUsage;
}

}  // namespace
}  // namespace qmctl

// Parses the command line completely, then runs the one command given.
int main(int argc, char** argv) {
  using namespace qmctl;
  CLI::App app{"qmctl -- administer local queue managers and move messages", "qmctl"};
  app.formatter(PlainFormatter());
  app.set_version_flag("-v,--version", "qmctl " KRQ_VERSION);
  // The minimum is 0 so that a bare "qmctl" gets main's own message instead of the parser's. The
  // maximum of 1 also means that, once a command is found, later words are not taken for commands:
  // a queue may be called "list".
  app.require_subcommand(0, 1);
  app.footer(
      "'qmctl help COMMAND' shows the options of one command.\n"
      "\n"
      "Exit status:\n"
      "  0    success\n"
      "  1    a queue manager call or an input or output operation failed\n"
      "  2    the command line was not valid; nothing was changed\n"
      "  130  put, get, browse or clear ended by Ctrl-C, SIGTERM or SIGHUP after\n"
      "       committing what it reported\n"
      "\n"
      "Environment:\n"
      "  MQI_DATA                     the data directory (default\n"
      "                               $XDG_DATA_HOME/mqi, else ~/.local/share/mqi)\n"
      "  MQI_STORE                    the store of a queue manager created without\n"
      "                               --store: journal, sqlite or a PostgreSQL URI\n"
      "  MQI_SQLITE_BUSY_TIMEOUT_MS   how long an SQLite store waits for another\n"
      "                               process's lock before 2102 (default 30000)\n"
      "  MQI_JOURNAL_LOCK_TIMEOUT_MS  the same for the journal store (default 30000)\n"
      "  PGPASSFILE                   where libpq finds a PostgreSQL password");
  // The options hold references to its fields and the callbacks its address, so it must stay in
  // place, neither copied nor moved, until the command has run.
  CommandLine cl;
  AddQueueManagerCommands(app, &cl);
  AddQueueCommands(app, &cl);
  AddProcessCommands(app, &cl);
  AddPutCommand(app, &cl);
  AddGetCommands(app, &cl);
  AddDamagedCommand(app, &cl);
  AddWatchCommand(app, &cl);
  AddTriggerCommands(app, &cl);
  AddServeCommand(app, &cl);
  // The commands that otherwise print nothing or one line answer --json
  // with one object on success, as every command's errors do.
  for (const char* name : {"create", "attach", "delete", "set-default", "compact", "quiesce",
                           "stop", "start", "define", "alter", "delete-queue", "clear",
                           "define-process", "alter-process", "delete-process"}) {
    // get_subcommand throws for a name that is not registered, so this loop has to come after the
    // Add calls, and a renamed command must be renamed here too. Commands that define their own
    // --json must stay off the list, because CLI11 refuses to add the same option twice.
    app.get_subcommand(name)->add_flag("--json", cl.json,
                                       "On success print one JSON object: the command, the "
                                       "queue manager and what was done");
  }
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    // Leftover words no longer make the parse throw; they stay in remaining(), from which
    // ExtraArguments builds a message with a suggestion. The price is that a parse with leftovers
    // succeeds, so main has to check for them itself.
    sub->allow_extras();
  }
  // Known before the parse, so that a usage error is JSON too.
  for (int i = 1; i < argc; ++i) {
    // Looks at the raw words, not at parsed options, so it takes effect even when the parser goes
    // on to refuse the line.
    if (std::string(argv[i]) == "--json") SetJsonErrors(true);
  }
  // help and __complete must come after the registrations above, since both read the list of
  // subcommands, and before the parse, which knows neither word.
  if (argc >= 2 && std::string(argv[1]) == "help") return HelpCommand(app, argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "__complete") return CompleteCommand(app, argc, argv);
  // Only a first word that is not an option is tested, so "--version" goes on to the parser. An
  // empty first word has no leading '-' and is reported as an unknown command.
  if (argc >= 2 && argv[1][0] != '-' &&
      app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == argv[1]; })
          .empty()) {
    return UnknownCommand(app, argv[1]);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also signals --help and --version by throwing, with exit code 0; app.exit prints the
    // text and returns that code. Everything after this line is a real usage error.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    const CLI::App* sub = GivenCommand(app);
    std::string where = sub != nullptr ? sub->get_name() + ": " : "";
    std::string usage = sub != nullptr ? "'qmctl help " + sub->get_name() + "' shows the usage"
                                       : "'qmctl help' lists the commands";
    // With a command reached, the message names it at both ends: "put: ... ('qmctl help put' shows
    // the usage)". The parser's own exit code is not used, so every usage error ends with
    // kExitUsage.
    ReportError(where + e.what() + " (" + usage + ")");
    return kExitUsage;
  }
  const CLI::App* sub = GivenCommand(app);
  if (sub == nullptr) {
    ReportError("a command is required ('qmctl help' lists the commands)");
    return kExitUsage;
  }
  // Must come before the run: cl.run is already set at this point, and "delete QM --froce" would
  // otherwise go ahead as if the mistyped option had not been there.
  if (!sub->remaining().empty()) return ExtraArguments(*sub);
  try {
    // Each subcommand's callback sets run, so the other branch is a fallback for a command added
    // without one: calling an empty std::function would throw.
    return cl.run ? cl.run() : kExitUsage;
  } catch (const std::exception& e) {
    // An exception that escapes a command is reported like other errors and becomes the failure
    // status, instead of ending the process through std::terminate.
    ReportError(e.what());
    return kExitFailure;
  }
}
