// gate: a latch a test opens once, for something the test itself marks (a
// task has started, an operation holds a resource). Other tasks wait on it,
// with or without a limit, and wake the moment it opens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumen::testing {

class gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool isOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }
  // Waits until the gate is open.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  // Waits at most `limit`; whether the gate is open.
  bool waitFor(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace lumen::testing
