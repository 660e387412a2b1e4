// The request tasks of the HTTP server: a pool that starts another thread
// whenever every thread is busy, so a handler that blocks (an event stream,
// a device read, the folder chooser) never holds up another request. Threads
// stay for the pool's life and are joined by stopAndJoin.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumen {

class taskPool {
 public:
  explicit taskPool(std::string label) : label_(std::move(label)) {}
  ~taskPool() { stopAndJoin(); }
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  // Runs `job` on an idle thread, or on a new one. After stopAndJoin has
  // begun, jobs are dropped (their captured state is released).
  void run(std::function<void()> job);
  // Lets the queued jobs finish, then joins every thread.
  void stopAndJoin();
  size_t threads() const;

 private:
  void loop();

  const std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace lumen
