// report.h -- error lines on standard error.
//
// Every failure qmctl reports is exactly one line starting "qmctl: ", and a
// queue manager failure names its reason code both as a number and by name,
// so scripts can match either.
#ifndef QMCTL_REPORT_H
#define QMCTL_REPORT_H

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mqi.h"
#include "mqi_admin.h"

namespace qmctl {

// "2085 MQRC_UNKNOWN_OBJECT_NAME"; a code without a published name is shown
// as "<code> (unknown reason code)".
std::string ReasonText(MQLONG reason);

// Returns `text` with every control character replaced by '?', so a name
// taken from the command line can never break a report line in two.
std::string Printable(std::string_view text);

// Writes "qmctl: <context>: <reason text><note>" to standard error.
void ReportReason(std::string_view context, MQLONG reason, std::string_view note = {});

// Writes "qmctl: <action> failed: <reason text>[ (<detail>)]".
void ReportAdminFailure(std::string_view action, const mqadmin::AdminStatus& status);

// Writes "qmctl: <text>" to standard error.
void ReportError(std::string_view text);

// With `on`, every error line is written as one JSON object instead:
// {"error": "<text>", "reason": <code>, "reason_name": "<name>"} (the
// reason keys only when there is a reason code).  Set when --json is given,
// so a script reading JSON never has to parse a text error.
void SetJsonErrors(bool on);

// Whether --json was given (see SetJsonErrors).
bool JsonOutput();

// Writes `result` as one line of JSON on standard output: what a command
// that prints nothing else says on success under --json.
void PrintJsonResult(const nlohmann::ordered_json& result);

// Writes "qmctl: <text>" to standard error as information (progress and
// trigger monitor events); same form as an error line.
void ReportInfo(std::string_view text);

}  // namespace qmctl

#endif  // QMCTL_REPORT_H
