// The bulk scheduler's queues, its pick rule with the anti-starvation line,
// and the bulk priorities' names.
#include "worker/bulk_scheduler.h"

#include <algorithm>

#include "frame/debuglog.h"
#include "frame/format.h"

namespace lumen {

std::string String(bulkPriority p) {
  switch (p) {
    case bulkPriority::userWaiting: return "user waiting";
    case bulkPriority::playing: return "playing";
    case bulkPriority::playingAhead: return "playing-ahead";
    case bulkPriority::photo: return "photo";
    case bulkPriority::video: return "video";
    case bulkPriority::prefetch: return "prefetch";
  }
  return "unknown";
}

std::string formatBacklog(const std::array<int, kBulkPriorities>& depth) {
  std::string s = "[";
  for (int i = 0; i < kBulkPriorities; ++i) {
    if (i) s += ' ';
    s += std::to_string(depth[i]);
  }
  return s + "]";
}

bool bulkScheduler::push(bulkPriority p, const requestRef& r) {
  {
    std::lock_guard lk(mu_);
    if (quit_ || !validPriority(p)) return false;
    // Both fields are set before the request becomes visible to pop; pickLocked and higherLocked
    // measure its wait from `at`.
    r->bulk = p;
    r->at = clock_.now();
    queues_[static_cast<int>(p)].push_back(r);
  }
  cond_.notify_one();
  changes_->bump();
  return true;
}

// The caller holds mu_ and has found queue `p` non-empty; front() on an empty deque is undefined.
requestRef bulkScheduler::takeHead(int p) {
  requestRef r = std::move(queues_[p].front());
  queues_[p].pop_front();
  changes_->bump();
  return r;
}

requestRef bulkScheduler::pickLocked() {
  const TimePoint now = clock_.now();
  int oldest = -1;
  Duration longest{};
  int first = -1;
  for (int p = 0; p < kBulkPriorities; ++p) {
    if (queues_[p].empty()) continue;
    if (first < 0) first = p;
    Duration waited = now - queues_[p].front()->at;
    if (oldest < 0 || waited > longest) {
      oldest = p;
      longest = waited;
    }
  }
  if (first < 0) return nullptr;
  if (longest < kBulkStarvation) return takeHead(first);
  Debugf("bulk: a {} task waited {}; running it first (anti-starvation)", String(static_cast<bulkPriority>(oldest)),
         formatDuration(std::chrono::duration_cast<milliseconds>(longest)));
  return takeHead(oldest);
}

requestRef bulkScheduler::pop() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Picking comes before the quit_ test so that requests queued before stop are still handed
    // out. The loop also absorbs wakeups that find nothing to take.
    if (auto r = pickLocked()) return r;
    if (quit_) return nullptr;
    popWaiters_.fetch_add(1);
    changes_->bump();
    cond_.wait(lk);
    popWaiters_.fetch_sub(1);
    changes_->bump();
  }
}

int bulkScheduler::higherLocked(bulkPriority limit) {
  // The clamp keeps both loops within the array: a limit of 0 or below leaves the first loop
  // empty, one past the last priority leaves the second empty.
  const int lim = std::clamp(static_cast<int>(limit), 0, kBulkPriorities);
  for (int p = 0; p < lim; ++p) {
    if (!queues_[p].empty()) return p;
  }
  const TimePoint now = clock_.now();
  // The limit's own queue belongs to this range: with limit 2, queues 0 and 1 qualify at once, but
  // 2 to 5 only after 3 s.
  for (int p = lim; p < kBulkPriorities; ++p) {
    if (!queues_[p].empty() && now - queues_[p].front()->at >= kBulkStarvation) return p;
  }
  return -1;
}

requestRef bulkScheduler::popIfHigher(bulkPriority limit) {
  std::lock_guard lk(mu_);
  const int p = higherLocked(limit);
  return p < 0 ? nullptr : takeHead(p);
}

// The answer can be outdated once the lock is released, so popIfHigher decides again for itself.
bool bulkScheduler::hasHigher(bulkPriority limit) {
  std::lock_guard lk(mu_);
  return higherLocked(limit) >= 0;
}

bool bulkScheduler::withdraw(const requestRef& r) {
  std::lock_guard lk(mu_);
  for (auto& q : queues_) {
    // Matches the same request object, not equal contents; false tells submitBulk to look in the
    // lanes instead.
    auto it = std::find(q.begin(), q.end(), r);
    if (it != q.end()) {
      q.erase(it);
      changes_->bump();
      return true;
    }
  }
  return false;
}

std::array<int, kBulkPriorities> bulkScheduler::depth() {
  std::lock_guard lk(mu_);
  std::array<int, kBulkPriorities> d{};
  for (int p = 0; p < kBulkPriorities; ++p) d[p] = static_cast<int>(queues_[p].size());
  return d;
}

void bulkScheduler::stop() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  // Wakes every waiter, since each pop must see quit_ for itself to return.
  cond_.notify_all();
}

bool bulkScheduler::stopped() {
  std::lock_guard lk(mu_);
  return quit_;
}

}  // namespace lumen
