// file_trust_test.cpp -- a queue manager whose files others can reach, or
// that belong to a stranger, is refused with 2035 naming the file, by
// MQCONN and by the administration calls alike; files of another member
// of the group are used as the owner's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mqi.h"
#include "mqi_admin.h"
#include "temp_data_dir.h"

namespace fs = std::filesystem;

namespace {

// A user and group no account has.
constexpr uid_t kStranger = 54321;

// One way of spoiling one file of a freshly made queue manager "QM1".
struct TrustCase {
  const char* name;    // test name suffix
  const char* target;  // the path spoiled, under the data directory ("" = itself)
  bool needs_root;     // it changes a file's owner
  // Spoils `path` (with the data directory `data`); returns false when the
  // store kind has no such file.
  std::function<bool(const std::string& path, const std::string& data)> spoil;
  const char* refusal;  // what the detail says is wrong; null when it is trusted
};

// Names the row in the test's output.
void PrintTo(const TrustCase& row, std::ostream* out) { *out << row.name; }

// Whether `path` exists (a symbolic link counts as itself).
bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}
// A spoiler that gives the existing path the mode `mode`.
auto Chmod(mode_t mode) {
  return [mode](const std::string& path, const std::string&) {
    return Exists(path) && ::chmod(path.c_str(), mode) == 0;
  };
}
// A spoiler that gives the existing path to user `uid` and to the running
// group (`own_group`) or the stranger's.
auto Chown(uid_t uid, bool own_group) {
  return [uid, own_group](const std::string& path, const std::string&) {
    gid_t gid = own_group ? ::getegid() : static_cast<gid_t>(kStranger);
    return Exists(path) && ::lchown(path.c_str(), uid, gid) == 0;
  };
}
// An empty segment made ahead by somebody else, open to everyone: the
// next one after the first segment and its spare.
bool PlantSegment(const std::string& path, const std::string&) {
  if (!Exists(fs::path(path).parent_path())) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return ::chmod(path.c_str(), 0666) == 0;
}
// The entry moved aside (into the data directory's own names) and a
// symbolic link put in its place.
bool ReplaceWithLink(const std::string& path, const std::string& data) {
  std::string aside = data + "/.aside";
  return Exists(path) && ::rename(path.c_str(), aside.c_str()) == 0 &&
         ::symlink(aside.c_str(), path.c_str()) == 0;
}

const char* kStrangerOwns = "it belongs neither to user ";

const TrustCase kCases[] = {
    {"WorldWritableDataDirectory", "", false, Chmod(0777),
     "users outside its group can read, write and enter it"},
    {"WorldReadableQueueManagerFolder", "QM1", false, Chmod(0775),
     "users outside its group can read and enter it"},
    {"JournalFolderOthersCanEnter", "QM1/journal", false, Chmod(0771),
     "users outside its group can enter it"},
    {"PlantedEmptySegment", "QM1/journal/seg-0002", false, PlantSegment,
     "users outside its group can read and write it"},
    {"StrangersSegment", "QM1/journal/seg-0000", true, Chown(kStranger, false), kStrangerOwns},
    {"StrangersDatabase", "QM1/qm.db", true, Chown(kStranger, false), kStrangerOwns},
    {"StrangersDescriptor", "QM1/store", true, Chown(kStranger, false), kStrangerOwns},
    {"GroupMembersDatabase", "QM1/qm.db", true, Chown(kStranger, true), nullptr},
    {"GroupMembersDescriptor", "QM1/store", true, Chown(kStranger, true), nullptr},
    {"LinkInPlaceOfTheFolder", "QM1", false, ReplaceWithLink,
     "it is a symbolic link, not a folder"},
    {"LinkInPlaceOfTheDescriptor", "QM1/store", false, ReplaceWithLink,
     "it is a symbolic link, not a regular file"},
};

// "<reason> <detail>" of an admin status.
std::string Describe(const mqadmin::AdminStatus& status) {
  return std::to_string(status.reason) + " " + status.detail;
}

// What listing says about the queue managers: the failure of the list
// itself, else the first listed one's error (a queue manager that cannot be
// opened is listed with it), else success.
std::string DescribeList(const mqadmin::AdminStatus& status,
                         const std::vector<mqadmin::QMgrInfo>& list) {
  if (!status.ok()) return Describe(status);
  for (const auto& info : list) {
    if (info.error_reason != 0) return std::to_string(info.error_reason) + " " + info.error;
  }
  return "0 ";
}

// The reason of MQCONN to `name` (disconnected again on success).
MQLONG ConnectReason(const std::string& name) {
  MQCHAR48 field = {};
  SetField(field, sizeof field, name);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc = -1, rc = -1;
  MQCONN(field, &hconn, &cc, &rc);
  MQLONG reason = rc;
  if (rc == MQRC_NONE) MQDISC(&hconn, &cc, &rc);
  return reason;
}

