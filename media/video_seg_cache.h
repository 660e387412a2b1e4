// The video segment cache: the most recently used 1 MiB blocks of videos
// still on the phone, in memory under one byte budget, keyed by a text that
// names the file and its version. One read of a run of blocks goes to the
// phone however many readers want it at once. One cache serves the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"
#include "library/entries.h"
#include "media/single_flight.h"
#include "worker/request.h"
#include "worker/wait.h"

namespace lumen {

inline constexpr int64_t kSegBlock = 1 << 20;

// "dev|ID|DevPath|size|mtimeNs", or without "dev|" when the trimmed device
// id is empty. A changed file gets a new key, so stale blocks are never
// served.
std::string videoFileKey(const std::string& deviceID, const MediaFile& f);

class videoSegCache {
 public:
  using loader = std::function<Result<Bytes>(const Context&)>;

  // A budget of `maxMB` MiB; 0 switches the cache off.
  explicit videoSegCache(int maxMB);

  bool enabled() const { return enabled_; }
  // A block, moved to the front and counted as a hit.
  std::optional<Bytes> lookup(const std::string& file, int64_t base);
  // A block, without moving or counting.
  std::optional<Bytes> peek(const std::string& file, int64_t base);
  void miss();
  // The run's bytes, from the cache or from `load` (one load per run).
  Result<Bytes> loadRun(const Context& ctx, const std::string& file, int64_t base, int64_t length, const loader& load);
  // The run when every block of it is cached, cut to `length`.
  std::optional<Bytes> cachedRun(const std::string& file, int64_t base, int64_t length);
  // "cache hit/miss=H/M loads=L evicts=E"
  std::string stats() const;
  int64_t bytes();

 private:
  using segKey = std::pair<std::string, int64_t>;
  using runKey = std::tuple<std::string, int64_t, int64_t>;
  struct segEntry {
    segKey key;
    Bytes data;
  };
  void putLocked(const std::string& file, int64_t base, Bytes data);
  std::optional<Bytes> cachedRunLocked(const std::string& file, int64_t base, int64_t length);

  std::mutex mu_;
  const int64_t maxBytes_;
  int64_t bytes_ = 0;
  std::list<segEntry> ll_;  // most recently used first
  std::map<segKey, std::list<segEntry>::iterator> m_;
  // A reader whose leader gave up reads for itself.
  singleFlight<runKey, Bytes> flights_{leaderCancel::retry};  // guarded by mu_
  const bool enabled_;
  std::atomic<int64_t> hits_{0}, misses_{0}, loads_{0}, evicts_{0};
};

// The process's cache, sized by LUMENBOX_VIDEO_CACHE_MB.
videoSegCache& segCache();

// Counts one video read from the phone and logs
// "video: device read <prio>@<off> want=..B got=..B in ..ms (calls=.. bytes=..MB, <stats>)".
void noteVideoDeviceRead(int64_t offset, int64_t want, int64_t got, bulkPriority prio,
                         std::chrono::steady_clock::time_point start);

}  // namespace lumen
