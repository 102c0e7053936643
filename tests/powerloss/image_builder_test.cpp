// image_builder_test.cpp -- the image builder's two models on small,
// hand-made traces: a power-loss test is only as good as what it says
// survives.  One table; each row is a trace and the image each model must
// leave after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "trace_format.h"

namespace powerloss {
namespace {

// The values are arbitrary but must differ, since the builder finds inodes by number.
constexpr uint64_t kRoot = 1;
constexpr uint64_t kFolder = 2;
constexpr uint64_t kFile = 10;
constexpr uint64_t kOther = 11;

// Record builders, one per kind the rows use.
std::string Rec(RecordWriter w) { return w.Done(); }
// An empty path makes this the root, which has to be the first record of a trace.
std::string BaseDir(uint64_t ino, const std::string& path) {
  return Rec(std::move(RecordWriter(Kind::kBaseDir).Number(ino).Text(path)));
}
// Two records, a size and then the bytes written at offset 0. Placed before BaseEnd, the file
// starts out durable, name and bytes, under both models.
std::string BaseFile(uint64_t ino, const std::string& path, const std::string& bytes) {
  return Rec(std::move(RecordWriter(Kind::kBaseFile).Number(ino).Number(bytes.size()).Text(path))) +
         Rec(std::move(RecordWriter(Kind::kWrite).Number(ino).Number(0).Text(bytes)));
}
std::string BaseEnd() { return Rec(RecordWriter(Kind::kBaseEnd)); }
// Carries only the created flag, so applying it fails if the name is already there.
std::string Create(uint64_t ino, const std::string& path) {
  return Rec(std::move(RecordWriter(Kind::kOpen).Number(ino).Number(kOpenCreated).Text(path)));
}
std::string Write(uint64_t ino, uint64_t offset, const std::string& bytes) {
  return Rec(std::move(RecordWriter(Kind::kWrite).Number(ino).Number(offset).Text(bytes)));
}
std::string Truncate(uint64_t ino, uint64_t size) {
  return Rec(std::move(RecordWriter(Kind::kTruncate).Number(ino).Number(size)));
}
// The second number picks the call: 1 for fdatasync, 0 for fsync. For a file this decides whether
// a same-size overwrite commits names on ext4; for a folder it makes no difference.
std::string Sync(uint64_t ino, bool datasync) {
  return Rec(std::move(RecordWriter(Kind::kSync).Number(ino).Number(datasync ? 1 : 0)));
}
std::string Rename(const std::string& from, const std::string& to) {
  // The number is the rename flags; 0 asks for a plain rename, not an exchange.
  return Rec(std::move(RecordWriter(Kind::kRename).Number(0).Text(from).Text(to)));
}
std::string Unlink(const std::string& path) {
  return Rec(std::move(RecordWriter(Kind::kUnlink).Text(path)));
}

// Every folder ("<folder>") and file (its bytes) under `dir`, by relative
// path.
std::map<std::string, std::string> Listing(const std::string& dir) {
  // Sorted by path, so comparing two listings does not depend on the order the folder is read in.
  std::map<std::string, std::string> out;
  // The walk does not report `dir` itself, so the first level shows up as "q", not as an entry for
  // the image folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      out[rel] = "<folder>";
      continue;
    }
    out[rel] = testsupport::ReadFile(entry.path().string());
  }
  return out;
}

using Files = std::map<std::string, std::string>;

// `ext4` and `posix` are complete listings, so an extra entry in an image fails the row just as a
// missing one does.
struct ModelRow {
  const char* name;
  std::string trace;  // after the starting state: a folder "q" and no files
  Files ext4;
  Files posix;
};

// The starting state of every row: the data directory with folder "q".
std::string Start() { return BaseDir(kRoot, "") + BaseDir(kFolder, "q"); }

