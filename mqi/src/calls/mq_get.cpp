// mq_get.cpp -- MQGET: removing or browsing, matching, conversion,
// truncation and waiting.
#include <algorithm>
#include <cstring>
#include <optional>

#include "calls/call_result.h"
#include "calls/convert.h"
#include "calls/handles.h"
#include "calls/structures.h"
#include "core/clock.h"
#include "core/names.h"

using namespace mqi;

namespace {

constexpr MQLONG kKnownGetOptions = MQGMO_WAIT | MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT |
                                    MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT |
                                    MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_FAIL_IF_QUIESCING |
                                    MQGMO_CONVERT;
constexpr MQLONG kBrowseOptions = MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT;
// How often a waiting get looks for connections that died holding messages.
constexpr int kRecoveryIntervalMs = 1000;

// True when the get options make sense together.
bool GetOptionsValid(MQLONG options) {
  if ((options & ~kKnownGetOptions) != 0) return false;
  if ((options & MQGMO_SYNCPOINT) && (options & MQGMO_NO_SYNCPOINT)) return false;
  if ((options & kBrowseOptions) == kBrowseOptions) return false;
  if ((options & kBrowseOptions) && (options & MQGMO_SYNCPOINT)) return false;
  return true;
}

// What the get delivers to the caller, decided inside the store's
// transaction.
struct Delivery {
  MQLONG comp = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQMD md;
  MQLONG data_length = 0;  // full length of the (converted) data
  size_t copied = 0;       // bytes of it written into the caller's buffer
  bool taken = false;
};

// Converts a string message when asked.  Returns the warning reason, or
// MQRC_NONE; `*converted` is set when the text was converted (else the
// body is delivered as stored).
MQLONG ConvertIfAsked(const StoredMessage& message, MQLONG options, MQLONG wanted_ccsid,
                      MQLONG qmgr_ccsid, MQMD* md, std::optional<std::string>* converted) {
  if (!(options & MQGMO_CONVERT)) return MQRC_NONE;
  if (std::memcmp(message.md.Format, MQFMT_NONE, MQ_FORMAT_LENGTH) == 0) return MQRC_NONE;
  if (std::memcmp(message.md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH) != 0) return MQRC_FORMAT_ERROR;
  MQLONG from = message.md.CodedCharSetId == MQCCSI_Q_MGR ? qmgr_ccsid : message.md.CodedCharSetId;
  MQLONG to = wanted_ccsid == MQCCSI_Q_MGR ? qmgr_ccsid : wanted_ccsid;
  std::string text;
  MQLONG reason = ConvertText(message.body, from, to, &text);
  if (reason != MQRC_NONE) return reason;
  *converted = std::move(text);
  md->CodedCharSetId = to;
  return MQRC_NONE;
}

// Decides inside the store's transaction what the get delivers from
// `message`: converted data, the descriptor to return, and whether the
// message is taken (too long for `buffer_length` without
// MQGMO_ACCEPT_TRUNCATED_MSG: left where it is, with 2080).  A taken
// message's data goes straight into `buffer`: a large message is then in
// memory twice (the store's copy and the caller's), never three times.
GetDecision Decide(const StoredMessage& message, MQLONG options, MQLONG wanted_ccsid,
                   MQLONG qmgr_ccsid, MQLONG buffer_length, void* buffer, Delivery* delivery) {
  *delivery = Delivery();
  delivery->md = message.md;
  if (message.expiry_at_ms != 0) {
    int64_t left = (message.expiry_at_ms - NowMs() + 99) / 100;
    delivery->md.Expiry = static_cast<MQLONG>(std::max<int64_t>(left, 1));
  }
  std::optional<std::string> converted;
  MQLONG warning = ConvertIfAsked(message, options, wanted_ccsid, qmgr_ccsid, &delivery->md,
                                  &converted);
  const std::string& data = converted ? *converted : message.body;
  delivery->data_length = static_cast<MQLONG>(data.size());
  if (delivery->data_length > buffer_length) {
    if (!(options & MQGMO_ACCEPT_TRUNCATED_MSG)) {
      delivery->comp = MQCC_WARNING;
      delivery->reason = MQRC_TRUNCATED_MSG_FAILED;
      return GetDecision::kLeave;
    }
    warning = MQRC_TRUNCATED_MSG_ACCEPTED;
  }
  if (warning != MQRC_NONE) {
    delivery->comp = MQCC_WARNING;
    delivery->reason = warning;
  }
  delivery->copied = std::min<size_t>(data.size(), static_cast<size_t>(buffer_length));
  if (delivery->copied > 0) std::memcpy(buffer, data.data(), delivery->copied);
  delivery->taken = true;
  return GetDecision::kTake;
}

// Runs the get, and with `wait` keeps trying until a message comes, the
// interval (ms, or MQWI_UNLIMITED) ends, or the connection may not go on.
// Sleeps between tries on the store's change watch, armed before the first
// try so that a commit between a try and the sleep still ends the sleep.
Status GetWithWait(Store* store, const GetRequest& request, bool wait, MQLONG interval) {
  std::unique_ptr<ChangeWatch> watch;
  if (wait) watch = store->WatchQueue(request.queue_id);
  int64_t deadline = interval == MQWI_UNLIMITED ? INT64_MAX : NowMs() + interval;
  int64_t last_recovery = 0;
  while (true) {
    Status status = store->Get(request);
    if (status.reason != MQRC_NO_MSG_AVAILABLE) return status;
    // A connection that died holding messages gives them back now; the
    // check costs one small read unless someone did die.
    int64_t now = NowMs();
    if (now - last_recovery >= kRecoveryIntervalMs) {
      last_recovery = now;
      bool recovered = false;
      if (store->RecoverDeadConnections(&recovered).ok() && recovered) {
        status = store->Get(request);
        if (status.reason != MQRC_NO_MSG_AVAILABLE) return status;
      }
    }
    if (!wait || now >= deadline) return status;
    watch->Wait(static_cast<int>(std::min<int64_t>(deadline - now, kRecoveryIntervalMs)));
  }
}

}  // namespace

