// pg_conn.cpp -- see pg_conn.h.
#include "stores/postgres/pg_conn.h"

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace mqi {

namespace {

// Reason for a statement that failed with SQLSTATE `state` on `conn`.
MQLONG ReasonForState(const char* state, PGconn* conn) {
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return MQRC_CONNECTION_BROKEN;
  if (state == nullptr) return MQRC_CONNECTION_BROKEN;  // no server answer at all
  std::string s = state;
  if (s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03")
    return MQRC_CONNECTION_BROKEN;
  if (s.rfind("28", 0) == 0 || s == "42501") return MQRC_NOT_AUTHORIZED;
  if (s == "3F000" || s == "42P01") return MQRC_Q_MGR_NAME_ERROR;
  if (s.rfind("53", 0) == 0) return MQRC_RESOURCE_PROBLEM;
  return MQRC_UNEXPECTED_ERROR;
}

// The cause of a statement that failed with SQLSTATE `state` on `conn`.
// The reason above is what callers see; the cause is what the store
// decides on, so that no decision depends on the server's message text.
Cause CauseForState(const char* state, PGconn* conn) {
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK || state == nullptr)
    return Cause::kConnectionLost;
  std::string s = state;
  if (s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03")
    return Cause::kConnectionLost;
  if (s == "40001" || s == "40P01") return Cause::kRetry;
  if (s.rfind("53", 0) == 0) return Cause::kResource;
  if (s == "55P03") return Cause::kLockBusy;
  if (s == "57014") return Cause::kCancelled;
  // Duplicate schema, table, object; a unique index also refuses the
  // second of two sessions that create the same schema at once.
  if (s == "42P06" || s == "42P07" || s == "42710" || s == "23505") return Cause::kExists;
  return Cause::kServer;
}

// The failure of a statement on a connection that is closed already.
Status NoConnection() {
  return Fail(MQRC_CONNECTION_BROKEN, "no connection to the server", Cause::kConnectionLost);
}

// The server's message without its trailing newline.
std::string Trimmed(const char* text) {
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  for (char& c : message)
    if (c == '\n') c = ' ';
  return message;
}

// True when `schema` is a plain lower-case identifier of at most 63 bytes.
bool IsPlainIdentifier(const std::string& schema) {
  if (schema.empty() || schema.size() > 63) return false;
  if (!(schema[0] == '_' || (schema[0] >= 'a' && schema[0] <= 'z'))) return false;
  for (char c : schema)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Options the store sets unless the URI sets them.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "10"},    {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "3"}, {"keepalives_count", "3"}, {"application_name", "mqi"},
};

}  // namespace

PgParams& PgParams::Int(int64_t value) {
  values_.push_back(std::to_string(value));
  formats_.push_back(0);
  return *this;
}

PgParams& PgParams::Text(const std::string& value) {
  // Text parameters end at a NUL; names never hold one, so cut there.
  values_.push_back(value.substr(0, value.find('\0')));
  formats_.push_back(0);
  return *this;
}

PgParams& PgParams::Bytes(const void* data, size_t size) {
  values_.emplace_back(static_cast<const char*>(data), size);
  formats_.push_back(1);
  return *this;
}

PgParams& PgParams::IntArray(const std::vector<int64_t>& values) {
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(values[i]);
  }
  text += '}';
  values_.push_back(std::move(text));
  formats_.push_back(0);
  return *this;
}

void PgParams::Finish() {
  pointers_.clear();
  lengths_.clear();
  for (const std::string& value : values_) {
    pointers_.push_back(value.data());
    lengths_.push_back(static_cast<int>(value.size()));
  }
}

int64_t PgResult::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  const char* data = PQgetvalue(raw_.get(), row, col);
  switch (PQgetlength(raw_.get(), row, col)) {
    case 1: return data[0] != 0;
    case 2: {
      uint16_t v;
      std::memcpy(&v, data, 2);
      return static_cast<int16_t>(ntohs(v));
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, data, 4);
      return static_cast<int32_t>(ntohl(v));
    }
    case 8: {
      uint32_t hi, lo;
      std::memcpy(&hi, data, 4);
      std::memcpy(&lo, data + 4, 4);
      return static_cast<int64_t>((static_cast<uint64_t>(ntohl(hi)) << 32) | ntohl(lo));
    }
  }
  return 0;
}

