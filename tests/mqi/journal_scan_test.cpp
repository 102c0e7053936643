// journal_scan_test.cpp -- what a rebuild replays of the records found in a
// journal's files: a table of small hand-made scans (files, the sequence
// numbers of their whole records, the durable point each record names)
// and the plan each must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stores/journal/journal_scan.h"

namespace {

using mqi::journal::FoundFile;
using mqi::journal::FoundRecord;
using mqi::journal::JournalScan;
using mqi::journal::ReplayPlan;

// One file of a scan: its slot, its header's first number, and its records
// as {seq, synced_seq, bodies damaged}.
struct FileLayout {
  uint32_t slot;
  uint64_t first;
  std::vector<std::vector<uint64_t>> records;
  bool damage = false;  // holds bytes that are no whole record
};

JournalScan Scan(const std::vector<FileLayout>& layouts) {
  JournalScan scan;
  for (const FileLayout& layout : layouts) {
    FoundFile file;
    file.slot = layout.slot;
    file.header_valid = true;
    file.first = layout.first;
    uint64_t offset = 4096;
    for (const std::vector<uint64_t>& r : layout.records) {
      file.records.push_back(
          FoundRecord{r[0], layout.slot, offset, 64, r.size() > 2 && r[2] != 0, r[1]});
      offset += 64;
    }
    if (layout.damage) file.damage.push_back({offset, offset + 8});
    scan.files.push_back(file);
    scan.slots = std::max(scan.slots, layout.slot + 1);
  }
  return scan;
}

std::vector<uint64_t> Seqs(const ReplayPlan& plan) {
  std::vector<uint64_t> seqs;
  for (const FoundRecord& record : plan.records) seqs.push_back(record.seq);
  return seqs;
}

struct Case {
  const char* name;
  std::vector<FileLayout> files;
  std::vector<uint64_t> replayed;
  std::vector<std::pair<uint64_t, uint64_t>> lost;
  bool cut;
  uint64_t cut_at;
  std::vector<uint32_t> live;
  std::vector<uint32_t> freed;
};

TEST(JournalScan, PlansWhatARebuildReplays) {
  const Case cases[] = {
      {"whole journal over two files",
       {{0, 1, {{1, 0}, {2, 1}, {3, 2}}}, {1, 4, {{4, 3}, {5, 4}}}},
       {1, 2, 3, 4, 5},
       {},
       false,
       0,
       {0, 1},
       {}},
      {"files in any slot order",
       {{0, 4, {{4, 3}, {5, 4}}}, {1, 1, {{1, 0}, {2, 1}, {3, 2}}}},
       {1, 2, 3, 4, 5},
       {},
       false,
       0,
       {1, 0},
       {}},
      // Record 3 was on disk (record 5 says so): lost to damage, replay goes on.
      {"a once-durable record lost",
       {{0, 1, {{1, 0}, {2, 1}, {4, 3}, {5, 4}}, true}},
       {1, 2, 4, 5},
       {{3, 3}},
       false,
       0,
       {0},
       {}},
      // Nothing says record 3 reached the disk: the torn tail of a crash.
      {"a gap after the last sync",
       {{0, 1, {{1, 0}, {2, 1}, {4, 2}, {5, 2}}, true}},
       {1, 2},
       {},
       true,
       3,
       {0},
       {}},
      {"a body torn after the last sync",
       {{0, 1, {{1, 0}, {2, 1}, {3, 2, 1}, {4, 2}}}},
       {1, 2},
       {},
       true,
       3,
       {0},
       {}},
      {"a body damaged where all was durable",
       {{0, 1, {{1, 0}, {2, 1}, {3, 2, 1}, {4, 3}}}},
       {1, 2, 3, 4},
       {},
       false,
       0,
       {0},
       {}},
      // A segment made after the cut holds nothing kept: it is free again.
      {"a file beyond the cut",
       {{0, 1, {{1, 0}, {2, 1}}}, {1, 4, {{4, 1}, {5, 1}}}},
       {1, 2},
       {},
       true,
       3,
       {0},
       {1}},
      // A middle file gone: its records are lost, the later ones kept.
      {"a middle file missing",
       {{0, 1, {{1, 0}, {2, 1}}}, {2, 5, {{5, 4}, {6, 5}}}},
       {1, 2, 5, 6},
       {{3, 4}},
       false,
       0,
       {0, 2},
       {}},
      // A segment being reused whose new header never reached the disk: the
      // old header's first number names records the new use overwrote.
      {"an old header over a new use",
       {{0, 1, {{7, 6}}}, {1, 4, {{4, 3}, {5, 4}, {6, 5}}}},
       {4, 5, 6, 7},
       {},
       false,
       0,
       {1, 0},
       {}},
      {"a rolled-into file with nothing durable",
       {{0, 1, {{1, 0}, {2, 1}}}, {1, 3, {}}},
       {1, 2},
       {},
       false,
       0,
       {0},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPlan plan;
    mqi::journal::PlanReplay(Scan(c.files), &plan);
    EXPECT_EQ(Seqs(plan), c.replayed);
    std::vector<std::pair<uint64_t, uint64_t>> lost;
    for (const auto& range : plan.lost) lost.emplace_back(range.from, range.to);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(plan.cut, c.cut);
    if (c.cut) {
      EXPECT_EQ(plan.cut_at, c.cut_at);
    }
    EXPECT_EQ(plan.live, c.live);
    EXPECT_EQ(plan.freed, c.freed);
  }
}

// The newer use of a sequence number wins over a stale copy elsewhere.
TEST(JournalScan, ASequenceNumberFoundTwiceKeepsTheNewerUse) {
  ReplayPlan plan;
  mqi::journal::PlanReplay(Scan({{0, 1, {{1, 0}, {2, 1}}}, {1, 2, {{2, 1}, {3, 2}}}}), &plan);
  EXPECT_EQ(Seqs(plan), (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_EQ(plan.records.size(), 3u);
  EXPECT_EQ(plan.records[1].slot, 1u);
  EXPECT_EQ(plan.duplicates, 1u);
}

}  // namespace