extern "C" void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts,
                      MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode,
                      PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> CallResult {
    std::shared_ptr<Connection> connection = FindConnection(Hconn);
    if (!connection) return Failed(MQRC_HCONN_ERROR);
    std::lock_guard<std::mutex> lock(connection->in_use);
    auto found = connection->objects.find(Hobj);
    if (found == connection->objects.end()) return Failed(MQRC_HOBJ_ERROR);
    ObjectHandle& handle = found->second;
    if (MQLONG reason = CheckMd(pMsgDesc); reason != MQRC_NONE) return Failed(reason);
    if (MQLONG reason = CheckGmo(pGetMsgOpts); reason != MQRC_NONE) return Failed(reason);
    if (MQLONG reason = CheckBuffer(BufferLength, pBuffer); reason != MQRC_NONE)
      return Failed(reason);
    if (pDataLength == nullptr) return Failed(MQRC_DATA_LENGTH_ERROR);
    MQGMO gmo;
    std::memset(&gmo, 0, sizeof gmo);
    std::memcpy(&gmo, pGetMsgOpts, MQGMO_LENGTH_1);
    if (gmo.Version >= MQGMO_VERSION_2) std::memcpy(&gmo, pGetMsgOpts, MQGMO_LENGTH_2);
    else gmo.MatchOptions = MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;
    MQLONG options = gmo.Options;
    if (!GetOptionsValid(options)) return Failed(MQRC_OPTIONS_ERROR);
    if ((gmo.MatchOptions & ~(MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID)) != 0)
      return Failed(MQRC_OPTIONS_ERROR);
    if ((options & MQGMO_WAIT) && gmo.WaitInterval < MQWI_UNLIMITED)
      return Failed(MQRC_WAIT_INTERVAL_ERROR);
    bool browse = (options & kBrowseOptions) != 0;
    if (browse && !(handle.options & MQOO_BROWSE)) return Failed(MQRC_NOT_OPEN_FOR_BROWSE);
    if (!browse &&
        !(handle.options & (MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE)))
      return Failed(MQRC_NOT_OPEN_FOR_INPUT);

    MQMD wanted;
    std::memcpy(&wanted, pMsgDesc, sizeof wanted);
    GetRequest request;
    request.queue_id = handle.queue_id;
    request.mode = !browse                          ? GetMode::kRemove
                   : (options & MQGMO_BROWSE_FIRST) ? GetMode::kBrowseFirst
                                                    : GetMode::kBrowseNext;
    request.cursor = &handle.cursor;
    request.match_msg_id = (gmo.MatchOptions & MQMO_MATCH_MSG_ID) && !IsNoneId(wanted.MsgId);
    std::memcpy(request.msg_id, wanted.MsgId, sizeof request.msg_id);
    request.match_correl_id = (gmo.MatchOptions & MQMO_MATCH_CORREL_ID) &&
                              !IsNoneId(wanted.CorrelId);
    std::memcpy(request.correl_id, wanted.CorrelId, sizeof request.correl_id);
    request.syncpoint = (options & MQGMO_SYNCPOINT) != 0;
    request.fail_if_quiescing = (options & MQGMO_FAIL_IF_QUIESCING) != 0;

    Delivery delivery;
    MQLONG qmgr_ccsid = connection->store->ccsid();
    request.decide = [&](const StoredMessage& message) {
      return Decide(message, options, wanted.CodedCharSetId, qmgr_ccsid, BufferLength, pBuffer,
                    &delivery);
    };

    Status status = GetWithWait(connection->store.get(), request, (options & MQGMO_WAIT) != 0,
                                gmo.WaitInterval);
    if (!status.ok()) return Failed(status.reason);

    if (!delivery.taken && delivery.reason != MQRC_TRUNCATED_MSG_FAILED)
      return Failed(MQRC_UNEXPECTED_ERROR);
    // The descriptor comes back in the caller's version (only the
    // version-1 part is written).
    MQMD* out = static_cast<MQMD*>(pMsgDesc);
    MQLONG version = out->Version;
    std::memcpy(out, &delivery.md, sizeof *out);
    out->Version = version;
    std::memcpy(out->StrucId, MQMD_STRUC_ID, 4);
    *pDataLength = delivery.data_length;
    MQGMO* gmo_out = static_cast<MQGMO*>(pGetMsgOpts);
    FillField(gmo_out->ResolvedQName, sizeof gmo_out->ResolvedQName, handle.queue_name);
    if (delivery.taken && !browse && (handle.options & MQOO_SAVE_ALL_CONTEXT)) {
      handle.saved_context = delivery.md;
      handle.has_saved_context = true;
    }
    return CallResult{delivery.comp, delivery.reason};
  });
}