std::string PgResult::Bytes(int row, int col) const {
  return std::string(PQgetvalue(raw_.get(), row, col),
                     static_cast<size_t>(PQgetlength(raw_.get(), row, col)));
}

Status ParsePgLocation(const std::string& location, PgTarget* target) {
  *target = PgTarget{};
  if (location.rfind("postgresql://", 0) != 0 && location.rfind("postgres://", 0) != 0)
    return Fail(MQRC_UNEXPECTED_ERROR, "not a PostgreSQL URI (postgresql://...)");
  size_t hash = location.find('#');
  target->uri = location.substr(0, hash);
  if (hash != std::string::npos) {
    target->schema = location.substr(hash + 1);
    if (!IsPlainIdentifier(target->schema))
      return Fail(MQRC_UNEXPECTED_ERROR,
                  "schema '" + target->schema + "' is not a lower-case identifier");
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(target->uri.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? Trimmed(error) : "out of memory";
    PQfreemem(error);
    return Fail(MQRC_UNEXPECTED_ERROR, "PostgreSQL URI not valid: " + message);
  }
  bool has_password = false, has_key_password = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    bool given = o->val != nullptr && *o->val != '\0';
    if (std::strcmp(o->keyword, "password") == 0 && given) has_password = true;
    if (std::strcmp(o->keyword, "sslpassword") == 0 && given) has_key_password = true;
  }
  PQconninfoFree(options);
  // The same holds for the password of the client's key.
  if (has_key_password)
    return Fail(MQRC_UNEXPECTED_ERROR,
                "the PostgreSQL URI holds the password of the client key (sslpassword); keep "
                "it in a service file (PGSERVICEFILE, named by service=) instead");
  // The URI is written to the queue manager's folder and shown by qmctl:
  // a password there would be kept and printed in clear.
  if (has_password)
    return Fail(MQRC_UNEXPECTED_ERROR,
                "the PostgreSQL URI holds a password; keep it in the password file "
                "(~/.pgpass or PGPASSFILE), a service file or PGPASSWORD instead");
  return Ok();
}

PgConn::~PgConn() { Close(); }

void PgConn::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  begin_deferred_ = false;
  pending_ = false;
  pending_groups_.clear();
  group_answers_.clear();
  deferred_sql_.clear();
  deferred_synced_ = false;
  deferred_answers_.clear();
}

Status PgConn::Open(const std::string& uri, const std::string& what) {
  Close();
  what_ = what;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? Trimmed(error) : "out of memory";
    PQfreemem(error);
    return Fail(MQRC_UNEXPECTED_ERROR, "PostgreSQL URI not valid: " + message);
  }
  std::vector<const char*> keys, values;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  for (const auto& [key, value] : kDefaults) {
    bool given = false;
    for (const char* k : keys) given = given || std::strcmp(k, key) == 0;
    if (!given) {
      keys.push_back(key);
      values.push_back(value);
    }
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  int timeout_s = 0;
  for (size_t i = 0; i + 1 < keys.size(); ++i)
    if (std::strcmp(keys[i], "connect_timeout") == 0) timeout_s = std::atoi(values[i]);
  // libpq measures its connect timeout on the wall clock, so a step of the
  // system clock can end a connect at once; one that ended well before
  // its time on the steady clock is tried again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_OK) break;
    auto took = std::chrono::steady_clock::now() - started;
    bool early = timeout_s > 0 && took < std::chrono::seconds(timeout_s) / 2 &&
                 std::strstr(PQerrorMessage(conn_), "timeout expired") != nullptr;
    if (!early || attempt == 1) break;
    PQfinish(conn_);
    conn_ = nullptr;
  }
  PQconninfoFree(options);
  if (conn_ == nullptr) return Fail(MQRC_STORAGE_NOT_AVAILABLE, "out of memory");
  // The server's notices (a drop that cascades, say) are not for the
  // application's standard error.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string message = Trimmed(PQerrorMessage(conn_));
    // libpq checks the values of its options only as it connects: a value
    // it does not know (sslmode=bogus) is the operator's to mend, not a
    // server that is away.
    if (message.rfind("invalid ", 0) == 0 && message.find(" value: ") != std::string::npos) {
      Close();
      return Fail(MQRC_UNEXPECTED_ERROR, "PostgreSQL URI not valid for " + what_ + ": " + message);
    }
    // A failed connection leaves no PGresult, so libpq offers no SQLSTATE
    // for it (and its verbosity cannot be raised before the attempt):
    // this is the one place where the server's text decides, and only
    // between 2035, 2102 (a server that is up but has no connection slot
    // left for this role or anyone) and 2059.
    bool refused = PQconnectionNeedsPassword(conn_) ||
                   message.find("authentication failed") != std::string::npos ||
                   message.find("no pg_hba.conf entry") != std::string::npos ||
                   message.find("permission denied") != std::string::npos ||
                   (message.find("role \"") != std::string::npos &&
                    message.find("does not exist") != std::string::npos);
    bool full = message.find("too many connections") != std::string::npos ||
                message.find("remaining connection slots are reserved") != std::string::npos;
    Close();
    return Fail(refused ? MQRC_NOT_AUTHORIZED
                : full  ? MQRC_RESOURCE_PROBLEM
                        : MQRC_Q_MGR_NOT_AVAILABLE,
                "PostgreSQL server for " + what_ + ": " + message, Cause::kConnect);
  }
  return Ok();
}

