// report.cpp -- the parameters in force, written to the log.
//
// One record per parameter, labels padded so that every colon stands in
// column 22 of the text.  Name fields are fixed 48-character fields with no
// terminator when full, so each is copied into a terminated buffer before
// it is printed; the fields themselves stay as they are.
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "krq/krq.h"
#include "log/log.h"

namespace {

// Room for a whole name field and its terminator.
constexpr size_t kNameSize = MQ_Q_NAME_LENGTH + 1;

// Copies the 48 characters of field into name (kNameSize characters),
// terminates it after the 48th and removes trailing blanks.
void PrepareName(const MQCHAR* field, char* name) {
  std::memcpy(name, field, kNameSize - 1);
  name[kNameSize - 1] = '\0';
  RemoveTrailingBlanks(name);
}

}  // namespace

// Logs the parameter report at level 0: the switches, sizes, archive file,
// names and the output queues by their position in the packed table (only
// while the table exists), then the optional keys that the file sets.
// Changes nothing but MsgText.
void Print_KRQ_Global(void) {
  char name[kNameSize];

  LogIt(LOG_INFO, __LINE__,
        "The following are the parameters used for this execution.");
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   DestructiveGet    : %c", KRQ_Global.DestructiveGet[0]);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   GetWithConvert    : %c", KRQ_Global.GetWithConvert[0]);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   Get Buffer Size   : %d", KRQ_Global.GetBufferSize);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   OpenInputQShared  : %c", KRQ_Global.OpenInputQShared[0]);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   TimeOut value     : %d", KRQ_Global.TimeOut);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   UseArchive        : %c", KRQ_Global.UseArchive[0]);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   ArchiveFile       : %s", KRQ_Global.ArchiveFile);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);

  PrepareName(KRQ_Global.QMgrName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   Queue Manager Name: %s", name);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  PrepareName(KRQ_Global.InputQName, name);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   Input Queue Name  : %s", name);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                "   Output Queue Count: %d", KRQ_Global.OutputQCount);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);

  for (MQLONG index = 0;
       KRQ_Global.OutputQs != nullptr && index < KRQ_Global.OutputQCount;
       index++) {
    PrepareName(KRQ_Global.OutputQs[index].QName, name);
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "   Output Queue #%02d  : %s", index + 1, name);
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  }
  ReportOptionalKeys();
}
