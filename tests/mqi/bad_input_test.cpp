// bad_input_test.cpp -- wrong handles, structures, options and names give
// the MQI reason code and never a crash.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mqi_fixture.h"
#include "support/store_kind.h"

namespace {

// Feeds the message queue calls wrong handles, structures, options, lengths, names and null
// pointers, and compares the reason code that comes back. Many checks are table-driven: a row
// spoils one thing in an otherwise valid call, so the reason can be traced to it. The shared
// fixture opens Q1 twice, once for input and browsing and once for output, and the wrong-direction
// cases depend on neither handle having the other's right. The last two tests keep the arguments
// valid and make the stored database unwritable instead, by file mode or by a read-only mount.
class BadInputTest : public MqiTest {
 protected:
  void SetUp() override {
    MqiTest::SetUp();
    in_ = OpenOk(hconn_, "Q1", MQOO_INPUT_SHARED | MQOO_BROWSE);
    out_ = OpenOk(hconn_, "Q1", MQOO_OUTPUT);
  }

  // Puts with the given pieces; returns the reason.
  MQLONG RawPut(MQHCONN hconn, MQHOBJ hobj, void* md, void* pmo, MQLONG length, void* buffer) {
    // -1 is neither a completion code expected here nor MQRC_NONE, so a call that leaves both
    // outputs untouched fails the check on cc.
    MQLONG cc = -1, rc = -1;
    MQPUT(hconn, hobj, md, pmo, length, buffer, &cc, &rc);
    EXPECT_EQ(cc, rc == MQRC_NONE ? MQCC_OK : MQCC_FAILED);
    return rc;
  }
  // Leaves the completion code unchecked, unlike RawPut. data_length is passed straight on so that
  // a test can hand over a null pointer.
  MQLONG RawGet(MQHCONN hconn, MQHOBJ hobj, void* md, void* gmo, MQLONG length, void* buffer,
                MQLONG* data_length) {
    MQLONG cc = -1, rc = -1;
    MQGET(hconn, hobj, md, gmo, length, buffer, data_length, &cc, &rc);
    return rc;
  }

