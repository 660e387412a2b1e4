// The session's short-lived cache of listed file sizes.
#include "library/size_cache.h"

namespace lumen {

void sizeCache::remember(const std::vector<DirEntry>& entries) {
  if (entries.empty()) return;
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  // Every entry of the batch counts toward the bound, folders included, so
  // the check never depends on what the batch holds.
  if (idx_.size() + entries.size() > kSizeCacheMax) idx_.clear();
  for (const auto& e : entries) {
    if (e.IsDir || e.Size <= 0 || e.ID.empty()) continue;
    idx_[e.ID] = afcSizeEntry{e.Size, now};
  }
}

std::optional<int64_t> sizeCache::known(const std::string& path) const {
  TimePoint now = clock_.now();
  std::lock_guard lk(mu_);
  auto it = idx_.find(path);
  if (it == idx_.end() || now - it->second.seen > kSizeCacheTTL) return std::nullopt;
  return it->second.size;
}

size_t sizeCache::size() const {
  std::lock_guard lk(mu_);
  return idx_.size();
}

}  // namespace lumen
