// The worker seam.
#include "service/worker_link.h"

#include <mutex>

namespace lumen {
namespace {
std::mutex mu;
workerStarter& starter() {
  static workerStarter s;
  return s;
}
}  // namespace

void setWorkerStarter(workerStarter start) {
  std::lock_guard l(mu);
  starter() = std::move(start);
}

workerLink startWorkerLink() {
  workerStarter s;
  {
    // The starter is copied under the lock but runs after its release, so it could itself call
    // setWorkerStarter without deadlock.
    std::lock_guard l(mu);
    s = starter();
  }
  if (!s) return {};
  return s();
}

}  // namespace lumen
