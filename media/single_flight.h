// One load per key at a time. The first caller for a key leads: it runs the
// load while later callers for the same key wait for its outcome or for their
// own context's end, whichever comes first. By default followers share every
// outcome, a cancelled leader's too; a table made with
// leaderCancel::retry lets a follower that is still wanted run the load again
// itself instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "frame/context.h"
#include "frame/errcode.h"
#include "frame/error.h"
#include "worker/wait.h"

namespace lumen {

// What a follower does when the load it waited for ended with the leader's
// cancellation or deadline.
enum class leaderCancel { share, retry };

template <typename Key, typename T>
class singleFlight {
 public:
  explicit singleFlight(leaderCancel onCancel = leaderCancel::share) : onCancel_(onCancel) {}

  // The outcome of `key`: from `cachedLocked()` when it answers (an
  // std::optional<Result<T>>), from the load in flight for `key`, or from
  // `load(ctx)`, run by this caller. `mu` is the owner's mutex: it guards this
  // table and is held around `cachedLocked` and `storeLocked(const Result<T>&)`,
  // which keeps a leader's outcome before any follower sees it. `mu` is never
  // held across the load.
  template <typename Cached, typename Load, typename Store>
  Result<T> run(std::mutex& mu, const Context& ctx, const Key& key, Cached&& cachedLocked, Load&& load,
                Store&& storeLocked) {
    for (;;) {
      std::shared_ptr<flight> f;
      bool leader = false;
      {
        std::lock_guard lk(mu);
        if (std::optional<Result<T>> hit = cachedLocked()) return std::move(*hit);
        if (auto it = flights_.find(key); it != flights_.end()) {
          f = it->second;
          f->waiters++;
          joined_.notify_all();
        } else {
          f = std::make_shared<flight>();
          flights_.emplace(key, f);
          leader = true;
        }
      }
      if (!leader) {
        Result<T> res = follow(ctx, *f);
        if (onCancel_ == leaderCancel::retry && !res && leaderGaveUp(res.error()) && !ctx.done()) continue;
        return res;
      }
      Result<T> res = load(ctx);
      {
        std::lock_guard lk(mu);
        // Purge may have replaced the table; a newer flight for the key stays.
        if (auto it = flights_.find(key); it != flights_.end() && it->second == f) flights_.erase(it);
        storeLocked(res);
      }
      {
        std::lock_guard lk(f->wp->mu);
        f->res = res;
        f->done = true;
      }
      f->wp->cv.notify_all();
      return res;
    }
  }

  // Without a store of the owner's to look in or keep to.
  template <typename Load>
  Result<T> run(std::mutex& mu, const Context& ctx, const Key& key, Load&& load) {
    return run(
        mu, ctx, key, [] { return std::optional<Result<T>>(); }, std::forward<Load>(load), [](const Result<T>&) {});
  }

  // How many callers have waited on the load of `key` now in flight (the
  // owner's mutex held).
  int waitersLocked(const Key& key) const {
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters;
  }
  // Blocks, in real time and at most `timeout`, until `n` callers follow
  // the load of `key` (`lk` holds the owner's mutex); true when they do.
  bool awaitWaitersLocked(std::unique_lock<std::mutex>& lk, const Key& key, int n,
                          std::chrono::milliseconds timeout) {
    return joined_.wait_for(lk, timeout, [&] { return waitersLocked(key) >= n; });
  }
  // Forgets the loads in flight, so the next caller loads anew; their callers
  // still get their outcomes (the owner's mutex held).
  void clearLocked() { flights_.clear(); }

 private:
  struct flight {
    std::shared_ptr<waitPoint> wp = std::make_shared<waitPoint>();
    bool done = false;  // guarded by wp->mu, with res
    Result<T> res = fail(errCanceled());
    int waiters = 0;  // guarded by the owner's mutex
  };

  // The leader's outcome, or this caller's context's end.
  static Result<T> follow(const Context& ctx, flight& f) {
    wakeOnEnd wake(f.wp, ctx, nullptr);
    std::unique_lock lk(f.wp->mu);
    if (waitWatching(lk, f.wp->cv, [&f] { return f.done; }, ctx, nullptr) != waitEnd::ready)
      return fail(ctx.err() ? ctx.err() : errCanceled());
    return f.res;
  }

  static bool leaderGaveUp(const Error& err) { return is(err, errCanceled()) || is(err, errDeadlineExceeded()); }

  const leaderCancel onCancel_;
  std::map<Key, std::shared_ptr<flight>> flights_;  // guarded by the owner's mutex
  std::condition_variable joined_;                   // a follower joined; waited on with the owner's mutex
};

}  // namespace lumen
