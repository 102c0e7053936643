// admin_test.cpp -- queue managers, queues, processes and error reports.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qmctl_fixture.h"
#include "support/store_kind.h"

namespace qmctl_test {
namespace {

using nlohmann::json;

// Runs the qmctl command line as a user would and judges it by exit status, error text and what a
// later command reads back. The tests count whole lists of queue managers, so they need to start
// with none, and the commands of one test build on each other, so their order matters. A command
// line that is itself wrong must exit with 2, while a request that the queue manager refuses exits
// with 1. Where a test needs a queue held open, it starts a waiting get in the background, polls
// until show reports the handle, and signals and finishes that process before the test ends.
class AdminTest : public QmctlTest {
 protected:
  // The store kind `show` reports for the queue manager ("sqlite").
  std::string ShowStore(const std::string& qmgr) {
    std::string store = json::parse(MustRun({"show", qmgr, "--json"}))["store"];
    // Keeps the text up to the first space, so that anything shown after the kind is dropped.
    // Without a space, find gives npos and substr keeps the whole text: "sqlite" stays "sqlite".
    return store.substr(0, store.find(' '));
  }
};

// The names are created in alphabetical order, so the fixed indexes below hold whether list sorts
// by name or by age. Here 0 is QM1, 1 is QM2 and 2 is QM3.
TEST_F(AdminTest, FirstQueueManagerIsDefaultUntilAnotherIsMadeDefault) {
  MustRun({"create", "QM1"});
  MustRun({"create", "QM2", "--ccsid", "819"});
  json list = json::parse(MustRun({"list", "--json"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "QM1");
  EXPECT_TRUE(list[0]["default"]);
  EXPECT_FALSE(list[1]["default"]);
  EXPECT_EQ(list[1]["ccsid"], 819);
  EXPECT_EQ(list[1]["state"], "running");

  // Making QM3 the default has to take the mark from QM1 as well, which is why both entries are
  // checked afterwards.
  MustRun({"create", "QM3", "--default"});
  list = json::parse(MustRun({"list", "--json"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0]["default"]);
  EXPECT_TRUE(list[2]["default"]);

  // The human table marks the default with a star.
  std::string table = MustRun({"list"});
  // The spaces between name and star are part of the match, so a change to the column layout of
  // list breaks this check.
  EXPECT_NE(table.find("QM3   *"), std::string::npos) << table;

  MustRun({"delete", "QM2"});
  list = json::parse(MustRun({"list", "--json"}));
  EXPECT_EQ(list.size(), 2u);
}

// Follows one queue through its life: defined with some attributes, altered in others, filled,
// refused deletion, drained and deleted. Each stage relies on the attributes and the message left
// by the one before.
TEST_F(AdminTest, DefineSetsAttributesAndAlterChangesOnlyTheGivenOnes) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1", "--max-depth", "10", "--max-msg-length", "1000", "--put",
           "inhibited", "--noshare"});
  json q = ShowQueue("QM1", "Q1");
  EXPECT_EQ(q["max_depth"], 10);
  EXPECT_EQ(q["max_msg_length"], 1000);
  EXPECT_EQ(q["put"], "inhibited");
  // --get was not given to define, so this is the default, as is the depth of a new queue below.
  EXPECT_EQ(q["get"], "enabled");
  EXPECT_EQ(q["share"], false);
  EXPECT_EQ(q["depth"], 0);

  // Swaps the two inhibit settings in one call. The limits and --noshare are not named here, so
  // they must come back as define set them; an alter that rebuilt the queue from defaults would
  // lose them.
  MustRun({"alter", "QM1", "Q1", "--get", "inhibited", "--put", "enabled"});
  q = ShowQueue("QM1", "Q1");
  EXPECT_EQ(q["max_depth"], 10);
  EXPECT_EQ(q["max_msg_length"], 1000);
  EXPECT_EQ(q["put"], "enabled");
  EXPECT_EQ(q["get"], "inhibited");
  EXPECT_EQ(q["share"], false);

  // The inhibited get is enforced by the queue manager, named in the error.
  MustRun({"put", "QM1", "Q1", "--text", "x"});
  // The put before this works only because the alter above enabled puts again. The failed get
  // leaves the message in place, and the refused deletion below depends on it.
  ProcessResult r = Qmctl({"get", "QM1", "Q1"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("2016 MQRC_GET_INHIBITED"), std::string::npos) << r.err;

  // A queue still holding a message is not deleted.
  r = Qmctl({"delete-queue", "QM1", "Q1"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("2055 MQRC_Q_NOT_EMPTY"), std::string::npos) << r.err;
  // Gets must be enabled again before the message can be taken. Otherwise the next get would fail
  // with 2016 and the queue would never become empty enough to delete.
  MustRun({"alter", "QM1", "Q1", "--get", "enabled"});
  MustRun({"get", "QM1", "Q1"});
  MustRun({"delete-queue", "QM1", "Q1"});
  // Showing the queue by name proves that it is gone: the lookup itself now fails with 2085.
  r = Qmctl({"show", "QM1", "Q1", "--json"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("2085"), std::string::npos) << r.err;
}

TEST_F(AdminTest, TriggerAttributesAndProcessesAreShown) {
  MustRun({"create", "QM1"});
  MustRun({"define-process", "QM1", "P1", "--appl-id", "/bin/true", "--env-data", "some env",
           "--user-data", "some user"});
  // INITQ is only named here and never defined as a queue. The definition must still succeed, and
  // the count below must be one queue, not two.
  MustRun({"define", "QM1", "TQ", "--trigger", "--trigger-type", "every", "--initq", "INITQ",
           "--process", "P1", "--trigger-data", "config.ini"});
  json shown = json::parse(MustRun({"show", "QM1", "--json"}));
  ASSERT_EQ(shown["queues"].size(), 1u);
  json q = shown["queues"][0];
  EXPECT_EQ(q["trigger"], true);
  EXPECT_EQ(q["trigger_type"], "every");
  EXPECT_EQ(q["initq"], "INITQ");
  EXPECT_EQ(q["process"], "P1");
  EXPECT_EQ(q["trigger_data"], "config.ini");
  ASSERT_EQ(shown["processes"].size(), 1u);
  EXPECT_EQ(shown["processes"][0]["appl_id"], "/bin/true");
  EXPECT_EQ(shown["processes"][0]["env_data"], "some env");
  EXPECT_EQ(shown["processes"][0]["user_data"], "some user");

  MustRun({"alter-process", "QM1", "P1", "--env-data", "other"});
  // --notrigger turns off the switch alone. The trigger type "every" stays stored, so a later
  // --trigger need not repeat it.
  MustRun({"alter", "QM1", "TQ", "--notrigger"});
  // Although only TQ is asked for, its process P1 must be listed too, because the queue names it.
  // The new env_data next to the old appl_id shows that alter-process also leaves alone what it
  // was not given.
  shown = json::parse(MustRun({"show", "QM1", "TQ", "--json"}));
  EXPECT_EQ(shown["queues"][0]["trigger"], false);
  EXPECT_EQ(shown["queues"][0]["trigger_type"], "every");
  ASSERT_EQ(shown["processes"].size(), 1u);
  EXPECT_EQ(shown["processes"][0]["appl_id"], "/bin/true");
  EXPECT_EQ(shown["processes"][0]["env_data"], "other");

  // The human form lists the same things.
  std::string table = MustRun({"show", "QM1"});
  EXPECT_NE(table.find("TQ"), std::string::npos) << table;
  EXPECT_NE(table.find("/bin/true"), std::string::npos) << table;

  // TQ still names P1 at this point; a process can be deleted while a queue refers to it.
  MustRun({"delete-process", "QM1", "P1"});
  shown = json::parse(MustRun({"show", "QM1", "--json"}));
  EXPECT_EQ(shown["processes"].size(), 0u);
}

// Neither the initiation queue nor the process exists, so the trigger cannot fire. That must not
// fail the put: the message is stored, giving a depth of 1, and the reason appears in show
// instead.
TEST_F(AdminTest, ShowReportsWhyATriggerCouldNotFire) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "TQ", "--trigger", "--initq", "NO.SUCH.INITQ", "--process",
           "NO.SUCH.PROCESS"});
  MustRun({"put", "QM1", "TQ", "--text", "x"});  // the put itself succeeds
  json q = ShowQueue("QM1", "TQ");
  EXPECT_EQ(q["depth"], 1);
  EXPECT_NE(q["trigger_problem"], "");
  std::string table = MustRun({"show", "QM1"});
  EXPECT_NE(table.find("trigger problem on TQ: "), std::string::npos) << table;
}

TEST_F(AdminTest, TriggerDataLongerThan64CharactersIsRefused) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1", "--trigger-data", std::string(64, 'd')});
  // One character past the limit that the define above just met. The single error line must name
  // both the option and the limit, and the last check shows that the refused alter left the 64
  // characters as they were.
  ProcessResult r = Qmctl({"alter", "QM1", "Q1", "--trigger-data", std::string(65, 'd')});
  EXPECT_NE(r.exit_code, 0);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("--trigger-data"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("64"), std::string::npos) << r.err;
  EXPECT_EQ(ShowQueue("QM1", "Q1")["trigger_data"], std::string(64, 'd'));
}

// Every failure is one line naming the reason code and its name.
struct BadCase {
  // The words after the program name. An empty list runs qmctl with no command at all.
  std::vector<std::string> args;
  std::string expected;  // in the one error line
};

// These command lines are well formed but name something invalid, missing or already there. QM1
// and Q1 exist so that a case can have one good name and one bad one, and Q1 has to stay empty for
// the plain get to report 2033.
TEST_F(AdminTest, BadNamesAndUnknownObjectsGiveOneClearErrorLine) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  // One character more than the 48 that a name may have.
  const std::string long_name(49, 'A');
  const std::vector<BadCase> cases = {
      {{"create", "../x"}, "2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"create", "a b"}, "2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"create", long_name}, "2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"create", "QM1"}, "2100 MQRC_OBJECT_ALREADY_EXISTS"},
      {{"define", "QM1", "../x"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"define", "QM1", "a b"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"define", "QM1", long_name}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"define", "NOQM", "Q1"}, "2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"show", "NOQM"}, "2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"show", "QM1", "NOPE"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"delete", "NOQM"},
       "delete queue manager NOQM failed: 2058 MQRC_Q_MGR_NAME_ERROR (no queue manager NOQM)"},
      {{"delete", "NOQM", "--force"},
       "delete queue manager NOQM failed: 2058 MQRC_Q_MGR_NAME_ERROR (no queue manager NOQM)"},
      {{"delete-queue", "QM1", "NOPE"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"put", "NOQM", "Q1", "--text", "x"},
       "MQCONN failed for queue manager NOQM: 2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"put", "../x", "Q1", "--text", "x"}, "2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"put", long_name, "Q1", "--text", "x"}, "2058 MQRC_Q_MGR_NAME_ERROR"},
      {{"put", "QM1", "NOPE", "--text", "x"},
       "MQOPEN failed for queue NOPE: 2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"put", "QM1", "a b", "--text", "x"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"put", "QM1", long_name, "--text", "x"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"get", "QM1", "NOPE"}, "MQOPEN failed for queue NOPE: 2085"},
      {{"browse", "QM1", "../x"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"get", "QM1", "Q1"}, "MQGET failed for queue Q1: 2033 MQRC_NO_MSG_AVAILABLE"},
      {{"trigger-monitor", "QM1", "NOPE"}, "2085 MQRC_UNKNOWN_OBJECT_NAME"},
      {{"define-process", "QM1", "a b", "--appl-id", "/bin/true"}, "2085"},
  };
  for (const BadCase& c : cases) {
    // Not through MustRun, since a failure is the expected result here.
    ProcessResult r = Qmctl(c.args);
    EXPECT_NE(r.exit_code, 0) << Describe(c.args);
    std::vector<std::string> lines = r.ErrLines();
    // Must be an ASSERT: the checks below read lines[0], which does not exist when nothing was
    // printed.
    ASSERT_EQ(lines.size(), 1u) << Describe(c.args) << "\n" << r.err;
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with "qmctl: ". The same idiom is used for prefixes throughout these tests.
    EXPECT_EQ(lines[0].rfind("qmctl: ", 0), 0u) << lines[0];
    // A substring match, so a case may give just the reason code or the whole sentence, whichever
    // it wants to pin down.
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << Describe(c.args) << "\n" << lines[0];
  }
}

