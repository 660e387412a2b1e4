#include "tests/support/wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumen::testing {

namespace {

// An inotify descriptor watching one path; -1 when it cannot.
class watcher {
 public:
  explicit watcher(const std::string& path) {
    if (path.empty()) {
      err_ = ENOENT;
      return;
    }
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    const uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
    if (::inotify_add_watch(fd_, path.c_str(), mask) < 0) {
      err_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  // Blocks until a change is reported or `ms` passed; drains what is queued.
  void await(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  bool ok() const { return fd_ >= 0; }
  // Why the watch could not be made.
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

}  // namespace

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout, const std::string& folder) {
  using steady = std::chrono::steady_clock;
  const auto deadline = steady::now() + timeout;
  watcher w(folder);
  if (!w.ok()) {
    std::fprintf(stderr, "waitUntil: cannot watch %s: %s\n", folder.c_str(), std::strerror(w.error()));
    return pred();
  }
  // The watch is in place before the first check, so a change between the
  // check and the wait still wakes the wait. Changes in sub-folders are not
  // reported, so the wait still looks again every half second.
  for (;;) {
    if (pred()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return false;
    w.await(static_cast<int>(std::min<long>(left, 500)));
  }
}

}  // namespace lumen::testing
