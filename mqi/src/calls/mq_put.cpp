// mq_put.cpp -- MQPUT.
#include <cstring>

#include "calls/call_result.h"
#include "calls/context.h"
#include "calls/handles.h"
#include "calls/message_ids.h"
#include "calls/structures.h"
#include "core/clock.h"
#include "core/names.h"

using namespace mqi;

namespace {

// Puts one message on an open queue. With the connection locked, the handle is looked up, the
// caller's structures and buffer are checked, and the put options are tested against each other
// and against the options the handle was opened with. The descriptor is then copied, and its value
// checks, context, identifiers and expiry all work on that copy before the store receives it. The
// caller's descriptor and put options are written only after the store accepts the message, so a
// refused put leaves both as they were.
constexpr MQLONG kContextPutOptions = MQPMO_DEFAULT_CONTEXT | MQPMO_PASS_IDENTITY_CONTEXT |
                                      MQPMO_PASS_ALL_CONTEXT | MQPMO_SET_IDENTITY_CONTEXT |
                                      MQPMO_SET_ALL_CONTEXT | MQPMO_NO_CONTEXT;
constexpr MQLONG kKnownPutOptions = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT | MQPMO_NEW_MSG_ID |
                                    MQPMO_NEW_CORREL_ID | MQPMO_FAIL_IF_QUIESCING |
                                    kContextPutOptions;

// True when the put options make sense together.
bool PutOptionsValid(MQLONG options) {
  if ((options & ~kKnownPutOptions) != 0) return false;
  // Giving neither option is allowed and counts as no syncpoint, because the request looks only at
  // MQPMO_SYNCPOINT.
  if ((options & MQPMO_SYNCPOINT) && (options & MQPMO_NO_SYNCPOINT)) return false;
  MQLONG context = options & kContextPutOptions;
  return (context & (context - 1)) == 0;  // at most one context option
}

// The reason the descriptor's own values are refused, or MQRC_NONE.
MQLONG CheckPutDescriptor(const MQMD& md) {
  if (md.Priority != MQPRI_PRIORITY_AS_Q_DEF && (md.Priority < 0 || md.Priority > 9))
    return MQRC_PRIORITY_ERROR;
  if (md.Persistence != MQPER_NOT_PERSISTENT && md.Persistence != MQPER_PERSISTENT &&
      md.Persistence != MQPER_PERSISTENCE_AS_Q_DEF)
    return MQRC_PERSISTENCE_ERROR;
  // Zero is refused along with the other negative values, so past this check a descriptor holds
  // either a positive expiry or MQEI_UNLIMITED.
  if (md.Expiry != MQEI_UNLIMITED && md.Expiry <= 0) return MQRC_EXPIRY_ERROR;
  // Besides the four named types, the range 65536 to 999999999 is accepted for types that
  // applications define themselves.
  bool known_type = md.MsgType == MQMT_REQUEST || md.MsgType == MQMT_REPLY ||
                    md.MsgType == MQMT_REPORT || md.MsgType == MQMT_DATAGRAM ||
                    (md.MsgType >= 65536 && md.MsgType <= 999999999);
  if (!known_type) return MQRC_MSG_TYPE_ERROR;
  return MQRC_NONE;
}

// Sets the context of `md` as the put options ask.  Returns the reason the
// handle or the context handle does not allow it, or MQRC_NONE.
MQLONG ApplyContext(const Connection& connection, const ObjectHandle& handle, MQLONG options,
                    MQHOBJ context_hobj, MQMD* md) {
  bool pass_identity = options & MQPMO_PASS_IDENTITY_CONTEXT;
  bool pass_all = options & MQPMO_PASS_ALL_CONTEXT;
  if (pass_all && !(handle.options & MQOO_PASS_ALL_CONTEXT)) return MQRC_NOT_OPEN_FOR_PASS_ALL;
  // A handle opened to pass all context may also pass identity alone, but not the other way round.
  // The two set options below follow the same pattern.
  if (pass_identity && !(handle.options & (MQOO_PASS_IDENTITY_CONTEXT | MQOO_PASS_ALL_CONTEXT)))
    return MQRC_NOT_OPEN_FOR_PASS_IDENT;
  if ((options & MQPMO_SET_ALL_CONTEXT) && !(handle.options & MQOO_SET_ALL_CONTEXT))
    return MQRC_NOT_OPEN_FOR_SET_ALL;
  if ((options & MQPMO_SET_IDENTITY_CONTEXT) &&
      !(handle.options & (MQOO_SET_IDENTITY_CONTEXT | MQOO_SET_ALL_CONTEXT)))
    return MQRC_NOT_OPEN_FOR_SET_IDENT;

  if (pass_identity || pass_all) {
    // The context comes from another handle of this same connection, so the lock MQPUT holds
    // covers it too.
    auto source = connection.objects.find(context_hobj);
    if (source == connection.objects.end() || !(source->second.options & MQOO_SAVE_ALL_CONTEXT))
      return MQRC_CONTEXT_HANDLE_ERROR;
    // The handle was opened to save context but holds none yet, which gets its own reason so the
    // caller can tell it from a wrong handle.
    if (!source->second.has_saved_context) return MQRC_CONTEXT_NOT_AVAILABLE;
    CopyIdentity(source->second.saved_context, md);
    if (pass_all) {
      CopyOrigin(source->second.saved_context, md);
    } else {
      // Passing identity alone still needs an origin, and whatever the caller left in those fields
      // must not go out with the message.
      SetDefaultOrigin(md);
    }
  } else if (options & MQPMO_SET_ALL_CONTEXT) {
    // Taken from the descriptor as given.
  } else if (options & MQPMO_SET_IDENTITY_CONTEXT) {
    SetDefaultOrigin(md);
  } else if (options & MQPMO_NO_CONTEXT) {
    ClearContext(md);
  } else {
    // Reached for MQPMO_DEFAULT_CONTEXT and also when no context option is given, so the two
    // behave alike.
    SetDefaultIdentity(md);
    SetDefaultOrigin(md);
  }
  return MQRC_NONE;
}

}  // namespace

