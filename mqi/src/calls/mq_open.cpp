// mq_open.cpp -- MQOPEN and MQCLOSE.
#include <cstring>

#include "calls/call_result.h"
#include "calls/handles.h"
#include "calls/structures.h"
#include "core/names.h"

using namespace mqi;

namespace {

// Opens and closes queues on a connection. An open checks the caller's pointers and options before
// it takes the connection's lock, then asks the store for the queue and files the store's handle,
// with the options it was opened with, under a new object handle in the connection's map. MQPUT
// later finds that entry and tests its options, so access not asked for at open time is refused
// there. A close works on the same map, and the entry goes only after the store has closed its
// side.
constexpr MQLONG kKnownOpenOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED |
                                     MQOO_INPUT_EXCLUSIVE | MQOO_BROWSE | MQOO_OUTPUT |
                                     MQOO_INQUIRE | MQOO_SET | MQOO_SAVE_ALL_CONTEXT |
                                     MQOO_PASS_IDENTITY_CONTEXT | MQOO_PASS_ALL_CONTEXT |
                                     MQOO_SET_IDENTITY_CONTEXT | MQOO_SET_ALL_CONTEXT |
                                     MQOO_ALTERNATE_USER_AUTHORITY | MQOO_FAIL_IF_QUIESCING;
constexpr MQLONG kInputOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
constexpr MQLONG kContextOptions = MQOO_PASS_IDENTITY_CONTEXT | MQOO_PASS_ALL_CONTEXT |
                                   MQOO_SET_IDENTITY_CONTEXT | MQOO_SET_ALL_CONTEXT;

// True when the open options make sense together.
bool OpenOptionsValid(MQLONG options) {
  if ((options & ~kKnownOpenOptions) != 0) return false;
  MQLONG input = options & kInputOptions;
  // Subtracting one clears the lowest set bit and sets the bits below it, so the AND is zero for
  // no bit or one bit: 4 & 3 is 0, but 6 & 5 is 4.
  if ((input & (input - 1)) != 0) return false;  // more than one input option
  if ((options & (kInputOptions | MQOO_BROWSE | MQOO_OUTPUT | MQOO_INQUIRE | MQOO_SET)) == 0)
    return false;  // no access asked for at all
  // Browsing does not count as input here, so a browse-only open cannot ask to save context.
  if ((options & MQOO_SAVE_ALL_CONTEXT) && input == 0) return false;
  if ((options & kContextOptions) && !(options & MQOO_OUTPUT)) return false;
  return true;
}

// OpenOptionsValid has already refused two input options together, so the order of these tests
// does not matter. An open for browse, output or inquiry alone gives kNone.
InputMode InputModeOf(MQLONG options) {
  if (options & MQOO_INPUT_EXCLUSIVE) return InputMode::kExclusive;
  if (options & MQOO_INPUT_SHARED) return InputMode::kShared;
  if (options & MQOO_INPUT_AS_Q_DEF) return InputMode::kAsQueueDefault;
  return InputMode::kNone;
}

}  // namespace

extern "C" void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                       PMQLONG pCompCode, PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> CallResult {
    std::shared_ptr<Connection> connection = FindConnection(Hconn);
    if (!connection) return Failed(MQRC_HCONN_ERROR);
    // From the next line on, every failure leaves the caller holding the unusable handle instead
    // of an old value.
    if (pHobj == nullptr) return Failed(MQRC_HOBJ_ERROR);
    *pHobj = MQHO_UNUSABLE_HOBJ;
    if (MQLONG reason = CheckOd(pObjDesc); reason != MQRC_NONE) return Failed(reason);
    MQOD od;
    std::memcpy(&od, pObjDesc, sizeof od);
    if (od.ObjectType != MQOT_Q) return Failed(MQRC_OBJECT_TYPE_ERROR);
    if (!OpenOptionsValid(Options)) return Failed(MQRC_OPTIONS_ERROR);
    std::string queue = NameFromField(od.ObjectName, sizeof od.ObjectName);
    if (!IsValidObjectName(queue)) return Failed(MQRC_UNKNOWN_OBJECT_NAME);
    std::string qmgr = NameFromField(od.ObjectQMgrName, sizeof od.ObjectQMgrName);

    std::lock_guard<std::mutex> lock(connection->in_use);
    // An empty name passes, so it stands for the queue manager the connection already has.
    if (!qmgr.empty() && qmgr != connection->qmgr) return Failed(MQRC_UNKNOWN_OBJECT_Q_MGR);
    // Handles and messages of connections that died are released first, so
    // a dead holder of exclusive input does not block this open.
    bool recovered = false;
    connection->store->RecoverDeadConnections(&recovered);
    OpenRequest request;
    request.queue = queue;
    request.input = InputModeOf(Options);
    request.output = (Options & MQOO_OUTPUT) != 0;
    request.fail_if_quiescing = (Options & MQOO_FAIL_IF_QUIESCING) != 0;
    OpenResult result;
    Status status = connection->store->OpenQueue(request, &result);
    if (!status.ok()) return Failed(status.reason);
    ObjectHandle handle;
    handle.store_handle = result.handle_id;
    handle.queue_id = result.queue_id;
    handle.queue_name = queue;
    // MQPUT reads these to decide whether output and each kind of context were asked for.
    handle.options = Options;
    MQHOBJ hobj = NextObjectHandle();
    connection->objects.emplace(hobj, std::move(handle));
    *pHobj = hobj;
    return Succeeded();
  });
}

extern "C" void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                        PMQLONG pReason) {
  RunCall(pCompCode, pReason, [&]() -> CallResult {
    std::shared_ptr<Connection> connection = FindConnection(Hconn);
    if (!connection) return Failed(MQRC_HCONN_ERROR);
    if (pHobj == nullptr) return Failed(MQRC_HOBJ_ERROR);
    std::lock_guard<std::mutex> lock(connection->in_use);
    auto found = connection->objects.find(*pHobj);
    if (found == connection->objects.end()) return Failed(MQRC_HOBJ_ERROR);
    if (Options != MQCO_NONE) return Failed(MQRC_OPTIONS_ERROR);
    Status status = connection->store->CloseQueue(found->second.store_handle);
    // The entry stays in the map when the store fails, so the caller's handle remains valid and
    // the close can be tried again.
    if (!status.ok()) return Failed(status.reason);
    connection->objects.erase(found);
    *pHobj = MQHO_UNUSABLE_HOBJ;
    return Succeeded();
  });
}
