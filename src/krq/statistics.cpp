// statistics.cpp -- the report that ends every run.
#include <cstdio>

#include "krq/krq.h"
#include "log/log.h"

// Logs the four statistics records at level 0: the heading, the messages
// read and written, and the stop record, which is always the last record a
// run writes.  Uses MsgText for the two counted lines.  With a backout
// queue named, a fifth record before the stop record counts the messages
// set aside: moved, or skipped in browse mode.
void PrintStatistics(void) {
  LogIt(LOG_INFO, __LINE__, "Statistics of this executions:");
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   Messages Read     : %d", KRQ_Global.MessagesRead);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   Messages Written  : %d", KRQ_Global.MessagesWritten);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  if (KRQ_Global.BackoutQName[0] != '\0') {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  KRQ_Global.DestructiveGet[0] == 'Y'
                      ? "   Messages Moved    : %d"
                      : "   Messages Skipped  : %d",
                  KRQ_Global.MessagesMoved);
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  }
  LogIt(LOG_INFO, __LINE__, "KRQ is now stopping.");
}