extern "C" void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                      MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> CallResult {
    std::shared_ptr<Connection> connection = FindConnection(Hconn);
    if (!connection) return Failed(MQRC_HCONN_ERROR);
    std::lock_guard<std::mutex> lock(connection->in_use);
    auto found = connection->objects.find(Hobj);
    if (found == connection->objects.end()) return Failed(MQRC_HOBJ_ERROR);
    ObjectHandle& handle = found->second;
    if (MQLONG reason = CheckMd(pMsgDesc); reason != MQRC_NONE) return Failed(reason);
    if (MQLONG reason = CheckPmo(pPutMsgOpts); reason != MQRC_NONE) return Failed(reason);
    if (MQLONG reason = CheckBuffer(BufferLength, pBuffer); reason != MQRC_NONE)
      return Failed(reason);
    MQPMO pmo;
    std::memcpy(&pmo, pPutMsgOpts, sizeof pmo);
    if (!PutOptionsValid(pmo.Options)) return Failed(MQRC_OPTIONS_ERROR);
    if (!(handle.options & MQOO_OUTPUT)) return Failed(MQRC_NOT_OPEN_FOR_OUTPUT);

    StoredMessage message;
    std::memcpy(&message.md, pMsgDesc, sizeof message.md);
    // A reference, not a second copy: changes made through it below are what the store receives.
    MQMD& md = message.md;
    if (MQLONG reason = CheckPutDescriptor(md); reason != MQRC_NONE) return Failed(reason);
    std::memcpy(md.StrucId, MQMD_STRUC_ID, 4);
    // CheckMd also accepts version 2, but only the version-1 part is used, so the stored header
    // has to say 1.
    md.Version = MQMD_VERSION_1;
    if (MQLONG reason = ApplyContext(*connection, handle, pmo.Options, pmo.Context, &md);
        reason != MQRC_NONE)
      return Failed(reason);
    // An identifier the caller filled in is kept unless a new one is asked for. The correlation
    // identifier has no such fallback: left at zero, it stays zero.
    if ((pmo.Options & MQPMO_NEW_MSG_ID) || IsNoneId(md.MsgId)) NewMessageId(md.MsgId);
    if (pmo.Options & MQPMO_NEW_CORREL_ID) NewMessageId(md.CorrelId);
    // Expiry counts tenths of a second, so 50 becomes 5000 ms from now. The widening comes before
    // the multiplication because a large expiry times 100 would overflow 32 bits. Zero marks a
    // message that does not expire.
    message.expiry_at_ms = md.Expiry > 0 ? NowMs() + static_cast<int64_t>(md.Expiry) * 100 : 0;
    if (BufferLength > 0) message.body.assign(static_cast<const char*>(pBuffer), BufferLength);

    PutRequest request;
    request.queue_id = handle.queue_id;
    // The request only points at the local message, which lives until this call returns.
    request.message = &message;
    request.syncpoint = (pmo.Options & MQPMO_SYNCPOINT) != 0;
    request.fail_if_quiescing = (pmo.Options & MQPMO_FAIL_IF_QUIESCING) != 0;
    PutResult result;
    Status status = connection->store->Put(request, &result);
    if (!status.ok()) return Failed(status.reason);

    // The caller's descriptor receives the identifiers and the context the
    // queue manager chose; Priority and Persistence stay as given.
    MQMD* out = static_cast<MQMD*>(pMsgDesc);
    std::memcpy(out->MsgId, md.MsgId, sizeof md.MsgId);
    std::memcpy(out->CorrelId, md.CorrelId, sizeof md.CorrelId);
    CopyIdentity(md, out);
    CopyOrigin(md, out);
    MQPMO* pmo_out = static_cast<MQPMO*>(pPutMsgOpts);
    FillField(pmo_out->ResolvedQName, sizeof pmo_out->ResolvedQName, handle.queue_name);
    FillField(pmo_out->ResolvedQMgrName, sizeof pmo_out->ResolvedQMgrName, connection->qmgr);
    pmo_out->KnownDestCount = 1;
    pmo_out->UnknownDestCount = 0;
    pmo_out->InvalidDestCount = 0;
    return Succeeded();
  });
}
