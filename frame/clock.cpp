// The system clock, the fake clock for tests, and sleeping on either.
#include "frame/clock.h"

#include <thread>

namespace lumen {
namespace {

class systemClockImpl final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  // A deadline already reached gives zero, never a negative wait; sleepUntil takes zero as the end
  // of the sleep.
  Duration realWait(TimePoint deadline) const override {
    auto d = deadline - now();
    return d < Duration::zero() ? Duration::zero() : d;
  }
};

// A fake clock's sleepers look again this often in real time.
constexpr Duration fakeSlice = std::chrono::milliseconds(1);

}  // namespace

Clock& systemClock() {
  static systemClockImpl c;
  return c;
}

// Starting 1000 hours in keeps the zero value of lastDeadline_ far in the past, so it cannot pass
// for a pending wait.
fakeClock::fakeClock() : now_(TimePoint(std::chrono::hours(1000))) {}

TimePoint fakeClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Duration fakeClock::realWait(TimePoint deadline) const {
  std::lock_guard lk(mu_);
  lastDeadline_ = deadline;
  if (deadline <= now_) return Duration::zero();
  // Only waits still ahead are numbered, and waited_ wakes the tests blocked in waitForDeadline or
  // nextDeadline. Dropping entries beyond 64 is harmless because a sleeper asks again every slice
  // and gets a new number.
  recent_.emplace_back(++waits_, deadline);
  if (recent_.size() > 64) recent_.pop_front();
  waited_.notify_all();
  return fakeSlice;
}

TimePoint fakeClock::lastDeadline() const {
  std::lock_guard lk(mu_);
  return lastDeadline_;
}

bool fakeClock::waitForDeadline(TimePoint deadline, std::chrono::milliseconds timeout) const {
  return waitForDeadline(deadline, std::stop_token{}, timeout);
}

bool fakeClock::waitForDeadline(TimePoint deadline, std::stop_token stop, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  const uint64_t before = waits_;
  // Sleepers look at the clock every slice, so a pending wait for this
  // deadline shows up again and again; other tasks' waits are skipped.
  return waited_.wait_for(lk, stop, timeout, [&] {
    // A wait recorded earlier stops counting once the time has reached its deadline, since its
    // sleeper is about to return.
    if (deadline <= now_) return false;
    for (auto& [seq, d] : recent_) {
      if (seq > before && d == deadline) return true;
    }
    return false;
  });
}

std::optional<TimePoint> fakeClock::nextDeadline(std::chrono::milliseconds timeout) const {
  return nextDeadline(std::stop_token{}, timeout);
}

std::optional<TimePoint> fakeClock::nextDeadline(std::stop_token stop, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  const uint64_t before = waits_;
  std::optional<TimePoint> found;
  waited_.wait_for(lk, stop, timeout, [&] {
    for (auto& [seq, d] : recent_) {
      // The deadline must still be ahead because advance() leaves old entries in recent_. The
      // match is the oldest new entry, not necessarily the earliest deadline.
      if (seq > before && d > now_) {
        found = d;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Nobody is notified here: a sleeper sees the new time when its current slice of 1 ms runs out.
void fakeClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

TimePoint jumpClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Duration jumpClock::realWait(TimePoint deadline) const {
  std::lock_guard lk(mu_);
  // The time only moves forward here. At 1000 h, waiting for 1000 h + 5 s sets the clock to
  // exactly that, while a deadline of 999 h leaves it alone.
  if (deadline > now_) now_ = deadline;
  return Duration::zero();
}

void jumpClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

void sleepUntil(Clock& clock, TimePoint deadline) {
  // The wait is asked for again after every sleep, because a fake clock hands out slices rather
  // than the whole remaining time.
  for (;;) {
    auto w = clock.realWait(deadline);
    if (w <= Duration::zero()) return;
    std::this_thread::sleep_for(w);
  }
}

}  // namespace lumen
