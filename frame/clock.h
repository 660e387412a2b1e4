// The injectable clock. Every fixed time-out of the program reads a Clock, so
// tests can drive time by hand (fakeClock) and never sleep for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace lumen {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

using std::chrono::milliseconds;
using std::chrono::seconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // How long a blocking call (poll, condition wait) may really block while
  // waiting for `deadline` on this clock. The system clock answers the real
  // remaining time; a fake clock answers a short slice, so the caller wakes up
  // to see the test advance time.
  virtual Duration realWait(TimePoint deadline) const = 0;
  // Wakes every sleeper so it looks at now() again.
  virtual void notifyAll() {}
};

// The process-wide system clock.
Clock& systemClock();

// A clock that moves only when a test advances it.
class fakeClock final : public Clock {
 public:
  fakeClock();
  TimePoint now() const override;
  Duration realWait(TimePoint deadline) const override;
  void advance(Duration d);
  // The deadline of the latest wait on this clock, so a test can tell that a
  // task has begun a wait before it moves the time past it.
  TimePoint lastDeadline() const;
  // Blocks, in real time and at most `timeout`, until a task waits on this
  // clock for `deadline` (a wait that looks at the clock after this call
  // began, so one that already ended never counts). A test moves the time
  // only once the task it drives is waiting, and knows the task saw the
  // time it set when the same deadline is still pending after a move.
  bool waitForDeadline(TimePoint deadline, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The same, but also ends (false) as soon as `stop` is requested, so a test
  // that drives work on another task wakes when that work ends instead of
  // looking again on a timer.
  bool waitForDeadline(TimePoint deadline, std::stop_token stop,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Blocks the same way until a task waits for any deadline later than
  // now(); that deadline, or nullopt when none came within `timeout`.
  std::optional<TimePoint> nextDeadline(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The same, ending early (nullopt) once `stop` is requested.
  std::optional<TimePoint> nextDeadline(std::stop_token stop,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  // condition_variable_any: its waits can also end on a stop request.
  mutable std::condition_variable_any waited_;
  TimePoint now_;
  mutable TimePoint lastDeadline_{};
  // The latest waits for a deadline still ahead: {sequence number, deadline}.
  mutable std::deque<std::pair<uint64_t, TimePoint>> recent_;
  mutable uint64_t waits_ = 0;
};

// A clock whose waits end at once at their deadline: a wait moves the time to
// it. For tests whose waits are all meant to run out (retry pauses, peers
// that never answer): they run in no real time, with no task moving the
// clock, and the clock reads exactly the times waited for.
class jumpClock final : public Clock {
 public:
  TimePoint now() const override;
  Duration realWait(TimePoint deadline) const override;
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_{std::chrono::hours(1000)};
};

// Sleeps on `clock` until `deadline`; used where no context is involved.
void sleepUntil(Clock& clock, TimePoint deadline);
inline void sleepFor(Clock& clock, Duration d) { sleepUntil(clock, clock.now() + d); }

}  // namespace lumen
