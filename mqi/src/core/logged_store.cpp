// logged_store.cpp -- see logged_store.h.
#include "core/logged_store.h"

#include "core/error_log.h"

namespace mqi {

namespace {

// Forwards every call to the wrapped session, logging serious failures.
class LoggedStore : public Store {
 public:
  // Takes over ownership of `inner` and copies the name, so the caller's string need not outlive
  // the session. `inner` must not be null: the methods call through it without a check.
  LoggedStore(const std::string& qmgr, std::unique_ptr<Store> inner)
      : qmgr_(qmgr), inner_(std::move(inner)) {}

  // The inner call has finished by the time Log runs, since its status is Log's argument. The
  // forwarding methods below follow this pattern, and the label they pass becomes the start of the
  // log entry.
  Status Connect() override { return Log("connect", inner_->Connect()); }
  Status Disconnect() override { return Log("disconnect", inner_->Disconnect()); }
  // Returns no Status, so there is no reason to judge and nothing is logged.
  MQLONG ccsid() const override { return inner_->ccsid(); }
  Status OpenQueue(const OpenRequest& request, OpenResult* result) override {
    return Log("open", inner_->OpenQueue(request, result));
  }
  Status CloseQueue(int64_t handle_id) override {
    return Log("close", inner_->CloseQueue(handle_id));
  }
  Status Put(const PutRequest& request, PutResult* result) override {
    return Log("put", inner_->Put(request, result));
  }
  Status Get(const GetRequest& request) override {
    // One inner method serves both operations, so the label is picked from the mode: kRemove is
    // logged as "get", any other mode as "browse".
    return Log(request.mode == GetMode::kRemove ? "get" : "browse", inner_->Get(request));
  }
  Status Commit() override { return Log("commit", inner_->Commit()); }
  Status Backout() override { return Log("backout", inner_->Backout()); }
  // The watch comes straight from the inner session and is not wrapped, so what later happens on
  // it does not pass through Log.
  std::unique_ptr<ChangeWatch> WatchChanges() override { return inner_->WatchChanges(); }
  std::unique_ptr<ChangeWatch> WatchQueue(int64_t queue_id) override {
    return inner_->WatchQueue(queue_id);
  }
  // `recovered` is filled by the inner session alone; as with the other output pointers here, the
  // wrapper neither reads nor changes it.
  Status RecoverDeadConnections(bool* recovered) override {
    return Log("recovery of dead connections", inner_->RecoverDeadConnections(recovered));
  }

  Status GetInfo(mqadmin::QMgrInfo* info) override { return Log("show", inner_->GetInfo(info)); }
  Status SetState(mqadmin::QMgrState state) override {
    return Log("state change", inner_->SetState(state));
  }
  Status CountLiveConnections(int* count) override {
    return Log("count connections", inner_->CountLiveConnections(count));
  }
  Status ListConnections(std::vector<mqadmin::ConnectionInfo>* out) override {
    return Log("list connections", inner_->ListConnections(out));
  }
  Status DefineQueue(const std::string& name, const mqadmin::QueueAttributes& attributes) override {
    return Log("define queue", inner_->DefineQueue(name, attributes));
  }
  Status AlterQueue(const std::string& name, const mqadmin::QueueChanges& changes) override {
    return Log("alter queue", inner_->AlterQueue(name, changes));
  }
  Status DeleteQueue(const std::string& name) override {
    return Log("delete queue", inner_->DeleteQueue(name));
  }
  Status ShowQueues(const std::string& name, std::vector<mqadmin::QueueInfo>* out) override {
    return Log("show queues", inner_->ShowQueues(name, out));
  }
  Status DefineProcess(const mqadmin::ProcessDefinition& process) override {
    return Log("define process", inner_->DefineProcess(process));
  }
  Status AlterProcess(const std::string& name, const mqadmin::ProcessChanges& changes) override {
    return Log("alter process", inner_->AlterProcess(name, changes));
  }
  Status DeleteProcess(const std::string& name) override {
    return Log("delete process", inner_->DeleteProcess(name));
  }
  Status ShowProcesses(const std::string& name,
                       std::vector<mqadmin::ProcessDefinition>* out) override {
    return Log("show processes", inner_->ShowProcesses(name, out));
  }
  Status Compact() override { return Log("compact", inner_->Compact()); }
  Status ServerBytes(int64_t* bytes) override {
    return Log("measure the store's size", inner_->ServerBytes(bytes));
  }
  Status ListSetAside(std::vector<mqadmin::SetAsideMessage>* out) override {
    return Log("list set-aside messages", inner_->ListSetAside(out));
  }
  Status RestoreSetAside(int64_t id) override {
    return Log("restore set-aside message", inner_->RestoreSetAside(id));
  }
  Status DiscardSetAside(int64_t id) override {
    return Log("discard set-aside message", inner_->DiscardSetAside(id));
  }

 private:
  // LogIfSerious for this queue manager.
  Status Log(const char* what, Status status) {
    // The status is moved through and comes back with the same reason and detail, so callers see
    // what the inner session returned.
    return LogIfSerious(qmgr_, what, std::move(status));
  }

  // Declared before `inner_`, so it is destroyed after it: the name still exists while the inner
  // session shuts down.
  std::string qmgr_;
  std::unique_ptr<Store> inner_;
};

}  // namespace

// Other reasons pass without an entry, such as 2035 for a refused file or 2056 for the full disk
// that IoFailure reports.
bool IsLoggedReason(MQLONG reason) {
  return reason == MQRC_UNEXPECTED_ERROR || reason == MQRC_RESOURCE_PROBLEM ||
         reason == MQRC_OBJECT_DAMAGED;
}

// A put whose inner status is IoFailure's for EMFILE is logged as "put: 2102 <reason name>: open
// <path>: <system's reason>". RecordError returns nothing, so a failed log write cannot alter the
// status handed back.
Status LogIfSerious(const std::string& qmgr, const char* what, Status status) {
  if (IsLoggedReason(status.reason))
    RecordError(qmgr, std::string(what) + ": " + std::to_string(status.reason) + " " +
                          MQReasonName(status.reason) + ": " + status.detail);
  return status;
}

// The returned session owns `store`, and destroying it destroys the wrapped one too.
std::unique_ptr<Store> WithErrorLog(const std::string& qmgr, std::unique_ptr<Store> store) {
  return std::make_unique<LoggedStore>(qmgr, std::move(store));
}

}  // namespace mqi
