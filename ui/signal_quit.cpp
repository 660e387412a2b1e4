// The signal handler only writes one byte to a pipe (async-signal-safe); a
// task waiting on the pipe ends the context.
#include "ui/signal_quit.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "frame/debuglog.h"
#include "frame/task.h"

namespace lumen {

namespace {
std::atomic<int> signalFd{-1};

void onSignal(int) {
  int fd = signalFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}
}  // namespace

signalQuit::signalQuit() : ctx_(Context::withCancel(Context::background())) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  Context ctx = ctx_;
  int rd = pipe_[0];
  task_ = spawnTask("ui signal watch", [ctx, rd](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{rd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        Debugf("ui: asked to quit by a signal");
        ctx.cancel();
        return;
      }
    }
  });
}

signalQuit::~signalQuit() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  signalFd.store(-1);
  task_ = {};  // stops and joins
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace lumen
