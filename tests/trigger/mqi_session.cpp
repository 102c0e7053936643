// mqi_session.cpp -- the test's own connection to the queue manager.
#include "mqi_session.h"

#include <cstring>

namespace trigger_test {

namespace {

// Copies `text` into a fixed MQI name field, NUL-padded.
void SetName(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  // A name that fills or exceeds the field is cut to `size` bytes and gets no final NUL; MQI names
  // are fixed-length, so none is needed.
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

// A longer message makes MQGET fail as truncated, which ends BrowseAll with that reason.
constexpr MQLONG kBrowseBufferSize = 65536;

}  // namespace

MqiSession::~MqiSession() { Disconnect(); }

MQLONG MqiSession::Connect(const std::string& qmgr) {
  MQCHAR name[MQ_Q_MGR_NAME_LENGTH];
  SetName(name, sizeof name, qmgr);
  // Both start as failures, so a call that left them unset could not pass for success; the other
  // methods do the same.
  MQLONG cc = MQCC_FAILED, reason = MQRC_UNEXPECTED_ERROR;
  MQCONN(name, &hconn_, &cc, &reason);
  return reason;
}

MQLONG MqiSession::Open(const std::string& queue, MQLONG options, MQHOBJ* hobj) {
  MQOD od = MQOD_DEFAULT;
  SetName(od.ObjectName, sizeof od.ObjectName, queue);
  MQLONG cc = MQCC_FAILED, reason = MQRC_UNEXPECTED_ERROR;
  MQOPEN(hconn_, &od, options, hobj, &cc, &reason);
  return reason;
}

MQLONG MqiSession::Put(MQHOBJ hobj, const std::string& body, bool syncpoint) {
  MQMD md = MQMD_DEFAULT;
  std::memcpy(md.Format, MQFMT_STRING, sizeof md.Format);
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = syncpoint ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT;
  MQLONG cc = MQCC_FAILED, reason = MQRC_UNEXPECTED_ERROR;
  // MQPUT takes a non-const buffer but only reads it.
  MQPUT(hconn_, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char*>(body.data()),
        &cc, &reason);
  return reason;
}

MQLONG MqiSession::Commit() {
  MQLONG cc = MQCC_FAILED, reason = MQRC_UNEXPECTED_ERROR;
  MQCMIT(hconn_, &cc, &reason);
  return reason;
}

MQLONG MqiSession::Backout() {
  MQLONG cc = MQCC_FAILED, reason = MQRC_UNEXPECTED_ERROR;
  MQBACK(hconn_, &cc, &reason);
  return reason;
}

// Disconnecting also closes every queue still open on the connection.
MQLONG MqiSession::Disconnect() {
  if (hconn_ == MQHC_UNUSABLE_HCONN) return MQRC_NONE;
  MQLONG cc = MQCC_FAILED, reason = MQRC_UNEXPECTED_ERROR;
  MQDISC(&hconn_, &cc, &reason);
  // Cleared even when MQDISC fails, so the destructor does not disconnect a second time.
  hconn_ = MQHC_UNUSABLE_HCONN;
  return reason;
}

// 2033 after the last message is the normal end of the walk.
MQLONG MqiSession::BrowseAll(const std::string& queue, std::vector<std::string>* bodies) {
  bodies->clear();
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG reason = Open(queue, MQOO_BROWSE, &hobj);
  if (reason != MQRC_NONE) return reason;
  std::vector<char> buffer(kBrowseBufferSize);
  for (;;) {
    // A fresh descriptor for each pass: MQGET stores the returned message's MsgId and CorrelId in
    // it, and the next call would match on them and find nothing more.
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_BROWSE_NEXT | MQGMO_NO_WAIT;
    MQLONG length = 0, cc = MQCC_FAILED;
    reason = MQRC_UNEXPECTED_ERROR;
    MQGET(hconn_, hobj, &md, &gmo, kBrowseBufferSize, buffer.data(), &length, &cc, &reason);
    if (reason != MQRC_NONE) break;
    bodies->emplace_back(buffer.data(), static_cast<size_t>(length));
  }
  // The close has its own reason, so it cannot overwrite the one that ended the loop.
  MQLONG cc = MQCC_FAILED, close_reason = MQRC_UNEXPECTED_ERROR;
  MQCLOSE(hconn_, &hobj, MQCO_NONE, &cc, &close_reason);
  // On any other reason the bodies read so far stay in `bodies`.
  if (reason != MQRC_NO_MSG_AVAILABLE) return reason;
  return close_reason;
}

}  // namespace trigger_test
