// The keep-awake guard on a fake clock, and the hold child's life cycle.
#include "frame/keep_awake.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

namespace lumen {
namespace {

struct recorder {
  std::atomic<int> acquires{0}, releases{0};
  std::mutex mu;
  std::condition_variable logged;
  std::vector<std::string> lines;
  // The hold's two ends, counting their calls; a failure text makes that end fail.
  keepAwake::holdFn acquire(std::string failure = "") {
    return [this, failure]() -> Result<> {
      acquires++;
      if (!failure.empty()) return fail(newError(failure));
      return ok();
    };
  }
  keepAwake::holdFn release(std::string failure = "") {
    return [this, failure]() -> Result<> {
      releases++;
      if (!failure.empty()) return fail(newError(failure));
      return ok();
    };
  }
  keepAwake::logFn log() {
    return [this](const std::string& s) {
      std::lock_guard lk(mu);
      lines.push_back(s);
      logged.notify_all();
    };
  }
  // Waits (bounded, in real time) until `n` lines were written.
  bool waitLines(size_t n) {
    std::unique_lock lk(mu);
    return logged.wait_for(lk, std::chrono::seconds(20), [&] { return lines.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return lines;
  }
};

TEST(KeepAwake, HoldsOnceWhileBusyAndReleasesAfterIdle) {
  fakeClock clk;
  recorder rec;
  keepAwake k(std::chrono::seconds(90), clk, rec.acquire(), rec.release(), rec.log());
  TimePoint last;
  for (int i = 0; i < 50; i++) {
    last = clk.now();
    k.busy();
    clk.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(rec.acquires, 1);
  EXPECT_TRUE(k.held());
  // The timer waits for 90 s after the last chunk; 89 s after it, having
  // looked at that time, it still waits and has released nothing.
  const TimePoint idleEnd = last + std::chrono::seconds(90);
  ASSERT_TRUE(clk.waitForDeadline(idleEnd));
  clk.advance(std::chrono::seconds(88));
  ASSERT_TRUE(clk.waitForDeadline(idleEnd));
  EXPECT_EQ(rec.releases, 0);
  clk.advance(std::chrono::seconds(1));
  // The line is written just after the release itself.
  ASSERT_TRUE(rec.waitLines(2));
  EXPECT_EQ(rec.releases, 1);
  EXPECT_FALSE(k.held());
  auto lines = rec.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "holding off system sleep while data is arriving");
  EXPECT_EQ(lines[1], "released the system-sleep assertion (no data for 1m30s)");

  k.busy();  // the next chunk takes a new hold
  EXPECT_EQ(rec.acquires, 2);
  k.release();
  EXPECT_EQ(rec.releases, 2);
}

TEST(KeepAwake, GivesUpOnceWhenTheHoldCannotBeTaken) {
  fakeClock clk;
  recorder rec;
  keepAwake k(std::chrono::seconds(90), clk, rec.acquire("no bus"), rec.release(), rec.log());
  for (int i = 0; i < 10; i++) k.busy();
  EXPECT_EQ(rec.acquires, 1);
  EXPECT_TRUE(k.gaveUp());
  auto lines = rec.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "cannot hold off system sleep: no bus");
  k.release();
  EXPECT_EQ(rec.releases, 0);
}

TEST(KeepAwake, BusyAfterReleaseDoesNothing) {
  fakeClock clk;
  recorder rec;
  keepAwake k(std::chrono::seconds(90), clk, rec.acquire(), rec.release("gone"), rec.log());
  k.busy();
  k.release();
  k.busy();
  EXPECT_EQ(rec.acquires, 1);
  EXPECT_EQ(rec.releases, 1);
  auto lines = rec.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "cannot release the system-sleep assertion: gone");
}

TEST(KeepAwakeChild, StartsOnceAndKillsTheChild) {
  ASSERT_TRUE(startHoldChild({"sleep", "1000"}));
  int pid = holdChildPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(startHoldChild({"sleep", "1000"}));  // already running: nothing new
  EXPECT_EQ(holdChildPid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(stopHoldChild());
  EXPECT_EQ(holdChildPid(), 0);
  // Stopping collects it, so it does not stay behind as a zombie.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  EXPECT_TRUE(stopHoldChild());  // nothing to stop
}

TEST(KeepAwakeChild, ChildThatEndsByItselfIsCollectedAndStartedAgain) {
  ASSERT_TRUE(startHoldChild({"true"}));
  const int first = holdChildPid();
  ASSERT_GT(first, 0);
  // Waits for the child's end without collecting it (it stays a zombie until
  // someone does); asking for the pid then collects it.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(holdChildPid(), 0);
  EXPECT_TRUE(::kill(first, 0) != 0 && errno == ESRCH);
  ASSERT_TRUE(startHoldChild({"sleep", "1000"}));
  EXPECT_GT(holdChildPid(), 0);
  EXPECT_NE(holdChildPid(), first);
  ASSERT_TRUE(stopHoldChild());
  EXPECT_EQ(holdChildPid(), 0);
}

TEST(KeepAwakeChild, MissingToolIsAnError) {
  auto r = startHoldChild({"lumenbox-no-such-tool-here"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("executable file not found"), std::string::npos);
  EXPECT_EQ(holdChildPid(), 0);
}

TEST(KeepAwakeChild, CommandWaitsForOurProcess) {
  auto cmd = keepAwakeCommand(4242);
  ASSERT_GE(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], "systemd-inhibit");
  EXPECT_EQ(cmd[1], "--what=sleep:idle");
  EXPECT_EQ(cmd[2], "--mode=block");
  EXPECT_NE(std::find(cmd.begin(), cmd.end(), "--pid=4242"), cmd.end());
}

}  // namespace
}  // namespace lumen
