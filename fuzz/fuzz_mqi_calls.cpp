// fuzz_mqi_calls.cpp -- MQOPEN, MQPUT and MQGET with arbitrary
// descriptors, options and lengths against the local queue manager.
//
// One queue manager in a scratch data directory, one connection for the
// whole run (made again if a call breaks it).  Each input supplies, in
// order: two open option words, a control byte, an object descriptor, a
// put descriptor, put options, a put length, a get descriptor, get options
// and a get length; what follows is the message data (repeated to the put
// length).  Every structure and buffer is a heap block of exactly its size
// so that the library reading or writing past one is caught.  The only
// answers allowed are completion codes 0, 1 or 2 with a reason code that
// matches them; every input ends with its unit of work backed out or
// committed, its handles closed and the queue drained.
//
// The harness bounds one thing: a waiting get waits at most 9 ms, since a
// get that waits as long as it was asked to on an empty queue is right,
// not a hang.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mqi.h"
#include "mqi_admin.h"

namespace {

const char kQMgr[] = "FUZZQM";
const char kQueue[] = "FUZZ.Q";
constexpr MQLONG kMaxLength = 70000;  // beyond the longest get buffer krq uses

MQHCONN hconn = MQHC_UNUSABLE_HCONN;
MQHOBJ drain = MQHO_UNUSABLE_HOBJ;

// Takes bytes from the front of the input; past its end, zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Take(void* out, size_t length) {
    size_t n = length < size_ ? length : size_;
    if (n > 0) std::memcpy(out, data_, n);
    std::memset(static_cast<char*>(out) + n, 0, length - n);
    data_ += n;
    size_ -= n;
  }
  MQLONG Long() {
    MQLONG value = 0;
    Take(&value, sizeof value);
    return value;
  }
  uint8_t Byte() {
    uint8_t value = 0;
    Take(&value, 1);
    return value;
  }
  const uint8_t* rest() const { return data_; }
  size_t rest_size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A zero-filled heap block of exactly size bytes (at least one, so that a
// zero length still has a valid address).
std::unique_ptr<uint8_t[]> Block(size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size > 0 ? size : 1]);
  std::memset(block.get(), 0, size > 0 ? size : 1);
  return block;
}

// A structure of type T read raw from the input into its own heap block.
template <typename T>
std::unique_ptr<uint8_t[]> RawStructure(Reader* reader) {
  std::unique_ptr<uint8_t[]> block = Block(sizeof(T));
  reader->Take(block.get(), sizeof(T));
  return block;
}

// A length as given (negative ones kept: they must be refused), otherwise
// bounded to kMaxLength.
MQLONG BoundedLength(MQLONG raw) { return raw < 0 ? raw : raw % (kMaxLength + 1); }

// The codes every call must answer with.
void CheckCodes(MQLONG cc, MQLONG rc, const char* call) {
  fuzz::Check(cc == MQCC_OK || cc == MQCC_WARNING || cc == MQCC_FAILED, call);
  fuzz::Check((cc == MQCC_OK) == (rc == MQRC_NONE), call);
  fuzz::Check(rc == MQRC_NONE || (rc >= 2001 && rc <= 2999), call);
}

// Connects and opens the drain handle; aborts when the queue manager made
// at start-up cannot be reached, since nothing would be fuzzed.
void Connect() {
  MQCHAR48 name = {};
  std::memcpy(name, kQMgr, sizeof kQMgr - 1);
  MQLONG cc = 0, rc = 0;
  MQCONN(name, &hconn, &cc, &rc);
  fuzz::Check(cc == MQCC_OK, "MQCONN to the fuzz queue manager failed");
  MQOD od = MQOD_DEFAULT;
  std::memcpy(od.ObjectName, kQueue, sizeof kQueue - 1);
  MQOPEN(hconn, &od, MQOO_INPUT_SHARED, &drain, &cc, &rc);
  fuzz::Check(cc == MQCC_OK, "MQOPEN of the drain handle failed");
}

// Removes every committed message, so no input inherits a full queue.
void Drain() {
  char buffer[16];
  for (int guard = 0; guard < 1000; ++guard) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG;
    MQLONG length = 0, cc = 0, rc = 0;
    MQGET(hconn, drain, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    if (cc == MQCC_FAILED) return;
  }
}

