// damaged_command_test.cpp -- qmctl damaged: the messages a store set aside,
// listed as a table and as JSON, restored once repaired, discarded.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "qmctl_fixture.h"
#include "support/store_kind.h"

namespace qmctl_test {
namespace {

using json = nlohmann::json;

// Corrupts stored message bodies in the store's own files while no queue manager call is involved,
// then checks what the tool reports and allows. ReplaceBody picks the SQLite or the journal route
// by Kind(), and the same call with its arguments swapped repairs the damage. The order matters: a
// body is damaged, a get runs into it and sets the message aside, and after that the damaged
// command can list, restore or discard it. The second test covers the command line itself, where
// exit code 2 means bad usage and 1 means the queue manager refused.
class DamagedCommandTest : public QmctlTest {
 protected:
  // Replaces the one stored body `from` with `to` in QM1's SQLite file;
  // "" on success, else what went wrong.
  std::string ReplaceBody(const std::string& from, const std::string& to) {
    // Every kind but the journal falls through to the SQLite route, so a test must skip stores
    // that are neither before it calls this.
    if (Kind() == "journal") return ReplaceInJournal(from, to);
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string problem;
    std::string path = dir() + "/QM1/qm.db";
    // The prepare runs only when the open succeeded. After either failure stmt is null, which
    // sqlite3_finalize accepts as a no-op.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "UPDATE messages SET body = ?1 WHERE body = ?2", -1, &stmt,
                           nullptr) != SQLITE_OK) {
      problem = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path;
    } else {
      // Both values are bound as blobs because SQLite never finds a blob equal to a text value,
      // even with the same bytes.
      sqlite3_bind_blob(stmt, 1, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(stmt, 2, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
      // Exactly one row must change: 0 means the body was not found, 2 or more that it was not
      // unique and other messages were hit too.
      if (sqlite3_step(stmt) != SQLITE_DONE) problem = sqlite3_errmsg(db);
      else if (sqlite3_changes(db) != 1)
        problem = std::to_string(sqlite3_changes(db)) + " rows changed";
    }
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one. The error text was copied into problem before this.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return problem;
  }

  // The same in QM1's journal segment files, in place (same length).
  std::string ReplaceInJournal(const std::string& from, const std::string& to) {
    // A longer body would overwrite the bytes that follow it and a shorter one would leave a tail,
    // so only swaps such as "one" for "onE" are taken.
    if (from.size() != to.size()) return "the journal keeps a body's length";
    for (int slot = 0; slot < 64; ++slot) {
      char name[32];
      std::snprintf(name, sizeof name, "/QM1/journal/seg-%04d", slot);
      // Opening for both input and output neither creates nor truncates, so a slot without a file
      // is just skipped.
      std::fstream file(dir() + name, std::ios::binary | std::ios::in | std::ios::out);
      if (!file) continue;
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // The first match in the lowest-numbered segment is the one changed, so `from` should be
      // text that occurs nowhere earlier.
      size_t at = bytes.find(from);
      if (at == std::string::npos) continue;
      file.clear();
      // A file stream needs a reposition between reading and writing; this one also puts the write
      // on the match.
      file.seekp(static_cast<std::streamoff>(at));
      file.write(to.data(), static_cast<std::streamsize>(to.size()));
      return file ? "" : std::string("cannot write ") + name;
    }
    return "the body is not in the journal";
  }

  // The store kind the queue managers of this run are created with.
  static std::string Kind() { return testsupport::StoreKind(); }
};

TEST_F(DamagedCommandTest, ListsRestoresAndDiscardsWhatAGetSetAside) {
  if (Kind() != "sqlite" && Kind() != "journal")
    GTEST_SKIP() << "damages a message through the store's own files";
  MustRun({"create", "QM1"});
  MustRun({"define", "QM1", "Q1"});
  MustRun({"put", "QM1", "Q1", "--text", "one", "--text", "two", "--text", "three"});
  EXPECT_EQ(MustRun({"damaged", "QM1"}), "no set-aside messages\n");

  ASSERT_EQ(ReplaceBody("one", "onE"), "");
  // The damaged "one" is first in line. The get must fail on it rather than deliver it or pass on
  // silently to "two".
  ProcessResult get = Qmctl({"get", "QM1", "Q1"});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_NE(get.err.find("2195"), std::string::npos) << get.err;

  std::string table = MustRun({"damaged", "QM1"});
  // regex_match covers the whole output, so a second row or any extra line fails the test too.
  EXPECT_TRUE(std::regex_match(
      table, std::regex("ID +QUEUE +LENGTH +INTACT +PUTTIME +REASON\n"
                        "[0-9]+ +Q1 +3 +no +20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                        "[0-5][0-9]\\.[0-9]{2}Z +its descriptor or body does not match its "
                        "checksum\n")))
      << table;
  json listed = json::parse(MustRun({"damaged", "QM1", "--json"}));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const json message = listed[0];
  const std::string id = std::to_string(message["id"].get<int64_t>());
  // The row that starts with the JSON id must begin at the table's first newline, which proves
  // that both forms show the same id.
  EXPECT_EQ(table.find("\n" + id + " "), table.find('\n')) << table;
  EXPECT_EQ(message["queue"], "Q1");
  EXPECT_EQ(message["length"], 3);
  EXPECT_EQ(message["intact"], false);
  EXPECT_NE(message["reason"].get<std::string>().find("checksum"), std::string::npos);
  const json& md = message["descriptor"];
  EXPECT_EQ(md["PutApplName"], "qmctl");
  EXPECT_EQ(md["Format"], "MQSTR");
  EXPECT_FALSE(md.contains("Data"));
  std::string date = md["PutDate"], time = md["PutTime"];
  // Rebuilds the time from the descriptor: PutDate 20261218 and PutTime 09300050 give
  // 2026-12-18T09:30:00.50Z.
  EXPECT_EQ(message["put_time"], date.substr(0, 4) + "-" + date.substr(4, 2) + "-" +
                                     date.substr(6, 2) + "T" + time.substr(0, 2) + ":" +
                                     time.substr(2, 2) + ":" + time.substr(4, 2) + "." +
                                     time.substr(6, 2) + "Z");

  // Still damaged: refused, and it is still listed.
  ProcessResult refused = Qmctl({"damaged", "QM1", "--restore", id});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("2195 MQRC_UNEXPECTED_ERROR"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("still damaged"), std::string::npos) << refused.err;
  EXPECT_EQ(json::parse(MustRun({"damaged", "QM1", "--json"})).size(), 1u);

  // Repaired, it goes back ahead of the messages put after it.
  ASSERT_EQ(ReplaceBody("onE", "one"), "");
  // Nothing but the file changed since the last listing, so intact must follow the body's present
  // bytes, not the state when it was set aside.
  EXPECT_EQ(json::parse(MustRun({"damaged", "QM1", "--json"}))[0]["intact"], true);
  EXPECT_EQ(MustRun({"damaged", "QM1", "--restore", id}),
            "restored message " + id + " to queue Q1\n");
  std::vector<std::string> bodies;
  for (const json& line : JsonLines(MustRun({"browse", "QM1", "Q1", "--all", "--json"})))
    bodies.push_back(DecodeBase64(line["Data"]));
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));

