// The shared single-flight table: one load per key, what followers see of a
// cancelled leader in each mode, and the owner's store kept before any
// follower hears the outcome.
#include "media/single_flight.h"

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace lumen {
namespace {

// A minimal owner of a flight table. The table has no lock of its own here: run() is handed mu,
// and the lookup and store callbacks touch the map without locking, counting on run() to hold mu
// around them.
struct owner {
  std::mutex mu;
  std::map<std::string, int> store;  // guarded by mu
  singleFlight<std::string, int> flights;
  explicit owner(leaderCancel mode) : flights(mode) {}

  Result<int> get(const Context& ctx, const std::string& key, const std::function<Result<int>(const Context&)>& load) {
    return flights.run(
        mu, ctx, key,
        [&]() -> std::optional<Result<int>> {
          if (auto it = store.find(key); it != store.end()) return it->second;
          return std::nullopt;
        },
        load,
        [&](const Result<int>& r) {
          // Only a success is kept. After a failure the key stays absent, so a later caller loads
          // again.
          if (r) store[key] = *r;
        });
  }
  // Waits until `n` callers follow the load of `key`.
  void awaitFollowers(const std::string& key, int n) {
    // A unique_lock is needed because the wait has to let go of mu for followers to register. The
    // time limit turns a missing follower into a test failure instead of a hang.
    std::unique_lock lk(mu);
    EXPECT_TRUE(flights.awaitWaitersLocked(lk, key, n, std::chrono::seconds(20))) << n << " followers of " << key;
  }
};

TEST(SingleFlight, ConcurrentCallersShareOneLoadAndLaterOnesReadTheStore) {
  owner o(leaderCancel::share);
  std::atomic<int> loads{0};
  std::promise<void> started, release;
  // The future is shared because more than one load could wait on it if the table failed to merge
  // the callers.
  auto gate = release.get_future().share();
  auto load = [&](const Context&) -> Result<int> {
    // Only the first load signals, since setting a promise twice throws.
    if (loads++ == 0) started.set_value();
    gate.wait();
    return 42;
  };
  auto leader = std::async(std::launch::async, [&] { return o.get(Context::background(), "k", load); });
  started.get_future().wait();
  std::vector<std::future<Result<int>>> followers;
  for (int i = 0; i < 4; i++)
    followers.push_back(std::async(std::launch::async, [&] { return o.get(Context::background(), "k", load); }));
  // All four must be waiting before the release, or a late one would read the store and prove
  // nothing about sharing.
  o.awaitFollowers("k", 4);
  release.set_value();
  EXPECT_EQ(leader.get().value_or(-1), 42);
  for (auto& f : followers) EXPECT_EQ(f.get().value_or(-1), 42);
  // The flight is over, so this value comes from the store and the count stays at 1.
  EXPECT_EQ(o.get(Context::background(), "k", load).value_or(-1), 42);
  EXPECT_EQ(loads.load(), 1);
}

TEST(SingleFlight, FollowerOfACancelledLeader) {
  struct testCase {
    leaderCancel mode;
    bool followerLoadsItself;
  };
  for (const testCase tc : {testCase{leaderCancel::share, false}, testCase{leaderCancel::retry, true}}) {
    SCOPED_TRACE(tc.followerLoadsItself ? "retry" : "share");
    owner o(tc.mode);
    auto leaderCtx = Context::withCancel(Context::background());
    std::promise<void> started;
    auto leader = std::async(std::launch::async, [&] {
      return o.get(leaderCtx, "k", [&](const Context& ctx) -> Result<int> {
        started.set_value();
        // The load ends only through its own context, so the leader is sure to finish as
        // cancelled.
        ctx.wait();
        return fail(ctx.err());
      });
    });
    started.get_future().wait();
    std::atomic<int> ownLoads{0};
    auto follower = std::async(std::launch::async, [&] {
      return o.get(Context::background(), "k", [&](const Context&) -> Result<int> {
        ownLoads++;
        return 7;
      });
    });
    // Cancelling before the follower has joined would let it start as a leader, and both modes
    // would look alike.
    o.awaitFollowers("k", 1);
    leaderCtx.cancel();
    auto lr = leader.get();
    ASSERT_FALSE(lr);
    EXPECT_TRUE(is(lr.error(), errCanceled()));
    auto fr = follower.get();
    // With retry the follower runs its own load once and gets 7. With share it receives the
    // leader's cancellation and its load is never called.
    if (tc.followerLoadsItself) {
      EXPECT_EQ(fr.value_or(-1), 7);
      EXPECT_EQ(ownLoads.load(), 1);
    } else {
      ASSERT_FALSE(fr);
      EXPECT_TRUE(is(fr.error(), errCanceled()));
      EXPECT_EQ(ownLoads.load(), 0);
    }
  }
}

TEST(SingleFlight, FollowerLeavesWhenItsOwnContextEndsAndTheLoadRunsOn) {
  owner o(leaderCancel::retry);
  std::promise<void> started, release;
  auto leader = std::async(std::launch::async, [&] {
    return o.get(Context::background(), "k", [&](const Context&) -> Result<int> {
      started.set_value();
      release.get_future().wait();
      return 5;
    });
  });
  started.get_future().wait();
  auto followerCtx = Context::withCancel(Context::background());
  auto follower = std::async(std::launch::async, [&] {
    // The -1 would show up if the follower ever ran its own load.
    return o.get(followerCtx, "k", [](const Context&) -> Result<int> { return -1; });
  });
  o.awaitFollowers("k", 1);
  followerCtx.cancel();
  auto fr = follower.get();
  ASSERT_FALSE(fr);
  EXPECT_TRUE(is(fr.error(), errCanceled()));
  // The leader is released only after the follower has returned, so the follower cannot have been
  // woken by the load finishing.
  release.set_value();
  EXPECT_EQ(leader.get().value_or(-1), 5);
  std::lock_guard lk(o.mu);
  // The follower's departure must not disturb the load: its result is still stored.
  EXPECT_EQ(o.store.at("k"), 5);
}

}  // namespace
}  // namespace lumen
