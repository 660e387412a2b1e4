// The download pool: a counting semaphore of lane slots, an idle queue of
// lanes given back, and the set of every lane it opened, so close() can shut
// down lanes that copy tasks still hold.
#include "library/afc_pool.h"

#include "frame/debuglog.h"
#include "frame/errcode.h"

namespace lumen {

afcDownloadPool::afcDownloadPool(int max, opener open, Clock& clock)
    : max_(max < 1 ? 1 : max), open_(std::move(open)), clock_(clock), free_(max < 1 ? 1 : max) {}

void afcDownloadPool::giveSlot() {
  {
    std::lock_guard lk(semMu_);
    ++free_;
  }
  semCv_.notify_one();
}

Result<afcConn> afcDownloadPool::acquire(const Context& ctx) {
  {
    // A cancel must wake the wait below; the callback holds the pool alive.
    auto self = shared_from_this();
    auto token = ctx.onCancel([self] {
      std::lock_guard lk(self->semMu_);
      self->semCv_.notify_all();
    });
    std::unique_lock lk(semMu_);
    while (free_ == 0) {
      if (ctx.done()) return fail(ctx.err());
      if (auto dl = ctx.deadline()) {
        semCv_.wait_for(lk, ctx.clock().realWait(*dl));
      } else {
        semCv_.wait(lk);
      }
    }
    if (ctx.done()) return fail(ctx.err());
    --free_;
  }
  return pick();
}

Result<afcConn> afcDownloadPool::tryAcquire(const Context& ctx) {
  {
    std::lock_guard lk(semMu_);
    if (ctx.done()) return fail(ctx.err());
    if (free_ == 0) return fail(errPoolFull());
    --free_;
  }
  return pick();
}

Result<afcConn> afcDownloadPool::pick() {
  for (;;) {
    afcConn idle;
    {
      std::lock_guard lk(semMu_);
      if (idle_.empty()) break;
      idle = std::move(idle_.front());
      idle_.pop_front();
    }
    if (!idle->dead()) return idle;
    forget(idle);
  }
  if (closed()) {
    // No new lane for a closed pool: its session is gone.
    giveSlot();
    return fail(errSessionDown());
  }
  auto lane = open_();
  if (!lane) {
    giveSlot();
    return fail(lane.error());
  }
  afcConn c = *lane;
  c->setReadChunk(afcDefaultReadChunk());
  c->setReadTimeout(kBulkReadTimeout);
  c->setReadBuffer(afcRecvBufferBytes());
  size_t open = 0;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      all_.insert(c);
      open = all_.size();
    }
  }
  if (open == 0) {
    c->close();
    giveSlot();
    return fail(errSessionDown());
  }
  Debugf("AFC download lanes: opened a lane ({} open, at most {} at once)", open, max_);
  return c;
}

void afcDownloadPool::release(const afcConn& c) {
  if (c) {
    bool isClosed;
    {
      std::lock_guard lk(mu_);
      isClosed = closed_;
    }
    bool kept = false;
    if (!isClosed && !c->dead()) {
      std::lock_guard lk(semMu_);
      if (idle_.size() < static_cast<size_t>(max_)) {
        idle_.push_back(c);
        kept = true;
      }
    }
    if (!kept) forget(c);
  }
  giveSlot();
}

void afcDownloadPool::forget(const afcConn& c) {
  c->close();
  std::lock_guard lk(mu_);
  all_.erase(c);
}

void afcDownloadPool::close() {
  std::set<afcConn> lanes;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    lanes.swap(all_);
  }
  {
    std::lock_guard lk(semMu_);
    idle_.clear();
  }
  for (const auto& c : lanes) c->close();
}

size_t afcDownloadPool::openCount() const {
  std::lock_guard lk(mu_);
  return all_.size();
}

bool afcDownloadPool::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace lumen
