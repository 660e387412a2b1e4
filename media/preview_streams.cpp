// The live-preview registry (see preview_streams.h).
#include "media/preview_streams.h"

namespace lumen {

// Keeps cancel functions by item id and stream number under one lock. Numbers are unique across
// ids, and drop needs the one add returned. Stopping moves the functions out first and calls them
// unlocked, so a cancel may itself call drop without deadlock.
uint64_t previewStreams::add(const std::string& id, cancelFn cancel) {
  std::lock_guard l(mu_);
  uint64_t n = ++seq_;
  m_[id][n] = std::move(cancel);
  return n;
}

void previewStreams::drop(const std::string& id, uint64_t number) {
  std::lock_guard l(mu_);
  auto it = m_.find(id);
  // A stream already taken by stop has no entry left, so a late drop does nothing.
  if (it == m_.end()) return;
  it->second.erase(number);
  if (it->second.empty()) m_.erase(it);
}

int previewStreams::stop(const std::string& id) {
  std::map<uint64_t, cancelFn> taken;
  {
    std::lock_guard l(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return 0;
    taken = std::move(it->second);
    m_.erase(it);
  }
  // Empty functions are skipped but still counted.
  for (auto& [n, cancel] : taken)
    if (cancel) cancel();
  return static_cast<int>(taken.size());
}

int previewStreams::stopAll() {
  std::map<std::string, std::map<uint64_t, cancelFn>> taken;
  {
    std::lock_guard l(mu_);
    taken.swap(m_);
  }
  int count = 0;
  for (auto& [id, streams] : taken) {
    for (auto& [n, cancel] : streams) {
      if (cancel) cancel();
      count++;
    }
  }
  return count;
}

size_t previewStreams::running(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? 0 : it->second.size();
}

}  // namespace lumen
