// Cancellation and deadlines. A Context is a cheap handle to shared state:
// cancel it, give it a deadline, derive children that end with it, wait on
// it, or poll its file descriptor together with a socket so a cancel wakes a
// blocked read at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "frame/clock.h"
#include "frame/error.h"

namespace lumen {

// "context canceled" and "context deadline exceeded": the two reasons a
// context ends. Both classify as read_interrupted.
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context {
 public:
  struct state;

  // A context that never ends.
  static Context background();

  // A child that ends when cancelled or when the parent ends.
  static Context withCancel(const Context& parent);
  // A child that also ends at `deadline` on `clock`.
  static Context withDeadline(const Context& parent, TimePoint deadline, Clock& clock = systemClock());
  static Context withTimeout(const Context& parent, Duration d, Clock& clock = systemClock());

  void cancel() const;
  // Cancels with another reason (still classifies by that reason's chain).
  void cancel(Error reason) const;

  // Whether the context has ended (cancelled, parent ended, or deadline passed).
  bool done() const;
  // The reason it ended, or no error while it runs.
  Error err() const;

  // The earliest deadline of this context and its parents.
  std::optional<TimePoint> deadline() const;
  Clock& clock() const;

  // Blocks until the context ends or `d` passes on the context's clock.
  // Returns true when the context ended.
  bool waitFor(Duration d) const;
  bool wait() const;

  // A file descriptor that becomes readable once the context is cancelled
  // (not on deadline: pollers compute their own timeout from deadline()).
  // -1 for the background context.
  int pollFd() const;

  // Calls `fn` once when the context is cancelled (at once if it already is).
  // The returned token unregisters it on destruction; a callback already
  // running on the cancelling thread is not waited for, so `fn` must own
  // what it touches.
  std::shared_ptr<void> onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// Sleeps for `d` on the context's clock; fails with the context's reason
// when it ends first.
Result<> sleepCtx(const Context& ctx, Duration d);

}  // namespace lumen