  MQHOBJ in_ = MQHO_UNUSABLE_HOBJ;
  MQHOBJ out_ = MQHO_UNUSABLE_HOBJ;
};

TEST_F(BadInputTest, PutArguments) {
  char body[4] = "abc";
  MQMD bad_md = MQMD_DEFAULT;
  bad_md.StrucId[0] = 'X';
  MQMD v9_md = MQMD_DEFAULT;
  v9_md.Version = 9;
  MQPMO bad_pmo = MQPMO_DEFAULT;
  bad_pmo.StrucId[0] = 'X';
  struct Case {
    const char* what;
    // Receives pointers to the six arguments of a put that is valid until then; it may even
    // replace the buffer pointer.
    std::function<void(MQHCONN*, MQHOBJ*, MQMD*, MQPMO*, MQLONG*, void**)> change;
    MQLONG reason;
  };
  // Some lambdas capture bad_md, v9_md and bad_pmo by reference, so those must outlive this table.
  const std::vector<Case> cases = {
      {"hconn", [](MQHCONN* h, MQHOBJ*, MQMD*, MQPMO*, MQLONG*, void**) { *h = 4711; },
       MQRC_HCONN_ERROR},
      {"hconn -1", [](MQHCONN* h, MQHOBJ*, MQMD*, MQPMO*, MQLONG*, void**) { *h = -1; },
       MQRC_HCONN_ERROR},
      {"hobj 0", [](MQHCONN*, MQHOBJ* o, MQMD*, MQPMO*, MQLONG*, void**) { *o = 0; },
       MQRC_HOBJ_ERROR},
      {"hobj unknown", [](MQHCONN*, MQHOBJ* o, MQMD*, MQPMO*, MQLONG*, void**) { *o = 99999; },
       MQRC_HOBJ_ERROR},
      {"md strucid", [&](MQHCONN*, MQHOBJ*, MQMD* m, MQPMO*, MQLONG*, void**) { *m = bad_md; },
       MQRC_MD_ERROR},
      {"md version", [&](MQHCONN*, MQHOBJ*, MQMD* m, MQPMO*, MQLONG*, void**) { *m = v9_md; },
       MQRC_MD_ERROR},
      {"pmo strucid", [&](MQHCONN*, MQHOBJ*, MQMD*, MQPMO* p, MQLONG*, void**) { *p = bad_pmo; },
       MQRC_PMO_ERROR},
      {"negative length", [](MQHCONN*, MQHOBJ*, MQMD*, MQPMO*, MQLONG* l, void**) { *l = -1; },
       MQRC_BUFFER_LENGTH_ERROR},
      {"null buffer", [](MQHCONN*, MQHOBJ*, MQMD*, MQPMO*, MQLONG*, void** b) { *b = nullptr; },
       MQRC_BUFFER_ERROR},
      {"both syncpoints",
       [](MQHCONN*, MQHOBJ*, MQMD*, MQPMO* p, MQLONG*, void**) {
         p->Options = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT;
       },
       MQRC_OPTIONS_ERROR},
      {"two contexts",
       [](MQHCONN*, MQHOBJ*, MQMD*, MQPMO* p, MQLONG*, void**) {
         p->Options = MQPMO_NO_CONTEXT | MQPMO_DEFAULT_CONTEXT;
       },
       MQRC_OPTIONS_ERROR},
      {"unknown option",
       [](MQHCONN*, MQHOBJ*, MQMD*, MQPMO* p, MQLONG*, void**) { p->Options = 0x40000000; },
       MQRC_OPTIONS_ERROR},
      {"priority 10", [](MQHCONN*, MQHOBJ*, MQMD* m, MQPMO*, MQLONG*, void**) { m->Priority = 10; },
       MQRC_PRIORITY_ERROR},
      {"priority -2", [](MQHCONN*, MQHOBJ*, MQMD* m, MQPMO*, MQLONG*, void**) { m->Priority = -2; },
       MQRC_PRIORITY_ERROR},
      {"persistence",
       [](MQHCONN*, MQHOBJ*, MQMD* m, MQPMO*, MQLONG*, void**) { m->Persistence = 3; },
       MQRC_PERSISTENCE_ERROR},
      {"expiry 0", [](MQHCONN*, MQHOBJ*, MQMD* m, MQPMO*, MQLONG*, void**) { m->Expiry = 0; },
       MQRC_EXPIRY_ERROR},
      {"not open for output",
       [this](MQHCONN*, MQHOBJ* o, MQMD*, MQPMO*, MQLONG*, void**) { *o = in_; },
       MQRC_NOT_OPEN_FOR_OUTPUT},
      {"set all without open option",
       [](MQHCONN*, MQHOBJ*, MQMD*, MQPMO* p, MQLONG*, void**) {
         // Refused because out_ was opened with MQOO_OUTPUT alone.
         p->Options = MQPMO_SET_ALL_CONTEXT;
       },
       MQRC_NOT_OPEN_FOR_SET_ALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh values for each row keep one row's damage from reaching the next.
    MQHCONN hconn = hconn_;
    MQHOBJ hobj = out_;
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    MQLONG length = 3;
    void* buffer = body;
    c.change(&hconn, &hobj, &md, &pmo, &length, &buffer);
    EXPECT_EQ(RawPut(hconn, hobj, &md, &pmo, length, buffer), c.reason);
  }
  // Both structures are null and the descriptor's reason is expected, so the descriptor has to be
  // checked before the put options.
  EXPECT_EQ(RawPut(hconn_, out_, nullptr, nullptr, 3, body), MQRC_MD_ERROR);
  MQMD md = MQMD_DEFAULT;
  EXPECT_EQ(RawPut(hconn_, out_, &md, nullptr, 3, body), MQRC_PMO_ERROR);
  // None of the refused puts may have left a message on the queue.
  EXPECT_EQ(Depth("Q1"), 0);
}

TEST_F(BadInputTest, GetArguments) {
  char buffer[16];
  MQLONG length;
  MQGMO bad_gmo = MQGMO_DEFAULT;
  bad_gmo.Version = 0;
  struct Case {
    const char* what;
    MQLONG options;
    MQLONG wait;
    MQHOBJ hobj_override;  // 0 = use in_
    MQLONG reason;
  };
  MQHOBJ out = out_;
  // Since 0 selects in_ in the handle column, the zero handle itself is tried after the loop. The
  // wait interval is -5 because -1 is MQWI_UNLIMITED, a valid value. The last row is a correct
  // call whose reason only says that Q1 is empty.
  const std::vector<Case> cases = {
      {"both syncpoints", MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT, 0, 0, MQRC_OPTIONS_ERROR},
      {"both browses", MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT, 0, 0, MQRC_OPTIONS_ERROR},
      {"browse under syncpoint", MQGMO_BROWSE_FIRST | MQGMO_SYNCPOINT, 0, 0, MQRC_OPTIONS_ERROR},
      {"unknown option", 0x10000000, 0, 0, MQRC_OPTIONS_ERROR},
      {"wait interval", MQGMO_WAIT, -5, 0, MQRC_WAIT_INTERVAL_ERROR},
      {"not open for input", MQGMO_NO_SYNCPOINT, 0, out, MQRC_NOT_OPEN_FOR_INPUT},
      {"not open for browse", MQGMO_BROWSE_FIRST, 0, out, MQRC_NOT_OPEN_FOR_BROWSE},
      {"empty queue", MQGMO_NO_SYNCPOINT, 0, 0, MQRC_NO_MSG_AVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = c.options;
    gmo.WaitInterval = c.wait;
    EXPECT_EQ(RawGet(hconn_, c.hobj_override ? c.hobj_override : in_, &md, &gmo, sizeof buffer,
                     buffer, &length),
              c.reason);
  }
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  // These calls break one argument each, among them what the table has no column for: null
  // pointers, the buffer length and the handles 77777 and 0.
  EXPECT_EQ(RawGet(hconn_, in_, nullptr, &gmo, 16, buffer, &length), MQRC_MD_ERROR);
  EXPECT_EQ(RawGet(hconn_, in_, &md, nullptr, 16, buffer, &length), MQRC_GMO_ERROR);
  EXPECT_EQ(RawGet(hconn_, in_, &md, &bad_gmo, 16, buffer, &length), MQRC_GMO_ERROR);
  EXPECT_EQ(RawGet(hconn_, in_, &md, &gmo, -1, buffer, &length), MQRC_BUFFER_LENGTH_ERROR);
  EXPECT_EQ(RawGet(hconn_, in_, &md, &gmo, 16, nullptr, &length), MQRC_BUFFER_ERROR);
  EXPECT_EQ(RawGet(hconn_, in_, &md, &gmo, 16, buffer, nullptr), MQRC_DATA_LENGTH_ERROR);
  EXPECT_EQ(RawGet(77777, in_, &md, &gmo, 16, buffer, &length), MQRC_HCONN_ERROR);
  EXPECT_EQ(RawGet(hconn_, 0, &md, &gmo, 16, buffer, &length), MQRC_HOBJ_ERROR);
  // No place to report: nothing happens, and nothing crashes.
  MQGET(hconn_, in_, &md, &gmo, 16, buffer, &length, nullptr, nullptr);
  MQPUT(hconn_, out_, &md, nullptr, 16, buffer, nullptr, nullptr);
}

TEST_F(BadInputTest, OpenArgumentsAndNames) {
  struct Case {
    const char* what;
    std::string name;
    MQLONG options;
    MQLONG reason;
  };
  // A malformed name gives the same reason as a well-formed but undefined one. Several option rows
  // fail as combinations: MQOO_FAIL_IF_QUIESCING alone asks for no access, saving context needs an
  // input option and passing it needs an output option.
  const std::vector<Case> cases = {
      {"unknown queue", "NOPE", MQOO_OUTPUT, MQRC_UNKNOWN_OBJECT_NAME},
      {"dotdot", "../Q1", MQOO_OUTPUT, MQRC_UNKNOWN_OBJECT_NAME},
      {"slash escape", "/etc/passwd", MQOO_OUTPUT, MQRC_UNKNOWN_OBJECT_NAME},
      {"quote", "Q1' OR '1'='1", MQOO_OUTPUT, MQRC_UNKNOWN_OBJECT_NAME},
      {"empty", "", MQOO_OUTPUT, MQRC_UNKNOWN_OBJECT_NAME},
      {"no access", "Q1", MQOO_FAIL_IF_QUIESCING, MQRC_OPTIONS_ERROR},
      {"two inputs", "Q1", MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE, MQRC_OPTIONS_ERROR},
      {"save context without input", "Q1", MQOO_OUTPUT | MQOO_SAVE_ALL_CONTEXT, MQRC_OPTIONS_ERROR},
      {"pass context without output", "Q1", MQOO_INPUT_SHARED | MQOO_PASS_ALL_CONTEXT,
       MQRC_OPTIONS_ERROR},
      {"unknown option", "Q1", MQOO_OUTPUT | 0x01000000, MQRC_OPTIONS_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value MQOPEN must overwrite: a failed open has to return the unusable handle, not leave
    // the variable as it was.
    MQHOBJ hobj = 123;
    EXPECT_EQ(Open(hconn_, c.name, c.options, &hobj), c.reason);
    EXPECT_EQ(hobj, MQHO_UNUSABLE_HOBJ);
  }
  MQLONG cc, rc;
  MQHOBJ hobj;
  MQOPEN(hconn_, nullptr, MQOO_OUTPUT, &hobj, &cc, &rc);
  EXPECT_EQ(rc, MQRC_OD_ERROR);
  MQOD od = MQOD_DEFAULT;
  SetField(od.ObjectName, 48, "Q1");
  // Q1 exists as a queue, so the object type is the only thing wrong.
  od.ObjectType = MQOT_PROCESS;
  MQOPEN(hconn_, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
  EXPECT_EQ(rc, MQRC_OBJECT_TYPE_ERROR);
  // Resetting od drops the process type, which would otherwise still be there in the next call.
  od = MQOD_DEFAULT;
  SetField(od.ObjectName, 48, "Q1");
  SetField(od.ObjectQMgrName, 48, "ELSEWHERE");
  MQOPEN(hconn_, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
  EXPECT_EQ(rc, MQRC_UNKNOWN_OBJECT_Q_MGR);
  // Blank-padded names work like NUL-padded ones.
  od = MQOD_DEFAULT;
  // Fills all 48 characters without a NUL: Q1 and 46 blanks, then QM1 and 45. Naming the connected
  // queue manager is allowed, unlike ELSEWHERE above.
  std::memset(od.ObjectName, ' ', 48);
  std::memcpy(od.ObjectName, "Q1", 2);
  std::memset(od.ObjectQMgrName, ' ', 48);
  std::memcpy(od.ObjectQMgrName, "QM1", 3);
  MQOPEN(hconn_, &od, MQOO_OUTPUT, &hobj, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
}

TEST_F(BadInputTest, ConnectionAndCloseArguments) {
  MQLONG cc, rc;
  MQHCONN hconn;
  struct Case {
    const char* what;
    std::string name;
    MQLONG reason;
  };
  const std::vector<Case> cases = {
      {"unknown", "NOPE", MQRC_Q_MGR_NAME_ERROR},      {"dotdot", "..", MQRC_Q_MGR_NAME_ERROR},
      {"escape", "../QM1", MQRC_Q_MGR_NAME_ERROR},     {"absolute", "/QM1", MQRC_Q_MGR_NAME_ERROR},
      {"blank inside", "Q M1", MQRC_Q_MGR_NAME_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MQCHAR48 name;
    SetField(name, 48, c.name);
    // 55 shows whether a failed MQCONN really writes the unusable handle.
    hconn = 55;
    MQCONN(name, &hconn, &cc, &rc);
    EXPECT_EQ(rc, c.reason);
    EXPECT_EQ(cc, MQCC_FAILED);
    EXPECT_EQ(hconn, MQHC_UNUSABLE_HCONN);
  }
  // A null name is an error, whereas the all-blank one below selects the default.
  MQCONN(nullptr, &hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_Q_MGR_NAME_ERROR);
  MQCHAR48 blank;
  std::memset(blank, ' ', 48);
  MQCONN(blank, &hconn, &cc, &rc);  // the default queue manager
  EXPECT_EQ(rc, MQRC_NONE);
  MQDISC(&hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  // The same variable again: after a successful MQDISC it no longer names a connection.
  MQDISC(&hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_HCONN_ERROR);
  MQDISC(nullptr, &cc, &rc);
  EXPECT_EQ(rc, MQRC_HCONN_ERROR);
  MQCMIT(4242, &cc, &rc);
  EXPECT_EQ(rc, MQRC_HCONN_ERROR);
  MQBACK(4242, &cc, &rc);
  EXPECT_EQ(rc, MQRC_HCONN_ERROR);

  // Works on a copy, because MQCLOSE takes the handle's address and can overwrite it; out_ keeps
  // the number for the repeated close below.
  MQHOBJ hobj = out_;
  MQCLOSE(hconn_, &hobj, 99, &cc, &rc);
  EXPECT_EQ(rc, MQRC_OPTIONS_ERROR);
  // Succeeds because the refused close with option 99 left the handle open.
  MQCLOSE(hconn_, &hobj, MQCO_NONE, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NONE);
  hobj = out_;
  MQCLOSE(hconn_, &hobj, MQCO_NONE, &cc, &rc);  // closed already
  EXPECT_EQ(rc, MQRC_HOBJ_ERROR);
  MQCLOSE(hconn_, nullptr, MQCO_NONE, &cc, &rc);
  EXPECT_EQ(rc, MQRC_HOBJ_ERROR);
  // A handle of one connection is no handle of another.
  MQHCONN other = Connect();
  // in_ is still open on hconn_, so only the connection is wrong.
  hobj = in_;
  MQCLOSE(other, &hobj, MQCO_NONE, &cc, &rc);
  EXPECT_EQ(rc, MQRC_HOBJ_ERROR);
  MQDISC(&other, &cc, &rc);
}

TEST_F(BadInputTest, StoreWithoutPermissionGives2035) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  SKIP_UNLESS_STORE("sqlite", "only a SQLite store keeps its messages in a file of the folder");
  std::string database = data_dir() + "/QM1/qm.db";
  // 0400 leaves the owner read access only, so connecting must fail although the file can still be
  // read. The mode goes back to 0660 once the reason has been checked.
  ASSERT_EQ(::chmod(database.c_str(), 0400), 0);
  MQCHAR48 name = {'Q', 'M', '1'};
  MQHCONN hconn;
  MQLONG cc, rc;
  MQCONN(name, &hconn, &cc, &rc);
  EXPECT_EQ(rc, MQRC_NOT_AUTHORIZED);
  ::chmod(database.c_str(), 0660);
}

// The database on a read-only file system is 2102 with the cause in the
// error log, not 2035: a process of its own binds the file read-only over
// itself in a mount namespace of its own (root only) and connects there.
TEST_F(BadInputTest, StoreOnAReadOnlyFileSystemGives2102) {
  std::string database = data_dir() + "/QM1/qm.db";
  // Inside sh -c, $0 is the database path and $1 the helper program. Status 77 means that no
  // namespace or mount could be had. exec replaces the shell, so the helper's own output and
  // status are what popen and pclose deliver. MQI_CHILD_HELPER must be a string literal, since it
  // is joined to its neighbours. The mount ends with its namespace and does not affect this
  // process.
  std::string command =
      "unshare -m true 2>/dev/null || exit 77; unshare -m sh -c "
      "'mount --bind -o ro \"$0\" \"$0\" || exit 77; exec \"$1\" browse QM1 Q1' '" +
      database + "' '" MQI_CHILD_HELPER "'";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string said;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) said += buffer;
  // The output has been read to its end by now, so the child cannot block on a full pipe while
  // pclose waits.
  int status = ::pclose(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  // The whole output has to be this one line, so the failure must come from connecting, not from
  // browsing.
  EXPECT_EQ(said, "error MQCONN 2102\n");
  EXPECT_NE(ErrorLog().find("Read-only file system"), std::string::npos) << ErrorLog();
}

}  // namespace
