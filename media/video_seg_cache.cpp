// The video segment cache: blocks, runs, flights and the read log line.
#include "media/video_seg_cache.h"

#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "media/video_tuning.h"

namespace lumen {

// Cached blocks live in the list ll_, latest use at the front, and the map m_ finds a block's list
// node by file and base offset. mu_ guards both, along with bytes_ and the flights; putLocked and
// cachedRunLocked take no lock themselves and need it held. loadRun answers from cached blocks
// when it can, else lets one caller load the run, then cuts the result into blocks for putLocked,
// which drops the least recently used ones over budget.
std::string videoFileKey(const std::string& deviceID, const MediaFile& f) {
  const std::string dev = trimSpace(deviceID);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(f.ModTime.time_since_epoch()).count();
  if (dev.empty()) return fmt::format("{}|{}|{}|{}", f.ID, f.DevPath, f.Size, ns);
  return fmt::format("{}|{}|{}|{}|{}", dev, f.ID, f.DevPath, f.Size, ns);
}

videoSegCache::videoSegCache(int maxMB) : maxBytes_(int64_t(maxMB) * kSegBlock), enabled_(maxMB > 0) {}

std::optional<Bytes> videoSegCache::lookup(const std::string& file, int64_t base) {
  if (!enabled_) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = m_.find({file, base});
  if (it == m_.end()) return std::nullopt;
  ll_.splice(ll_.begin(), ll_, it->second);
  hits_++;
  return it->second->data;
}

std::optional<Bytes> videoSegCache::peek(const std::string& file, int64_t base) {
  std::lock_guard lk(mu_);
  auto it = m_.find({file, base});
  if (it == m_.end()) return std::nullopt;
  return it->second->data;
}

// lookup counts hits but not misses, so a caller that gets nothing from it has to call this
// itself.
void videoSegCache::miss() {
  if (enabled_) misses_++;
}

void videoSegCache::putLocked(const std::string& file, int64_t base, Bytes data) {
  segKey key{file, base};
  if (auto it = m_.find(key); it != m_.end()) {
    // The old size is subtracted before the move: a 1 MiB block replaced by one of 256 KiB lowers
    // bytes_ by 768 KiB.
    bytes_ += int64_t(data.size()) - int64_t(it->second->data.size());
    it->second->data = std::move(data);
    ll_.splice(ll_.begin(), ll_, it->second);
  } else {
    bytes_ += int64_t(data.size());
    ll_.push_front(segEntry{key, std::move(data)});
    m_[key] = ll_.begin();
  }
  // The block just stored sits at the front, so it goes last, and only if it alone is over the
  // budget.
  while (bytes_ > maxBytes_ && !ll_.empty()) {
    auto& last = ll_.back();
    bytes_ -= int64_t(last.data.size());
    m_.erase(last.key);
    ll_.pop_back();
    evicts_++;
  }
}

std::optional<Bytes> videoSegCache::cachedRunLocked(const std::string& file, int64_t base, int64_t length) {
  if (length <= 0) return std::nullopt;
  Bytes out;
  for (int64_t at = base; int64_t(out.size()) < length; at += kSegBlock) {
    auto it = m_.find({file, at});
    if (it == m_.end() || it->second->data.empty()) return std::nullopt;
    const Bytes& d = it->second->data;
    const size_t take = size_t(std::min<int64_t>(int64_t(d.size()), length - int64_t(out.size())));
    out.insert(out.end(), d.begin(), d.begin() + take);
    if (int64_t(d.size()) < kSegBlock && int64_t(out.size()) < length) return std::nullopt;  // the file ended first
  }
  return out;
}

std::optional<Bytes> videoSegCache::cachedRun(const std::string& file, int64_t base, int64_t length) {
  std::lock_guard lk(mu_);
  return cachedRunLocked(file, base, length);
}

Result<Bytes> videoSegCache::loadRun(const Context& ctx, const std::string& file, int64_t base, int64_t length,
                                     const loader& load) {
  if (!enabled_) return load(ctx);
  // The length is part of the key, so runs from one base with different lengths are loaded
  // separately.
  return flights_.run(
      mu_, ctx, runKey{file, base, length},
      [&]() -> std::optional<Result<Bytes>> {
        if (auto run = cachedRunLocked(file, base, length)) return *run;
        return std::nullopt;
      },
      [&](const Context& c) {
        loads_++;
        return load(c);
      },
      [&](const Result<Bytes>& res) {
        if (!res) return;
        // A result of 2.5 MiB at base 4 MiB becomes blocks at 4, 5 and 6 MiB, the last 512 KiB
        // long.
        for (size_t off = 0; off < res->size(); off += size_t(kSegBlock)) {
          const size_t n = std::min<size_t>(size_t(kSegBlock), res->size() - off);
          putLocked(file, base + int64_t(off), Bytes(res->begin() + off, res->begin() + off + n));
        }
      });
}

std::string videoSegCache::stats() const {
  return fmt::format("cache hit/miss={}/{} loads={} evicts={}", hits_.load(), misses_.load(), loads_.load(),
                     evicts_.load());
}

int64_t videoSegCache::bytes() {
  std::lock_guard lk(mu_);
  return bytes_;
}

videoSegCache& segCache() {
  static videoSegCache cache(tuning().cacheMB);
  return cache;
}

void noteVideoDeviceRead(int64_t offset, int64_t want, int64_t got, bulkPriority prio,
                         std::chrono::steady_clock::time_point start) {
  static std::atomic<int64_t> calls{0}, total{0};
  const int64_t n = ++calls;
  // The total counts bytes received, not bytes wanted; the shift in the log line drops fractions,
  // so 1.9 MiB prints as 1.
  const int64_t sum = (total += got);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Debugf("video: device read {}@{} want={}B got={}B in {} (calls={} bytes={}MB, {})", String(prio), offset, want, got,
         formatDuration(took), n, sum >> 20, segCache().stats());
}

}  // namespace lumen
