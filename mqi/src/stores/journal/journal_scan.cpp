// journal_scan.cpp -- reading what the journal's files hold and deciding
// what a rebuild replays; see journal_scan.h.
#include "stores/journal/journal_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/io_status.h"

namespace mqi::journal {

namespace {

bool AllZero(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

uint64_t Word(const uint8_t* data) {
  uint64_t word;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// Reads the whole file `slot` of `files` into *data.
Status ReadWhole(JournalFiles* files, uint32_t slot, std::vector<uint8_t>* data,
                 uint64_t* file_size) {
  int fd = -1;
  Status status = files->Fd(slot, &fd);
  if (!status.ok()) return status;
  struct stat st;
  if (::fstat(fd, &st) != 0) return IoFailure("stat", files->PathOf(slot));
  *file_size = static_cast<uint64_t>(st.st_size);
  data->assign(*file_size, 0);
  if (*file_size == 0) return Ok();
  return files->Read(slot, 0, data->data(), data->size());
}

// Removes or adopts the spare `name` a dead process left in the folder.
// An adopted spare takes the lowest slot with no file (the name it most
// likely had), else the next one; *present tells which slots have files.
Status SettleSpare(JournalFiles* files, const std::string& name, std::vector<bool>* present,
                   JournalScan* out) {
  std::string path = files->dir() + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();  // another process settled it
    return IoFailure("open", path);
  }
  std::vector<uint8_t> chunk(1 << 20);
  bool blank = true;
  uint64_t offset = 0;
  Status status;
  while (blank) {
    ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      status = IoFailure("read", path);
      break;
    }
    if (got == 0) break;
    blank = AllZero(chunk.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  ::close(fd);
  if (!status.ok()) return status;
  if (blank) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoFailure("remove", path);
    return Ok();
  }
  // Only a spare renamed into place whose new name never reached the disk
  // holds anything: it is a segment file, and becomes one again.
  uint32_t slot = 0;
  while (slot < present->size() && (*present)[slot]) ++slot;
  if (slot >= kMaxSegments) {
    out->notes.push_back(name + " holds data but the journal has no free segment number; left");
    return Ok();
  }
  std::string target = files->PathOf(slot);
  if (::rename(path.c_str(), target.c_str()) != 0) return IoFailure("rename", path);
  files->Forget(slot);
  out->notes.push_back(name + " held journal data: adopted as " +
                       target.substr(target.rfind('/') + 1));
  if (slot >= present->size()) present->resize(slot + 1, false);
  (*present)[slot] = true;
  return Ok();
}

}  // namespace

void ScanSegment(const uint8_t* data, uint64_t size, FoundFile* file, uint64_t* max_mno,
                 uint64_t* max_seq) {
  file->blank = AllZero(data, static_cast<size_t>(std::min(size, kSegmentHeaderBytes)));
  file->records.clear();
  file->damage.clear();
  if (file->blank) return;
  if (size >= sizeof(SegmentHeader)) std::memcpy(&file->header, data, sizeof file->header);
  file->header_valid = size >= kSegmentHeaderBytes && SegmentHeaderValid(file->header);
  file->size = file->header_valid ? file->header.size : size;
  uint64_t end = std::min(size, file->size);
  std::vector<FoundRecord> found;
  bool in_span = false;
  uint64_t off = kSegmentHeaderBytes;
  auto close_span = [&]() {
    if (in_span) file->damage.back().to = std::min(off, end);
    in_span = false;
  };
  while (off + kRecordHeaderBytes <= end) {
    ParsedRecord record;
    ParseResult result = ParseAnyRecord(data + off, end - off, &record);
    if (result == ParseResult::kOk || result == ParseResult::kBodiesDamaged) {
      close_span();
      found.push_back(FoundRecord{record.seq, file->slot, off, record.length,
                                  result == ParseResult::kBodiesDamaged, record.synced_seq});
      for (const ParsedPlace& place : record.places)
        *max_mno = std::max(*max_mno, place.fields.mno);
      *max_seq = std::max(*max_seq, record.seq);
      off += record.length;
      continue;
    }
    if (Word(data + off) == 0) {
      close_span();
      while (off + 8 <= end && Word(data + off) == 0) off += 8;
      continue;
    }
    if (!in_span) file->damage.push_back(DamagedSpan{off, off});
    in_span = true;
    off += 8;
  }
  off = end;
  close_span();
  // The current use: from the header's first number on, or with a damaged
  // header from the first whole record; each record above the one before.
  file->first = file->header_valid ? file->header.first_seq
                                   : (found.empty() ? 0 : found.front().seq);
  for (const FoundRecord& record : found) {
    if (record.seq < file->first) continue;
    if (!file->records.empty() && record.seq <= file->records.back().seq) continue;
    file->records.push_back(record);
  }
}

Status ScanJournal(JournalFiles* files, JournalScan* out) {
  *out = JournalScan{};
  const std::string& dir = files->dir();
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return IoFailure("open", dir);
  std::vector<bool> present;
  std::vector<std::string> spares;
  int error = 0;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    unsigned slot = 0;
    char extra = 0;
    int pid = 0;
    if (std::sscanf(entry->d_name, "spare-%d.tm%c", &pid, &extra) == 2 && pid > 0) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) spares.emplace_back(entry->d_name);
      continue;
    }
    if (std::sscanf(entry->d_name, "seg-%4u%c", &slot, &extra) != 1 || slot >= kMaxSegments)
      continue;
    if (present.size() <= slot) present.resize(slot + 1, false);
    present[slot] = true;
  }
  ::closedir(folder);
  if (error != 0) return IoFailure("read", dir, error);

  std::sort(spares.begin(), spares.end());
  for (const std::string& spare : spares) {
    Status status = SettleSpare(files, spare, &present, out);
    if (!status.ok()) return status;
  }
  if (!spares.empty()) {
    Status status = files->SyncDir();
    if (!status.ok()) return status;
  }
  uint32_t next_slot = static_cast<uint32_t>(present.size());
  out->slots = next_slot;

  std::vector<uint8_t> data;
  for (uint32_t slot = 0; slot < next_slot; ++slot) {
    if (!present[slot]) {
      out->missing.push_back(slot);
      continue;
    }
    FoundFile file;
    file.slot = slot;
    Status status = ReadWhole(files, slot, &data, &file.file_size);
    if (!status.ok()) return status;
    ScanSegment(data.data(), data.size(), &file, &out->max_mno, &out->max_seq);
    out->files.push_back(std::move(file));
  }
  return Ok();
}