// Opens with the given descriptor and options; returns the handle, or
// MQHO_UNUSABLE_HOBJ when the open failed.
MQHOBJ Open(uint8_t* od, MQLONG options) {
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc = 0, rc = 0;
  MQOPEN(hconn, od, options, &hobj, &cc, &rc);
  CheckCodes(cc, rc, "MQOPEN");
  return cc == MQCC_FAILED ? MQHO_UNUSABLE_HOBJ : hobj;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string data = fuzz::ScratchFolder("mqi");
  setenv("MQI_DATA", data.c_str(), 1);
  mqadmin::AdminStatus status = mqadmin::CreateQueueManager(kQMgr, 1208, true);
  mqadmin::QueueAttributes attributes;
  attributes.max_depth = 100;
  if (status.ok()) status = mqadmin::DefineQueue(kQMgr, kQueue, attributes);
  fuzz::Check(status.ok(), "cannot create the fuzz queue manager");
  Connect();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  MQLONG put_open_options = reader.Long();
  MQLONG get_open_options = reader.Long();
  uint8_t control = reader.Byte();
  std::unique_ptr<uint8_t[]> od = Block(sizeof(MQOD));
  if (control & 1) {
    reader.Take(od.get(), sizeof(MQOD));
  } else {
    MQOD plain = MQOD_DEFAULT;
    std::memcpy(plain.ObjectName, kQueue, sizeof kQueue - 1);
    std::memcpy(od.get(), &plain, sizeof plain);
  }
  std::unique_ptr<uint8_t[]> put_md = RawStructure<MQMD>(&reader);
  std::unique_ptr<uint8_t[]> pmo = RawStructure<MQPMO>(&reader);
  MQLONG put_length = BoundedLength(reader.Long());
  std::unique_ptr<uint8_t[]> get_md = RawStructure<MQMD>(&reader);
  std::unique_ptr<uint8_t[]> gmo = RawStructure<MQGMO>(&reader);
  MQLONG get_length = BoundedLength(reader.Long());

  MQGMO* gmo_fields = reinterpret_cast<MQGMO*>(gmo.get());
  if (gmo_fields->Options & MQGMO_WAIT)
    gmo_fields->WaitInterval = static_cast<MQLONG>(static_cast<uint32_t>(gmo_fields->WaitInterval) %
                                                   10);

  // Real handles, or (control bit 1) the raw option words as handles.
  MQHOBJ put_hobj = Open(od.get(), put_open_options);
  MQHOBJ get_hobj = Open(od.get(), get_open_options);
  MQHOBJ put_target = (control & 2) ? put_open_options : put_hobj;
  MQHOBJ get_target = (control & 2) ? get_open_options : get_hobj;

  MQLONG cc = 0, rc = 0;
  std::unique_ptr<uint8_t[]> body = Block(put_length > 0 ? static_cast<size_t>(put_length) : 0);
  for (MQLONG i = 0; reader.rest_size() > 0 && i < put_length; ++i)
    body[static_cast<size_t>(i)] = reader.rest()[static_cast<size_t>(i) % reader.rest_size()];
  MQPUT(hconn, put_target, put_md.get(), pmo.get(), put_length, body.get(), &cc, &rc);
  CheckCodes(cc, rc, "MQPUT");

  std::unique_ptr<uint8_t[]> buffer = Block(get_length > 0 ? static_cast<size_t>(get_length) : 0);
  MQLONG data_length = -7;
  MQGET(hconn, get_target, get_md.get(), gmo.get(), get_length, buffer.get(), &data_length, &cc,
        &rc);
  CheckCodes(cc, rc, "MQGET");
  if (cc == MQCC_OK) fuzz::Check(data_length >= 0 && data_length <= get_length, "MQGET length");

  bool broken = rc == MQRC_CONNECTION_BROKEN || rc == MQRC_HCONN_ERROR;
  if (control & 4) MQCMIT(hconn, &cc, &rc);
  else MQBACK(hconn, &cc, &rc);
  CheckCodes(cc, rc, "MQCMIT/MQBACK");
  broken = broken || rc == MQRC_CONNECTION_BROKEN || rc == MQRC_HCONN_ERROR;
  for (MQHOBJ* hobj : {&put_hobj, &get_hobj}) {
    if (*hobj == MQHO_UNUSABLE_HOBJ) continue;
    MQCLOSE(hconn, hobj, MQCO_NONE, &cc, &rc);
    CheckCodes(cc, rc, "MQCLOSE");
  }
  if (broken) Connect();
  Drain();
  return 0;
}
