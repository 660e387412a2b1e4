// Waiting inside the worker: on a condition variable, and at the same time
// on a caller's context, on the worker's stop signal and on an optional time
// limit of the worker's clock. A cancel wakes the wait at once through the
// context's callback; deadlines are looked at in slices of the clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "frame/clock.h"
#include "frame/context.h"

namespace lumen {

// A mutex and its condition variable, shared with cancel callbacks that may
// outlive the wait.
struct waitPoint {
  std::mutex mu;
  std::condition_variable cv;
  void wake() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

// Makes a cancel of `ctx` or `quit` wake every waiter of `wp` while it
// lives. Build it before taking wp->mu: a context that has already ended
// calls back at once.
class wakeOnEnd {
 public:
  wakeOnEnd(const std::shared_ptr<waitPoint>& wp, const std::optional<Context>& ctx, const Context* quit);

 private:
  std::shared_ptr<void> ctxToken_, quitToken_;
};

enum class waitEnd { ready, context, stopped, timeout };

struct waitLimit {
  Clock* clock;
  TimePoint until;
};

// Waits under `lk` (holding wp's mutex) until `ready()` holds, `ctx` ends,
// `quit` ends or the limit passes; `ready` is looked at first.
waitEnd waitWatching(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const std::function<bool()>& ready,
                     const std::optional<Context>& ctx, const Context* quit, std::optional<waitLimit> limit = {});

// Sleeps `d` on `clock`; returns early (false) when `ctx` or `quit` ends.
bool sleepWatching(Clock& clock, Duration d, const std::optional<Context>& ctx, const Context* quit);

}  // namespace lumen