void PlanReplay(const JournalScan& scan, ReplayPlan* plan) {
  *plan = ReplayPlan{};
  // Every record of every file's current use, the newer use of a number
  // first.
  struct Candidate {
    FoundRecord record;
    uint64_t file_first;
  };
  std::vector<Candidate> candidates;
  uint64_t start = 0;
  // The journal starts at the oldest record found.  Records lost before it
  // (the oldest file's first ones) could only have removed messages of
  // segments long reused: they cost their own messages, nothing else.  A
  // header's first number is not taken for the start: after a crash during
  // a segment's reuse the old header may still be there, naming records the
  // new use overwrote.
  for (const FoundFile& file : scan.files) {
    if (file.blank || file.records.empty()) continue;
    uint64_t first = file.records.front().seq;
    if (start == 0 || first < start) start = first;
    for (const FoundRecord& record : file.records) candidates.push_back({record, file.first});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.record.seq != b.record.seq) return a.record.seq < b.record.seq;
    return a.file_first > b.file_first;
  });
  for (const Candidate& c : candidates)
    plan->synced_seq = std::max(plan->synced_seq, c.record.synced_seq);

  uint64_t expected = start;
  size_t i = 0;
  for (; i < candidates.size(); ++i) {
    const FoundRecord& record = candidates[i].record;
    if (!plan->records.empty() && record.seq == plan->records.back().seq) {
      ++plan->duplicates;
      continue;
    }
    if (record.seq > expected) {
      if (expected > plan->synced_seq) break;  // the torn tail of a crash
      plan->lost.push_back(LostRange{expected, record.seq - 1});
    }
    // A record torn in a body is damage only where everything was durable.
    if (record.bodies_damaged && record.seq > plan->synced_seq) {
      expected = record.seq;
      break;
    }
    plan->records.push_back(record);
    expected = record.seq + 1;
  }
  if (i < candidates.size()) {
    plan->cut = true;
    plan->cut_at = expected;
    for (; i < candidates.size(); ++i)
      if (plan->records.empty() || candidates[i].record.seq != plan->records.back().seq)
        ++plan->dropped;
  }

  // Which files the journal goes on in, oldest first, and which are free.
  std::set<uint32_t> holding;
  for (const FoundRecord& record : plan->records) holding.insert(record.slot);
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (const FoundFile& file : scan.files) {
    if (file.blank) continue;
    uint64_t key = file.first;
    bool keeps = holding.count(file.slot) != 0;
    if (keeps) {
      for (const FoundRecord& record : plan->records)
        if (record.slot == file.slot) {
          key = record.seq;
          break;
        }
    } else {
      bool beyond = plan->cut && file.first >= plan->cut_at;
      if (plan->cut && !file.records.empty()) {
        beyond = true;
        for (const FoundRecord& record : file.records)
          if (record.seq < plan->cut_at) beyond = false;
      }
      if (beyond || (file.records.empty() && file.damage.empty())) {
        plan->freed.push_back(file.slot);
        continue;
      }
    }
    order.emplace_back(key, file.slot);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [key, slot] : order) plan->live.push_back(slot);
}

}  // namespace mqi::journal
