// error_log.h -- the queue manager's error log: a text file in its folder
// with one time-stamped entry per failure the calls report as 2195
// (unexpected error), 2101 (object damaged) or 2102 (resource problem), and
// per recovery a store makes (dead connections backed out, damage cut
// from a journal, checkpoints that failed, triggers that could not fire).
//
// Format, one entry per line:
//   2026-12-18T20:31:07.123Z pid 4242 QM1: <text>
// The file is appended to with O_APPEND, so entries of concurrent
// processes never interleave within a line.  When it passes kErrorLogLimit
// bytes it is renamed to errors.log.1 (replacing the older one) and a new
// one is started: the log never holds more than about twice the limit.
//
// Each process keeps the log of every queue manager it has logged for (or
// opened a store of) open, so that a process out of descriptors can still
// say so; the descriptor is opened anew when the path names another file
// (rotated by another process, or removed).
#ifndef MQI_SRC_ERROR_LOG_H
#define MQI_SRC_ERROR_LOG_H

#include <cstddef>
#include <string>

namespace mqi {

constexpr size_t kErrorLogLimit = 1 << 20;

// The path of the error log of the valid queue manager name `qmgr`.
std::string ErrorLogPath(const std::string& qmgr);

// Appends one entry (`text`, newlines turned into blanks) to the error log
// of `qmgr`.  Best effort: a log that cannot be written (no folder, disk
// full, a mode that cannot be set to 0660) never turns the caller's outcome
// into another one; the entry is then lost.
void RecordError(const std::string& qmgr, const std::string& text);

// Opens the error log of `qmgr` now, ahead of any entry, and keeps it open
// for RecordError: a session that later runs out of descriptors can still
// log why its calls fail.  Best effort, as RecordError; thread-safe.
void KeepErrorLogOpen(const std::string& qmgr);

}  // namespace mqi

#endif  // MQI_SRC_ERROR_LOG_H
