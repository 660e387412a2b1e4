// Ends the window on Ctrl-C or SIGTERM: while an object lives, the two
// signals end its context instead of their usual effect, so the event loop
// quits and window mode shuts down in order.
#pragma once

#include <csignal>
#include <thread>

#include "frame/context.h"

namespace lumen {

class signalQuit {
 public:
  signalQuit();
  ~signalQuit();
  signalQuit(const signalQuit&) = delete;
  signalQuit& operator=(const signalQuit&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {}, oldTerm_ {};
  std::jthread task_;
};

}  // namespace lumen
