// optional_keys.cpp -- the configuration keys beyond the standard set.
//
// Every one of them is off when its key is missing or has no value, so a
// file without them gives the standard run.  An integer value must be
// digits only, in the key's range: anything else is refused before any get
// rather than silently read as "off", which is what a typing error would
// otherwise turn the key into.  They are looked up after every standard key, so
// the standard lookups keep their order, and they are shown in the
// parameter report only when the file sets them.  Keys are matched as
// prefixes of a line: no optional key is a prefix of any other key, nor
// any other key a prefix of one of them (checked by the tests through
// kOptionalKeys).
#include <cstdint>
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

// Values are looked up as text of at most this many characters, so that a
// value which is no number can be shown as it was written.
constexpr int32_t kValueSize = 256;

// Returns true and the value in *number when text is one or more decimal
// digits, nothing else, whose value lies in [low, high].  No sign, no
// fraction, no trailing letters: those are typing errors, not numbers.
bool ParseCount(const char* text, int32_t low, int32_t high,
                int32_t* number) {
  if (text[0] == '\0') return false;
  int64_t value = 0;
  for (const char* digit = text; *digit != '\0'; digit++) {
    if (*digit < '0' || *digit > '9') return false;
    value = value * 10 + (*digit - '0');
    if (value > high) return false;
  }
  if (value < low) return false;
  *number = static_cast<int32_t>(value);
  return true;
}

// Looks up the integer key.  Missing, or with nothing but blanks after its
// "=", it stores offValue in *field and is not marked.  Otherwise it is
// marked in OptionalKeysSet; a value of digits in [low, high] is stored,
// and any other value leaves offValue in *field, marks the key in
// OptionalKeysBad and, for the first such key, writes the refusal text
// ("what" names the unit) into OptionalRefusal for the transfer to log.
void LoadOptionalInt(const char* key, int32_t bit, int32_t offValue,
                     int32_t low, int32_t high, const char* what,
                     MQLONG* field) {
  char text[kValueSize];
  *field = offValue;
  if (GetProfileString(key, "", text, kValueSize, KRQ_Global.IniFile,
                       KRQ_Global.SequenceNumberFlag) == 0) {
    return;
  }
  KRQ_Global.OptionalKeysSet |= bit;
  int32_t number = 0;
  if (ParseCount(text, low, high, &number)) {
    *field = number;
    return;
  }
  KRQ_Global.OptionalKeysBad |= bit;
  if (KRQ_Global.OptionalRefusal[0] != '\0') return;
  std::snprintf(KRQ_Global.OptionalRefusal,
                sizeof KRQ_Global.OptionalRefusal,
                "*** Fatal Error: %s %s is not a usable %s (%d to %d)! ***",
                key, text, what, low, high);
}

// Logs one report record "   <label>: <value>" for the integer key of
// bit; a value that is no usable number is shown as the file writes it,
// looked up again, since that is what the refusal names.
void ReportInt(const char* label, const char* key, int32_t bit,
               MQLONG value) {
  if ((KRQ_Global.OptionalKeysBad & bit) != 0) {
    char text[kValueSize];
    (void)GetProfileString(key, "", text, kValueSize, KRQ_Global.IniFile,
                           KRQ_Global.SequenceNumberFlag);
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText, "   %s: %s",
                  label, text);
  } else {
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText, "   %s: %d",
                  label, value);
  }
  LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
}

// True when the file set the key of bit.
bool IsSet(int32_t bit) { return (KRQ_Global.OptionalKeysSet & bit) != 0; }

}  // namespace

// Contract in config.h.
void LoadOptionalKeys(void) {
  KRQ_Global.OptionalKeysSet = 0;
  KRQ_Global.OptionalKeysBad = 0;
  KRQ_Global.OptionalRefusal[0] = '\0';
  LoadOptionalInt("MessagesPerCommit", KRQ_KEY_MESSAGES_PER_COMMIT, 1, 1,
                  INT32_MAX, "number of messages per commit",
                  &KRQ_Global.MessagesPerCommit);
  LoadOptionalInt("MaxMessages", KRQ_KEY_MAX_MESSAGES, 0, 0, INT32_MAX,
                  "number of messages", &KRQ_Global.MaxMessages);
  // One get a nanosecond is as fast as the pacing clock can space them.
  LoadOptionalInt("MaxRate", KRQ_KEY_MAX_RATE, 0, 0, 1000000000,
                  "number of gets per second", &KRQ_Global.MaxRate);
  // An empty name means no backout queue, as a missing one does.
  if (GetProfileString("BackoutQName", "", KRQ_Global.BackoutQName,
                       MQ_Q_NAME_LENGTH, KRQ_Global.IniFile,
                       KRQ_Global.SequenceNumberFlag) != 0) {
    KRQ_Global.OptionalKeysSet |= KRQ_KEY_BACKOUT_Q_NAME;
  }
  LoadOptionalInt("BackoutThreshold", KRQ_KEY_BACKOUT_THRESHOLD, 0, 0,
                  INT32_MAX, "backout count", &KRQ_Global.BackoutThreshold);
  LoadOptionalInt("StatisticsInterval", KRQ_KEY_STATISTICS_INTERVAL, 0, 0,
                  INT32_MAX, "number of seconds",
                  &KRQ_Global.StatisticsInterval);
}

// Contract in config.h.  Labels are padded like the standard records, so
// that every colon stands in column 22 of the text.
void ReportOptionalKeys(void) {
  if (IsSet(KRQ_KEY_MESSAGES_PER_COMMIT)) {
    ReportInt("MessagesPerCommit ", "MessagesPerCommit",
              KRQ_KEY_MESSAGES_PER_COMMIT, KRQ_Global.MessagesPerCommit);
  }
  if (IsSet(KRQ_KEY_MAX_MESSAGES)) {
    ReportInt("MaxMessages       ", "MaxMessages", KRQ_KEY_MAX_MESSAGES,
              KRQ_Global.MaxMessages);
  }
  if (IsSet(KRQ_KEY_MAX_RATE)) {
    ReportInt("MaxRate           ", "MaxRate", KRQ_KEY_MAX_RATE,
              KRQ_Global.MaxRate);
  }
  if (IsSet(KRQ_KEY_BACKOUT_Q_NAME)) {
    char name[kNameTextSize];
    NameText(KRQ_Global.BackoutQName, name);
    std::snprintf(KRQ_Global.MsgText, sizeof KRQ_Global.MsgText,
                  "   BackoutQName      : %s", name);
    LogIt(LOG_INFO, __LINE__, KRQ_Global.MsgText);
  }
  if (IsSet(KRQ_KEY_BACKOUT_THRESHOLD)) {
    ReportInt("BackoutThreshold  ", "BackoutThreshold",
              KRQ_KEY_BACKOUT_THRESHOLD, KRQ_Global.BackoutThreshold);
  }
  if (IsSet(KRQ_KEY_STATISTICS_INTERVAL)) {
    ReportInt("StatisticsInterval", "StatisticsInterval",
              KRQ_KEY_STATISTICS_INTERVAL, KRQ_Global.StatisticsInterval);
  }
}
