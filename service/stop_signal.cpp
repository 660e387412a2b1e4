// SIGINT and SIGTERM turned into a readable eventfd.
#include "service/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace lumen {
namespace {

std::atomic<int> signalFd{-1};

void onSignal(int) {
  int fd = signalFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    // Only async-signal-safe calls here; a full counter still wakes the reader.
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
}

}  // namespace

stopSignal::stopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  signalFd.store(fd_);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt_);
  sigaction(SIGTERM, &sa, &oldTerm_);
}

stopSignal::~stopSignal() {
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  signalFd.store(-1);
  if (fd_ >= 0) ::close(fd_);
}

void stopSignal::wake() {
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

void stopSignal::wait() {
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace lumen
