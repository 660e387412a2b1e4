// Context state: a cancel flag with its reason, an optional deadline, the
// children to cancel along, an eventfd for pollers and cancel callbacks.
#include "frame/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace lumen {

const Error& errCanceled() {
  static const Error e = fixedError("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = fixedError("context deadline exceeded");
  return e;
}

// `mu` guards the cancel flag, reason, children, descriptor and callbacks. The deadline, clock and
// parent are set while the context is being made and are read without the lock afterwards.
struct Context::state {
  std::mutex mu;
  std::condition_variable cv;
  bool root = false;
  bool cancelled = false;
  Error reason;
  std::optional<TimePoint> deadline;
  Clock* clock = &systemClock();
  std::vector<std::weak_ptr<state>> children;
  // Held so that a parent made only on the way to this context (a timeout
  // around a request's context, say) lives as long as this one: the parent
  // holds its children weakly, and the end of a grandparent reaches this
  // context only through it.
  std::shared_ptr<state> parent;
  int efd = -1;
  // Ids start at 1 because onCancel uses 0 for "not registered".
  uint64_t nextCb = 1;
  std::map<uint64_t, std::function<void()>> callbacks;

  ~state() {
    if (efd >= 0) ::close(efd);
  }

  bool deadlinePassed() const { return deadline && clock->now() >= *deadline; }

  // The first cancel wins and later reasons are ignored. Children and callbacks are moved out
  // under the lock but run after it is released, so a callback may query this context or drop its
  // own token without deadlocking on `mu`.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<state>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (root || cancelled) return;
      cancelled = true;
      reason = why;
      kids.swap(children);
      cbs.swap(callbacks);
      if (efd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(why);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

Context Context::background() {
  static std::shared_ptr<state> bg = [] {
    auto s = std::make_shared<state>();
    s->root = true;
    return s;
  }();
  return Context(bg);
}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<state>();
  auto& p = *parent.s_;
  s->deadline = parent.deadline();
  s->clock = p.clock;
  bool parentDone = false;
  Error why;
  {
    std::lock_guard lk(p.mu);
    // A parent that has already ended will not walk its children again, so the new child is
    // cancelled directly below. A child of the background context is not recorded, as that parent
    // never ends.
    if (p.cancelled) {
      parentDone = true;
      why = p.reason;
    } else if (!p.root) {
      // Clears out children that are gone, so a long-lived parent does not collect dead entries.
      std::erase_if(p.children, [](auto& w) { return w.expired(); });
      p.children.push_back(s);
      s->parent = parent.s_;
    }
  }
  if (parentDone) s->cancel(why);
  return Context(s);
}

Context Context::withDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  Context c = withCancel(parent);
  // A child can only shorten the time: with 5 s left on the parent, asking for 10 s keeps 5 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  c.s_->clock = &clock;
  return c;
}

Context Context::withTimeout(const Context& parent, Duration d, Clock& clock) {
  return withDeadline(parent, clock.now() + d, clock);
}

void Context::cancel() const { s_->cancel(errCanceled()); }
// An empty reason is replaced, since err() would otherwise report a cancelled context as still
// running.
void Context::cancel(Error reason) const { s_->cancel(reason ? reason : errCanceled()); }

// No timer marks a passed deadline; it is compared with the clock on each call. Callbacks and
// children are therefore not triggered by a deadline, only by a cancel.
bool Context::done() const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) return true;
  }
  return s_->deadlinePassed();
}

Error Context::err() const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) return s_->reason;
  }
  return s_->deadlinePassed() ? errDeadlineExceeded() : Error();
}

std::optional<TimePoint> Context::deadline() const { return s_->deadline; }
Clock& Context::clock() const { return *s_->clock; }

bool Context::waitFor(Duration d) const {
  Clock& c = *s_->clock;
  TimePoint until = c.now() + d;
  // With 3 s left to the deadline, waitFor(10 s) stops after 3 s and returns true, while waitFor(2
  // s) returns false.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lk(s_->mu);
  for (;;) {
    // The flag is checked under the same lock the condition wait releases, so a cancel cannot slip
    // in between unnoticed.
    if (s_->cancelled) return true;
    auto w = c.realWait(until);
    if (w <= Duration::zero()) break;
    s_->cv.wait_for(lk, w);
  }
  // done() takes `mu` itself, and the mutex is not recursive.
  lk.unlock();
  return done();
}

bool Context::wait() const {
  // Waits in rounds of a day until the context ends; on the background context this never returns.
  while (!waitFor(std::chrono::hours(24))) {
  }
  return true;
}

int Context::pollFd() const {
  std::lock_guard lk(s_->mu);
  if (s_->root) return -1;
  if (s_->efd < 0) {
    // Made on first request. A context already cancelled starts the count at 1, so the descriptor
    // is readable at once. The state owns it and closes it, so callers must not.
    s_->efd = ::eventfd(s_->cancelled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->efd;
}

std::shared_ptr<void> Context::onCancel(std::function<void()> fn) const {
  uint64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    if (s_->root) return nullptr;
    if (!s_->cancelled) {
      id = s_->nextCb++;
      s_->callbacks.emplace(id, std::move(fn));
    }
  }
  // Already cancelled: `fn` was not moved from, and it runs here with the lock released.
  if (id == 0) {
    fn();
    return nullptr;
  }
  std::weak_ptr<state> ws = s_;
  // The token wraps a null pointer and tests false even when registered; only its deleter matters.
  // Ignoring the return value unregisters `fn` immediately. The weak reference keeps a token from
  // prolonging the context's life.
  return std::shared_ptr<void>(nullptr, [ws, id](void*) {
    if (auto s = ws.lock()) {
      std::lock_guard lk(s->mu);
      s->callbacks.erase(id);
    }
  });
}

Result<> sleepCtx(const Context& ctx, Duration d) {
  if (ctx.waitFor(d)) return fail(ctx.err());
  return ok();
}

}  // namespace lumen