// Every case must be turned down while the arguments are being read. The put cases show this by
// naming Q1, which does not exist: had the queue been looked up first, the exit status would be 1
// and not 2.
TEST_F(AdminTest, UsageErrorsAreOneLineAndChangeNothing) {
  MustRun({"create", "QM1"});
  const std::vector<std::vector<std::string>> cases = {
      {"define", "QM1", "Q1", "--put", "maybe"},
      {"define", "QM1", "Q1", "--share", "--noshare"},
      {"define", "QM1", "Q1", "--trigger-type", "sometimes"},
      {"define", "QM1", "Q1", "--max-depth", "many"},
      {"put", "QM1", "Q1", "--priority", "10"},
      {"put", "QM1", "Q1", "--text", "a", "--size", "3"},
      {"frobnicate"},
      {},
  };
  for (const auto& args : cases) {
    ProcessResult r = Qmctl(args);
    EXPECT_EQ(r.exit_code, 2) << Describe(args);
    EXPECT_EQ(r.ErrLines().size(), 1u) << Describe(args) << "\n" << r.err;
  }
  // Four of the cases are define commands with one bad option each. No queue may exist afterwards,
  // so none of them got as far as creating Q1.
  json shown = json::parse(MustRun({"show", "QM1", "--json"}));
  EXPECT_EQ(shown["queues"].size(), 0u);
}

