// Waiting for Ctrl-C or SIGTERM (or another wake-up) while window mode runs
// without a window.
#pragma once

#include <csignal>

namespace lumen {

class stopSignal {
 public:
  // Catches SIGINT and SIGTERM while the object lives.
  stopSignal();
  ~stopSignal();
  stopSignal(const stopSignal&) = delete;
  stopSignal& operator=(const stopSignal&) = delete;

  // Wakes wait() from any thread.
  void wake();
  // Blocks until a signal arrives or wake() is called.
  void wait();

 private:
  int fd_ = -1;
  struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace lumen
