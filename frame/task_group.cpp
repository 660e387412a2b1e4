// The task group.
#include "frame/task_group.h"

#include "frame/task.h"

namespace lumen {

// Keeps started threads in a mutex-guarded list, each paired with a shared flag that is set once
// its body returns or its panic callback runs. spawn uses the flags to take ended entries out,
// while join empties the whole list and waits for it.
void taskGroup::spawn(std::string label, std::function<void()> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the locked block, so its threads are joined after mu_ is released.
  std::list<entry> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(entry{spawnTask(std::move(label),
                                     [body = std::move(body), ended] {
                                       body();
                                       ended->store(true);
                                     },
                                     [ended] { ended->store(true); }),
                           ended});
  }
  // `finished` joins its tasks (already at their end) as it goes.
}

void taskGroup::join() {
  std::list<entry> all;
  {
    std::lock_guard lk(mu_);
    // A task spawned after this swap lands in the emptied list and is not waited for here.
    all.swap(tasks_);
  }
  all.clear();  // each jthread joins
}

taskGroup& processTasks() {
  static taskGroup group;
  return group;
}

}  // namespace lumen
