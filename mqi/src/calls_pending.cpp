// calls_pending.cpp -- MQI entry points that refuse every call until the
// calls over the store land.
#include "mqi.h"

namespace {
// Stands in for the MQI calls with no store behind them: every entry point writes a failed
// completion code and MQRC_Q_MGR_NOT_AVAILABLE through the caller's pointers, which must not be
// null.
void Refuse(PMQLONG cc, PMQLONG rc) {
  *cc = MQCC_FAILED;
  *rc = MQRC_Q_MGR_NOT_AVAILABLE;
}
}  // namespace

extern "C" {
// The handle is set as well, so a caller that ignores the codes does not go on with an
// uninitialised one.
void MQCONN(PMQCHAR, PMQHCONN h, PMQLONG cc, PMQLONG rc) { *h = MQHC_UNUSABLE_HCONN; Refuse(cc, rc); }
void MQDISC(PMQHCONN, PMQLONG cc, PMQLONG rc) { Refuse(cc, rc); }
void MQOPEN(MQHCONN, PMQVOID, MQLONG, PMQHOBJ h, PMQLONG cc, PMQLONG rc) { *h = MQHO_UNUSABLE_HOBJ; Refuse(cc, rc); }
void MQCLOSE(MQHCONN, PMQHOBJ, MQLONG, PMQLONG cc, PMQLONG rc) { Refuse(cc, rc); }
void MQGET(MQHCONN, MQHOBJ, PMQVOID, PMQVOID, MQLONG, PMQVOID, PMQLONG, PMQLONG cc, PMQLONG rc) { Refuse(cc, rc); }
void MQPUT(MQHCONN, MQHOBJ, PMQVOID, PMQVOID, MQLONG, PMQVOID, PMQLONG cc, PMQLONG rc) { Refuse(cc, rc); }
void MQCMIT(MQHCONN, PMQLONG cc, PMQLONG rc) { Refuse(cc, rc); }
void MQBACK(MQHCONN, PMQLONG cc, PMQLONG rc) { Refuse(cc, rc); }
}
