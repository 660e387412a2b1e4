// The keep-awake guard: holds off system sleep while file data is arriving
// from the phone and lets it go after a quiet spell. On Linux the hold is a
// logind inhibitor taken by a `systemd-inhibit` child whose inner command
// waits for this process, so the hold never outlives the program.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/clock.h"
#include "frame/error.h"

namespace lumen {

class keepAwake {
 public:
  using holdFn = std::function<Result<>()>;
  using logFn = std::function<void(const std::string&)>;

  // `acquire`/`releaseFn` default to keepAwakeAcquire/keepAwakeRelease and
  // `logf` to the debug log; tests pass their own and a fake clock.
  explicit keepAwake(Duration idle = std::chrono::seconds(90), Clock& clock = systemClock(), holdFn acquire = nullptr,
                     holdFn releaseFn = nullptr, logFn logf = nullptr);
  ~keepAwake();
  keepAwake(const keepAwake&) = delete;
  keepAwake& operator=(const keepAwake&) = delete;

  // Data is arriving now: takes the hold when needed and restarts the idle
  // timer. Called for every received chunk, so it is a short locked update.
  void busy();
  // Stops for good; the hold is given back when it was taken.
  void release();

  bool held() const;
  bool gaveUp() const;

 private:
  void timerLoop(std::stop_token st);
  void idleExpired();
  void releaseNow();

  const Duration idle_;
  Clock& clock_;
  holdFn acquire_, releaseFn_;
  logFn logf_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  bool gaveUp_ = false;
  bool stopped_ = false;
  bool timerArmed_ = false;
  TimePoint timerAt_{};
  std::jthread timer_;  // started with the first hold; last member so it stops first
};

// The one guard of the process, made on first use.
keepAwake& processKeepAwake();

// Takes the hold: starts the inhibitor child unless one is running.
Result<> keepAwakeAcquire();
// Gives the hold back: kills the child (and its inner command).
Result<> keepAwakeRelease();

// The inhibitor command for process `pid`: its inner command ends when that
// process ends.
std::vector<std::string> keepAwakeCommand(int pid);

// The child machinery behind acquire/release, taking any command (tests run
// a harmless one). The child leads its own process group, and stopping it
// kills the whole group.
Result<> startHoldChild(const std::vector<std::string>& argv);
Result<> stopHoldChild();
// The running child's pid, or 0.
int holdChildPid();

}  // namespace lumen
