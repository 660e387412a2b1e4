// Waiting in the service tests for what the event streams do: a stream
// handler publishes "state" on the bus when it subscribes and again when it
// leaves, so a test that listens on the bus itself wakes on exactly the moments
// when the subscriber count and the count of window clients change.
#pragma once

#include <chrono>
#include <functional>

#include "frame/context.h"
#include "service/event_bus.h"

namespace lumen::svctest {

class busWatch {
 public:
  explicit busWatch(eventBus& bus) : bus_(bus), queue_(bus.subscribe()) {}
  ~busWatch() { bus_.unsubscribe(queue_); }
  busWatch(const busWatch&) = delete;
  busWatch& operator=(const busWatch&) = delete;

  // The bus's subscribers other than this watch.
  size_t others() const { return bus_.subscribers() - 1; }

  // Waits until pred() holds, looking at it again after every event on the
  // bus. True when it held within `timeout`.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return pred();
      sseEvent ev;
      if (queue_->pop(Context::background(), std::chrono::duration_cast<Duration>(left), ev) ==
          eventQueue::popped::closed)
        return pred();
    }
    return true;
  }

 private:
  eventBus& bus_;
  eventQueuePtr queue_;
};

}  // namespace lumen::svctest
