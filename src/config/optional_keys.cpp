// optional_keys.cpp -- the configuration keys beyond the standard set.
//
// Every one of them is off when its key is missing, so a file without them
// gives the standard run.  They are looked up after every standard key, so
// the standard lookups keep their order, and they are shown in the
// parameter report only when the file sets them.  Keys are matched as
// prefixes of a line: no optional key is a prefix of any other key, nor
// any other key a prefix of one of them (checked by the tests through
// kOptionalKeys).
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "krq/krq.h"
#include "log/log.h"
#include "mq/name_text.h"

// Contract in config.h.  The order is the order of the lookups and of the
// report.
const char* const kOptionalKeys[kOptionalKeyCount] = {
    "MessagesPerCommit", "MaxMessages",      "MaxRate",
    "BackoutQName",      "BackoutThreshold", "StatisticsInterval"};

namespace {

// A value the integer lookup never returns for a key line with a value:
// it has no sign, so it stands for "missing, or nothing after the =".
constexpr int32_t kNotSet = -1;

// Looks up the integer key; when the file sets it, stores the value in
// *field and the key's bit in OptionalKeysSet, else stores defaultValue.
void LoadOptionalInt(const char* key, int32_t bit, int32_t defaultValue,
                     MQLONG* field) {
  const int32_t value = GetProfileInt(key, kNotSet, KRQ_Global.IniFile,
                                      KRQ_Global.SequenceNumberFlag);
  if (value == kNotSet) {
    *field = defaultValue;
    return;
  }
  *field = value;
  KRQ_Global.OptionalKeysSet |= bit;
}

// Logs one report record "   <label>: <value>" for an integer.
void ReportInt(const char* label, MQLONG value) {
  std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText, "   %s: %d",
                label, value);
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
}

// True when the file set the key of bit.
bool IsSet(int32_t bit) { return (KRQ_Global.OptionalKeysSet & bit) != 0; }

}  // namespace

// Contract in config.h.
void LoadOptionalKeys(void) {
  KRQ_Global.OptionalKeysSet = 0;
  LoadOptionalInt("MessagesPerCommit", KRQ_KEY_MESSAGES_PER_COMMIT, 1,
                  &KRQ_Global.MessagesPerCommit);
  LoadOptionalInt("MaxMessages", KRQ_KEY_MAX_MESSAGES, 0,
                  &KRQ_Global.MaxMessages);
  LoadOptionalInt("MaxRate", KRQ_KEY_MAX_RATE, 0, &KRQ_Global.MaxRate);
  // An empty name means no backout queue, as a missing one does.
  if (GetProfileString("BackoutQName", "", KRQ_Global.BackoutQName,
                       MQ_Q_NAME_LENGTH, KRQ_Global.IniFile,
                       KRQ_Global.SequenceNumberFlag) != 0) {
    KRQ_Global.OptionalKeysSet |= KRQ_KEY_BACKOUT_Q_NAME;
  }
  LoadOptionalInt("BackoutThreshold", KRQ_KEY_BACKOUT_THRESHOLD, 0,
                  &KRQ_Global.BackoutThreshold);
  LoadOptionalInt("StatisticsInterval", KRQ_KEY_STATISTICS_INTERVAL, 0,
                  &KRQ_Global.StatisticsInterval);
}

// Contract in config.h.  Labels are padded like the standard records, so
// that every colon stands in column 22 of the text.
void ReportOptionalKeys(void) {
  if (IsSet(KRQ_KEY_MESSAGES_PER_COMMIT)) {
    ReportInt("MessagesPerCommit ", KRQ_Global.MessagesPerCommit);
  }
  if (IsSet(KRQ_KEY_MAX_MESSAGES)) {
    ReportInt("MaxMessages       ", KRQ_Global.MaxMessages);
  }
  if (IsSet(KRQ_KEY_MAX_RATE)) ReportInt("MaxRate           ", KRQ_Global.MaxRate);
  if (IsSet(KRQ_KEY_BACKOUT_Q_NAME)) {
    char name[kNameTextSize];
    NameText(KRQ_Global.BackoutQName, name);
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "   BackoutQName      : %s", name);
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  }
  if (IsSet(KRQ_KEY_BACKOUT_THRESHOLD)) {
    ReportInt("BackoutThreshold  ", KRQ_Global.BackoutThreshold);
  }
  if (IsSet(KRQ_KEY_STATISTICS_INTERVAL)) {
    ReportInt("StatisticsInterval", KRQ_Global.StatisticsInterval);
  }
}
