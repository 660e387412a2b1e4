// Ctrl-C as a cancellation: a context that ends on the interrupt signal.
#pragma once

#include <csignal>
#include <thread>

#include "frame/context.h"

namespace lumen {

// A context that ends on the interrupt signal (Ctrl-C) while this object
// lives. A second Ctrl-C has its default effect, so a stuck mode can still
// be stopped.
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
  struct sigaction old_ {};
  std::jthread task_;
};

}  // namespace lumen
