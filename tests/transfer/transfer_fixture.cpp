// transfer_fixture.cpp -- see transfer_fixture.h.
#include "transfer_fixture.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krq/krq.h"
#include "log_lines.h"
#include "support/temp_dir.h"
#include "transfer/transfer.h"

namespace transfertest {

void SetName(MQCHAR* field, const char* text) {
  // Clearing first leaves no tail of a longer earlier name. Text may fill all 48 characters, which
  // leaves no NUL, but must not be longer.
  std::memset(field, 0, MQ_Q_NAME_LENGTH);
  std::memcpy(field, text, std::strlen(text));
}

void SetSwitch(char* field, char value) {
  field[0] = value;
  field[1] = '\0';
}

standin::Reply Message(const std::string& body, MQLONG feedback) {
  standin::Reply reply;
  reply.body = body;
  reply.feedback = feedback;
  return reply;
}

standin::Reply Failure(MQLONG compCode, MQLONG reason) {
  standin::Reply reply;
  reply.compCode = compCode;
  reply.reason = reason;
  return reply;
}

void TransferFixture::SetUp() {
  dir_ = testsupport::MakeTempDir("krq-transfer-");
  ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);
  setenv("MQI_DATA", dir_.c_str(), 1);
  standin::Reset();
  Initialize();
  std::snprintf(KRQ_Global.LogFile, sizeof KRQ_Global.LogFile, "%s",
                (dir_ + "/krq.log").c_str());
  std::snprintf(KRQ_Global.ArchiveFile, sizeof KRQ_Global.ArchiveFile, "%s",
                (dir_ + "/archive").c_str());
  SetSwitch(KRQ_Global.PerformLogging, 'N');
  SetSwitch(KRQ_Global.DestructiveGet, 'Y');
  SetSwitch(KRQ_Global.GetWithConvert, 'N');
  SetSwitch(KRQ_Global.UseArchive, 'N');
  SetSwitch(KRQ_Global.OpenInputQShared, 'Y');
  SetName(KRQ_Global.QMgrName, "QM1");
  SetName(KRQ_Global.InputQName, "IN");
  KRQ_Global.GetBufferSize = 64;
  KRQ_Global.TimeOut = 1;
  KRQ_Global.Connected = 1;
  KRQ_Global.Hcon = kHcon;
  KRQ_Global.InputQOpen = 1;
  KRQ_Global.InputHobj = kInputHobj;
  SetOutputQueues({"OUT1", "OUT2"});
}

void TransferFixture::TearDown() {
  Terminate();
  testsupport::RemoveTree(dir_);
  unsetenv("MQI_DATA");
}

// GoogleTest calls SetUp once per test, so a loop over cases calls this to get an empty log and
// call list each time.
void TransferFixture::Restart() {
  TearDown();
  SetUp();
}

void TransferFixture::SetOutputQueues(const std::vector<const char*>& names) {
  std::free(KRQ_Global.OutputQs);
  // The extra zeroed record keeps the allocation non-empty even when names is empty.
  KRQ_Global.OutputQs = static_cast<OutputQ*>(
      std::calloc(names.size() + 1, sizeof(OutputQ)));
  for (size_t i = 0; i < names.size(); ++i) {
    OutputQ& record = KRQ_Global.OutputQs[i];
    record.IsOpen = 1;
    // Handles follow the position: OUT2 at index 1 gets 202.
    record.Hobj = static_cast<MQHOBJ>(201 + i);
    SetName(record.QName, names[i]);
  }
  KRQ_Global.OutputQCount = static_cast<int32_t>(names.size());
}

Lines TransferFixture::LogLines() { return MaskedLogLines(dir_ + "/krq.log"); }

}  // namespace transfertest
