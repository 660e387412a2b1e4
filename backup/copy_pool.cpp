// Chunk buffers and the reader-to-writer queue.
#include "backup/copy_pool.h"

namespace lumen {

chunkBuf chunkPool::get(size_t n) {
  if (n <= kChunkSize) {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      chunkBuf b{std::move(free_.back()), kChunkSize, 0};
      free_.pop_back();
      return b;
    }
  }
  // Small requests are rounded up so that put can tell a reusable buffer by its capacity alone: 10
  // bytes give cap 1,048,576, while 1,048,577 bytes give exactly that many and are not pooled
  // later.
  size_t cap = n <= kChunkSize ? kChunkSize : n;
  return chunkBuf{std::unique_ptr<uint8_t[]>(new uint8_t[cap]), cap, 0};
}

void chunkPool::put(chunkBuf b) {
  if (b.cap != kChunkSize || !b.data) return;
  std::lock_guard lk(mu_);
  if (free_.size() < kMaxIdle) free_.push_back(std::move(b.data));
}

size_t chunkPool::idle() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

chunkPool& processChunkPool() {
  static chunkPool p;
  return p;
}

void chunkQueue::push(chunkBuf b) {
  std::unique_lock lk(mu_);
  notFull_.wait(lk, [&] { return q_.size() < cap_ || closed_; });
  // Also reached by a push that was waiting when close ran, so a producer never stays blocked on a
  // closed queue.
  if (closed_) {
    processChunkPool().put(std::move(b));
    return;
  }
  q_.push_back(std::move(b));
  notEmpty_.notify_one();
}

std::optional<chunkBuf> chunkQueue::pop() {
  std::unique_lock lk(mu_);
  notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
  // Chunks queued before close are still handed out; nullopt means closed and fully emptied.
  if (q_.empty()) return std::nullopt;
  chunkBuf b = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return b;
}

void chunkQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  notFull_.notify_all();
  notEmpty_.notify_all();
}

}  // namespace lumen
