// admin_test.cpp -- queue managers, queues and processes through the
// administration interface.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mqi_admin.h"
#include "support/store_kind.h"
#include "temp_data_dir.h"

namespace fs = std::filesystem;

namespace {

// Checks the administration interface from outside: tests create, list, alter and delete queue
// managers, queues and processes, then compare reason codes and what a later query returns. Some
// also look at the data directory itself, to see where entries landed and with which permissions.
// Several repeat a call or list afterwards, to show that a deletion took effect or that a refused
// request left nothing behind. Queue and process tests share a fixture that has already created
// QM1.
class AdminTest : public TempDataDirTest {};

// An empty name asks for the default. QM1, the first, gets that role although its last argument is
// false; QM2, also created with false, leaves it alone, and QM3, created with true, takes it over.
TEST_F(AdminTest, FirstQueueManagerBecomesDefault) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM2", 819, false).ok());
  std::string resolved;
  ASSERT_TRUE(mqadmin::ResolveQueueManager("", &resolved).ok());
  EXPECT_EQ(resolved, "QM1");

  std::vector<mqadmin::QMgrInfo> list;
  ASSERT_TRUE(mqadmin::ListQueueManagers(&list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "QM1");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_EQ(list[0].ccsid, 1208);
  EXPECT_EQ(list[0].state, mqadmin::QMgrState::kRunning);
  EXPECT_EQ(list[1].name, "QM2");
  EXPECT_FALSE(list[1].is_default);
  EXPECT_EQ(list[1].ccsid, 819);

  ASSERT_TRUE(mqadmin::CreateQueueManager("QM3", 1208, true).ok());
  ASSERT_TRUE(mqadmin::ResolveQueueManager("", &resolved).ok());
  EXPECT_EQ(resolved, "QM3");
}

// With no queue manager created, the empty name has no default to fall back on and gives the same
// reason as an unknown name.
TEST_F(AdminTest, NoDefaultGives2058) {
  std::string resolved;
  EXPECT_EQ(mqadmin::ResolveQueueManager("", &resolved).reason, MQRC_Q_MGR_NAME_ERROR);
  mqadmin::QMgrInfo info;
  EXPECT_EQ(mqadmin::GetQueueManager("NOPE", &info).reason, MQRC_Q_MGR_NAME_ERROR);
}

TEST_F(AdminTest, CreateTwiceGives2100) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  EXPECT_EQ(mqadmin::CreateQueueManager("QM1", 1208, false).reason, MQRC_OBJECT_ALREADY_EXISTS);
}

TEST_F(AdminTest, NamesThatCouldLeaveTheDataDirectoryAreRefused) {
  // "../x" would land beside the data directory: a folder of that name that
  // was already there (the data directory may sit straight in /tmp) proves
  // nothing either way.
  const fs::path beside = fs::path(data_dir()).parent_path() / "x";
  // Recorded before the calls, since afterwards an older folder could not be told from a new one.
  const bool was_beside = fs::exists(beside);
  // Dot segments, empty segments and a leading or trailing slash are refused, while a single slash
  // inside a name is legal, as the next test shows. The 49 letters are one more than the 48
  // accepted there. The empty name means the default when resolving but cannot be created.
  const std::vector<std::string> bad = {
      "",          "..",        ".",         "../x", "x/..", "a/../b", "/abs",
      "a//b",      "a/",        "a/./b",     "a b",  "x;rm", "q'm",    std::string(49, 'A'),
      "tab\tname", "new\nline", "%2E%2E/..",
  };
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mqadmin::CreateQueueManager(name, 1208, false).reason, MQRC_Q_MGR_NAME_ERROR);
  }
  // Nothing was created, neither inside nor beside the data directory.
  EXPECT_TRUE(fs::is_empty(data_dir()) || !fs::exists(data_dir()));
  if (!was_beside) {
    EXPECT_FALSE(fs::exists(beside));
  }
}

