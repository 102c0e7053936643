// mqi_standin.cpp -- a scripted stand-in for the eight MQI calls.
#include "mqi_standin.h"

#include <cstring>
#include <deque>
#include <map>

namespace standin {
namespace {

std::vector<Call> calls;
std::map<std::string, std::deque<Reply>> replies;

// The reply queued for callName, or fallback when none is queued.
Reply NextReply(const std::string& callName, const Reply& fallback) {
  auto it = replies.find(callName);
  if (it == replies.end() || it->second.empty()) return fallback;
  Reply reply = it->second.front();
  it->second.pop_front();
  return reply;
}

}  // namespace

// Records call and hands out its reply's codes; fallback answers a call
// with no reply queued.
Reply Answer(Call call, const Reply& fallback, PMQLONG compCode,
             PMQLONG reason) {
  Reply reply = NextReply(call.name, fallback);
  calls.push_back(std::move(call));
  *compCode = reply.compCode;
  *reason = reply.reason;
  return reply;
}

// Contract in mqi_standin.h.
void Reset() {
  calls.clear();
  replies.clear();
}

// Contract in mqi_standin.h.
void Script(const std::string& callName, const Reply& reply) {
  replies[callName].push_back(reply);
}

// Contract in mqi_standin.h.
const std::vector<Call>& Calls() { return calls; }

// Contract in mqi_standin.h.
std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& call : calls) names.push_back(call.name);
  return names;
}

}  // namespace standin

using standin::Answer;
using standin::Call;
using standin::Reply;

extern "C" {

// Records the connect; the handle is 1 unless scripted.
void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode,
            PMQLONG pReason) {
  Call call;
  call.name = "MQCONN";
  call.qmgrName.assign(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
  Reply reply = Answer(call, Reply{}, pCompCode, pReason);
  if (reply.handle == 0) reply.handle = 1;
  *pHconn = reply.compCode == MQCC_FAILED ? MQHC_UNUSABLE_HCONN : reply.handle;
}

// Records the disconnect and makes the handle unusable on success.
void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  Call call;
  call.name = "MQDISC";
  call.hconn = *pHconn;
  Reply reply = Answer(call, Reply{}, pCompCode, pReason);
  if (reply.compCode == MQCC_OK) *pHconn = MQHC_UNUSABLE_HCONN;
}

// Records the open; handles count up from 101 unless scripted.
void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
            PMQLONG pCompCode, PMQLONG pReason) {
  static MQHOBJ nextHandle = 101;
  const MQOD* objDesc = static_cast<const MQOD*>(pObjDesc);
  Call call;
  call.name = "MQOPEN";
  call.hconn = Hconn;
  call.options = Options;
  call.objectName.assign(objDesc->ObjectName, MQ_Q_NAME_LENGTH);
  call.qmgrName.assign(objDesc->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH);
  Reply reply = Answer(call, Reply{}, pCompCode, pReason);
  if (reply.handle == 0) reply.handle = nextHandle++;
  *pHobj = reply.compCode == MQCC_FAILED ? MQHO_UNUSABLE_HOBJ : reply.handle;
}

// Records the close and makes the handle unusable on success.
void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
             PMQLONG pReason) {
  Call call;
  call.name = "MQCLOSE";
  call.hconn = Hconn;
  call.hobj = *pHobj;
  call.options = Options;
  Reply reply = Answer(call, Reply{}, pCompCode, pReason);
  if (reply.compCode == MQCC_OK) *pHobj = MQHO_UNUSABLE_HOBJ;
}

// Records the get and returns the scripted message: its body (cut to the
// buffer), its Feedback and a fixed MsgId.  No reply queued means 2033.
void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts,
           MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength,
           PMQLONG pCompCode, PMQLONG pReason) {
  MQMD* msgDesc = static_cast<MQMD*>(pMsgDesc);
  const MQGMO* getOptions = static_cast<const MQGMO*>(pGetMsgOpts);
  Call call;
  call.name = "MQGET";
  call.hconn = Hconn;
  call.hobj = Hobj;
  call.options = getOptions->Options;
  call.waitInterval = getOptions->WaitInterval;
  call.bufferLength = BufferLength;
  call.msgDesc = *msgDesc;
  Reply fallback;
  fallback.compCode = MQCC_FAILED;
  fallback.reason = MQRC_NO_MSG_AVAILABLE;
  Reply reply = Answer(call, fallback, pCompCode, pReason);
  if (reply.compCode == MQCC_FAILED) return;
  const MQLONG length = static_cast<MQLONG>(reply.body.size());
  std::memcpy(
      pBuffer, reply.body.data(),
      static_cast<size_t>(length < BufferLength ? length : BufferLength));
  *pDataLength = length;
  msgDesc->Feedback = reply.feedback;
  std::memset(msgDesc->MsgId, 0x5A, sizeof msgDesc->MsgId);
}

// Records the put with its descriptor, options and bytes.
void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
           MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode,
           PMQLONG pReason) {
  const MQPMO* putOptions = static_cast<const MQPMO*>(pPutMsgOpts);
  Call call;
  call.name = "MQPUT";
  call.hconn = Hconn;
  call.hobj = Hobj;
  call.options = putOptions->Options;
  call.context = putOptions->Context;
  call.bufferLength = BufferLength;
  call.msgDesc = *static_cast<const MQMD*>(pMsgDesc);
  if (BufferLength > 0) {
    call.data.assign(static_cast<const char*>(pBuffer),
                     static_cast<size_t>(BufferLength));
  }
  Answer(call, Reply{}, pCompCode, pReason);
}

// Records the commit.
void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  Call call;
  call.name = "MQCMIT";
  call.hconn = Hconn;
  Answer(call, Reply{}, pCompCode, pReason);
}

// Records the back-out.
void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  Call call;
  call.name = "MQBACK";
  call.hconn = Hconn;
  Answer(call, Reply{}, pCompCode, pReason);
}

// The stand-in names no reason codes.
const char* MQReasonName(MQLONG) { return nullptr; }

}  // extern "C"
