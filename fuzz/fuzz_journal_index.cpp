// fuzz_journal_index.cpp -- the journal store over a shared index that some
// process scribbled on.
//
// Each input starts from a fresh journal queue manager in a scratch data
// directory: messages on three queues (some with a CorrelId, one
// persistent), two of them got already (so the pool has a free list), and
// a live connection A holding an open unit of work (two puts, one get).
// The input is a flags byte (bit 0: A backs out; bit 1: six large
// messages first, so that commits carry messages forward out of the oldest
// segment) and a list of patches written into the index
// file -- its header's fields, its first segments, slots, queues and
// entries, and the id buckets of those entries -- while the index is
// current.  Then a second connection B and the admin interface show,
// browse (by position, by CorrelId), get (by MsgId too), put, commit and
// back out, A commits or backs out, and the queues are shown again.
//
// The contract: no crash, no sanitizer report, no input running longer
// than a few seconds (libFuzzer's -timeout catches a walk that loops),
// every message delivered is whole and one this target put, never one got
// already; and once the index is thrown away and rebuilt from the journal,
// the queues hold exactly what the calls' results say: nothing the journal
// holds is lost, and nothing removed comes back, because the index was
// damaged.
//
// Never patched: the pthread mutex, which every process must trust (taking
// it is the first thing every call does; no check can come before it), and
// the identity fields (magic, version, boot, size), which only make the
// index stale, and a stale index is rebuilt whole when it is opened.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mqi.h"
#include "mqi_admin.h"
#include "stores/journal/journal_index.h"

namespace {

namespace journal = mqi::journal;

const char kQMgr[] = "FUZZX";
const char* const kQueues[] = {"FUZZ.Q1", "FUZZ.Q2", "FUZZ.Q3"};
std::string folder;

// What the calls' results say of each message, by name.
enum class Fate {
  kPresent,  // on its queue
  kAbsent,   // never put, or got for good
  kHeldByA,  // got by A's open unit of work: present unless A commits
};
std::map<std::string, Fate> fates;
std::set<std::string> taken_from_a;  // A's held messages B got meanwhile

// The whole body of message `name`: its name, then bytes that depend on it
// (40,000 of them for "big-" messages, 300 for the others).
std::string Body(const std::string& name) {
  std::string body = name + "/";
  size_t size = name.compare(0, 4, "big-") == 0 ? 40000 : 300;
  for (size_t i = 0; body.size() < size; ++i)
    body.push_back(static_cast<char>('a' + (i * 7 + name.size()) % 26));
  return body;
}

// The name of a delivered body; checks that it is whole and one this
// target put.
std::string NameOf(const std::string& body) {
  std::string name = body.substr(0, body.find('/'));
  fuzz::Check(fates.count(name) == 1, "a message nobody put was delivered");
  fuzz::Check(body == Body(name), "a message was delivered damaged");
  return name;
}

// A new connection to the queue manager; MQHC_UNUSABLE_HCONN when refused.
MQHCONN Connect() {
  MQCHAR48 name = {};
  std::memcpy(name, kQMgr, sizeof kQMgr - 1);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc, rc;
  MQCONN(name, &hconn, &cc, &rc);
  return rc == MQRC_NONE ? hconn : MQHC_UNUSABLE_HCONN;
}

// Opens queue number `queue`; MQHO_UNUSABLE_HOBJ when refused.
MQHOBJ Open(MQHCONN hconn, int queue, MQLONG options) {
  MQOD od = MQOD_DEFAULT;
  std::strncpy(od.ObjectName, kQueues[queue], sizeof od.ObjectName);
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc, rc;
  MQOPEN(hconn, &od, options, &hobj, &cc, &rc);
  return rc == MQRC_NONE ? hobj : MQHO_UNUSABLE_HOBJ;
}

// Closes `hobj` when it is open.
void Close(MQHCONN hconn, MQHOBJ* hobj) {
  MQLONG cc, rc;
  if (*hobj != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn, hobj, MQCO_NONE, &cc, &rc);
}

// Puts message `name`; returns the reason and its MsgId in *msg_id.
MQLONG Put(MQHCONN hconn, int queue, const std::string& name, MQLONG options,
           bool persistent = false, const char* correl = nullptr, MQBYTE24* msg_id = nullptr) {
  MQHOBJ hobj = Open(hconn, queue, MQOO_OUTPUT);
  if (hobj == MQHO_UNUSABLE_HOBJ) return MQRC_UNEXPECTED_ERROR;
  MQMD md = MQMD_DEFAULT;
  md.Persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
  if (correl != nullptr) std::memcpy(md.CorrelId, correl, std::strlen(correl));
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = options;
  std::string body = Body(name);
  MQLONG cc, rc;
  MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
  if (msg_id != nullptr) std::memcpy(*msg_id, md.MsgId, sizeof *msg_id);
  Close(hconn, &hobj);
  return rc;
}

// One MQGET on an open handle; *name gets the delivered message's name.
MQLONG Get(MQHCONN hconn, MQHOBJ hobj, MQLONG options, std::string* name,
           const MQBYTE24* msg_id = nullptr, const char* correl = nullptr) {
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  gmo.Options = options;
  gmo.MatchOptions = 0;
  if (msg_id != nullptr) {
    std::memcpy(md.MsgId, *msg_id, sizeof md.MsgId);
    gmo.MatchOptions |= MQMO_MATCH_MSG_ID;
  }
  if (correl != nullptr) {
    std::memcpy(md.CorrelId, correl, std::strlen(correl));
    gmo.MatchOptions |= MQMO_MATCH_CORREL_ID;
  }
  static std::vector<char> buffer(65536);
  MQLONG length = 0, cc, rc;
  MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &cc,
        &rc);
  if (rc == MQRC_NONE) *name = NameOf(std::string(buffer.data(), static_cast<size_t>(length)));
  return rc;
}