TEST_F(AdminTest, BadValuesAreUsageErrorsNamingTheValueAndTheRule) {
  MustRun({"create", "QM1"});
  // The numbers sit just outside their ranges: 104857601 against a top of 104857600, 1000000000
  // against 999999999, 3601 against 3600, and 0 against a lowest interval of 0.1. Q1 is never
  // defined, so the cases that use it also show that values are checked before the queue is looked
  // up.
  const std::vector<BadCase> cases = {
      {{"define", "QM1", "Q1", "--max-msg-length", "104857601"},
       "define: --max-msg-length: '104857601' is not a whole number from 0 to 104857600"},
      {{"define", "QM1", "Q1", "--max-depth", "1000000000"},
       "'1000000000' is not a whole number from 0 to 999999999"},
      {{"alter", "QM1", "Q1", "--max-depth", "-1"}, "'-1' is not a whole number from 0"},
      {{"put", "QM1", "Q1", "--expiry", "-5"},
       "'-5' is not a number of tenths of a second from 1 to 2147483647, or -1"},
      {{"put", "QM1", "Q1", "--size", "104857601"}, "'104857601' is not a whole number"},
      {{"get", "QM1", "Q1", "--wait", "-1"},
       "get: --wait: '-1' is not a number of seconds from 0 to 2147483"},
      {{"browse", "QM1", "Q1", "--wait", "soon"}, "'soon' is not a number of seconds"},
      {{"create", ""},
       "queue manager name '' is not valid (2058 MQRC_Q_MGR_NAME_ERROR): a name is "
       "1 to 48 characters"},
      {{"define", "QM1", "a b"}, "queue name 'a b' is not valid (2085"},
      {{"define", "QM1", "Q1", "--initq", "x..y"}, "initiation queue name 'x..y' is not valid"},
      {{"define", "QM1", "A", "B", "C"}, "define: unexpected arguments 'B', 'C'"},
      {{"define", "QM1", "Q1", "--put", "maybe"}, "'maybe' is not one of: enabled, inhibited"},
      {{"bogus"}, "unknown command 'bogus' ('qmctl help' lists the commands)"},
      {{"brwse", "QM1", "Q1"}, "unknown command 'brwse'; did you mean 'browse'?"},
      {{"help", "shwo"}, "did you mean 'show'?"},
      {{}, "a command is required"},
      {{"create", "QM9", "--store", ""}, "create: --store: store '' is empty"},
      {{"create", "QM9", "--store", "bogus"},
       "store 'bogus' is not known: use journal, sqlite or postgresql://"},
      {{"attach", "QM9", "journal"}, "store 'journal' is not a PostgreSQL URI"},
      {{"delete", "QM1", "--forse"}, "'--forse'; did you mean '--force'?"},
      {{"watch", "QM1", "--interval", "3601"},
       "'3601' is not a number of seconds from 0.1 to 3600"},
      {{"watch", "QM1", "--interval", "0"}, "'0' is not a number of seconds from 0.1 to 3600"},
  };
  for (const BadCase& c : cases) {
    ProcessResult r = Qmctl(c.args);
    // Stricter than the test of bad names above, which takes any status but 0: here it must be 2.
    EXPECT_EQ(r.exit_code, 2) << Describe(c.args) << "\n" << r.err;
    std::vector<std::string> lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << Describe(c.args) << "\n" << r.err;
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << Describe(c.args) << "\n" << lines[0];
  }
  // Reading QM1 back also shows that the delete with the misspelt --forse did not go ahead without
  // its option.
  json shown = json::parse(MustRun({"show", "QM1", "--json"}));
  EXPECT_EQ(shown["queues"].size(), 0u);
}

TEST_F(AdminTest, HelpShowsRealRangesAndDefaultsWithoutParserNoise) {
  std::string overview = MustRun({"help"});
  EXPECT_EQ(overview.rfind("qmctl -- ", 0), 0u) << overview;
  // Asking for help on help gives the overview itself, not a page of its own.
  EXPECT_EQ(MustRun({"help", "help"}), overview);
  // The exit statuses and the environment variables, as README.md lists them.
  for (const char* item : {"Exit status:", "  2    the command line was not valid", "  130  ",
                           "Environment:", "MQI_DATA", "MQI_STORE", "MQI_SQLITE_BUSY_TIMEOUT_MS",
                           "MQI_JOURNAL_LOCK_TIMEOUT_MS", "PGPASSFILE"}) {
    EXPECT_NE(overview.find(item), std::string::npos) << item << "\n" << overview;
  }
  EXPECT_NE(overview.find("  browse "), std::string::npos) << overview;
  // Both ways of asking for a command's help go through the same checks, so neither can fall back
  // to the parser's own layout.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help", "define"}, {"define", "--help"}}) {
    std::string help = MustRun(args);
    EXPECT_NE(help.find("Usage: qmctl define [OPTIONS] QMGR QUEUE"), std::string::npos) << help;
    EXPECT_NE(help.find("--max-depth N "), std::string::npos) << help;
    EXPECT_NE(help.find("0 to 999999999 (default 5000)"), std::string::npos) << help;
    EXPECT_NE(help.find("0 to 104857600 (default 4194304)"), std::string::npos) << help;
    EXPECT_NE(help.find("(\"\" for the default queue manager)"), std::string::npos) << help;
    // These are searched for in the whole help text, with case respected. A new option description
    // for define that contains one of them, such as the word "build", fails here even if it is
    // harmless.
    for (const char* noise : {"INT", "TEXT:", "Excludes", "REQUIRED", "QUEUE name", "build"}) {
      EXPECT_EQ(help.find(noise), std::string::npos) << noise << "\n" << help;
    }
  }
  for (const char* flag : {"--version", "-v"}) {
    std::string version = MustRun({flag});
    EXPECT_EQ(version.rfind("qmctl ", 0), 0u) << version;
    EXPECT_NE(version.find('.'), std::string::npos) << version;
  }
}