TEST_F(AdminTest, SlashAndPercentNamesStayInOneFolder) {
  const std::vector<std::string> good = {"a/b",     "50%",       "%2F",
                                         ".hidden", "a.b_c/d%e", std::string(48, 'Z')};
  for (const std::string& name : good) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(mqadmin::CreateQueueManager(name, 1208, false).ok());
  }
  // Each is exactly one entry directly in the data directory.
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(data_dir()))
    if (entry.is_directory()) ++folders;
  EXPECT_EQ(folders, good.size());
  std::vector<mqadmin::QMgrInfo> list;
  ASSERT_TRUE(mqadmin::ListQueueManagers(&list).ok());
  std::vector<std::string> names;
  for (const auto& info : list) names.push_back(info.name);
  std::vector<std::string> expected = good;
  // ListQueueManagers returns names in byte order and in their original spelling: here %2F,
  // .hidden, 50%, the Z name, a.b_c/d%e, a/b.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // "%2F" and "/" map to different folders.
  mqadmin::QueueAttributes attributes;
  ASSERT_TRUE(mqadmin::DefineQueue("%2F", "Q", attributes).ok());
  std::vector<mqadmin::QueueInfo> queues;
  EXPECT_EQ(mqadmin::ShowQueues("a/b", "Q", &queues).reason, MQRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(AdminTest, StoreFilesArePrivateWhateverTheUmask) {
  // A mask of 0 strips nothing, so the modes seen below are the ones the store itself chose. It
  // stays in force through MQCONN, because connecting can create files too.
  mode_t old = ::umask(0);
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q", {}).ok());
  // A live connection keeps the log and shared-memory files in place.
  MQCHAR48 name = {'Q', 'M', '1'};
  MQHCONN hconn;
  MQLONG cc, rc;
  MQCONN(name, &hconn, &cc, &rc);
  ASSERT_EQ(rc, MQRC_NONE);
  ::umask(old);
  // Only a SQLite store keeps its log beside the descriptor.
  if (testsupport::StoreKind() == "sqlite") {
    EXPECT_TRUE(fs::exists(data_dir() + "/QM1/qm.db-wal"));
  }
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    struct stat info;
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    SCOPED_TRACE(entry.path().string());
    // 0007 covers read, write and execute for users outside owner and group; 0111 below covers
    // every execute bit, which folders may have but files may not.
    EXPECT_EQ(info.st_mode & 0007, 0u);
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(info.st_mode & 0111, 0u);
    }
  }
  MQDISC(&hconn, &cc, &rc);
}

TEST_F(AdminTest, StoreFilesAreOwnerAndGroupReadWriteUnderEveryUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // to_string prints decimal, so masks 022, 077 and 027 give QM18, QM63 and QM23, three separate
    // folders.
    std::string qmgr = "QM" + std::to_string(mask);
    mode_t old = ::umask(mask);
    ASSERT_TRUE(mqadmin::CreateQueueManager(qmgr, 1208, true).ok());
    MQCHAR48 name = {};
    std::copy(qmgr.begin(), qmgr.end(), name);
    MQHCONN hconn;
    MQLONG cc, rc;
    MQCONN(name, &hconn, &cc, &rc);
    ::umask(old);
    ASSERT_EQ(rc, MQRC_NONE);
    for (const auto& entry : fs::recursive_directory_iterator(data_dir() + "/" + qmgr)) {
      if (entry.path().filename() == "errors.log") continue;
      struct stat info;
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      // 07777 includes the setuid, setgid and sticky bits, so the match is exact. A file merely
      // created with 0660 would end as 0640 under mask 022 and as 0600 under 077, and fail here.
      EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0770u : 0660u)
          << entry.path().string();
    }
    // The recursive iterator yields what is inside the folder, never the folder itself.
    struct stat folder;
    ASSERT_EQ(::stat((data_dir() + "/" + qmgr).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0770u);
    MQDISC(&hconn, &cc, &rc);
  }
}

