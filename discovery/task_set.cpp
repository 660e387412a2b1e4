// taskSet: background tasks owned and joined, never detached.
#include "discovery/task_set.h"

#include <atomic>

#include "frame/task.h"

namespace lumen {

// Each task runs on a jthread with a shared done flag that goes up as the body ends. Starting a
// task first moves the flagged slots out of the list, and joinAll takes the whole list. Slots are
// unlinked under mu_ but destroyed, and so joined, after its release, so a task that calls start
// or size while ending cannot deadlock with its joiner.
void taskSet::reapLocked(std::list<slot>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      out.splice(out.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
}

void taskSet::start(std::string label, std::function<void()> body) {
  std::list<slot> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    tasks_.push_back(slot{spawnTask(std::move(label),
                                    [body = std::move(body), done] {
                                      // Set from a destructor, so the flag also goes up when body
                                      // unwinds through an exception.
                                      struct mark {
                                        std::shared_ptr<std::atomic<bool>> d;
                                        ~mark() { d->store(true); }
                                      } m{done};
                                      body();
                                    }),
                          done});
  }
  // `finished` joins (at once: they ended) outside the lock.
}

void taskSet::joinAll() {
  std::list<slot> all;
  {
    std::lock_guard lk(mu_);
    // Tasks started during the join land in the emptied tasks_ and are not waited for here.
    all.swap(tasks_);
  }
  all.clear();  // jthread joins on destruction
}

size_t taskSet::size() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

taskSet& discoveryTasks() {
  static taskSet s;
  return s;
}

}  // namespace lumen