  // Discarded, it is gone for good.
  ASSERT_EQ(ReplaceBody("two", "twO"), "");
  // Takes the restored "one" away so that the next get meets the damaged "two".
  MustRun({"get", "QM1", "Q1", "--quiet"});  // "one"
  EXPECT_EQ(Qmctl({"get", "QM1", "Q1"}).exit_code, 1);
  listed = json::parse(MustRun({"damaged", "QM1", "--json"}));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string second = std::to_string(listed[0]["id"].get<int64_t>());
  EXPECT_EQ(MustRun({"damaged", "QM1", "--discard", second}),
            "discarded message " + second + " (3 bytes) of queue Q1\n");
  EXPECT_EQ(MustRun({"damaged", "QM1"}), "no set-aside messages\n");
  // Only "three" is left: "one" was got and "two" discarded.
  EXPECT_EQ(Depth("QM1", "Q1"), 1);
  ProcessResult again = Qmctl({"damaged", "QM1", "--discard", second});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("2033 MQRC_NO_MSG_AVAILABLE"), std::string::npos) << again.err;
}

TEST_F(DamagedCommandTest, BadUsageExitsTwoWithOneLine) {
  MustRun({"create", "QM1"});
  EXPECT_EQ(MustRun({"damaged", "QM1"}), "no set-aside messages\n");
  // An empty name stands for the default queue manager, here QM1, and an empty list is still valid
  // JSON.
  EXPECT_EQ(MustRun({"damaged", "", "--json"}), "[]\n");
  // Covers a missing name, two actions at once, ids that are zero, negative, not numeric or
  // absent, --json with an action, a surplus argument and a name with a blank.
  const std::vector<std::vector<std::string>> cases = {
      {"damaged"},
      {"damaged", "QM1", "--restore", "1", "--discard", "1"},
      {"damaged", "QM1", "--restore", "0"},
      {"damaged", "QM1", "--discard", "-3"},
      {"damaged", "QM1", "--restore", "first"},
      {"damaged", "QM1", "--restore"},
      {"damaged", "QM1", "--json", "--restore", "1"},
      {"damaged", "QM1", "Q1"},
      {"damaged", "a b"},
  };
  for (const auto& args : cases) {
    ProcessResult r = Qmctl(args);
    EXPECT_EQ(r.exit_code, 2) << Describe(args) << "\n" << r.err;
    std::vector<std::string> lines = r.ErrLines();
    // Must stop the test on failure, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << Describe(args) << "\n" << r.err;
    EXPECT_NE(lines[0].find("damaged"), std::string::npos) << Describe(args) << "\n" << lines[0];
    EXPECT_EQ(r.out, "") << Describe(args);
  }
  // An unknown id is no usage error: the queue manager says it has none.
  ProcessResult unknown = Qmctl({"damaged", "QM1", "--restore", "12345"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("2033"), std::string::npos) << unknown.err;
  ProcessResult missing = Qmctl({"damaged", "NOPE", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  // With --json the error is itself a JSON object on standard error, with the reason code as a
  // number.
  EXPECT_EQ(json::parse(missing.err)["reason"], 2058) << missing.err;
}

}  // namespace
}  // namespace qmctl_test
