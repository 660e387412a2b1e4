// Waits that watch a context, the worker's stop signal and a time limit.
#include "worker/wait.h"

#include <algorithm>

namespace lumen {
namespace {

// No deadline to look at: a notify ends the wait, this is only a safety net.
constexpr Duration kIdleSlice = std::chrono::milliseconds(250);

}  // namespace

wakeOnEnd::wakeOnEnd(const std::shared_ptr<waitPoint>& wp, const std::optional<Context>& ctx, const Context* quit) {
  auto wake = [wp] { wp->wake(); };
  if (ctx) ctxToken_ = ctx->onCancel(wake);
  if (quit) quitToken_ = quit->onCancel(wake);
}

waitEnd waitWatching(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const std::function<bool()>& ready,
                     const std::optional<Context>& ctx, const Context* quit, std::optional<waitLimit> limit) {
  for (;;) {
    if (ready()) return waitEnd::ready;
    if (ctx && ctx->done()) return waitEnd::context;
    if (quit && quit->done()) return waitEnd::stopped;
    Duration slice = kIdleSlice;
    if (limit) {
      Duration w = limit->clock->realWait(limit->until);
      if (w <= Duration::zero()) return waitEnd::timeout;
      slice = std::min(slice, w);
    }
    if (ctx) {
      if (auto dl = ctx->deadline()) slice = std::min(slice, std::max(ctx->clock().realWait(*dl), Duration(1)));
    }
    cv.wait_for(lk, slice);
  }
}

bool sleepWatching(Clock& clock, Duration d, const std::optional<Context>& ctx, const Context* quit) {
  auto wp = std::make_shared<waitPoint>();
  wakeOnEnd wake(wp, ctx, quit);
  std::unique_lock lk(wp->mu);
  return waitWatching(lk, wp->cv, [] { return false; }, ctx, quit, waitLimit{&clock, clock.now() + d}) ==
         waitEnd::timeout;
}

}  // namespace lumen