TEST_F(AdminTest, DeleteQueueManagerRemovesItsFolderAndDefault) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  ASSERT_TRUE(mqadmin::DeleteQueueManager("QM1").ok());
  std::vector<mqadmin::QMgrInfo> list;
  ASSERT_TRUE(mqadmin::ListQueueManagers(&list).ok());
  EXPECT_TRUE(list.empty());
  std::string resolved;
  // QM1 was the default as well, so its deletion must clear that role; a leftover default would
  // still resolve.
  EXPECT_EQ(mqadmin::ResolveQueueManager("", &resolved).reason, MQRC_Q_MGR_NAME_ERROR);
  EXPECT_EQ(mqadmin::DeleteQueueManager("QM1").reason, MQRC_Q_MGR_NAME_ERROR);
}

TEST_F(AdminTest, StateChangesAreShown) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  // Ends with kRunning, so the way back from stopped is covered too.
  for (auto state : {mqadmin::QMgrState::kQuiescing, mqadmin::QMgrState::kStopped,
                     mqadmin::QMgrState::kRunning}) {
    ASSERT_TRUE(mqadmin::SetQueueManagerState("QM1", state).ok());
    mqadmin::QMgrInfo info;
    ASSERT_TRUE(mqadmin::GetQueueManager("QM1", &info).ok());
    EXPECT_EQ(info.state, state);
  }
  EXPECT_STREQ(mqadmin::QMgrStateName(mqadmin::QMgrState::kQuiescing), "quiescing");
}

class QueueAdminTest : public TempDataDirTest {
 protected:
  void SetUp() override {
    // The base set-up runs before anything touches the data directory. QM1 is the only queue
    // manager and so the default, which lets tests pass an empty name. If its creation fails, the
    // fatal assertion keeps the test body from running.
    TempDataDirTest::SetUp();
    ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  }
};

