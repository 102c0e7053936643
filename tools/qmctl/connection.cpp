// connection.cpp -- RAII ownership of an MQI connection and object handle.
#include "connection.h"

#include "fixed_field.h"

namespace qmctl {

// Backs out and disconnects whatever is still held.
Connection::~Connection() { Disconnect(); }

// MQCONN with the name in a NUL-padded 48-character field.
MQLONG Connection::Connect(const std::string& name) {
  if (connected_) return MQRC_ALREADY_CONNECTED;
  char field[MQ_Q_MGR_NAME_LENGTH];
  if (!FillField(field, sizeof field, name, '\0')) return MQRC_Q_MGR_NAME_ERROR;
  MQLONG cc = MQCC_FAILED;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  MQCONN(field, &hconn_, &cc, &reason);
  if (cc == MQCC_FAILED) {
    hconn_ = MQHC_UNUSABLE_HCONN;
    return reason != MQRC_NONE ? reason : MQRC_UNEXPECTED_ERROR;
  }
  connected_ = true;
  return MQRC_NONE;
}

// MQCMIT; a warning (none is defined for it here) counts as success.
MQLONG Connection::Commit() {
  if (!connected_) return MQRC_HCONN_ERROR;
  MQLONG cc = MQCC_FAILED;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  MQCMIT(hconn_, &cc, &reason);
  return cc == MQCC_FAILED ? reason : MQRC_NONE;
}

// MQBACK.
MQLONG Connection::Backout() {
  if (!connected_) return MQRC_HCONN_ERROR;
  MQLONG cc = MQCC_FAILED;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  MQBACK(hconn_, &cc, &reason);
  return cc == MQCC_FAILED ? reason : MQRC_NONE;
}

// Backs out first: MQDISC would commit what is left.  The back-out result
// is not reported; if it failed the disconnect reports the broken
// connection anyway.
MQLONG Connection::Disconnect() {
  if (!connected_) return MQRC_NONE;
  Backout();
  MQLONG cc = MQCC_FAILED;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  MQDISC(&hconn_, &cc, &reason);
  connected_ = false;
  hconn_ = MQHC_UNUSABLE_HCONN;
  return cc == MQCC_FAILED ? reason : MQRC_NONE;
}

// Closes a still open handle.
QueueHandle::~QueueHandle() { Close(); }

// MQOPEN of a local queue on the connected queue manager.
MQLONG QueueHandle::Open(const std::string& name, MQLONG options) {
  if (open_) return MQRC_HOBJ_ERROR;
  MQOD od = MQOD_DEFAULT;
  if (!FillField(od.ObjectName, sizeof od.ObjectName, name, '\0')) {
    return MQRC_UNKNOWN_OBJECT_NAME;
  }
  MQLONG cc = MQCC_FAILED;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  MQOPEN(connection_.hconn(), &od, options, &hobj_, &cc, &reason);
  if (cc == MQCC_FAILED) {
    hobj_ = MQHO_UNUSABLE_HOBJ;
    return reason != MQRC_NONE ? reason : MQRC_UNEXPECTED_ERROR;
  }
  open_ = true;
  return MQRC_NONE;
}

// MQCLOSE; the handle counts as closed whatever the outcome, as it cannot
// be used again either way.
MQLONG QueueHandle::Close() {
  if (!open_) return MQRC_NONE;
  MQLONG cc = MQCC_FAILED;
  MQLONG reason = MQRC_UNEXPECTED_ERROR;
  MQCLOSE(connection_.hconn(), &hobj_, MQCO_NONE, &cc, &reason);
  open_ = false;
  hobj_ = MQHO_UNUSABLE_HOBJ;
  return cc == MQCC_FAILED ? reason : MQRC_NONE;
}

}  // namespace qmctl
