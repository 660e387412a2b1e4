// The interrupt watch: a signal handler that only writes to a pipe, and a
// task that turns what it reads into a cancel.
#include "frame/interrupt_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "frame/debuglog.h"
#include "frame/task.h"

namespace lumen {

namespace {

// The handler only writes the signal's number, as one byte, to this pipe;
// the watcher task does the cancelling, which may lock.
int interruptPipe[2] = {-1, -1};
std::once_flag interruptPipeOnce;

void onInterrupt(int sig) {
  int saved = errno;
  char b = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(interruptPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

interruptWatch::interruptWatch(const Context& parent) : ctx_(Context::withCancel(parent)) {
  std::call_once(interruptPipeOnce, [] {
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) interruptPipe[0] = interruptPipe[1] = -1;
  });
  if (interruptPipe[0] < 0) return;
  // Forget interrupts that arrived under an earlier watch.
  char buf[64];
  while (::read(interruptPipe[0], buf, sizeof buf) > 0) {
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return;

  Context ctx = ctx_;
  int stopFd = stopFd_;
  task_ = spawnTask("interrupt watch", [ctx, stopFd] {
    pollfd pfds[2] = {{interruptPipe[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(pfds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && (pfds[0].revents & POLLIN)) {
        char sig = 0;
        [[maybe_unused]] auto r = ::read(interruptPipe[0], &sig, 1);
        Debugf("interrupted ({}); stopping", sigabbrev_np(sig) ? sigabbrev_np(sig) : "signal");
        ctx.cancel();
      }
      return;
    }
  });

  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // The handler is reset after the first signal, so a second Ctrl-C ends
  // the process the usual way.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &sa, &old_[i]);
}

interruptWatch::~interruptWatch() {
  if (stopFd_ < 0) return;
  for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &old_[i], nullptr);
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  if (task_.joinable()) task_.join();
  ::close(stopFd_);
}

}  // namespace lumen
