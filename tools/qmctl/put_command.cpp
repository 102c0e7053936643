// put_command.cpp -- qmctl put: messages onto a queue in units of work.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <limits>

#include "batch.h"
#include "commands.h"
#include "connection.h"
#include "exit_codes.h"
#include "fixed_field.h"
#include "hex.h"
#include "message_source.h"
#include "progress.h"
#include "queue_session.h"
#include "report.h"

namespace qmctl {
namespace {

// The descriptor every message of this put starts from, and whether the
// context is set by qmctl rather than by the queue manager.
struct PutTemplate {
  MQMD md = MQMD_DEFAULT;
  bool set_all_context = false;
  bool new_msg_id = true;
};

// The name of the effective user, for --appl-name without --user.
std::string EffectiveUserName() {
  struct passwd* pw = getpwuid(geteuid());
  if (pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return std::to_string(geteuid());
}

// Parses --feedback: a number or "quit".
bool ParseFeedback(const std::string& text, MQLONG* feedback) {
  if (text == "quit") {
    *feedback = MQFB_QUIT;
    return true;
  }
  try {
    std::size_t used = 0;
    long value = std::stol(text, &used);
    if (used != text.size() || value < std::numeric_limits<MQLONG>::min() ||
        value > std::numeric_limits<MQLONG>::max()) {
      return false;
    }
    *feedback = static_cast<MQLONG>(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Builds the descriptor from the options.  Reports a bad value and returns
// false.
bool BuildTemplate(const PutOptions& o, bool text_bodies, PutTemplate* t) {
  MQMD& md = t->md;
  std::string format = o.format.value_or(text_bodies ? "MQSTR" : "");
  if (!FillField(md.Format, sizeof md.Format, format, ' ')) {
    ReportError("--format " + format + " is longer than 8 characters");
    return false;
  }
  if (o.persistent) md.Persistence = MQPER_PERSISTENT;
  if (o.not_persistent) md.Persistence = MQPER_NOT_PERSISTENT;
  if (o.priority) md.Priority = *o.priority;
  if (o.ccsid) md.CodedCharSetId = *o.ccsid;
  if (o.expiry) md.Expiry = *o.expiry;
  if (o.feedback && !ParseFeedback(*o.feedback, &md.Feedback)) {
    ReportError("--feedback " + *o.feedback +
                " is neither a number nor \"quit\"");
    return false;
  }
  if (o.msg_id) {
    if (!ParseHexIdentifier(*o.msg_id, md.MsgId, sizeof md.MsgId)) {
      ReportError("--msg-id must be 1 to 48 hexadecimal digits");
      return false;
    }
    t->new_msg_id = false;
  }
  if (o.correl_id &&
      !ParseHexIdentifier(*o.correl_id, md.CorrelId, sizeof md.CorrelId)) {
    ReportError("--correl-id must be 1 to 48 hexadecimal digits");
    return false;
  }
  if (o.user || o.appl_name) {
    t->set_all_context = true;
    std::string user = o.user.value_or(EffectiveUserName());
    std::string appl = o.appl_name.value_or("qmctl");
    if (!FillField(md.UserIdentifier, sizeof md.UserIdentifier, user, ' ')) {
      ReportError("--user " + user + " is longer than 12 characters");
      return false;
    }
    if (!FillField(md.PutApplName, sizeof md.PutApplName, appl, ' ')) {
      ReportError("--appl-name " + appl + " is longer than 28 characters");
      return false;
    }
    md.PutApplType = MQAT_UNIX;
    FillField(md.ApplIdentityData, sizeof md.ApplIdentityData, "", ' ');
    FillField(md.ApplOriginData, sizeof md.ApplOriginData, "", ' ');
  }
  return true;
}

// With all context set by qmctl, the put date and time are qmctl's too:
// now, in UTC, as YYYYMMDD and HHMMSSTH.
void StampPutTime(MQMD* md) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char date[32];
  char time[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d%02ld", utc.tm_hour,
                utc.tm_min, utc.tm_sec, (now.tv_nsec / 10000000) % 100);
  FillField(md->PutDate, sizeof md->PutDate, date, ' ');
  FillField(md->PutTime, sizeof md->PutTime, time, ' ');
}

// "; 300 of 1000 messages committed, the last 7 backed out".
std::string CommittedNote(int64_t committed, std::optional<int64_t> total,
                          int64_t backed_out) {
  std::string text = "; " + std::to_string(committed);
  if (total) text += " of " + std::to_string(*total);
  text += " messages committed";
  if (backed_out > 0) {
    text += ", the last " + std::to_string(backed_out) + " backed out";
  }
  return text;
}

}  // namespace

// Connects, opens the queue for output and puts every body under syncpoint,
// committing in batches.  A failure backs out the open batch and reports
// how many messages were committed before it.
int PutCommand(const PutOptions& o) {
  MessageSource source(o.texts, o.file, o.size, o.count);
  std::string error;
  if (!source.Prepare(&error)) {
    ReportError(error);
    return kExitFailure;
  }
  PutTemplate put_template;
  if (!BuildTemplate(o, source.IsText(), &put_template)) return kExitUsage;

  MQLONG open_options = MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;
  if (put_template.set_all_context) open_options |= MQOO_SET_ALL_CONTEXT;
  Connection connection;
  QueueHandle queue(connection);
  if (!ConnectAndOpen(o.qmgr, o.queue, open_options, &connection, &queue)) {
    return kExitFailure;
  }

  MQLONG put_options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
  if (put_template.new_msg_id) put_options |= MQPMO_NEW_MSG_ID;
  if (put_template.set_all_context) put_options |= MQPMO_SET_ALL_CONTEXT;

  const std::optional<int64_t> total = source.Total();
  Progress progress("put", total);
  Batch batch;
  int64_t committed = 0;
  // Reports a failed call; the connection backs out the open batch when it
  // goes out of scope.
  auto fail = [&](const char* call, MQLONG failed_reason) {
    ReportReason(std::string(call) + " failed for queue " + o.queue,
                 failed_reason,
                 CommittedNote(committed, total, batch.pending()));
    return kExitFailure;
  };
  // Commits the open batch; returns its reason.
  auto commit = [&]() {
    MQLONG commit_reason = connection.Commit();
    if (commit_reason == MQRC_NONE) {
      committed += batch.pending();
      batch.Restart();
    }
    return commit_reason;
  };

  std::string body;
  for (;;) {
    // Before waiting for input, make what was put so far visible.
    if (batch.pending() > 0 && !source.Ready()) {
      if (MQLONG reason = commit(); reason != MQRC_NONE) {
        return fail("MQCMIT", reason);
      }
    }
    if (!source.Next(&body, &error)) break;
    if (body.size() > static_cast<std::size_t>(
                          std::numeric_limits<MQLONG>::max())) {
      return fail("MQPUT", MQRC_DATA_LENGTH_ERROR);
    }
    MQMD md = put_template.md;
    if (put_template.set_all_context) StampPutTime(&md);
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = put_options;
    MQLONG cc = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    MQPUT(connection.hconn(), queue.hobj(), &md, &pmo,
          static_cast<MQLONG>(body.size()), body.data(), &cc, &reason);
    if (cc == MQCC_FAILED) return fail("MQPUT", reason);
    batch.Add();
    if (batch.Due() && (reason = commit()) != MQRC_NONE) {
      return fail("MQCMIT", reason);
    }
    progress.Update(committed + batch.pending());
  }
  if (!error.empty()) {
    ReportError(error + CommittedNote(committed, total, batch.pending()));
    return kExitFailure;
  }
  if (MQLONG reason = commit(); reason != MQRC_NONE) {
    return fail("MQCMIT", reason);
  }
  progress.Finish(committed);
  return CloseQueue(o.queue, &queue);
}

}  // namespace qmctl
