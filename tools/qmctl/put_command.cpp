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
#include "interrupt.h"
#include "message_format.h"
#include "message_source.h"
#include "progress.h"
#include "queue_session.h"
#include "report.h"

namespace qmctl {
namespace {

// Decoded bodies up to this size keep their buffer for the next line.
constexpr std::size_t kKeepBodyBytes = 1 << 20;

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
    ReportError("--feedback " + *o.feedback + " is neither a number nor \"quit\"");
    return false;
  }
  if (o.msg_id) {
    if (!ParseHexIdentifier(*o.msg_id, md.MsgId, sizeof md.MsgId)) {
      ReportError("--msg-id " + Printable(*o.msg_id) +
                  " is not 2 to 48 hexadecimal digits, two per byte");
      return false;
    }
    t->new_msg_id = false;
  }
  if (o.correl_id && !ParseHexIdentifier(*o.correl_id, md.CorrelId, sizeof md.CorrelId)) {
    ReportError("--correl-id " + Printable(*o.correl_id) +
                " is not 2 to 48 hexadecimal digits, two per byte");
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
  std::snprintf(date, sizeof date, "%04d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d%02ld", utc.tm_hour, utc.tm_min, utc.tm_sec,
                (now.tv_nsec / 10000000) % 100);
  FillField(md->PutDate, sizeof md->PutDate, date, ' ');
  FillField(md->PutTime, sizeof md->PutTime, time, ' ');
}

// "; 300 of 1000 messages committed, the last 7 backed out".
std::string CommittedNote(int64_t committed, std::optional<int64_t> total, int64_t backed_out) {
  std::string text = "; ";
  text += total ? std::to_string(committed) + " of " + MessageCount(*total)
                : MessageCount(committed);
  text += " committed";
  if (backed_out > 0) {
    text += ", the last " + std::to_string(backed_out) + " backed out";
  }
  return text;
}

}  // namespace

// Connects, opens the queue for output, then reads or builds the bodies,
// each bounded by the longest message the queue takes, and puts them under
// syncpoint, committing in batches.  A failure backs out the open batch and
// reports how many messages were committed before it; Ctrl-C commits the
// open batch and reports the exact count.
int PutCommand(const PutOptions& o) {
  MessageSource source(o.texts, o.file, o.size, o.count, o.json);
  PutTemplate put_template;
  if (!BuildTemplate(o, source.IsText(), &put_template)) return kExitUsage;
  // A loaded message brings its whole descriptor, context and all.
  if (o.json) {
    put_template.set_all_context = true;
    put_template.new_msg_id = false;
  }

  InstallInterruptHandlers();
  MQLONG open_options = MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;
  if (put_template.set_all_context) open_options |= MQOO_SET_ALL_CONTEXT;
  Connection connection;
  QueueHandle queue(connection);
  if (!ConnectAndOpen(o.qmgr, o.queue, open_options, &connection, &queue)) {
    return kExitFailure;
  }
  std::string error;
  if (!source.Prepare(MaxMessageLength(o.qmgr, o.queue), o.queue, &error)) {
    ReportError(error);
    return kExitFailure;
  }
  if (source.ReadsInput() && !o.quiet && isatty(STDIN_FILENO) == 1) {
    ReportInfo(o.json ? "reading messages from standard input, one JSON object per line; "
                        "Ctrl-D ends"
                      : "reading messages from standard input, one per line; Ctrl-D ends");
  }

  MQLONG put_options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
  if (put_template.new_msg_id) put_options |= MQPMO_NEW_MSG_ID;
  if (put_template.set_all_context) put_options |= MQPMO_SET_ALL_CONTEXT;

  const std::optional<int64_t> total = source.Total();
  Progress progress("put", total, ProgressWanted(o.quiet) ? stderr : nullptr);
  Batch batch;
  int64_t committed = 0;
  // Reports a failed call; the connection backs out the open batch when it
  // goes out of scope.
  auto fail = [&](const std::string& what, MQLONG failed_reason) {
    progress.Finish(committed);
    ReportReason(what, failed_reason, CommittedNote(committed, total, batch.pending()));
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

  const std::string* body = nullptr;
  std::string json_body;
  int64_t read = 0;
  for (;;) {
    if (Interrupted()) break;
    // Before waiting for input, make what was put so far visible.
    if (!source.Ready()) {
      if (batch.pending() > 0) {
        if (MQLONG reason = commit(); reason != MQRC_NONE) {
          return fail("MQCMIT failed for queue " + o.queue, reason);
        }
      }
      progress.Pause();
    }
    if (!source.Next(&body, &error)) break;
    ++read;
    MQMD md = put_template.md;
    if (o.json) {
      std::string problem;
      if (!MessageFromJsonLine(*body, &md, &json_body, &problem)) {
        error = "line " + std::to_string(read) + " of " + source.LineSource() + ": " + problem;
        break;
      }
      body = &json_body;
      source.ReleaseLast();
    } else if (put_template.set_all_context) {
      StampPutTime(&md);
    }
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = put_options;
    MQLONG cc = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    MQPUT(connection.hconn(), queue.hobj(), &md, &pmo, static_cast<MQLONG>(body->size()),
          const_cast<char*>(body->data()), &cc, &reason);
    if (cc == MQCC_FAILED) {
      return fail("MQPUT failed for queue " + o.queue +
                      (source.ReadsLines() ? " (line " + std::to_string(read) + ")" : ""),
                  reason);
    }
    // A large body is not kept while the batch waits for its commit (the
    // queue manager holds its own copy until then).
    if (body->size() > kKeepBodyBytes) {
      if (o.json) std::string().swap(json_body);
      else source.ReleaseLast();  // unless it is put again
    }
    batch.Add();
    if (batch.Due() && (reason = commit()) != MQRC_NONE) {
      return fail("MQCMIT failed for queue " + o.queue, reason);
    }
    progress.Update(committed + batch.pending());
  }
  // A bad line or a read error backs out the open batch, as a failed put
  // does; a Ctrl-C commits it, so that the count reported is all there is.
  if (!error.empty()) {
    progress.Finish(committed);
    ReportError(error + CommittedNote(committed, total, batch.pending()));
    return kExitFailure;
  }
  if (MQLONG reason = commit(); reason != MQRC_NONE) {
    return fail("MQCMIT failed for queue " + o.queue, reason);
  }
  progress.Finish(committed);
  if (Interrupted()) {
    ReportError("interrupted" + CommittedNote(committed, total, 0));
    return kExitInterrupted;
  }
  if (!o.quiet) {
    std::printf("put %s on queue %s\n", MessageCount(committed).c_str(), o.queue.c_str());
  }
  return CloseQueue(o.queue, &queue);
}

}  // namespace qmctl
