// report.cpp -- error lines on standard error.
#include "report.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace qmctl {

// Formats a reason code with its published name.
std::string ReasonText(MQLONG reason) {
  const char* name = MQReasonName(reason);
  std::string text = std::to_string(reason);
  text += name != nullptr ? std::string(" ") + name : " (unknown reason code)";
  return text;
}

// Replaces control characters so the text stays on one line: a line end
// or tab (a server's message in several lines) becomes one blank, any
// other control character "?".
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (u < 0x20 || u == 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

static bool json_errors = false;

void SetJsonErrors(bool on) { json_errors = on; }

bool JsonOutput() { return json_errors; }

// One line, flushed: a script reading it sees it before the exit.
void PrintJsonResult(const nlohmann::ordered_json& result) {
  std::string line = result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Writes one whole line with a single call, so lines of concurrent
// processes sharing a terminal do not interleave mid-line.
static void WriteText(std::string_view text) {
  std::string line = "qmctl: ";
  line += Printable(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// An error line: text, or a JSON object when --json was given.
static void WriteError(std::string_view text, MQLONG reason = MQRC_NONE) {
  if (!json_errors) {
    WriteText(text);
    return;
  }
  nlohmann::ordered_json error{{"error", std::string(text)}};
  if (reason != MQRC_NONE) {
    error["reason"] = reason;
    const char* name = MQReasonName(reason);
    error["reason_name"] = name != nullptr ? name : "";
  }
  std::string line = error.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                     "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Writes "<context>: <reason text><note>".
void ReportReason(std::string_view context, MQLONG reason, std::string_view note) {
  std::string text(context);
  text += ": ";
  text += ReasonText(reason);
  text += note;
  WriteError(text, reason);
}

// Writes "<action> failed: <reason text> (<detail>)".
void ReportAdminFailure(std::string_view action, const mqadmin::AdminStatus& status) {
  std::string text(action);
  text += " failed: ";
  text += ReasonText(status.reason);
  if (!status.detail.empty()) text += " (" + status.detail + ")";
  WriteError(text, status.reason);
}

// Writes a free-form error line.
void ReportError(std::string_view text) { WriteError(text); }

// Writes a free-form information line.
void ReportInfo(std::string_view text) { WriteText(text); }

}  // namespace qmctl
