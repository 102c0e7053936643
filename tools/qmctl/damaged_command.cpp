// damaged_command.cpp -- the messages a store set aside: listed, restored
// to their queue once their bytes are sound again, or discarded.
#include <cctype>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "fixed_field.h"
#include "message_format.h"
#include "report.h"
#include "text_table.h"

namespace qmctl {
namespace {

using Json = nlohmann::ordered_json;

// "queue manager QM1", or "the default queue manager" for an empty name.
std::string QMgrLabel(const std::string& qmgr) {
  return qmgr.empty() ? "the default queue manager" : "queue manager " + qmgr;
}

// True when `text` is `count` decimal digits.
bool AllDigits(const std::string& text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The descriptor's put date and time (UTC) as "2026-12-18T21:03:39.92Z"; a
// descriptor whose fields are not a date and a time (they may be the damaged
// bytes) shows them as they are, "" when blank.
std::string PutTimeText(const MQMD& md) {
  std::string date = TrimField(md.PutDate, sizeof md.PutDate);
  std::string time = TrimField(md.PutTime, sizeof md.PutTime);
  if (!AllDigits(date, 8) || !AllDigits(time, 8)) {
    return Printable(TrimBlanks(date + " " + time));
  }
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" +
         time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2) + "." +
         time.substr(6, 2) + "Z";
}

// One set-aside message as a JSON object; "descriptor" holds its MQMD fields
// as get --json writes them.
Json ToJson(const mqadmin::SetAsideMessage& message) {
  Json descriptor = MessageToJson(message.md, nullptr, 0);
  descriptor.erase("DataLength");
  descriptor.erase("Data");
  return Json{{"id", message.id},
              {"queue", message.queue},
              {"length", message.length},
              {"intact", message.intact},
              {"put_time", PutTimeText(message.md)},
              {"reason", message.reason},
              {"descriptor", descriptor}};
}

// Prints the table of `messages`, or a line saying there are none.
void PrintHuman(const std::vector<mqadmin::SetAsideMessage>& messages) {
  if (messages.empty()) {
    std::printf("no set-aside messages\n");
    return;
  }
  std::vector<TableRow> rows;
  for (const auto& m : messages) {
    rows.push_back({std::to_string(m.id), m.queue.empty() ? "(gone)" : m.queue,
                    std::to_string(m.length), m.intact ? "yes" : "no", PutTimeText(m.md),
                    Printable(m.reason)});
  }
  PrintTable(stdout, {"ID", "QUEUE", "LENGTH", "INTACT", "PUTTIME", "REASON"}, rows);
}

// The listed message whose id is `id`, or null.
const mqadmin::SetAsideMessage* Find(const std::vector<mqadmin::SetAsideMessage>& messages,
                                     int64_t id) {
  for (const auto& m : messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Restores (`restore`) or discards message `id` and says so in one line.
int Handle(const std::string& qmgr, int64_t id, bool restore) {
  const std::string what = std::string(restore ? "restore" : "discard") + " set-aside message " +
                           std::to_string(id) + " on " + QMgrLabel(qmgr);
  std::vector<mqadmin::SetAsideMessage> messages;
  mqadmin::AdminStatus status = mqadmin::ListSetAside(qmgr, &messages);
  if (!status.ok()) {
    ReportAdminFailure(what, status);
    return kExitFailure;
  }
  // Looked up before the call, which takes the message off the list; one
  // not listed is left for the call to refuse (or to find, if it was set
  // aside meanwhile, when the line cannot say more than its id).
  const mqadmin::SetAsideMessage* found = Find(messages, id);
  std::string line = std::string(restore ? "restored" : "discarded") + " message " +
                     std::to_string(id);
  if (found != nullptr && restore) {
    line += " to queue " + found->queue;
  } else if (found != nullptr) {
    line += " (" + std::to_string(found->length) + " bytes) of ";
    line += found->queue.empty() ? "a queue that is gone" : "queue " + found->queue;
  }
  status = restore ? mqadmin::RestoreSetAside(qmgr, id) : mqadmin::DiscardSetAside(qmgr, id);
  if (!status.ok()) {
    ReportAdminFailure(what, status);
    return kExitFailure;
  }
  std::printf("%s\n", line.c_str());
  return kExitOk;
}

}  // namespace

// Lists the set-aside messages, or restores or discards one.
int DamagedCommand(const DamagedOptions& options) {
  if (options.restore) return Handle(options.qmgr, *options.restore, true);
  if (options.discard) return Handle(options.qmgr, *options.discard, false);
  std::vector<mqadmin::SetAsideMessage> messages;
  mqadmin::AdminStatus status = mqadmin::ListSetAside(options.qmgr, &messages);
  if (!status.ok()) {
    ReportAdminFailure("list set-aside messages on " + QMgrLabel(options.qmgr), status);
    return kExitFailure;
  }
  if (!options.json) {
    PrintHuman(messages);
    return kExitOk;
  }
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(ToJson(m));
  std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  return kExitOk;
}

}  // namespace qmctl