Status PgConn::UseSchema(const std::string& schema) {
  PgParams params;
  params.Text(QuoteIdentifier(schema));
  return Run("SELECT set_config('search_path', $1, false)", std::move(params));
}

std::string PgConn::QuoteIdentifier(const std::string& name) {
  if (conn_ == nullptr) return "\"\"";
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) return "\"\"";
  std::string text = quoted;
  PQfreemem(quoted);
  return text;
}

Status PgConn::FailureOf(PGresult* res, const std::string& sql) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  MQLONG reason = ReasonForState(state, conn_);
  Cause cause = CauseForState(state, conn_);
  std::string message = Trimmed(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
  if (message.empty()) message = Trimmed(PQerrorMessage(conn_));
  std::string head = sql.substr(0, sql.find(' ', 7));
  return Fail(reason, "PostgreSQL (" + head + "...): " + message, cause);
}

Status PgConn::Prepared(const std::string& sql, std::string* name) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    // Built by appending: GCC 12 warns wrongly about "literal" + string
    // in an optimised build.
    std::string fresh = "s";
    fresh += std::to_string(prepared_.size() + 1);
    PGresult* prepared = PQprepare(conn_, fresh.c_str(), sql.c_str(), 0, nullptr);
    if (prepared == nullptr || PQresultStatus(prepared) != PGRES_COMMAND_OK) {
      Status failure = FailureOf(prepared, sql);
      PQclear(prepared);
      return failure;
    }
    PQclear(prepared);
    found = prepared_.emplace(sql, fresh).first;
  }
  *name = found->second;
  return Ok();
}

Status PgConn::Answer(PGresult* res, const std::string& sql, PgResult* result) {
  ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Status failure = FailureOf(res, sql);
    PQclear(res);
    return failure;
  }
  if (result != nullptr) *result = PgResult(res);
  else PQclear(res);
  return Ok();
}

bool PgConn::SendPrepared(const std::string& name, PgParams* params) {
  params->Finish();
  return PQsendQueryPrepared(conn_, name.c_str(), params->count(), params->values(),
                             params->lengths(), params->formats(), 1) == 1;
}

bool PgConn::SendCommand(const char* sql) {
  return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
}

Status PgConn::Prepare(const std::string& sql) {
  if (conn_ == nullptr) return NoConnection();
  if (IsPrepared(sql)) return Ok();
  Status status = Collect();
  if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
  std::string name;
  return Prepared(sql, &name);
}

