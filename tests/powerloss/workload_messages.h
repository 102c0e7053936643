// workload_messages.h -- the messages of the power-loss workload and the
// acknowledgement lines it writes, shared by the workload and the checker.
#ifndef TESTS_POWERLOSS_WORKLOAD_MESSAGES_H
#define TESTS_POWERLOSS_WORKLOAD_MESSAGES_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mqi.h"

namespace powerloss {

inline constexpr const char* kQueueManager = "PLQM";
inline constexpr const char* kInput = "IN";
inline constexpr const char* kOutputs[] = {"OUT1", "OUT2"};

// Message n's MsgId: "PL-<n>" NUL-padded to 24 bytes.
inline std::string MessageId(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "PL-%06d", n);
  std::string text(id);
  text.resize(MQ_MSG_ID_LENGTH, '\0');
  return text;
}

// The number in a MsgId made by MessageId, or -1.
inline int MessageNumber(const std::string& msg_id) {
  if (msg_id.size() != MQ_MSG_ID_LENGTH || msg_id.compare(0, 3, "PL-") != 0) return -1;
  char* end = nullptr;
  long n = std::strtol(msg_id.c_str() + 3, &end, 10);
  if (end != msg_id.c_str() + 9 || n < 0 || n > 999999) return -1;
  for (size_t i = 9; i < msg_id.size(); ++i)
    if (msg_id[i] != '\0') return -1;
  return static_cast<int>(n);
}

// Message n's body: 1,500 to 6,000 bytes that differ from every other
// message's in length and content, with runs of every byte value.
inline std::string MessageBody(int n) {
  std::string body = "power-loss message " + std::to_string(n) + " ";
  size_t length = 1500 + static_cast<size_t>(n) * 977 % 4500;
  for (size_t i = body.size(); i < length; ++i)
    body.push_back(static_cast<char>((static_cast<size_t>(n) * 131 + i / 16 * 7) & 0xff));
  return body;
}

// The acknowledgement lines, "<verb> <n>\n", one per call that returned
// successfully: a put committed (or made outside a unit of work), a get
// inside the unit of work that moves the message, the move committed, the
// move backed out.
inline constexpr const char* kPutVerb = "put";
inline constexpr const char* kGotVerb = "got";
inline constexpr const char* kMovedVerb = "moved";
inline constexpr const char* kBackedOutVerb = "backedout";

}  // namespace powerloss

#endif  // TESTS_POWERLOSS_WORKLOAD_MESSAGES_H