// Connects to QM1 and puts `body`, persistent, on its queue Q outside a
// unit of work, so that the journal store writes a segment.  Returns the
// connection, for the caller to disconnect; unusable when MQCONN failed.
MQHCONN ConnectAndPut(const std::string& body) {
  MQCHAR48 field = {};
  SetField(field, sizeof field, "QM1");
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc = -1, rc = -1;
  MQCONN(field, &hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  if (rc != MQRC_NONE) return MQHC_UNUSABLE_HCONN;
  MQOD od = MQOD_DEFAULT;
  SetField(od.ObjectName, sizeof od.ObjectName, "Q");
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  MQMD md = MQMD_DEFAULT;
  md.Persistence = MQPER_PERSISTENT;
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = MQPMO_NO_SYNCPOINT;
  MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()),
        &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
  return hconn;
}

class FileTrustTest : public TempDataDirTest, public ::testing::WithParamInterface<TrustCase> {
 protected:
  // QM1 with a queue Q holding one persistent message.
  void MakeQueueManager() {
    ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, true).ok());
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q", {}).ok());
    MQHCONN hconn = ConnectAndPut("a body nobody else may read");
    ASSERT_NE(hconn, MQHC_UNUSABLE_HCONN);
    MQLONG cc, rc;
    MQDISC(&hconn, &cc, &rc);
  }
};

TEST_P(FileTrustTest, UntrustedFilesAreRefusedWithTheirPath) {
  const TrustCase& row = GetParam();
  if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  MakeQueueManager();
  std::string path = *row.target ? data_dir() + "/" + row.target : data_dir();
  if (!row.spoil(path, data_dir())) GTEST_SKIP() << "this store has no " << row.target;

  std::vector<mqadmin::QueueInfo> queues;
  mqadmin::QMgrInfo info;
  std::vector<mqadmin::QMgrInfo> list;
  std::string log;
  std::vector<std::pair<const char*, std::string>> outcomes = {
      {"show queues", Describe(mqadmin::ShowQueues("QM1", "", &queues))},
      {"show", Describe(mqadmin::GetQueueManager("QM1", &info))},
      {"list",
       [&] {
         mqadmin::AdminStatus listed = mqadmin::ListQueueManagers(&list);
         return DescribeList(listed, list);
       }()},
      {"errors", Describe(mqadmin::ErrorLogPath("QM1", &log))},
  };
  if (row.refusal == nullptr) {
    EXPECT_EQ(ConnectReason("QM1"), MQRC_NONE);
    EXPECT_EQ(ConnectReason(""), MQRC_NONE);
    for (const auto& [call, outcome] : outcomes) EXPECT_EQ(outcome, "0 ") << call;
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].depth, 1);
    return;
  }
  EXPECT_EQ(ConnectReason("QM1"), MQRC_NOT_AUTHORIZED);
  EXPECT_EQ(ConnectReason(""), MQRC_NOT_AUTHORIZED);
  const std::string refused = std::to_string(MQRC_NOT_AUTHORIZED) + " " + path + " is mode ";
  for (const auto& [call, outcome] : outcomes) {
    SCOPED_TRACE(call);
    EXPECT_EQ(outcome.rfind(refused, 0), 0u) << outcome;
    EXPECT_NE(outcome.find(std::string(": ") + row.refusal), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("; refusing to use it"), std::string::npos) << outcome;
    if (row.needs_root) {
      EXPECT_NE(outcome.find(", owner 54321, group 54321: "), std::string::npos) << outcome;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTrustTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrustCase>& param) {
                           return std::string(param.param.name);
                         });

class FileTrustCreateTest : public TempDataDirTest {};

// A queue manager is not made where it would be refused afterwards, and
// one made under any umask is trusted, its messages on disk included.
TEST_F(FileTrustCreateTest, OnlyTrustedFilesAreMadeAndUsed) {
  ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager("QM1", 1208, true);
  EXPECT_EQ(status.reason, MQRC_NOT_AUTHORIZED);
  EXPECT_EQ(status.detail.rfind(data_dir() + " is mode 0777, owner ", 0), 0u) << status.detail;
  EXPECT_FALSE(Exists(data_dir() + "/QM1"));
  ASSERT_EQ(::chmod(data_dir().c_str(), 0700), 0);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(data_dir() + "/QM1");
    fs::remove(data_dir() + "/.default");
    mode_t old = ::umask(mask);
    ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, true).ok());
    ASSERT_TRUE(mqadmin::DefineQueue("QM1", "Q", {}).ok());
    MQHCONN hconn = ConnectAndPut("persistent");
    // A second connection checks everything the first one wrote.
    EXPECT_EQ(ConnectReason("QM1"), MQRC_NONE);
    MQLONG cc, rc;
    MQDISC(&hconn, &cc, &rc);
    ::umask(old);
    std::vector<mqadmin::QueueInfo> queues;
    status = mqadmin::ShowQueues("QM1", "Q", &queues);
    EXPECT_TRUE(status.ok()) << status.detail;
  }
}

}  // namespace
