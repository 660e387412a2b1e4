// deviceHolder: the device one plane of the worker serves, with what reopens
// its session after a loss (revive), the count of reopened sessions (epoch)
// and the flag that says the session is lost (down).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"

namespace lumen {

// Reopens a session; installed by whoever connected the phone.
using reviveFunc = std::function<Result<std::shared_ptr<Device>>()>;

class deviceHolder {
 public:
  explicit deviceHolder(Clock& clock = systemClock()) : clock_(clock) {}
  deviceHolder(const deviceHolder&) = delete;
  deviceHolder& operator=(const deviceHolder&) = delete;

  // The current device; nullptr while the session is closed or being
  // reopened. Only the plane that owns the holder replaces it.
  std::shared_ptr<Device> device() const;
  void setDevice(std::shared_ptr<Device> d);

  // Whether the session came back within `limit`: false at once when a
  // device is held (no revive pending); otherwise looks every 150 ms until
  // a device is set (true), the limit passes or `ctx` ends (false).
  bool waitRevive(const Context& ctx, Duration limit) const;

  // Read and written only on the owning plane's task (the session service
  // sets them inside front-lane requests).
  reviveFunc revive;
  std::function<void(uint64_t epoch)> onRevive;
  TimePoint reviveFailedAt{};  // zero when none

  // Read by other tasks.
  std::atomic<uint64_t> epoch{0};  // successful revives so far
  std::atomic<bool> down{false};   // from the start of a revive until one succeeds

  Clock& clock() const { return clock_; }

 private:
  mutable std::mutex mu_;  // leaf lock: guards dev_
  std::shared_ptr<Device> dev_;
  Clock& clock_;
};

// How often waitRevive looks for a new device.
inline constexpr Duration kWaitRevivePoll = std::chrono::milliseconds(150);

}  // namespace lumen
