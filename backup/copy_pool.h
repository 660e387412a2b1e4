// The copy path's memory: a process-wide pool of reusable 1 MiB chunk
// buffers and the bounded queue that hands chunks from the phone reader to
// the writer task. Memory per copy is bounded by the queue's capacity.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace lumen {

inline constexpr size_t kChunkSize = 1 << 20;  // 1,048,576 bytes
inline constexpr size_t kChunkQueueCap = 8;

// One buffer: its storage is left uninitialised; `len` bytes are in use.
struct chunkBuf {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
  size_t len = 0;
  std::span<const uint8_t> bytes() const { return {data.get(), len}; }
};

class chunkPool {
 public:
  // A buffer of at least `n` bytes: a pooled 1 MiB one, or one of its own
  // length for a longer chunk.
  chunkBuf get(size_t n);
  // Gives a buffer back; only 1 MiB buffers are kept, up to a limit.
  void put(chunkBuf b);
  size_t idle() const;

 private:
  static constexpr size_t kMaxIdle = 32;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

chunkPool& processChunkPool();

// A bounded single-producer queue of chunks. push blocks while it is full;
// pop blocks until a chunk arrives or the queue is closed and empty.
class chunkQueue {
 public:
  explicit chunkQueue(size_t cap = kChunkQueueCap) : cap_(cap) {}
  void push(chunkBuf b);
  std::optional<chunkBuf> pop();
  void close();

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<chunkBuf> q_;
  bool closed_ = false;
};

}  // namespace lumen
