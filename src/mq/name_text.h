// name_text.h -- a 48-character MQI name field as text for a log line.
#ifndef KRQ_MQ_NAME_TEXT_H
#define KRQ_MQ_NAME_TEXT_H

#include "mqi.h"

// Room for a whole name field and its terminator.
constexpr int kNameTextSize = MQ_Q_NAME_LENGTH + 1;

// Copies all 48 characters of field into text (kNameTextSize characters),
// terminates it after the 48th and removes trailing blanks.  A full field
// has no terminator of its own, so it must never be printed directly; the
// field itself is left untouched because the MQI receives it as it stands.
void NameText(const MQCHAR* field, char* text);

#endif  // KRQ_MQ_NAME_TEXT_H
