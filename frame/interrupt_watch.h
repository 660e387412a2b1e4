// Ctrl-C as a cancellation: a context that ends on the interrupt signal, and
// on the termination and hang-up signals, which stop a run the same way.
#pragma once

#include <csignal>
#include <iterator>
#include <thread>

#include "frame/context.h"

namespace lumen {

// A context that ends on SIGINT (Ctrl-C), SIGTERM or SIGHUP while this
// object lives. A second signal of the same kind has its default effect, so
// a stuck mode can still be stopped.
class interruptWatch {
 public:
  explicit interruptWatch(const Context& parent);
  ~interruptWatch();
  interruptWatch(const interruptWatch&) = delete;
  interruptWatch& operator=(const interruptWatch&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  int stopFd_ = -1;
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[std::size(kSignals)] {};
  std::jthread task_;
};

}  // namespace lumen