Status PgConn::Defer(const std::string& sql, PgParams params) {
  if (conn_ == nullptr) return NoConnection();
  auto found = prepared_.find(sql);
  if (found == prepared_.end())
    return Fail(MQRC_UNEXPECTED_ERROR, "PostgreSQL: a statement deferred before it was prepared");
  // Nothing is waited for here, so a server that went away is looked for:
  // what it sent last (its goodbye, the end of the stream) is read without
  // waiting, so that the call fails as any other would.
  for (int round = 0; round < 16 && !broken(); ++round) {
    pollfd ready{PQsocket(conn_), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 || !PQconsumeInput(conn_)) break;
  }
  if (broken())
    return Fail(MQRC_CONNECTION_BROKEN,
                "PostgreSQL: connection lost: " + std::string(PQerrorMessage(conn_)),
                Cause::kConnectionLost);
  // Statements behind a sync already sent cannot be joined.
  if (deferred_synced_) {
    Status status = Collect();
    if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
  }
  if (deferred_sql_.empty()) {
    // Whatever else was sent is read first: the pipeline holds only
    // deferred statements.
    Status status = Collect();
    if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
    if (!PQenterPipelineMode(conn_)) return FailureOf(nullptr, sql);
  }
  if (begin_deferred_) {
    begin_deferred_ = false;
    if (!SendCommand("BEGIN")) return FailureOf(nullptr, "BEGIN");
    deferred_sql_.emplace_back();
  }
  if (!SendPrepared(found->second, &params)) return FailureOf(nullptr, sql);
  deferred_sql_.push_back(sql);
  // Sent now, so that the server works on it while the client goes on.
  if (PQflush(conn_) < 0) return FailureOf(nullptr, sql);
  return Ok();
}

std::vector<PgGroupAnswer> PgConn::TakeDeferred() {
  std::vector<PgGroupAnswer> answers = std::move(deferred_answers_);
  deferred_answers_.clear();
  return answers;
}

Status PgConn::ReadDeferred(bool* lost) {
  std::vector<std::string> sent = std::move(deferred_sql_);
  deferred_sql_.clear();
  Status first;
  for (const std::string& sql : sent) {
    PgGroupAnswer answer;
    if (!*lost) *lost = !PipelineAnswer(sql.empty() ? "BEGIN" : sql, &answer.last, &answer.status);
    if (*lost) answer.status = ConnectionLost();
    if (first.ok() && !answer.status.ok()) first = answer.status;
    if (!answer.status.ok()) answer.last = PgResult();
    if (!sql.empty()) deferred_answers_.push_back(std::move(answer));
  }
  return first;
}

Status PgConn::Collect(PgResult* last) {
  if (last != nullptr) *last = PgResult();
  if (!deferred_sql_.empty()) {
    // Without the sync nothing more comes: the connection is gone.
    bool lost = !deferred_synced_ && !PQpipelineSync(conn_);
    deferred_synced_ = false;
    Status outcome = ReadDeferred(&lost);
    return EndPipeline(std::move(outcome));
  }
  if (!pending_groups_.empty()) return CollectSteps(last);
  if (!pending_) return Ok();
  pending_ = false;
  Status outcome;
  bool first = true;
  while (PGresult* res = PQgetResult(conn_)) {
    Status step = Answer(res, pending_sql_, first ? last : nullptr);
    if (first) outcome = step;
    first = false;
  }
  if (first && broken()) outcome = ConnectionLost();
  return outcome;
}

Status PgConn::CollectSteps(PgResult* last) {
  std::vector<std::vector<std::string>> groups = std::move(pending_groups_);
  pending_groups_.clear();
  // One answer per statement, each followed by a null, then the group's
  // sync.
  Status outcome;
  bool lost = false;
  for (size_t g = 0; g < groups.size(); ++g) {
    PgGroupAnswer answer;
    for (size_t i = 0; i < groups[g].size() && !lost; ++i) {
      bool is_last = i + 1 == groups[g].size();
      Status step;
      lost = !PipelineAnswer(groups[g][i], is_last && answer.status.ok() ? &answer.last : nullptr,
                             &step);
      if (answer.status.ok() && !step.ok()) answer.status = step;
    }
    if (lost && answer.status.ok()) answer.status = ConnectionLost();
    if (!answer.status.ok()) answer.last = PgResult();
    if (g + 1 < groups.size() && !lost) ReadToSync();
    outcome = answer.status;
    group_answers_.push_back(std::move(answer));
    // The last group's rows go to `last` when asked for (its kept answer
    // then has none).
    if (g + 1 == groups.size() && last != nullptr && outcome.ok())
      *last = std::move(group_answers_.back().last);
  }
  outcome = EndPipeline(std::move(outcome));
  if (!outcome.ok() && last != nullptr) *last = PgResult();
  return outcome;
}