// Message `name` was got for good: absent from now on, or, when A's open
// unit of work holds it, gone only if A does not commit (if A does, it was
// got twice).
void Taken(const std::string& name) {
  Fate& fate = fates[name];
  fuzz::Check(fate != Fate::kAbsent, "a message got already was delivered again");
  if (fate == Fate::kHeldByA) taken_from_a.insert(name);
  else fate = Fate::kAbsent;
}

// A destructive get outside a unit of work: the model follows its result.
void Take(MQHCONN hconn, int queue, const MQBYTE24* msg_id = nullptr) {
  MQHOBJ hobj = Open(hconn, queue, MQOO_INPUT_SHARED);
  if (hobj == MQHO_UNUSABLE_HOBJ) return;
  std::string name;
  if (Get(hconn, hobj, MQGMO_NO_SYNCPOINT, &name, msg_id) == MQRC_NONE) Taken(name);
  Close(hconn, &hobj);
}

// Browses `queue` whole (or, with `correl`, the first match): every
// message whole, none got already.  Returns the names.
std::vector<std::string> Browse(MQHCONN hconn, int queue, const char* correl = nullptr) {
  std::vector<std::string> names;
  MQHOBJ hobj = Open(hconn, queue, MQOO_BROWSE);
  if (hobj == MQHO_UNUSABLE_HOBJ) return names;
  MQLONG options = MQGMO_BROWSE_FIRST;
  for (int i = 0; i < 200; ++i) {
    std::string name;
    MQLONG rc = Get(hconn, hobj, options | MQGMO_NO_SYNCPOINT, &name, nullptr, correl);
    if (rc == MQRC_NO_MSG_AVAILABLE) break;
    if (rc == MQRC_NONE) {
      if (fates[name] == Fate::kAbsent)
        std::fprintf(stderr, "browse of %s showed %s, got already or never put\n", kQueues[queue],
                     name.c_str());
      fuzz::Check(fates[name] != Fate::kAbsent, "a browse showed a message got already");
      names.push_back(name);
      if (correl != nullptr) break;
    }
    options = MQGMO_BROWSE_NEXT;
  }
  Close(hconn, &hobj);
  return names;
}

