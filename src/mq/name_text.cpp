// name_text.cpp -- a 48-character MQI name field as text for a log line.
#include "mq/name_text.h"

#include <cstring>

#include "config/config.h"

// Contract in name_text.h.
void NameText(const MQCHAR* field, char* text) {
  std::memcpy(text, field, MQ_Q_NAME_LENGTH);
  text[MQ_Q_NAME_LENGTH] = '\0';
  RemoveTrailingBlanks(text);
}
