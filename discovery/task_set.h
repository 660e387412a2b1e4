// An owner for background tasks that nobody waits for at once (probes of
// address hints, the silent-browse retry): each task is a jthread kept here
// until it ends; finished ones are joined whenever a new one is added, and
// the rest when the set is destroyed. So no task is ever detached.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lumen {

class taskSet {
 public:
  taskSet() = default;
  ~taskSet() { joinAll(); }
  taskSet(const taskSet&) = delete;
  taskSet& operator=(const taskSet&) = delete;

  void start(std::string label, std::function<void()> body);
  // Joins every task, running or finished.
  void joinAll();
  // Tasks not yet joined (running, or finished since the last start).
  size_t size();

 private:
  struct slot {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked(std::list<slot>& out);
  std::mutex mu_;
  std::list<slot> tasks_;
};

// The process-wide set for discovery's own background tasks.
taskSet& discoveryTasks();

}  // namespace lumen