// Ends `hconn`'s unit of work; true when it was committed.  A commit
// failing with 2195 (the index found damaged, nothing written) is tried
// once more; any other failure leaves the work backed out.
bool EndUnitOfWork(MQHCONN hconn, bool commit) {
  MQLONG cc, rc = MQRC_NONE;
  if (commit) {
    MQCMIT(hconn, &cc, &rc);
    if (rc == MQRC_UNEXPECTED_ERROR) MQCMIT(hconn, &cc, &rc);
    if (rc == MQRC_NONE) return true;
  }
  // A back-out that fails is never followed by a commit: MQDISC backs out.
  MQBACK(hconn, &cc, &rc);
  return false;
}

// Shows every queue through the admin interface (its result does not matter).
void ShowAll() {
  std::vector<mqadmin::QueueInfo> info;
  mqadmin::ShowQueues(kQMgr, "", &info);
}

// The queue manager every input starts from; returns connection A with its
// open unit of work.  With `big`, six large messages on the third queue
// first fill as many 64 KiB segments, so that the journal holds more
// segments than it keeps and every commit carries messages forward.
MQHCONN Prepare(MQBYTE24* q3_id, bool big) {
  fates.clear();
  taken_from_a.clear();
  mqadmin::DeleteQueueManager(kQMgr);
  fuzz::Check(mqadmin::CreateQueueManager(kQMgr, 1208, false).ok(), "cannot create");
  for (const char* queue : kQueues)
    fuzz::Check(mqadmin::DefineQueue(kQMgr, queue, {}).ok(), "cannot define");
  MQHCONN a = Connect();
  fuzz::Check(a != MQHC_UNUSABLE_HCONN, "cannot connect");
  auto put = [&](int queue, const std::string& name, bool persistent, const char* correl,
                 MQBYTE24* id) {
    fuzz::Check(Put(a, queue, name, MQPMO_NO_SYNCPOINT, persistent, correl, id) == MQRC_NONE,
                "cannot put");
    fates[name] = Fate::kPresent;
  };
  for (int i = 0; big && i < 6; ++i) put(2, "big-" + std::to_string(i), false, nullptr, nullptr);
  for (int i = 0; i < 6; ++i) put(0, "p1-" + std::to_string(i), i == 5, nullptr, nullptr);
  for (int i = 0; i < 5; ++i)
    put(1, "p2-" + std::to_string(i), false, i % 2 ? "C1" : "C2", nullptr);
  for (int i = 0; i < 4; ++i)
    put(2, "p3-" + std::to_string(i), false, nullptr, i == 2 ? q3_id : nullptr);
  for (int i = 0; i < 2; ++i) Take(a, 1);
  fuzz::Check(fates["p2-0"] == Fate::kAbsent && fates["p2-1"] == Fate::kAbsent, "cannot get");
  // A's open unit of work: two puts and a get.
  fuzz::Check(Put(a, 2, "u-0", MQPMO_SYNCPOINT) == MQRC_NONE, "cannot put in a unit of work");
  fuzz::Check(Put(a, 0, "u-1", MQPMO_SYNCPOINT) == MQRC_NONE, "cannot put in a unit of work");
  fates["u-0"] = fates["u-1"] = Fate::kAbsent;
  MQHOBJ hobj = Open(a, 0, MQOO_INPUT_SHARED);
  std::string held;
  fuzz::Check(Get(a, hobj, MQGMO_SYNCPOINT, &held) == MQRC_NONE, "cannot get in a unit of work");
  fates[held] = Fate::kHeldByA;
  Close(a, &hobj);
  return a;
}

// One 8-byte patch: where (region, item, offset) and how (kind, value).
struct Patch {
  uint8_t region, item, offset, kind;
  uint32_t value;
};

