// report.cpp -- error lines on standard error.
#include "report.h"

#include <cstdio>

namespace qmctl {

// Formats a reason code with its published name.
std::string ReasonText(MQLONG reason) {
  const char* name = MQReasonName(reason);
  std::string text = std::to_string(reason);
  text += name != nullptr ? std::string(" ") + name : " (unknown reason code)";
  return text;
}

// Replaces control characters so the text stays on one line.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Writes one whole line with a single call, so lines of concurrent
// processes sharing a terminal do not interleave mid-line.
static void WriteLine(std::string_view text) {
  std::string line = "qmctl: ";
  line += Printable(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Writes "<context>: <reason text><note>".
void ReportReason(std::string_view context, MQLONG reason,
                  std::string_view note) {
  std::string text(context);
  text += ": ";
  text += ReasonText(reason);
  text += note;
  WriteLine(text);
}

// Writes "<action> failed: <reason text> (<detail>)".
void ReportAdminFailure(std::string_view action,
                        const mqadmin::AdminStatus& status) {
  std::string text(action);
  text += " failed: ";
  text += ReasonText(status.reason);
  if (!status.detail.empty()) text += " (" + status.detail + ")";
  WriteLine(text);
}

// Writes a free-form error line.
void ReportError(std::string_view text) { WriteLine(text); }

// Writes a free-form information line.
void ReportInfo(std::string_view text) { WriteLine(text); }

}  // namespace qmctl
