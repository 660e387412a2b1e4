// A growing pool of request threads, each body guarded by RecoverPanic.
#include "service/task_pool.h"

#include "frame/debuglog.h"

namespace lumen {

void taskPool::run(std::function<void()> job) {
  std::lock_guard l(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { loop(); });
}

void taskPool::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      idle_++;
      cv_.wait(l);
      idle_--;
    }
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    RecoverPanic(label_, job);
    job = nullptr;  // release what the job captured before waiting again
    l.lock();
  }
}

void taskPool::stopAndJoin() {
  std::vector<std::jthread> all;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    cv_.notify_all();
    all.swap(threads_);
  }
  all.clear();  // joins
}

size_t taskPool::threads() const {
  std::lock_guard l(mu_);
  return threads_.size();
}

}  // namespace lumen
