// The system clock, the fake clock for tests, and sleeping on either.
#include "frame/clock.h"

#include <thread>

namespace lumen {
namespace {

class systemClockImpl final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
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

fakeClock::fakeClock() : now_(TimePoint(std::chrono::hours(1000))) {}

TimePoint fakeClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Duration fakeClock::realWait(TimePoint deadline) const {
  std::lock_guard lk(mu_);
  lastDeadline_ = deadline;
  return deadline <= now_ ? Duration::zero() : fakeSlice;
}

TimePoint fakeClock::lastDeadline() const {
  std::lock_guard lk(mu_);
  return lastDeadline_;
}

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
  if (deadline > now_) now_ = deadline;
  return Duration::zero();
}

void jumpClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

void sleepUntil(Clock& clock, TimePoint deadline) {
  for (;;) {
    auto w = clock.realWait(deadline);
    if (w <= Duration::zero()) return;
    std::this_thread::sleep_for(w);
  }
}

}  // namespace lumen
