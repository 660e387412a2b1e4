// The device holder: the held device under its leaf lock, and waiting for a
// revive to install a new one.
#include "worker/holder.h"

#include "worker/wait.h"

namespace lumen {

std::shared_ptr<Device> deviceHolder::device() const {
  std::lock_guard lk(mu_);
  return dev_;
}

void deviceHolder::setDevice(std::shared_ptr<Device> d) {
  std::shared_ptr<Device> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(dev_, std::move(d));
  }
  // The old device is let go outside the lock: its last user frees it.
}

bool deviceHolder::waitRevive(const Context& ctx, Duration limit) const {
  if (device()) return false;
  const TimePoint deadline = clock_.now() + limit;
  const std::optional<Context> watch = ctx;
  for (;;) {
    Duration step = kWaitRevivePoll;
    if (!sleepWatching(clock_, step, watch, nullptr)) return false;  // the context ended
    if (device()) return true;
    if (clock_.now() >= deadline) return false;
  }
}

}  // namespace lumen
