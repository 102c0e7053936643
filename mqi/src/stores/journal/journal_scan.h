// journal_scan.h -- what the journal's files hold, read without trusting
// any one of them: which segment files there are, the whole records each
// holds (found by their own magic, length and checksums, so that damage in
// one place never hides what follows it), and which records a rebuild of
// the index replays.
//
// The rules, in the order a rebuild applies them:
//   - A segment file whose header block is all zeros is free (new, or
//     freed): its bytes are ignored.  Any other file may hold records, and
//     is read whole even when its header is damaged.
//   - In a file, the records of its current use are those numbered from
//     its header's first sequence number on (or, with a damaged header,
//     from the first whole record found); lower numbers are stale bytes of
//     an earlier use.
//   - The journal runs from the oldest record found to the highest.  A number missing in between is
//   a lost record.  Every
//     record carries the number of the last record that was on disk when
//     it was written; a loss at or below the highest of those is damage to
//     what was once durable: replay goes on past it, and the messages the
//     lost record may have removed are set aside.  A loss above it is the
//     torn tail of a crash: replay ends there, as the writes after the
//     last sync never all reached the disk.
#ifndef MQI_SRC_JOURNAL_JOURNAL_SCAN_H
#define MQI_SRC_JOURNAL_JOURNAL_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "stores/journal/journal_files.h"
#include "stores/journal/journal_format.h"

namespace mqi::journal {

// A whole record found in a segment file.
struct FoundRecord {
  uint64_t seq = 0;
  uint32_t slot = 0;    // the segment file
  uint64_t offset = 0;  // in the file
  uint32_t length = 0;
  bool bodies_damaged = false;  // ParseResult::kBodiesDamaged
  uint64_t synced_seq = 0;
};

// Bytes of a segment file, not zeros, that hold no whole record.
struct DamagedSpan {
  uint64_t from = 0, to = 0;
};

struct FoundFile {
  uint32_t slot = 0;
  uint64_t file_size = 0;
  bool blank = false;  // header block all zeros: free
  bool header_valid = false;
  SegmentHeader header{};
  uint64_t size = 0;                 // the bytes it may hold records in
  uint64_t first = 0;                // first sequence number of its current use; 0 none known
  std::vector<FoundRecord> records;  // of its current use, in file order
  std::vector<DamagedSpan> damage;   // anywhere after the header
};

struct JournalScan {
  std::vector<FoundFile> files;    // the segment files there are, by slot
  std::vector<uint32_t> missing;   // slots below the highest with no file
  std::vector<std::string> notes;  // what the scan did to the folder (spares adopted)
  uint32_t slots = 0;              // highest slot + 1
  uint64_t max_mno = 0;            // highest message number in any record read
  uint64_t max_seq = 0;            // highest sequence number in any record read
};

// Reads the journal folder of `files`.  A spare file a dead process left
// is removed when it holds only zeros and otherwise adopted as the next
// segment file (renamed, the folder synced): nothing that may hold records
// is ever deleted.  A file that cannot be listed, opened or read fails the
// scan with IoFailure's reason (2102 when short of descriptors or memory):
// an unreadable file is never taken for an empty or damaged one.
Status ScanJournal(JournalFiles* files, JournalScan* out);

// Parses the `size` bytes of one segment file into *file (slot and
// file_size already set); raises *max_mno and *max_seq to what it saw.
void ScanSegment(const uint8_t* data, uint64_t size, FoundFile* file, uint64_t* max_mno,
                 uint64_t* max_seq);

// A range of sequence numbers no file holds.
struct LostRange {
  uint64_t from = 0, to = 0;
};

// What a rebuild replays, decided from a scan.
struct ReplayPlan {
  std::vector<FoundRecord> records;  // in sequence order, each number once
  std::vector<LostRange> lost;       // losses in the once-durable part; replay went past
  uint64_t synced_seq = 0;           // the highest durable point any record names
  bool cut = false;                  // the torn tail of a crash was dropped...
  uint64_t cut_at = 0;               // ...from this sequence number on
  size_t dropped = 0;                // whole records after the cut that were dropped
  size_t duplicates = 0;             // sequence numbers found twice (the newer use kept)
  // Files in journal order (by the first record they hold), and the
  // non-blank files that hold nothing kept and are to be freed.
  std::vector<uint32_t> live;
  std::vector<uint32_t> freed;
};

// Decides, from `scan`, what a rebuild replays.
void PlanReplay(const JournalScan& scan, ReplayPlan* plan);

}  // namespace mqi::journal

#endif  // MQI_SRC_JOURNAL_JOURNAL_SCAN_H
