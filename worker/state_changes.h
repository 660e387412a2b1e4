// stateChanges: a count of the changes an observer of the worker can see
// (a lane gains or loses a request, the metadata plane becomes busy or
// idle, a bulk queue's depth changes, a session is closed, a task starts or
// stops waiting), and a wait for the next one. Whoever watches the worker
// (tests, a debugging session) re-reads what it cares about after every
// change instead of looking again on a timer.
//
// A change costs one atomic increment while nobody waits; only with a
// waiter present does it also take the leaf lock below to wake it. Nothing
// else is ever locked under that lock, so a change may be noted while the
// caller holds a lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lumen {

class stateChanges {
 public:
  // Notes one change and wakes every waiter.
  void bump() {
    seq_.fetch_add(1);
    if (waiters_.load() == 0) return;
    // Taking the lock orders this wake after a waiter's last look at the
    // count: either it saw the new count, or it is inside wait and is woken.
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  // The number of changes so far.
  uint64_t count() const { return seq_.load(); }

  // Blocks until the count differs from `seen` or `realLimit` of real time
  // passed (an observer's own limit: no timing of the program depends on
  // it); true when it differs.
  bool waitPast(uint64_t seen, std::chrono::nanoseconds realLimit) {
    waiters_.fetch_add(1);
    bool moved;
    {
      std::unique_lock lk(mu_);
      moved = cv_.wait_for(lk, realLimit, [&] { return seq_.load() != seen; });
    }
    waiters_.fetch_sub(1);
    return moved;
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<int> waiters_{0};
  std::mutex mu_;  // leaf lock: held only to wait and to wake
  std::condition_variable cv_;
};

}  // namespace lumen
