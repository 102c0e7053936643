// change_watch.cpp -- inotify on the notify file; see change_watch.h.
#include "core/change_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mqi {

namespace {

class InotifyWatch : public ChangeWatch {
 public:
  explicit InotifyWatch(const std::string& path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 &&
        ::inotify_add_watch(fd_, path.c_str(), IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~InotifyWatch() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sleeps in poll(); drains the queued events so the next wait sleeps.
  void Wait(int timeout_ms) override {
    if (fd_ < 0) {
      ::usleep(static_cast<useconds_t>(timeout_ms > 100 ? 100000 : timeout_ms * 1000));
      return;
    }
    struct pollfd poller = {fd_, POLLIN, 0};
    if (::poll(&poller, 1, timeout_ms) <= 0) return;
    Forget();
  }

  // Reads the queued events away (the descriptor does not block).
  void Forget() override {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }

 private:
  int fd_ = -1;
};

// A use of a watch kept by someone else, for one waiting call.
class BorrowedWatch : public ChangeWatch {
 public:
  explicit BorrowedWatch(ChangeWatch* kept) : kept_(kept) {}
  void Wait(int timeout_ms) override { kept_->Wait(timeout_ms); }
  void Forget() override { kept_->Forget(); }

 private:
  ChangeWatch* kept_;
};

}  // namespace

std::unique_ptr<ChangeWatch> Rearm(ChangeWatch* kept) {
  kept->Forget();
  return std::make_unique<BorrowedWatch>(kept);
}

void SignalChange(int notify_fd) {
  if (notify_fd >= 0) ::futimens(notify_fd, nullptr);
}

std::unique_ptr<ChangeWatch> WatchFile(const std::string& path) {
  return std::make_unique<InotifyWatch>(path);
}

}  // namespace mqi