bool PgConn::PipelineAnswer(const std::string& sql, PgResult* result, Status* step) {
  PGresult* res = PQgetResult(conn_);
  if (res == nullptr) {
    *step = FailureOf(nullptr, sql);
    return false;
  }
  *step = PQresultStatus(res) == PGRES_PIPELINE_ABORTED
              ? (PQclear(res), Fail(MQRC_UNEXPECTED_ERROR, "PostgreSQL: aborted", Cause::kServer))
              : Answer(res, sql, result);
  while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
  return true;
}

void PgConn::ReadToSync() {
  while (PGresult* res = PQgetResult(conn_)) {
    bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
    PQclear(res);
    if (sync) break;
  }
}

Status PgConn::EndPipeline(Status outcome) {
  ReadToSync();
  PQexitPipelineMode(conn_);
  if (outcome.ok() && broken()) outcome = ConnectionLost();
  return outcome;
}

std::vector<PgGroupAnswer> PgConn::TakeSteps() {
  std::vector<PgGroupAnswer> answers = std::move(group_answers_);
  group_answers_.clear();
  return answers;
}

Status PgConn::SendSteps(std::vector<PgStatement> steps) {
  if (conn_ == nullptr) return NoConnection();
  bool stacked = !pending_groups_.empty();
  for (const PgStatement& step : steps)
    if (!IsPrepared(step.sql)) stacked = false;
  // Groups sent before stay in their pipeline; anything else is read
  // first (and a statement to prepare needs the pipeline ended).
  if (!stacked) {
    Status status = Collect();
    if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
  }
  if (steps.empty()) return Ok();
  // Prepared first: preparing is a round trip of its own, outside the
  // pipeline, once per statement and connection.
  std::vector<std::string> names;
  for (PgStatement& step : steps) {
    std::string name;
    Status status = Prepared(step.sql, &name);
    if (!status.ok()) return status;
    names.push_back(std::move(name));
  }
  if (!stacked && !PQenterPipelineMode(conn_)) return FailureOf(nullptr, steps.front().sql);
  // The statements up to the sync are one implicit transaction.
  std::vector<std::string> sent;
  for (size_t i = 0; i < steps.size(); ++i) {
    PgStatement& step = steps[i];
    if (!SendPrepared(names[i], &step.params)) {
      Status status = FailureOf(nullptr, step.sql);
      if (!stacked) PQexitPipelineMode(conn_);
      return status;
    }
    sent.push_back(step.sql);
  }
  if (!PQpipelineSync(conn_)) {
    // Only a lost connection (or no memory) fails here; without the sync
    // the server commits nothing of it.
    return FailureOf(nullptr, steps.front().sql);
  }
  pending_groups_.push_back(std::move(sent));
  return Ok();
}

Status PgConn::RunGroups(std::vector<std::vector<PgStatement>> groups,
                         std::vector<PgGroupAnswer>* answers) {
  answers->clear();
  if (conn_ == nullptr) return NoConnection();
  // Every statement prepared before any is sent, so that a failure there
  // sends nothing; the groups then stack up in one pipeline.
  for (const std::vector<PgStatement>& group : groups)
    for (const PgStatement& step : group) {
      Status prepared = Prepare(step.sql);
      if (!prepared.ok()) return prepared;
    }
  // Groups sent before, and read here, keep their answers for TakeSteps.
  Status status = Collect();
  if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
  std::vector<PgGroupAnswer> earlier = TakeSteps();
  for (std::vector<PgStatement>& group : groups) {
    status = SendSteps(std::move(group));
    if (!status.ok()) break;
  }
  Collect();
  std::vector<PgGroupAnswer> read = TakeSteps();
  group_answers_ = std::move(earlier);
  if (!status.ok()) return status;
  if (read.size() != groups.size() || broken()) return ConnectionLost();
  *answers = std::move(read);
  return Ok();
}

Status PgConn::Send(const std::string& sql, PgParams params) {
  if (conn_ == nullptr) return NoConnection();
  Status status = Collect();
  if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
  std::string name;
  status = Prepared(sql, &name);
  if (!status.ok()) return status;
  if (!SendPrepared(name, &params)) return FailureOf(nullptr, sql);
  pending_ = true;
  pending_sql_ = sql;
  return Ok();
}

