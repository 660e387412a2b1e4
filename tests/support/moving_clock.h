// Driving a fake clock from a test without pumping it: the code under test
// runs on a thread of its own, and the test moves the clock by one step
// only while that code waits on it for a deadline exactly one step ahead
// (a pause, a health check's limit). Waits of other lengths (a socket's
// receive limit) are left alone, so real I/O never times out by accident.
#pragma once

#include <stop_token>
#include <thread>

#include "frame/clock.h"

namespace lumen::testing {

template <typename F>
void runMovingClock(fakeClock& clock, Duration step, F&& work) {
  // The work's end is an event of its own: it ends the test's wait for a
  // deadline at once, so the loop never looks again on a timer.
  std::stop_source finished;
  std::jthread worker([&] {
    struct endsWork {
      std::stop_source& s;
      ~endsWork() { s.request_stop(); }
    } ends{finished};
    work();
  });
  const std::stop_token ended = finished.get_token();
  while (!ended.stop_requested()) {
    if (clock.waitForDeadline(clock.now() + step, ended)) clock.advance(step);
  }
}

}  // namespace lumen::testing
