// bulkScheduler: the bulk plane's six priority queues. The most urgent
// non-empty queue goes first, except that a head which has waited 3 s or
// more is taken before anything else (the oldest such head; on equal waits
// the more urgent priority).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "frame/clock.h"
#include "worker/request.h"
#include "worker/state_changes.h"

namespace lumen {

// A head that has waited this long runs first.
inline constexpr Duration kBulkStarvation = std::chrono::seconds(3);

class bulkScheduler {
 public:
  // Queue changes and pop's waits are noted in `changes` (the worker's),
  // or in the scheduler's own when none is given.
  explicit bulkScheduler(Clock& clock = systemClock(), stateChanges* changes = nullptr)
      : clock_(clock), changes_(changes ? changes : &ownChanges_) {}

  // Queues `r` at priority `p` (its `at` becomes now). After stop, or for a
  // priority outside 0..5, the request is dropped unanswered: returns false.
  bool push(bulkPriority p, const requestRef& r);
  // The next request; waits while all queues are empty. After stop, hands
  // out what is still queued, then nullptr.
  requestRef pop();
  // Without waiting: the head of the first non-empty queue more urgent than
  // `limit`; else the oldest head of `limit` or less urgent that has waited
  // 3 s; else nullptr.
  requestRef popIfHigher(bulkPriority limit);
  // Whether popIfHigher would hand a request out now (nothing is taken).
  bool hasHigher(bulkPriority limit);
  // Takes `r` out if it is still queued; true when it was.
  bool withdraw(const requestRef& r);
  // The six queue lengths in priority order.
  std::array<int, kBulkPriorities> depth();
  void stop();
  bool stopped();

  // For observers: where queue changes are noted, and how many tasks wait
  // in pop for a request.
  stateChanges& changes() { return *changes_; }
  int popWaiters() const { return popWaiters_.load(); }

 private:
  requestRef pickLocked();
  requestRef takeHead(int p);
  // The queue popIfHigher would take from, or -1; under mu_.
  int higherLocked(bulkPriority limit);

  Clock& clock_;
  stateChanges ownChanges_;
  stateChanges* changes_;
  std::atomic<int> popWaiters_{0};
  std::mutex mu_;
  std::condition_variable cond_;
  std::array<std::deque<requestRef>, kBulkPriorities> queues_;
  bool quit_ = false;
};

// "[0 2 0 5 1 0]"
std::string formatBacklog(const std::array<int, kBulkPriorities>& depth);

}  // namespace lumen
