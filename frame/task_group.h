// Tasks that may outlive the call that started them (a reader the caller
// stopped waiting for): the group owns them and joins every one in join()
// and in its destructor, so no task is ever detached.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lumen {

class taskGroup {
 public:
  taskGroup() = default;
  ~taskGroup() { join(); }
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Starts `body` under RecoverPanic; tasks that have ended are joined here.
  void spawn(std::string label, std::function<void()> body);
  // Waits for every task started so far; never holds the group's lock
  // while it waits.
  void join();

 private:
  struct entry {
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;  // guards tasks_
  std::list<entry> tasks_;
};

// The process's group: its tasks are joined when the process exits normally.
taskGroup& processTasks();

}  // namespace lumen