TEST_F(QueueAdminTest, DefineShowAlterDelete) {
  mqadmin::QueueAttributes attributes;
  attributes.max_depth = 10;
  attributes.trigger_control = true;
  attributes.trigger_type = MQTT_EVERY;
  attributes.initiation_queue = "INITQ";
  attributes.process_name = "PROC";
  attributes.trigger_data = "data";
  ASSERT_TRUE(mqadmin::DefineQueue("QM1", "B.Q", attributes).ok());
  ASSERT_TRUE(mqadmin::DefineQueue("", "A.Q", {}).ok());  // default queue manager
  // The previous call reached QM1 through the empty name, so the same queue is a duplicate here.
  EXPECT_EQ(mqadmin::DefineQueue("QM1", "A.Q", {}).reason, MQRC_OBJECT_ALREADY_EXISTS);

  std::vector<mqadmin::QueueInfo> queues;
  // An empty queue name lists every queue, sorted by name: A.Q comes first although defined
  // second. It was defined without attributes, so the values checked are the defaults; 4194304 is
  // 4 * 1024 * 1024.
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "", &queues).ok());
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].name, "A.Q");
  EXPECT_EQ(queues[0].attributes.max_depth, 5000);
  EXPECT_EQ(queues[0].attributes.max_msg_length, 4194304);
  EXPECT_TRUE(queues[0].attributes.shareable);
  EXPECT_EQ(queues[0].depth, 0);
  EXPECT_EQ(queues[1].name, "B.Q");
  EXPECT_EQ(queues[1].attributes.max_depth, 10);
  EXPECT_TRUE(queues[1].attributes.trigger_control);
  EXPECT_EQ(queues[1].attributes.trigger_type, MQTT_EVERY);
  EXPECT_EQ(queues[1].attributes.initiation_queue, "INITQ");
  EXPECT_EQ(queues[1].attributes.process_name, "PROC");
  EXPECT_EQ(queues[1].attributes.trigger_data, "data");

  mqadmin::QueueChanges changes;
  // Fields left unset keep the stored value, and false counts as set: shareable and
  // trigger_control turn off while max_depth stays 10.
  changes.put_inhibited = true;
  changes.shareable = false;
  changes.trigger_control = false;
  ASSERT_TRUE(mqadmin::AlterQueue("QM1", "B.Q", changes).ok());
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "B.Q", &queues).ok());
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_TRUE(queues[0].attributes.put_inhibited);
  EXPECT_FALSE(queues[0].attributes.shareable);
  EXPECT_FALSE(queues[0].attributes.trigger_control);
  EXPECT_EQ(queues[0].attributes.max_depth, 10);  // unchanged

  ASSERT_TRUE(mqadmin::DeleteQueue("QM1", "B.Q").ok());
  EXPECT_EQ(mqadmin::ShowQueues("QM1", "B.Q", &queues).reason, MQRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(mqadmin::DeleteQueue("QM1", "B.Q").reason, MQRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(mqadmin::AlterQueue("QM1", "B.Q", changes).reason, MQRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(QueueAdminTest, BadQueueDefinitionsAreRefused) {
  struct Case {
    const char* what;
    std::string name;
    mqadmin::QueueAttributes attributes;
    MQLONG reason;
  };
  // Starts from default attributes and applies one change, so each such case breaks a single rule.
  auto with = [](auto change) {
    mqadmin::QueueAttributes a;
    change(a);
    return a;
  };
  // A malformed name gives the unknown-object reason, whether it is the queue's own or its
  // initiation queue's. Some limits are tested one step outside, such as 49 characters for a name
  // or -1 for the depth.
  const std::vector<Case> cases = {
      {"dotdot", "../Q", {}, MQRC_UNKNOWN_OBJECT_NAME},
      {"blank", "A Q", {}, MQRC_UNKNOWN_OBJECT_NAME},
      {"quote", "Q'; DROP TABLE queues; --", {}, MQRC_UNKNOWN_OBJECT_NAME},
      {"too long", std::string(49, 'Q'), {}, MQRC_UNKNOWN_OBJECT_NAME},
      {"empty", "", {}, MQRC_UNKNOWN_OBJECT_NAME},
      {"priority", "Q", with([](auto& a) { a.default_priority = 10; }), MQRC_PRIORITY_ERROR},
      {"persistence", "Q", with([](auto& a) { a.default_persistence = 2; }),
       MQRC_PERSISTENCE_ERROR},
      {"depth", "Q", with([](auto& a) { a.max_depth = -1; }), MQRC_OPTIONS_ERROR},
      {"trigger data", "Q", with([](auto& a) { a.trigger_data = std::string(65, 'd'); }),
       MQRC_OPTIONS_ERROR},
      {"initq name", "Q", with([](auto& a) { a.initiation_queue = "../I"; }),
       MQRC_UNKNOWN_OBJECT_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mqadmin::DefineQueue("QM1", c.name, c.attributes).reason, c.reason);
  }
  std::vector<mqadmin::QueueInfo> queues;
  ASSERT_TRUE(mqadmin::ShowQueues("QM1", "", &queues).ok());
  EXPECT_TRUE(queues.empty());
}

TEST_F(QueueAdminTest, ProcessDefinitions) {
  ASSERT_TRUE(mqadmin::DefineProcess("QM1", {"P1", "/bin/true", "env", "user"}).ok());
  EXPECT_EQ(mqadmin::DefineProcess("QM1", {"P1", "x", "", ""}).reason, MQRC_OBJECT_ALREADY_EXISTS);
  EXPECT_EQ(mqadmin::DefineProcess("QM1", {"P 2", "x", "", ""}).reason, MQRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(mqadmin::DefineProcess("QM1", {"P3", std::string(257, 'x'), "", ""}).reason,
            MQRC_OPTIONS_ERROR);
  mqadmin::ProcessChanges changes;
  changes.env_data = "env2";
  ASSERT_TRUE(mqadmin::AlterProcess("QM1", "P1", changes).ok());
  std::vector<mqadmin::ProcessDefinition> processes;
  // Only P1 may be listed: the refused P 2 and P3 must not be stored. AlterProcess was given
  // env_data alone, so the other fields must be as defined.
  ASSERT_TRUE(mqadmin::ShowProcesses("QM1", "", &processes).ok());
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].appl_id, "/bin/true");
  EXPECT_EQ(processes[0].env_data, "env2");
  EXPECT_EQ(processes[0].user_data, "user");
  ASSERT_TRUE(mqadmin::DeleteProcess("QM1", "P1").ok());
  EXPECT_EQ(mqadmin::DeleteProcess("QM1", "P1").reason, MQRC_UNKNOWN_OBJECT_NAME);
}

}  // namespace
