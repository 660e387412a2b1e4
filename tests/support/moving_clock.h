// Driving a fake clock from a test without pumping it: the code under test
// runs on a thread of its own, and the test moves the clock by one step
// only while that code waits on it for a deadline exactly one step ahead
// (a pause, a health check's limit). Waits of other lengths (a socket's
// receive limit) are left alone, so real I/O never times out by accident.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "frame/clock.h"

namespace lumen::testing {

template <typename F>
void runMovingClock(fakeClock& clock, Duration step, F&& work) {
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    work();
    done = true;
  });
  while (!done.load()) {
    // The wait's own limit only lets the loop see that the work ended.
    if (clock.waitForDeadline(clock.now() + step, std::chrono::milliseconds(20))) clock.advance(step);
  }
}

}  // namespace lumen::testing