// Writes `patch` into the mapped index.
void Apply(journal::Header* h, journal::MsgEntry* e, const Patch& patch) {
  constexpr uint32_t kEntries = 32;
  char* at = nullptr;
  size_t room = 0;
  switch (patch.region % 8) {
    case 0: {  // the header's own fields, after the mutex
      size_t from = offsetof(journal::Header, generation);
      room = offsetof(journal::Header, segments) - from;
      at = reinterpret_cast<char*>(h) + from + (patch.item * 256u + patch.offset) % (room - 3);
      room = 4;
      break;
    }
    case 1:
      at = reinterpret_cast<char*>(&h->segments[patch.item % 4]);
      room = sizeof(journal::Segment);
      break;
    case 2:
      at = reinterpret_cast<char*>(&h->slots[patch.item % 4]);
      room = sizeof(journal::Slot);
      break;
    case 3:
      at = reinterpret_cast<char*>(&h->queues[patch.item % 4]);
      room = sizeof(journal::QueueEntry);
      break;
    case 4:
    case 5: {  // the id bucket an entry's MsgId / CorrelId falls in
      const journal::MsgEntry& m = e[patch.item % kEntries];
      const uint8_t* id = patch.region % 8 == 4 ? m.msg_id : m.correl_id;
      uint32_t* buckets = patch.region % 8 == 4 ? h->msgid_buckets : h->correl_buckets;
      at = reinterpret_cast<char*>(&buckets[journal::IdBucket(m.queue, id)]);
      room = 4;
      break;
    }
    case 6:
      at = reinterpret_cast<char*>(&e[patch.item % kEntries]);
      room = sizeof(journal::MsgEntry);
      break;
    default:
      at = reinterpret_cast<char*>(&h->rebuild_needed);
      room = 4;
      break;
  }
  size_t offset = room > 4 ? patch.offset % (room - 3) : 0;
  at += offset;
  uint32_t word;
  std::memcpy(&word, at, 4);
  const uint32_t special[] = {journal::kNil,     0,          1,    h->high_water,
                              h->high_water - 1, 0x3fffffff, 5000, patch.value % kEntries};
  switch (patch.kind % 4) {
    case 0: word = patch.value; break;
    case 1: word = (word & ~0xffu) | (patch.value & 0xffu); break;
    case 2: word ^= patch.value; break;
    default: word = special[patch.value % 8]; break;
  }
  std::memcpy(at, &word, 4);
}

