// The keep-awake guard and the inhibitor child behind it.
#include "frame/keep_awake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/look_path.h"
#include "frame/task.h"

namespace lumen {

keepAwake::keepAwake(Duration idle, Clock& clock, holdFn acquire, holdFn releaseFn, logFn logf)
    : idle_(idle),
      clock_(clock),
      acquire_(acquire ? std::move(acquire) : holdFn(keepAwakeAcquire)),
      releaseFn_(releaseFn ? std::move(releaseFn) : holdFn(keepAwakeRelease)),
      logf_(logf ? std::move(logf) : logFn([](const std::string& s) { Debugf("{}", s); })) {}

keepAwake::~keepAwake() {
  release();
  if (timer_.joinable()) {
    timer_.request_stop();
    cv_.notify_all();
    timer_.join();
  }
}

void keepAwake::busy() {
  std::unique_lock lk(mu_);
  if (stopped_) return;
  if (!held_ && !gaveUp_) {
    // Taking the hold starts a short-lived child; it happens once per busy
    // spell, so doing it under the lock keeps concurrent callers from racing.
    auto r = acquire_();
    if (!r) {
      gaveUp_ = true;
      logf_(fmt::format("cannot hold off system sleep: {}", r.error().text()));
      return;
    }
    held_ = true;
    logf_("holding off system sleep while data is arriving");
    if (!timer_.joinable()) timer_ = spawnTask("keep-awake timer", [this](std::stop_token st) { timerLoop(st); });
  }
  if (!held_) return;
  timerArmed_ = true;
  timerAt_ = clock_.now() + idle_;
  // The timer task only needs waking when it sleeps without a deadline; a
  // moved-out deadline is noticed when its old one passes.
}

void keepAwake::timerLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (st.stop_requested() || stopped_) return;
    if (timerArmed_ && clock_.now() >= timerAt_) {
      lk.unlock();
      idleExpired();
      lk.lock();
      continue;
    }
    // A fake clock answers short slices, so a test's advance is seen soon;
    // an unarmed timer rechecks every second (busy never wakes it).
    Duration w = timerArmed_ ? clock_.realWait(timerAt_) : Duration(std::chrono::seconds(1));
    if (w > std::chrono::seconds(1)) w = std::chrono::seconds(1);
    cv_.wait_for(lk, st, w, [] { return false; });
  }
}

void keepAwake::idleExpired() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || !held_) {
      timerArmed_ = false;
      return;
    }
    held_ = false;
    timerArmed_ = false;
  }
  releaseNow();
  logf_(fmt::format("released the system-sleep assertion (no data for {})", formatDuration(idle_)));
}

void keepAwake::release() {
  bool wasHeld;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    timerArmed_ = false;
    wasHeld = held_;
    held_ = false;
  }
  cv_.notify_all();
  if (wasHeld) releaseNow();
}

void keepAwake::releaseNow() {
  auto r = releaseFn_();
  if (!r) logf_(fmt::format("cannot release the system-sleep assertion: {}", r.error().text()));
}

bool keepAwake::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

bool keepAwake::gaveUp() const {
  std::lock_guard lk(mu_);
  return gaveUp_;
}

keepAwake& processKeepAwake() {
  static keepAwake k;
  return k;
}

namespace {

std::mutex holdMu;
pid_t holdPid = 0;  // guarded by holdMu

// Collects the child when it has ended by itself (the inhibitor could not be
// taken, or someone else killed it): it does not stay behind as a zombie, and
// the next acquire starts a new one. Needs holdMu.
void reapEndedChildLocked() {
  if (holdPid <= 0) return;
  int status = 0;
  if (::waitpid(holdPid, &status, WNOHANG) == holdPid) holdPid = 0;
}

}  // namespace

std::vector<std::string> keepAwakeCommand(int pid) {
  return {"systemd-inhibit", "--what=sleep:idle", "--mode=block", "--who=LumenBox",
          "--why=Copying photos and videos from the phone",
          // The inner command ends by itself when `pid` ends, like a
          // wait-for-process hold, so even a crash cannot leave it behind.
          "tail", "-f", "--pid=" + std::to_string(pid), "/dev/null"};
}

Result<> startHoldChild(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(newError("no command to hold off system sleep"));
  std::lock_guard lk(holdMu);
  reapEndedChildLocked();
  if (holdPid > 0) return ok();
  std::string prog = lookPath(argv[0]);
  if (prog.empty()) return fail(errorf("exec: {}: executable file not found in $PATH", quote(argv[0])));
  // Everything the child touches is prepared before fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    if (devnull >= 0) ::close(devnull);
    return fail(errorf("fork: {}", errnoText(e)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(prog.c_str(), args.data());
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  // Also from the parent, so the group exists before anyone signals it.
  ::setpgid(pid, pid);
  holdPid = pid;
  return ok();
}

Result<> stopHoldChild() {
  pid_t pid;
  {
    std::lock_guard lk(holdMu);
    pid = holdPid;
    holdPid = 0;
  }
  if (pid <= 0) return ok();
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return fail(errorf("kill: {}", errnoText(errno)));
  // A killed child ends at once; collecting it here leaves no zombie and no
  // task behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok();
}

int holdChildPid() {
  std::lock_guard lk(holdMu);
  reapEndedChildLocked();
  return holdPid;
}

Result<> keepAwakeAcquire() {
  // Without systemd as the init system there is no logind to take an
  // inhibitor from; saying so up front beats a child that fails at once.
  struct stat st{};
  if (::lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(newError("no systemd login manager on this system"));
  }
  return startHoldChild(keepAwakeCommand(static_cast<int>(::getpid())));
}

Result<> keepAwakeRelease() { return stopHoldChild(); }

}  // namespace lumen
