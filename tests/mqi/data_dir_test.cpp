// data_dir_test.cpp -- the data directory's own files never collide with
// a queue manager, a failed create leaves nothing, and permission problems
// are said as such (2035 with the path) wherever they are met.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mqi.h"
#include "mqi_admin.h"
#include "temp_data_dir.h"

namespace fs = std::filesystem;

namespace {

class DataDirTest : public TempDataDirTest {
 protected:
  // The names `list` shows.
  std::vector<std::string> Listed() {
    std::vector<mqadmin::QMgrInfo> list;
    mqadmin::AdminStatus status = mqadmin::ListQueueManagers(&list);
    EXPECT_TRUE(status.ok()) << status.detail;
    std::vector<std::string> names;
    for (const auto& info : list) names.push_back(info.name + (info.is_default ? "*" : ""));
    return names;
  }
  // The default queue manager's name, or the reason there is none.
  std::string Default() {
    std::string name;
    mqadmin::AdminStatus status = mqadmin::ResolveQueueManager("", &name);
    return status.ok() ? name : "reason " + std::to_string(status.reason);
  }
};

TEST_F(DataDirTest, AQueueManagerNamedDefaultIsLikeAnyOther) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("default", 1208, false).ok());
  EXPECT_EQ(Default(), "default");
  ASSERT_TRUE(mqadmin::CreateQueueManager("QMY", 1208, true).ok());
  EXPECT_EQ(Default(), "QMY");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"QMY*", "default"}));
  EXPECT_EQ(mqadmin::CreateQueueManager("default", 1208, false).reason, MQRC_OBJECT_ALREADY_EXISTS);
  ASSERT_TRUE(mqadmin::DefineQueue("default", "Q", {}).ok());
  ASSERT_TRUE(mqadmin::DeleteQueueManager("QMY").ok());
  EXPECT_EQ(Listed(), (std::vector<std::string>{"default"}));
  EXPECT_EQ(Default(), "reason " + std::to_string(MQRC_Q_MGR_NAME_ERROR));
}

TEST_F(DataDirTest, AnOldDefaultMarkerIsStillReadAndMovedOutOfTheWay) {
  // A data directory from before kept the marker as "default".
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  fs::rename(data_dir() + "/.default", data_dir() + "/default");
  EXPECT_EQ(Default(), "QM1");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"QM1*"}));
  ASSERT_TRUE(mqadmin::CreateQueueManager("default", 1208, false).ok());
  EXPECT_EQ(Default(), "QM1");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"QM1*", "default"}));
  EXPECT_TRUE(fs::is_directory(data_dir() + "/default"));
}

TEST_F(DataDirTest, ACreateThatFailsLeavesNothingBehind) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, false).ok());
  // The default marker cannot be replaced: a folder with something in it.
  fs::remove(data_dir() + "/.default");
  fs::create_directories(data_dir() + "/.default/in-the-way");
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager("QMY", 1208, true);
  EXPECT_EQ(status.reason, MQRC_UNEXPECTED_ERROR);
  EXPECT_NE(status.detail.find(".default"), std::string::npos) << status.detail;
  EXPECT_EQ(Listed(), (std::vector<std::string>{"QM1"}));
  EXPECT_FALSE(fs::exists(data_dir() + "/QMY"));
  // Mended, the same create works.
  fs::remove_all(data_dir() + "/.default");
  ASSERT_TRUE(mqadmin::CreateQueueManager("QMY", 1208, true).ok());
  EXPECT_EQ(Default(), "QMY");
}

// What a user without access to the queue manager's files meets, each as
// "<reason> <detail>".
struct LockedOutResults {
  std::string show, list, resolve, connect_named, connect_default;
};

// "<reason> <detail>" of an admin status.
std::string Describe(const mqadmin::AdminStatus& status) {
  return std::to_string(status.reason) + " " + status.detail;
}

// The reason of MQCONN to `name`.
std::string ConnectReason(const std::string& name) {
  MQCHAR48 field = {};
  SetField(field, sizeof field, name);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc = -1, rc = -1;
  MQCONN(field, &hconn, &cc, &rc);
  if (rc == MQRC_NONE) MQDISC(&hconn, &cc, &rc);
  return std::to_string(rc);
}

// Runs every kind of access in this process.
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

LockedOutResults TryEverything() {
  LockedOutResults results;
  mqadmin::QMgrInfo info;
  results.show = Describe(mqadmin::GetQueueManager("QM1", &info));
  std::vector<mqadmin::QMgrInfo> list;
  mqadmin::AdminStatus listed = mqadmin::ListQueueManagers(&list);
  results.list = DescribeList(listed, list);
  std::string name;
  results.resolve = Describe(mqadmin::ResolveQueueManager("", &name));
  results.connect_named = ConnectReason("QM1");
  results.connect_default = ConnectReason("");
  return results;
}

TEST_F(DataDirTest, PermissionProblemsAre2035WithThePath) {
  ASSERT_TRUE(mqadmin::CreateQueueManager("QM1", 1208, true).ok());
  std::string folder = data_dir() + "/QM1";
  std::string marker = data_dir() + "/.default";
  LockedOutResults results;
  if (::geteuid() != 0) {
    // The owner locked out of its own files.
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    ASSERT_EQ(::chmod(marker.c_str(), 0), 0);
    results = TryEverything();
    ::chmod(folder.c_str(), 0770);
    ::chmod(marker.c_str(), 0660);
  } else {
    // Root passes every permission check: another user, in a child that
    // gives up root, owns the data directory and can go no further, the
    // queue manager's folder and the marker being root's.
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to drop root privileges to";
    ASSERT_EQ(::chown(data_dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0)
        ::_exit(3);
      LockedOutResults r = TryEverything();
      std::string text = r.show + '\n' + r.list + '\n' + r.resolve + '\n' + r.connect_named + '\n' +
                         r.connect_default + '\n';
      ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
      ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
    std::vector<std::string*> fields = {&results.show, &results.list, &results.resolve,
                                        &results.connect_named, &results.connect_default};
    size_t start = 0;
    for (std::string* field : fields) {
      size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << text;
      *field = text.substr(start, end - start);
      start = end + 1;
    }
  }
  const std::string refused = std::to_string(MQRC_NOT_AUTHORIZED);
  EXPECT_EQ(results.show.rfind(refused + " ", 0), 0u) << results.show;
  EXPECT_NE(results.show.find(folder), std::string::npos) << results.show;
  EXPECT_EQ(results.list.rfind(refused + " ", 0), 0u) << results.list;
  EXPECT_NE(results.list.find(folder), std::string::npos) << results.list;
  EXPECT_EQ(results.resolve.rfind(refused + " ", 0), 0u) << results.resolve;
  EXPECT_NE(results.resolve.find(marker), std::string::npos) << results.resolve;
  EXPECT_EQ(results.connect_named, refused);
  EXPECT_EQ(results.connect_default, refused);
}

}  // namespace