// Maps the index file as every process does and applies the patches.
void Scribble(const uint8_t* data, size_t size) {
  int fd = ::open((folder + "/index").c_str(), O_RDWR | O_CLOEXEC);
  fuzz::Check(fd >= 0, "cannot open the index");
  void* base = ::mmap(nullptr, journal::kIndexBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  fuzz::Check(base != MAP_FAILED, "cannot map the index");
  auto* h = static_cast<journal::Header*>(base);
  auto* e = reinterpret_cast<journal::MsgEntry*>(static_cast<char*>(base) + journal::kHeaderBytes);
  for (size_t at = 0; at + sizeof(Patch) <= size; at += sizeof(Patch)) {
    Patch patch;
    std::memcpy(&patch, data + at, sizeof patch);
    Apply(h, e, patch);
  }
  ::munmap(base, journal::kIndexBytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string data = fuzz::ScratchFolder("index");
  setenv("MQI_DATA", data.c_str(), 1);
  setenv("MQI_STORE", "journal", 1);
  // Small segments: the spare segment each new journal makes stays small.
  setenv("MQI_JOURNAL_SEGMENT_BYTES", "65536", 1);
  // A scribbled slot can make the first connection look as if it were in
  // the middle of a commit or a put that never ends (a stopped process);
  // the others then wait the lock timeout before they fail with 2102.
  // Short here, so that each input runs in well under the fuzzer's limit.
  setenv("MQI_JOURNAL_LOCK_TIMEOUT_MS", "100", 1);
  fuzz::SilenceStandardOutput();
  folder = data + "/" + kQMgr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + 16 * sizeof(Patch)) return 0;
  bool a_commits = (data[0] & 1) == 0;
  MQBYTE24 q3_id = {};
  MQHCONN a = Prepare(&q3_id, (data[0] & 2) != 0);
  Scribble(data + 1, size - 1);

  ShowAll();
  MQHCONN b = Connect();
  if (b != MQHC_UNUSABLE_HCONN) {
    Browse(b, 0);
    Browse(b, 1, "C1");
    Take(b, 1);
    Take(b, 2, &q3_id);
    if (Put(b, 0, "b-0", MQPMO_NO_SYNCPOINT) == MQRC_NONE) fates["b-0"] = Fate::kPresent;
    else fates["b-0"] = Fate::kAbsent;
    // A unit of work backed out: nothing of it stays.
    fates["b-1"] = Fate::kAbsent;
    Put(b, 1, "b-1", MQPMO_SYNCPOINT);
    MQHOBJ hobj = Open(b, 0, MQOO_INPUT_SHARED);
    std::string name;
    if (hobj != MQHO_UNUSABLE_HOBJ) Get(b, hobj, MQGMO_SYNCPOINT, &name);
    Close(b, &hobj);
    EndUnitOfWork(b, false);
    // A unit of work committed: a get and a put.
    fates["b-2"] = Fate::kAbsent;
    bool put = Put(b, 2, "b-2", MQPMO_SYNCPOINT) == MQRC_NONE;
    hobj = Open(b, 2, MQOO_INPUT_SHARED);
    name.clear();
    if (hobj != MQHO_UNUSABLE_HOBJ && Get(b, hobj, MQGMO_SYNCPOINT, &name) != MQRC_NONE)
      name.clear();
    Close(b, &hobj);
    if (!name.empty())
      fuzz::Check(fates[name] != Fate::kAbsent, "a unit of work got a message got already");
    if (EndUnitOfWork(b, true)) {
      if (put) fates["b-2"] = Fate::kPresent;
      if (!name.empty()) Taken(name);
    }
  }
  // A ends its unit of work: committed, its puts are there and its get
  // gone (and B may not have had it too); otherwise the reverse.
  bool committed = EndUnitOfWork(a, a_commits);
  for (auto& [name, fate] : fates) {
    if (fate != Fate::kHeldByA) continue;
    if (committed) fuzz::Check(taken_from_a.count(name) == 0, "a message was got twice");
    fate = committed || taken_from_a.count(name) ? Fate::kAbsent : Fate::kPresent;
  }
  if (committed) fates["u-0"] = fates["u-1"] = Fate::kPresent;
  ShowAll();
  MQLONG cc, rc;
  if (b != MQHC_UNUSABLE_HCONN) MQDISC(&b, &cc, &rc);
  MQDISC(&a, &cc, &rc);

  // Thrown away and rebuilt from the journal: exactly what the calls said.
  ::unlink((folder + "/index").c_str());
  ShowAll();
  MQHCONN check = Connect();
  fuzz::Check(check != MQHC_UNUSABLE_HCONN, "cannot connect after the rebuild");
  std::multiset<std::string> found;
  for (int queue = 0; queue < 3; ++queue)
    for (const std::string& name : Browse(check, queue)) found.insert(name);
  for (const auto& [name, fate] : fates) {
    // What went wrong, before the contract check aborts.
    if ((fate == Fate::kPresent) != (found.count(name) == 1))
      std::fprintf(stderr, "message %s: expected %s, found %zu times\n", name.c_str(),
                   fate == Fate::kPresent ? "present" : "absent", found.count(name));
    if (fate == Fate::kPresent)
      fuzz::Check(found.count(name) == 1, "a message is lost or doubled after the rebuild");
    else
      fuzz::Check(found.count(name) == 0, "a message got or never put is back after the rebuild");
  }
  MQDISC(&check, &cc, &rc);
  return 0;
}
