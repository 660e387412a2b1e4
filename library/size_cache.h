// The size cache of a session: the file sizes that listings saw, kept for a
// short time so the thumbnail sources and size lookups can skip a stat.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "library/entries.h"

namespace lumen {

// A remembered size answers for this long.
inline constexpr Duration kSizeCacheTTL = std::chrono::seconds(300);
// The cache never holds more paths than this: a batch that would pass it
// starts a new cache instead of evicting single entries.
inline constexpr size_t kSizeCacheMax = 20000;

// One remembered size (`afcSizeEntry`).
struct afcSizeEntry {
  int64_t size = 0;
  TimePoint seen{};
};

class sizeCache {
 public:
  explicit sizeCache(Clock& clock) : clock_(clock) {}

  // Stores the size of every listed file (not folders) with a size above 0
  // and an id, all with one time.
  void remember(const std::vector<DirEntry>& entries);
  // The size of `path` when it was remembered at most 300 s ago.
  std::optional<int64_t> known(const std::string& path) const;
  size_t size() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;  // `sizeMu`: guards idx_, held only for map work
  std::map<std::string, afcSizeEntry> idx_;
};

}  // namespace lumen