// Where BaseEnd stands matters: files before it are already durable, those after it depend on
// their syncs. In the rename row "SEGMENT" has the same 7 bytes as "segment", so the fdatasync
// keeps the new bytes but commits no names, and the old name holds them on ext4 too. In the next
// row the log grows from 0 to 5 bytes, so its fdatasync commits the rename on ext4, while POSIX
// still waits for a sync of "q".
std::vector<ModelRow> Rows() {
  return {
      {"a synced file in a synced folder survives whole",
       BaseEnd() + Create(kFile, "q/a") + Write(kFile, 0, "hello") + Sync(kFile, true) +
           Sync(kFolder, false),
       {{"q", "<folder>"}, {"q/a", "hello"}},
       {{"q", "<folder>"}, {"q/a", "hello"}}},
      {"a new file's name lasts with its sync on ext4, only with its folder's on POSIX",
       BaseEnd() + Create(kFile, "q/a") + Write(kFile, 0, "hello") + Sync(kFile, true),
       {{"q", "<folder>"}, {"q/a", "hello"}},
       {{"q", "<folder>"}}},
      {"bytes written since the last sync are lost",
       BaseFile(kFile, "q/a", "old bytes") + BaseEnd() + Write(kFile, 0, "new"),
       {{"q", "<folder>"}, {"q/a", "old bytes"}},
       {{"q", "<folder>"}, {"q/a", "old bytes"}}},
      {"a rename lasts only once a journal commit or its folder's sync carries it",
       BaseFile(kFile, "q/t.tmp", "segment") + BaseEnd() + Rename("q/t.tmp", "q/t") +
           Write(kFile, 0, "SEGMENT") + Sync(kFile, true),
       {{"q", "<folder>"}, {"q/t.tmp", "SEGMENT"}},
       {{"q", "<folder>"}, {"q/t.tmp", "SEGMENT"}}},
      {"another file's growing sync commits the rename on ext4",
       BaseFile(kFile, "q/t.tmp", "segment") + BaseFile(kOther, "q/log", "") + BaseEnd() +
           Rename("q/t.tmp", "q/t") + Write(kOther, 0, "grows") + Sync(kOther, true),
       {{"q", "<folder>"}, {"q/t", "segment"}, {"q/log", "grows"}},
       {{"q", "<folder>"}, {"q/t.tmp", "segment"}, {"q/log", "grows"}}},
      {"a durable name whose bytes were never synced is an empty file",
       BaseEnd() + Create(kFile, "q/a") + Sync(kFolder, false) + Write(kFile, 0, "lost"),
       {{"q", "<folder>"}, {"q/a", ""}},
       {{"q", "<folder>"}, {"q/a", ""}}},
      {"a removal lasts only once its folder is synced",
       BaseFile(kFile, "q/a", "removed") + BaseFile(kOther, "q/b", "still there") + BaseEnd() +
           Unlink("q/a") + Sync(kFolder, false) + Unlink("q/b"),
       {{"q", "<folder>"}, {"q/b", "still there"}},
       {{"q", "<folder>"}, {"q/b", "still there"}}},
      {"a truncation lasts with the file's sync",
       BaseFile(kFile, "q/a", std::string(9000, 'x')) + BaseEnd() + Truncate(kFile, 5) +
           Sync(kFile, true) + Truncate(kFile, 0),
       {{"q", "<folder>"}, {"q/a", "xxxxx"}},
       {{"q", "<folder>"}, {"q/a", "xxxxx"}}},
      {"the shared index and the wal-index are left out",
       BaseFile(kFile, "q/index", "cache") + BaseFile(kOther, "q/qm.db-shm", "cache") + BaseEnd(),
       {{"q", "<folder>"}},
       {{"q", "<folder>"}}},
  };
}

// Each row gets a new builder and is replayed to its end before any image is written, so both
// images show a power failure just after the last record.
TEST(ImageBuilder, ModelsLeaveWhatTheFileSystemWould) {
  testsupport::TempDir folder("krq-image-builder-");
  ASSERT_TRUE(folder.ok());
  const std::string& dir = folder.path();
  for (const ModelRow& row : Rows()) {
    std::vector<Record> records;
    std::string error;
    // The root and "q" go in front here, and each row brings its own BaseEnd so that it can add
    // base files first.
    ASSERT_TRUE(ParseTrace(Start() + row.trace, &records, &error)) << row.name << ": " << error;
    ImageBuilder builder;
    for (const Record& record : records) {
      ASSERT_TRUE(builder.Apply(record, &error)) << row.name << ": " << error;
    }
    for (Model model : {Model::kExt4, Model::kPosix}) {
      std::string image = dir + "/image";
      // create_directory returns false for a folder that already exists, so a leftover image fails
      // here instead of mixing into the next listing.
      ASSERT_TRUE(std::filesystem::create_directory(image));
      ASSERT_TRUE(builder.WriteImage(model, image, &error)) << row.name << ": " << error;
      EXPECT_EQ(Listing(image), model == Model::kExt4 ? row.ext4 : row.posix)
          << row.name << ", model " << ModelName(model);
      // Both models use the same path, and WriteImage needs it empty.
      std::filesystem::remove_all(image);
    }
  }
}

// A trace the builder cannot follow (a name that is not there) is refused,
// never guessed at.
TEST(ImageBuilder, RefusesATraceThatDoesNotFit) {
  std::vector<Record> records;
  std::string error;
  ASSERT_TRUE(ParseTrace(Start() + BaseEnd() + Rename("q/missing", "q/b"), &records, &error));
  ImageBuilder builder;
  // Applies everything but the last record: of the four here, the root, "q" and BaseEnd must
  // succeed. That pins the refusal below to the rename itself.
  for (size_t i = 0; i + 1 < records.size(); ++i) ASSERT_TRUE(builder.Apply(records[i], &error));
  EXPECT_FALSE(builder.Apply(records.back(), &error));
  // The message has to name the missing path, so that a failed replay can be traced to its record.
  EXPECT_NE(error.find("q/missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace powerloss