Status PgConn::Pipeline(bool begin, const std::string& sql, PgParams* params, PgResult* result,
                        bool commit, const PgStatement* next, bool* next_sent) {
  if (next_sent != nullptr) *next_sent = false;
  std::string name;
  Status status = Prepared(sql, &name);
  if (!status.ok()) return status;
  // Behind deferred statements, in their pipeline: their answers first.
  bool joined = !deferred_sql_.empty();
  if (!joined && !PQenterPipelineMode(conn_)) return FailureOf(nullptr, sql);
  bool sent = (!begin || SendCommand("BEGIN")) && SendPrepared(name, params) &&
              (!commit || SendCommand("COMMIT")) && PQpipelineSync(conn_);
  if (!sent) {
    status = FailureOf(nullptr, sql);
    if (joined) {
      bool lost = false;
      ReadDeferred(&lost);
    }
    PQexitPipelineMode(conn_);
    return status;
  }
  // The next transaction's first statement goes behind the sync, so that
  // no failure before it aborts it, and stays in the pipeline unread.
  std::vector<std::string> ahead;
  bool ahead_synced = false;
  auto found = next != nullptr ? prepared_.find(next->sql) : prepared_.end();
  if (found != prepared_.end() && SendCommand("BEGIN")) {
    ahead.emplace_back();
    PgParams next_params = next->params;
    if (SendPrepared(found->second, &next_params)) ahead.push_back(next->sql);
    // Its sync too, so that reading its answer later waits for nothing
    // more.
    ahead_synced = PQpipelineSync(conn_) == 1;
  }
  // One answer per statement, each followed by a null, then the sync.
  int statements = (begin ? 1 : 0) + 1 + (commit ? 1 : 0);
  Status outcome;
  if (joined) {
    bool lost = false;
    outcome = ReadDeferred(&lost);
    if (lost) return EndPipeline(std::move(outcome));
  }
  for (int i = 0; i < statements; ++i) {
    bool is_main = i == (begin ? 1 : 0);
    const std::string what = is_main ? sql : std::string(i == 0 && begin ? "BEGIN" : "COMMIT");
    Status step;
    bool answered = PipelineAnswer(what, is_main ? result : nullptr, &step);
    if (outcome.ok() && !step.ok()) outcome = step;
    if (!answered) break;
  }
  if (ahead.empty()) return EndPipeline(std::move(outcome));
  // What went behind the sync is read by the next Collect (which gets
  // 2009 for it when the connection is gone).
  ReadToSync();
  deferred_sql_ = std::move(ahead);
  deferred_synced_ = ahead_synced;
  if (next_sent != nullptr) *next_sent = true;
  if (outcome.ok() && broken()) outcome = ConnectionLost();
  return outcome;
}

Status PgConn::RunThenCommit(const std::string& sql, PgParams params, PgResult* result,
                             const PgStatement* next, bool* next_sent) {
  if (conn_ == nullptr) return NoConnection();
  // Deferred statements are joined, unless this one must be prepared
  // first (which cannot be done inside their pipeline).
  if (deferred_sql_.empty() || deferred_synced_ || !IsPrepared(sql)) {
    Status status = Collect();
    if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
  }
  bool begin = begin_deferred_;
  begin_deferred_ = false;
  return Pipeline(begin, sql, &params, result, true, next, next_sent);
}

Status PgConn::Run(const std::string& sql, PgParams params, PgResult* result) {
  if (conn_ == nullptr) return NoConnection();
  Status status = Collect();
  if (!status.ok() && status.reason == MQRC_CONNECTION_BROKEN) return status;
  if (begin_deferred_) {
    begin_deferred_ = false;
    return Pipeline(true, sql, &params, result, false);
  }
  std::string name;
  status = Prepared(sql, &name);
  if (!status.ok()) return status;
  params.Finish();
  PGresult* res = PQexecPrepared(conn_, name.c_str(), params.count(), params.values(),
                                 params.lengths(), params.formats(), 1);
  return Answer(res, sql, result);
}

Status PgConn::Exec(const std::string& sql) {
  if (conn_ == nullptr) return NoConnection();
  Status pending = Collect();
  if (!pending.ok() && pending.reason == MQRC_CONNECTION_BROKEN) return pending;
  if (begin_deferred_) {
    begin_deferred_ = false;
    Status begun = Exec("BEGIN");
    if (!begun.ok()) return begun;
  }
  PGresult* res = PQexec(conn_, sql.c_str());
  ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Status failure = FailureOf(res, sql);
    PQclear(res);
    return failure;
  }
  PQclear(res);
  return Ok();
}

}  // namespace mqi
