// global.cpp -- the one control block of a run, its start state and its end.
//
// The block lives for the whole process.  It owns two heap blocks, the
// output queue table and the message buffer; both are released here and
// nowhere else, so a run frees each exactly once whatever path it took.
#include <cstdlib>
#include <cstring>

#include "krq/krq.h"

struct KRQ_Global KRQ_Global;

// Gives the control block its start state: every byte zero (so MsgDesc is
// all zeros, not MQMD_DEFAULT, and both pointers are null), then IniFile
// "krq.ini" with the rest of the field NUL.  Always returns KRQ_OK.
int32_t Initialize(void) {
  std::memset(&KRQ_Global, 0, sizeof KRQ_Global);
  std::strcpy(KRQ_Global.IniFile, "krq.ini");
  return KRQ_OK;
}

// Releases the message buffer, then the output queue table, when they were
// allocated.  The pointers are reset so that a second call releases
// nothing; nothing else in the control block changes.
void Terminate(void) {
  if (KRQ_Global.MsgBuffer != nullptr) {
    std::free(KRQ_Global.MsgBuffer);
    KRQ_Global.MsgBuffer = nullptr;
  }
  if (KRQ_Global.OutputQs != nullptr) {
    std::free(KRQ_Global.OutputQs);
    KRQ_Global.OutputQs = nullptr;
  }
}
