// The bounded pool of download lanes: a counting semaphore of `max` slots,
// the lanes given back and still usable, and every lane it opened, so
// close() can shut down lanes that copy tasks still hold.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "protocol/afc.h"

namespace lumen {

using afcConn = std::shared_ptr<afcClient>;

// Reply time-out of the bulk connection and of download lanes.
inline constexpr Duration kBulkReadTimeout = std::chrono::seconds(30);
inline constexpr int64_t kBulkReadChunk = 1 << 20;

class afcDownloadPool : public std::enable_shared_from_this<afcDownloadPool> {
 public:
  // Opens one new lane; called without any of the pool's locks held.
  using opener = std::function<Result<afcConn>()>;
  afcDownloadPool(int max, opener open, Clock& clock = systemClock());

  int size() const { return max_; }
  // Waits for a free slot or the end of ctx.
  Result<afcConn> acquire(const Context& ctx);
  // A free slot without waiting, or errPoolFull().
  Result<afcConn> tryAcquire(const Context& ctx);
  // Gives a lane back; a dead lane, or any lane after close, is forgotten.
  void release(const afcConn& c);
  void forget(const afcConn& c);
  void close();
  // Lanes opened and not forgotten (tests).
  size_t openCount() const;
  bool closed() const;

 private:
  Result<afcConn> pick();
  void giveSlot();

  const int max_;
  const opener open_;
  Clock& clock_;

  mutable std::mutex semMu_;  // guards free_ and idle_
  std::condition_variable semCv_;
  int free_;
  std::deque<afcConn> idle_;

  mutable std::mutex mu_;  // guards all_ and closed_
  std::set<afcConn> all_;
  bool closed_ = false;
};

}  // namespace lumen
