// The registry of running live previews: every preview files the cancel
// function of its context under its item id, so a page can stop the
// previews of an item at once, and the session can stop them all when the
// phone goes. The lock is a leaf: cancels run after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace lumen {

class previewStreams {
 public:
  using cancelFn = std::function<void()>;

  // Files `cancel` under `id`; the stream number to drop it with.
  uint64_t add(const std::string& id, cancelFn cancel);
  // Forgets one stream (its preview ended); the id goes with its last stream.
  void drop(const std::string& id, uint64_t number);
  // Cancels every stream of `id`; how many there were.
  int stop(const std::string& id);
  // Cancels every stream of every id; how many there were.
  int stopAll();
  // Streams running for `id`.
  size_t running(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::map<uint64_t, cancelFn>> m_;
};

}  // namespace lumen