TEST_F(AdminTest, DefineWarnsWhenKrqCannotUseTheQueueName) {
  MustRun({"create", "QM1"});
  // 47 characters is the longest name that needs no warning; the next define goes one over.
  MustRun({"define", "QM1", std::string(47, 'A')});
  ProcessResult r = Qmctl({"define", "QM1", std::string(48, 'B')});
  // 48 characters is still a valid queue name, so this is a warning and not a failure: the status
  // is 0, and the count at the end finds both queues.
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("warning: queue name " + std::string(48, 'B') +
                       " is 48 characters long; KRQ keeps only the first 47"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(json::parse(MustRun({"show", "QM1", "--json"}))["queues"].size(), 2u);
}

TEST_F(AdminTest, DeleteRefusesAQueueManagerHoldingMessagesWithoutForce) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  MustRun({"define", "QM1", "Q2"});
  // Seven messages here and one on Q2 make the "8 messages on 2 queues" of the refusal below, so
  // the total is taken over all queues and not from the first one found holding something.
  MustRun({"put", "QM1", "Q1", "--size", "10", "--count", "7"});
  MustRun({"put", "QM1", "Q2", "--text", "x"});
  ProcessResult r = Qmctl({"delete", "QM1"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find("2055 MQRC_Q_NOT_EMPTY; it holds 8 messages on 2 queues"), std::string::npos)
      << r.err;
  // The refused delete must not have removed anything on its way to the refusal.
  EXPECT_EQ(Depth("QM1", "Q1"), 7);
  MustRun({"delete", "QM1", "--force"});
  EXPECT_EQ(json::parse(MustRun({"list", "--json"})).size(), 0u);
  // An empty one needs no --force; one message is "1 message".
  MustRun({"create", "QM2"});
  MustRun({"define", "QM2", "Q1"});
  MustRun({"put", "QM2", "Q1", "--text", "x"});
  r = Qmctl({"delete", "QM2"});
  EXPECT_NE(r.err.find("it holds 1 message on 1 queue"), std::string::npos) << r.err;
  // Draining the one message is what lets the plain delete below succeed.
  MustRun({"get", "QM2", "Q1"});
  MustRun({"delete", "QM2"});
}

// A queue manager whose store cannot be opened stays visible: list shows
// it with the state "error" (and the error, on standard error or in JSON)
// and exits 1; delete without --force refuses, and --force removes it.
TEST_F(AdminTest, BrokenQueueManagerIsListedWithItsErrorAndForceDeletesIt) {
  // One way to damage QM2: which file to write over, what to write, and the text that the
  // resulting error must contain.
  struct Case {
    const char* what;
    const char* file;     // in the queue manager's folder
    const char* content;  // written over it
    const char* error;
  };
  const std::vector<Case> cases = {
      {"descriptor", "store", "bogus\n", "2195 MQRC_UNEXPECTED_ERROR (store descriptor"},
      {"database", "qm.db", "not a database at all, not at all, not at all\n",
       "2195 MQRC_UNEXPECTED_ERROR"},
  };
  // Each round creates QM1 and QM2 afresh, so every path out of the loop body has to delete both.
  // A round that left one behind would make the next create fail with 2100.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MustRun({"create", "QM1"});
    MustRun({"create", "QM2"});
    MustRun({"define", "QM2", "Q1"});
    const std::string path = dir() + "/QM2/" + c.file;
    if (!testsupport::StoreIsLocal() && std::string(c.file) == "qm.db") {
      // The folder of a queue manager on a database server holds no database.
      MustRun({"delete", "QM1"});
      MustRun({"delete", "QM2"});
      continue;
    }
    {
      // Mode "r+" writes over the start of an existing file without emptying it and fails if the
      // file is missing. The assertion therefore also checks that the store really has a file of
      // that name, rather than letting the test create one.
      std::FILE* file = std::fopen(path.c_str(), "r+");
      ASSERT_NE(file, nullptr) << path;
      std::fputs(c.content, file);
      std::fclose(file);
    }
    ProcessResult r = Qmctl({"show", "QM2", "--json"});
    // Showing QM2 serves as a probe: if it still works, the store does not depend on the damaged
    // file and there is no error to look for, so the round is tidied up and skipped.
    if (r.exit_code == 0) {  // this store does not read that file
      MustRun({"delete", "QM1"});
      MustRun({"delete", "QM2"});
      continue;
    }
    r = Qmctl({"list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("QM1   *        running  1208\n"), std::string::npos) << r.out;
    // The broken one keeps its row, with "error" as its state and a dash where the last value
    // cannot be known. QM1 must still be listed normally beside it.
    EXPECT_NE(r.out.find("QM2            error    -\n"), std::string::npos) << r.out;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("open queue manager QM2 (qmctl delete QM2 --force removes it) "
                         "failed: " +
                         std::string(c.error)),
              std::string::npos)
        << r.err;
    r = Qmctl({"list", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    json list = json::parse(r.out);
    ASSERT_EQ(list.size(), 2u) << r.out;
    EXPECT_EQ(list[1]["name"], "QM2");
    EXPECT_EQ(list[1]["state"], "error");
    EXPECT_NE(list[1]["error"].get<std::string>().find(c.error), std::string::npos) << r.out;
    // The "error" key belongs to the broken entry alone, so a script can test for its presence.
    EXPECT_FALSE(list[0].contains("error"));

    r = Qmctl({"delete", "QM2"});
    // Without opening the store the messages cannot be counted, so delete has to assume there may
    // be some and asks for --force.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("refused: cannot tell whether it holds messages; --force"),
              std::string::npos)
        << r.err;
    MustRun({"delete", "QM2", "--force"});
    // With the broken queue manager gone, the status of list returns to 0, which shows that the
    // earlier 1 came from that entry.
    r = Qmctl({"list", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).size(), 1u) << r.out;
    MustRun({"delete", "QM1"});
  }
}

// list --json gives the store kind and its location as two keys.
TEST_F(AdminTest, ListGivesTheStoreKindAndLocationApart) {
  MustRun({"create", "QM1"});
  json list = json::parse(MustRun({"list", "--json"}));
  ASSERT_EQ(list.size(), 1u);
  // Compared with the first word that show gives, so the test holds for whichever store it runs
  // on.
  EXPECT_EQ(list[0]["store"], ShowStore("QM1"));
  if (testsupport::StoreIsLocal()) {
    EXPECT_EQ(list[0]["location"], "");
  } else {
    EXPECT_EQ(list[0]["location"].get<std::string>().rfind("postgresql://", 0), 0u) << list[0];
  }
}

// A queue manager with an open connection is not deleted, --force or not,
// and the refusal says what to do.
TEST_F(AdminTest, DeleteWithOpenConnectionsSaysToStopFirst) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  // A get on an empty queue stays connected with its handle open for up to 60 seconds, which is
  // longer than the checks below should need.
  std::unique_ptr<Process> waiter = StartQmctl({"get", "QM1", "Q1", "--wait", "60"});
  // Wait until the handle is visible. Starting the process does not mean that it has connected
  // yet, and a delete that came first would succeed.
  ASSERT_TRUE(WaitFor([&] { return ShowQueue("QM1", "Q1")["open_input"] == 1; }));
  // The empty text stands for no option. It is left out of the arguments below, since passing it
  // on would add an empty word to the command line.
  for (const char* force : {"", "--force"}) {
    std::vector<std::string> args = {"delete", "QM1"};
    if (*force != '\0') args.push_back(force);
    ProcessResult r = Qmctl(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("2042 MQRC_OBJECT_IN_USE (queue manager QM1 has 1 connection(s); "
                         "stop it first (qmctl stop QM1) and delete it once they have ended)"),
              std::string::npos)
        << r.err;
  }
  waiter->Signal(SIGTERM);
  // Finish waits for the process to end, so that its connection is gone before the last delete,
  // which must then succeed without --force.
  waiter->Finish(kRunTimeout);
  MustRun({"delete", "QM1"});
}

// show with a trailing "*" shows every queue whose name begins so, and
// the processes they name.
TEST_F(AdminTest, ShowTakesAQueueNamePattern) {
  MustRun({"create", "QM1"});
  MustRun({"define-process", "QM1", "P1", "--appl-id", "/bin/true"});
  MustRun({"define", "QM1", "APP.A", "--process", "P1"});
  MustRun({"define", "QM1", "APP.B"});
  MustRun({"define", "QM1", "OTHER"});
  json shown = json::parse(MustRun({"show", "QM1", "APP.*", "--json"}));
  ASSERT_EQ(shown["queues"].size(), 2u) << shown.dump();
  EXPECT_EQ(shown["queues"][0]["name"], "APP.A");
  EXPECT_EQ(shown["queues"][1]["name"], "APP.B");
  // Only APP.A names a process, so P1 appears once, brought in by the pattern's match.
  ASSERT_EQ(shown["processes"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["processes"][0]["name"], "P1");
  EXPECT_EQ(json::parse(MustRun({"show", "QM1", "*", "--json"}))["queues"].size(), 3u);
  // A pattern that matches nothing is an empty list and a success, unlike an exact name that does
  // not exist, which fails with 2085.
  EXPECT_EQ(json::parse(MustRun({"show", "QM1", "NONE*", "--json"}))["queues"].size(), 0u);
  // The part before the star still has to follow the rules for names. A space breaks them, which
  // is a usage error.
  EXPECT_EQ(Qmctl({"show", "QM1", "a b*"}).exit_code, 2);
}

// --no-headers leaves only the rows, for scripts.
TEST_F(AdminTest, NoHeadersLeavesOnlyTheRows) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  MustRun({"define", "QM1", "Q2"});
  // The whole output is compared, so neither a heading nor padding to the width of one may remain:
  // the columns are two spaces apart.
  EXPECT_EQ(MustRun({"list", "--no-headers"}), "QM1  *  running  1208\n");
  std::string rows = MustRun({"show", "QM1", "--no-headers"});
  EXPECT_EQ(rows.rfind("Q1  0  0  0  0  ", 0), 0u) << rows;
  // Two line ends for two queues, so there is no heading, blank line or total among the rows.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
}

TEST_F(AdminTest, SetDefaultMakesAnExistingQueueManagerTheDefault) {
  MustRun({"create", "QM1"});
  MustRun({"create", "QM2"});
  // A queue that QM2 alone has. Showing it further down with an empty queue manager name can work
  // only if the empty name now leads to QM2.
  MustRun({"define", "QM2", "ONLY.ON.QM2"});
  MustRun({"set-default", "QM2"});
  json list = json::parse(MustRun({"list", "--json"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["default"], false);
  EXPECT_EQ(list[1]["default"], true);
  EXPECT_EQ(ShowQueue("", "ONLY.ON.QM2")["depth"], 0);
  ProcessResult r = Qmctl({"set-default", "NOSUCH"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("2058 MQRC_Q_MGR_NAME_ERROR"), std::string::npos) << r.err;
  // A failed set-default must leave the earlier choice standing, not clear it.
  EXPECT_EQ(json::parse(MustRun({"list", "--json"}))[1]["default"], true);
}

TEST_F(AdminTest, ClearEmptiesAQueueAndRefusesAnOpenOneWithoutForce) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1", "--max-depth", "10000"});
  MustRun({"define", "QM1", "OTHER"});
  MustRun({"put", "QM1", "Q1", "--size", "100", "--count", "2500"});
  MustRun({"put", "QM1", "OTHER", "--text", "stays"});
  EXPECT_EQ(MustRun({"clear", "QM1", "Q1"}), "cleared 2500 messages from queue Q1\n");
  EXPECT_EQ(Depth("QM1", "Q1"), 0);
  // Clearing Q1 must not touch its neighbour in the same queue manager.
  EXPECT_EQ(Depth("QM1", "OTHER"), 1);
  // Clearing an empty queue is a success with a count of 0, so a script need not check the depth
  // first.
  EXPECT_EQ(MustRun({"clear", "QM1", "Q1"}), "cleared 0 messages from queue Q1\n");

  MustRun({"put", "QM1", "Q1", "--size", "10", "--count", "3"});
  std::unique_ptr<Process> waiter = StartQmctl(
      {"get", "QM1", "Q1", "--all", "--wait", "60", "--json", "--quiet"});
  // Two waits are needed: this one for the open handle, the next for the getter to finish taking
  // the three messages. A clear sent in between would compete with the getter for them.
  ASSERT_TRUE(WaitFor([&] { return ShowQueue("QM1", "Q1")["open_input"] == 1; }));
  // The waiting getter takes the three messages and stays open.
  ASSERT_TRUE(WaitFor([&] { return Depth("QM1", "Q1") == 0; }));
  ProcessResult r = Qmctl({"clear", "QM1", "Q1"});
  // The queue is already empty here, so what causes the refusal is the open handle and not any
  // message.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("2042 MQRC_OBJECT_IN_USE; it is open (1 for input, 0 for output); "
                       "--force"),
            std::string::npos)
      << r.err;
  // --force clears although the getter is still there, and --quiet drops the "cleared" line, which
  // is why the output must be empty.
  r = Qmctl({"clear", "QM1", "Q1", "--force", "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Depth("QM1", "Q1"), 0);
  waiter->Signal(SIGTERM);
  waiter->Finish(kRunTimeout);
  r = Qmctl({"clear", "QM1", "NOSUCH"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("2085"), std::string::npos) << r.err;
}

TEST_F(AdminTest, CompactGivesTheSpaceOfGotMessagesBack) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1", "--max-depth", "10000"});
  MustRun({"put", "QM1", "Q1", "--size", "4000", "--count", "1000", "--quiet"});
  // The 1,000 messages of 4,000 bytes, about 4 MB, are removed again, so the compaction below has
  // free space to return.
  MustRun({"clear", "QM1", "Q1", "--quiet"});
  std::string out = MustRun({"compact", "QM1"});
  long long before = 0, after = 0;
  // sscanf returns how many numbers it stored. A result of 2 means that the wording up to the
  // second number matched and that both sizes can be used.
  ASSERT_EQ(std::sscanf(out.c_str(), "compacted queue manager QM1: %lld bytes before, %lld after",
                        &before, &after),
            2)
      << out;
  // SQLite keeps freed pages until compacted; a store that frees as it
  // goes has nothing to give back.
  if (ShowStore("QM1") == "sqlite") {
    // With the 4 MB gone, little but the fixed parts of the database should be left. A quarter
    // leaves room for those while still failing if the freed pages were kept.
    EXPECT_LT(after, before / 4) << out;
  }
  // For every store the weaker rule holds: compacting never makes it larger.
  EXPECT_LE(after, before) << out;

  // An open connection would wait for the whole compaction.
  std::unique_ptr<Process> waiter = StartQmctl({"get", "QM1", "Q1", "--wait", "60"});
  ASSERT_TRUE(WaitFor([&] { return ShowQueue("QM1", "Q1")["open_input"] == 1; }));
  ProcessResult r = Qmctl({"compact", "QM1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("2042 MQRC_OBJECT_IN_USE (1 connections are open"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--force compacts anyway"), std::string::npos) << r.err;
  // Runs while the waiting get is still connected, since that is the situation --force is for. The
  // process is signalled only afterwards.
  MustRun({"compact", "QM1", "--force"});
  waiter->Signal(SIGTERM);
  waiter->Finish(kRunTimeout);
}

// compact reports the disk space the folder's files take, subfolders
// included: an empty queue manager takes little, however large its files
// look, and messages put count.
TEST_F(AdminTest, CompactReportsTheSpaceTheWholeFolderTakes) {
  if (!testsupport::StoreIsLocal()) GTEST_SKIP() << "the messages live on the database server";
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1", "--max-depth", "10000"});
  long long before = 0, after = 0;
  std::string out = MustRun({"compact", "QM1"});
  ASSERT_EQ(std::sscanf(out.c_str(), "compacted queue manager QM1: %lld bytes before, %lld after",
                        &before, &after),
            2)
      << out;
  // 50 MiB is a generous ceiling for a queue manager without messages. It fails if the report adds
  // up the nominal size of files that take far less room on disk.
  EXPECT_LT(before, 50LL * 1024 * 1024) << out;
  // The size after a compaction is the baseline, so the later difference leaves out what the empty
  // folder takes anyway.
  const long long empty = after;
  MustRun({"put", "QM1", "Q1", "--size", "4000", "--count", "2000", "--persistent", "--quiet"});
  out = MustRun({"compact", "QM1"});
  ASSERT_EQ(std::sscanf(out.c_str(), "compacted queue manager QM1: %lld bytes before, %lld after",
                        &before, &after),
            2)
      << out;
  // 2,000 messages of 4,000 bytes are 8,000,000 bytes. They are still on the queue, so compaction
  // may not drop them and the folder must have grown by at least that much.
  EXPECT_GE(after - empty, 8000000LL) << out;
}

TEST_F(AdminTest, WatchReportsDepthRatesHandlesAndUncommittedMessages) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1", "--max-depth", "10000"});
  MustRun({"define", "QM1", "Q2"});
  // Started before the puts, because a rate is the change between two refreshes: messages already
  // there at the first one would show in the depth but in no rate.
  std::unique_ptr<Process> watch = StartQmctl(
      {"watch", "QM1", "Q1", "--interval", "0.2", "--json"});
  // Spread over several refreshes: a watch slow to start on a loaded
  // machine still sees messages arrive between two of them, not all
  // before its first.
  for (int batch = 0; batch < 5; ++batch) {
    // Five pauses of 300 ms spread the puts over at least 1.5 seconds, several times the refresh
    // interval of 0.2 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MustRun({"put", "QM1", "Q1", "--size", "10", "--count", "100", "--quiet"});
  }
  // The queue already holds messages, so this get takes one and ends without using its wait. 500
  // put less 1 leaves the 499 expected from here on.
  std::unique_ptr<Process> holder = StartQmctl({"get", "QM1", "Q1", "--wait", "60"});
  // An open_input of 0 together with a depth of 499 means that the get has finished, not merely
  // started.
  ASSERT_TRUE(WaitFor(
      [&] { return ShowQueue("QM1", "Q1")["open_input"] == 0 && Depth("QM1", "Q1") == 499; }));
  // Holds a handle on the other queue, which gives the watch of Q1 activity that it must not
  // report.
  std::unique_ptr<Process> waiter = StartQmctl({"get", "QM1", "Q2", "--wait", "60"});
  ASSERT_TRUE(WaitFor([&] { return ShowQueue("QM1", "Q2")["open_input"] == 1; }));
  // Leaves time for about three more refreshes, so that the get shows up in an out rate and the
  // last line has the final depth.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // SIGINT is how a user ends an endless watch, so it has to count as a normal end: status 0 and
  // nothing on standard error.
  watch->Signal(SIGINT);
  ProcessResult r = watch->Finish(kRunTimeout);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  waiter->Signal(SIGTERM);
  waiter->Finish(kRunTimeout);
  holder->Finish(kRunTimeout);
  std::vector<json> lines = JsonLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  // These add up rates per second, not messages, and the refresh times vary. That is why they are
  // only compared with 0 and not with 500 and 1.
  double in_total = 0, out_total = 0;
  for (const json& line : lines) {
    EXPECT_EQ(line["qmgr"], "QM1");
    EXPECT_EQ(line["queue"], "Q1");  // only the queue asked for
    for (const char* key :
         {"time", "depth", "in_per_s", "out_per_s", "open_input", "open_output", "uncommitted"}) {
      EXPECT_TRUE(line.contains(key)) << key << " " << line;
    }
    // The rate is null on the first refresh, and reading null as a double would throw, so anything
    // that is not a number is passed over.
    if (line["in_per_s"].is_number()) in_total += line["in_per_s"].get<double>();
    if (line["out_per_s"].is_number()) out_total += line["out_per_s"].get<double>();
  }
  EXPECT_TRUE(lines[0]["in_per_s"].is_null());  // no rate before a second refresh
  EXPECT_EQ(lines.back()["depth"], 499);
  EXPECT_GT(in_total, 0);
  EXPECT_GT(out_total, 0);

  // Off a terminal without --json: one plain line per queue and refresh.
  r = Qmctl({"watch", "QM1", "--count", "2", "--interval", "0.1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream text(r.out);
  std::vector<std::string> plain;
  for (std::string line; std::getline(text, line);) plain.push_back(line);
  // Two queues times two refreshes make four lines: 0 and 1 belong to the first refresh, 2 and 3
  // to the second.
  ASSERT_EQ(plain.size(), 4u) << r.out;
  EXPECT_NE(plain[0].find(" QM1 Q1 depth=499 in_per_s=- out_per_s=- open_input=0 "
                          "open_output=0 uncommitted=0"),
            std::string::npos)
      << plain[0];
  // By the second refresh there is something to compare with, so an idle queue has a rate of 0.0
  // in place of the dash.
  EXPECT_NE(plain[3].find(" QM1 Q2 depth=0 in_per_s=0.0 out_per_s=0.0"), std::string::npos)
      << plain[3];

  r = Qmctl({"watch", "QM1", "NOSUCH", "--count", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("2085"), std::string::npos) << r.err;
}

TEST_F(AdminTest, ErrorsAreJsonObjectsWhenJsonIsGiven) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  struct JsonCase {
    std::vector<std::string> args;
    int exit_code;
    long reason;  // 0: a usage error, no reason code
  };
  // Q1 exists but stays empty, which is what makes the browse fail with 2033. The last two cases
  // are refused while the arguments are read and so carry no reason code.
  const std::vector<JsonCase> cases = {
      {{"show", "NOQM", "--json"}, 1, 2058},
      {{"get", "QM1", "NOPE", "--json"}, 1, 2085},
      {{"browse", "QM1", "Q1", "--json"}, 1, 2033},
      {{"put", "QM1", "NOPE", "--json"}, 1, 2085},
      {{"watch", "QM1", "NOPE", "--json", "--count", "1"}, 1, 2085},
      {{"get", "QM1", "Q1", "--json", "--wait", "-1"}, 2, 0},
      {{"list", "--json", "extra"}, 2, 0},
  };
  for (const JsonCase& c : cases) {
    ProcessResult r = Qmctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << Describe(c.args);
    ASSERT_EQ(r.ErrLines().size(), 1u) << Describe(c.args) << "\n" << r.err;
    // The third argument turns off exceptions: text that is not JSON gives a discarded value, and
    // the next check then fails with the text printed instead of the test ending in a throw.
    json error = json::parse(r.ErrLines()[0], nullptr, false);
    ASSERT_TRUE(error.is_object()) << r.err;
    EXPECT_TRUE(error["error"].is_string()) << r.err;
    if (c.reason != 0) {
      EXPECT_EQ(error["reason"], c.reason) << r.err;
      EXPECT_EQ(error["reason_name"].get<std::string>().rfind("MQRC_", 0), 0u) << r.err;
    } else {
      // The key must be missing altogether, not 0 or null, so that its presence alone tells a
      // failed call from a usage error.
      EXPECT_FALSE(error.contains("reason")) << r.err;
    }
  }
  // Without --json the same failure is a text line.
  ProcessResult r = Qmctl({"show", "NOQM"});
  EXPECT_EQ(r.err.rfind("qmctl: show queue manager NOQM failed: 2058", 0), 0u) << r.err;
}

TEST_F(AdminTest, QuiesceStopAndStartControlNewConnections) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  MustRun({"quiesce", "QM1"});
  // A list must still work while the queue manager is quiescing; it is the put below, a new
  // connection, that is turned away.
  EXPECT_EQ(json::parse(MustRun({"list", "--json"}))[0]["state"], "quiescing");
  ProcessResult r = Qmctl({"put", "QM1", "Q1", "--text", "x"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("2161 MQRC_Q_MGR_QUIESCING"), std::string::npos) << r.err;

  // Stopping changes the refusal from 2161 to 2059, so a program can tell a queue manager that is
  // closing down from one that is not available.
  MustRun({"stop", "QM1"});
  r = Qmctl({"put", "QM1", "Q1", "--text", "x"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("2059 MQRC_Q_MGR_NOT_AVAILABLE"), std::string::npos) << r.err;

  MustRun({"start", "QM1"});
  MustRun({"put", "QM1", "Q1", "--text", "x"});
  // A depth of 1 counts only the put after the start, so the two refused ones left nothing behind.
  EXPECT_EQ(Depth("QM1", "Q1"), 1);
}

// Every command that changes something answers --json with one object on
// standard output (and nothing on standard error), so that a script never
// parses text; the object names the command and what it acted on.
TEST_F(AdminTest, EveryChangingCommandAnswersJsonWithOneObject) {
  struct ResultCase {
    std::vector<std::string> args;
    json expected;  // keys that must be there with these values
  };
  // The cases are one script and must keep their order. Clear needs Q1 defined, delete-queue needs
  // it emptied, start has to undo the stop before the later commands use QM1, and QM2 has to exist
  // before it becomes the default and is deleted.
  const std::vector<ResultCase> cases = {
      {{"create", "QM1", "--json"}, {{"command", "create"}, {"queue_manager", "QM1"}}},
      {{"create", "QM2", "--json"}, {{"command", "create"}, {"queue_manager", "QM2"}}},
      {{"define", "QM1", "Q1", "--json"},
       {{"command", "define"}, {"queue", "Q1"}, {"warnings", json::array()}}},
      {{"alter", "QM1", "Q1", "--max-depth", "10", "--json"},
       {{"command", "alter"}, {"queue_manager", "QM1"}, {"queue", "Q1"}}},
      {{"clear", "QM1", "Q1", "--json"}, {{"command", "clear"}, {"queue", "Q1"}, {"cleared", 2}}},
      {{"define-process", "QM1", "P1", "--appl-id", "/bin/true", "--json"},
       {{"command", "define-process"}, {"process", "P1"}}},
      {{"alter-process", "QM1", "P1", "--user-data", "u", "--json"},
       {{"command", "alter-process"}, {"process", "P1"}}},
      {{"delete-process", "QM1", "P1", "--json"}, {{"command", "delete-process"}}},
      {{"quiesce", "QM1", "--json"}, {{"command", "quiesce"}, {"state", "quiescing"}}},
      {{"stop", "QM1", "--json"}, {{"command", "stop"}, {"state", "stopped"}}},
      {{"start", "QM1", "--json"}, {{"command", "start"}, {"state", "running"}}},
      {{"set-default", "QM2", "--json"}, {{"command", "set-default"}, {"queue_manager", "QM2"}}},
      {{"compact", "QM1", "--json"}, {{"command", "compact"}, {"queue_manager", "QM1"}}},
      {{"delete-queue", "QM1", "Q1", "--json"}, {{"command", "delete-queue"}, {"queue", "Q1"}}},
      {{"delete", "QM2", "--json"},
       {{"command", "delete"}, {"queue_manager", "QM2"}, {"left_behind", nullptr}}},
  };
  for (const ResultCase& c : cases) {
    // Two --text options put two messages, which gives the 2 that the clear case expects. They go
    // in just before it, so that no other case sees a queue with messages.
    if (c.args[0] == "clear") MustRun({"put", "QM1", "Q1", "--text", "a", "--text", "b"});
    std::string out = MustRun(c.args);
    std::vector<json> lines = JsonLines(out);
    ASSERT_EQ(lines.size(), 1u) << Describe(c.args) << "\n" << out;
    // Only the keys listed in the case are compared; a command may answer with more than those.
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(lines[0][key], value) << Describe(c.args) << " " << key << "\n" << out;
    }
    // The sizes depend on the store and the machine, so they can only be checked for being above
    // zero.
    if (c.args[0] == "compact") {
      EXPECT_GT(lines[0]["bytes_before"].get<int64_t>(), 0) << out;
      EXPECT_GT(lines[0]["bytes_after"].get<int64_t>(), 0) << out;
    }
  }
  // The same commands without --json stay silent (or keep their one line).
  EXPECT_EQ(MustRun({"define", "QM1", "Q2"}), "");
  EXPECT_EQ(MustRun({"clear", "QM1", "Q2"}), "cleared 0 messages from queue Q2\n");
}

// watch shows the queue manager's state on every line: a stopped one is
// watched as stopped, not as if it were running.
TEST_F(AdminTest, WatchShowsAStoppedQueueManagerAsStopped) {
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  std::string out = MustRun({"watch", "QM1", "--count", "1"});
  EXPECT_NE(out.find(" QM1 Q1 depth=0 "), std::string::npos) << out;
  EXPECT_NE(out.find(" state=running\n"), std::string::npos) << out;
  MustRun({"stop", "QM1"});
  out = MustRun({"watch", "QM1", "--count", "1"});
  // A stopped queue manager refuses a put with 2059, yet watch must still read it, exit with 0 and
  // give its state.
  EXPECT_NE(out.find(" state=stopped\n"), std::string::npos) << out;
  std::vector<json> lines = JsonLines(MustRun({"watch", "QM1", "--count", "1", "--json"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["state"], "stopped");
  MustRun({"start", "QM1"});
}

// The shell completion's words come from qmctl itself; the bash function
// offers them by position: commands, options, queue managers, queues.
TEST_F(AdminTest, CompletionOffersCommandsOptionsAndNames) {
  MustRun({"create", "QM1"});
  MustRun({"create", "QM2"});
  MustRun({"define", "QM1", "APP.IN"});
  MustRun({"define", "QM1", "APP.OUT"});
  MustRun({"define-process", "QM1", "RUN", "--appl-id", "/bin/true"});
  std::string commands = MustRun({"__complete", "commands"});
  for (const char* command : {"create\n", "put\n", "watch\n", "errors\n", "help\n"})
    EXPECT_NE(commands.find(command), std::string::npos) << command << commands;
  EXPECT_EQ(commands.find("__complete"), std::string::npos) << commands;
  std::string options = MustRun({"__complete", "options", "errors"});
  // The word after --tail tells the completion that this option takes a value, while --follow
  // stands alone. The shell needs the difference to know which words count as positions.
  EXPECT_NE(options.find("--tail VALUE\n"), std::string::npos) << options;
  EXPECT_NE(options.find("--follow\n"), std::string::npos) << options;
  EXPECT_EQ(MustRun({"__complete", "qmgrs"}), "QM1\nQM2\n");
  EXPECT_EQ(MustRun({"__complete", "queues", "QM1"}), "APP.IN\nAPP.OUT\n");
  EXPECT_EQ(MustRun({"__complete", "processes", "QM1"}), "RUN\n");
  // Completion runs while the user is still typing, so an unknown queue manager must offer nothing
  // and not disturb the prompt with an error.
  EXPECT_EQ(MustRun({"__complete", "queues", "NOQM"}), "");  // nothing, and no error
  // `help` does not list it: it is the shell's.
  EXPECT_EQ(MustRun({"help"}).find("__complete"), std::string::npos);

  struct CompletionCase {
    std::vector<std::string> words;  // the command line, the last word being completed
    std::string offered;             // COMPREPLY, one a line
  };
  // The cases cover completion by position and by option. In "get QM1 --wait 5" the 5 belongs to
  // --wait, so the next word is still the queue; after --initq a queue name is offered as the
  // option's value; and --tail is offered without its VALUE marker. Where a new name is to be made
  // up, nothing is offered.
  const std::vector<CompletionCase> cases = {
      {{"wat"}, "watch\n"},
      {{"show", ""}, "QM1\nQM2\n"},
      {{"show", "QM1", "APP.I"}, "APP.IN\n"},
      {{"get", "QM1", "--wait", "5", ""}, "APP.IN\nAPP.OUT\n"},
      {{"watch", "QM1", "APP.IN", "APP.O"}, "APP.OUT\n"},
      {{"errors", "QM1", "--t"}, "--tail\n"},
      {{"alter", "QM1", "APP.IN", "--initq", "APP.O"}, "APP.OUT\n"},
      {{"delete-process", "QM1", ""}, "RUN\n"},
      {{"define", "QM1", ""}, ""},  // a new name
      {{"create", ""}, ""},
      {{"help", "delete-q"}, "delete-queue\n"},
  };
  for (const CompletionCase& c : cases) {
    std::string words = std::string("'") + QMCTL_PATH + "'";
    // The quotes keep an empty last word as an element of its own. It stands for a cursor after a
    // space, where every candidate is wanted.
    for (const std::string& word : c.words) words += " '" + word + "'";
    // Sets by hand what bash sets before it calls a completion function. Word 0 is qmctl itself,
    // so the index of the last word equals the number of words in the case: "show QM1 APP.I" gives
    // 3. With nothing to offer, printf still prints one blank line, which sed removes.
    std::string script = std::string(". '") + QMCTL_BASH_COMPLETION + "'; COMP_WORDS=(" + words +
                         "); COMP_CWORD=" + std::to_string(c.words.size()) +
                         "; _qmctl; printf '%s\\n' \"${COMPREPLY[@]}\" | sed '/^$/d'";
    ProcessResult r = RunProcess({"/bin/bash", "-c", script}, Env(), "", kRunTimeout);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.offered) << Describe(c.words) << "\n" << r.err;
  }

  // The zsh script, the same cases.  Outside an interactive completion the
  // completion system's builtins are not there: stand-ins print what they
  // were given to offer, filtered by the word being completed as zsh would.
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  // With -a, compadd gets the name of an array and looks up its contents through (P); otherwise
  // the candidates are its arguments, after an optional "--". It prints those that begin with
  // PREFIX, one a line, which is the form the cases expect. _describe passes on its fourth
  // argument as the array's name.
  const std::string stand_ins =
      "compadd() { local -a offered; if [[ $1 == -a ]]; then offered=(${(P)2}); "
      "else [[ $1 == -- ]] && shift; offered=(\"$@\"); fi; local o; "
      "for o in $offered; do [[ $o == ${PREFIX}* ]] && print -r -- $o; done; }; "
      "_describe() { compadd -a $4; }; _files() { print -r -- '(files)'; }; ";
  for (const CompletionCase& c : cases) {
    std::string words = std::string("'") + QMCTL_PATH + "'";
    for (const std::string& word : c.words) words += " '" + word + "'";
    // Arrays in zsh count from 1, so CURRENT is one more than the bash index: for "wat" alone the
    // words are qmctl and wat, and CURRENT is 2. All of this must be set before the script is
    // sourced, because sourcing it runs the completion.
    std::string script = stand_ins + "words=(" + words +
                         "); CURRENT=" + std::to_string(c.words.size() + 1) +
                         "; PREFIX=${words[CURRENT]}; source '" + QMCTL_ZSH_COMPLETION + "'";
    // The -f option keeps zsh from reading the user's startup files, which could define other
    // functions or print something.
    ProcessResult r = RunProcess({"/usr/bin/zsh", "-f", "-c", script}, Env(), "", kRunTimeout);
    // Its status is that of its last test (no match is not an error): an
    // error shows on stderr.
    EXPECT_EQ(r.err, "") << Describe(c.words);
    EXPECT_EQ(r.out, c.offered) << "zsh: " << Describe(c.words) << "\n" << r.err;
  }
}

}  // namespace
}  // namespace qmctl_test
