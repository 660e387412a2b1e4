// The listing cache: single flight, followers, time limits on an injected
// clock, eviction, streaming claims and purge.
#include "library/listing_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace lumen {
namespace {

using std::chrono::seconds;

// Names run from prefix0 to prefix(n-1). A different prefix lets a test tell which of two loads
// produced a page, as "e0" against "f0".
listingPage pageOf(int n, const std::string& prefix = "e") {
  listingPage p;
  for (int i = 0; i < n; i++) {
    DirEntry e;
    e.ID = e.Path = "/" + prefix + std::to_string(i);
    e.Name = prefix + std::to_string(i);
    p.entries.push_back(std::move(e));
  }
  p.total = n;
  return p;
}

// A clock that stands still and counts how often a waiter asked how long to
// block: a waiter that asks is past every check and parked on its signal.
class parkedClock final : public Clock {
 public:
  // Time does not move, so a context deadline set on this clock is never reached and a follower
  // has to be woken by the load it waits for.
  TimePoint now() const override { return TimePoint{}; }
  // The short answer sends a waiter round again soon, so waits_ counts questions and can exceed
  // the number of waiting threads.
  Duration realWait(TimePoint) const override {
    {
      std::lock_guard lk(mu_);
      waits_++;
    }
    asked_.notify_all();
    return std::chrono::milliseconds(1);
  }
  void waitForWaiter(int n = 1) const {
    std::unique_lock lk(mu_);
    // The predicate is checked before blocking, so a waiter that asked before this call is not
    // missed. The 20 s limit turns a hang into a test failure.
    EXPECT_TRUE(asked_.wait_for(lk, std::chrono::seconds(20), [&] { return waits_ >= n; })) << "no waiter parked";
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable asked_;
  mutable int waits_ = 0;  // guarded by mu_
};

// A load that blocks until the test releases it.
struct gate {
  // Members are initialised in this order, and each future is taken from the promise declared
  // before it. The result is a shared_future because several loads may read it, while a plain
  // future allows one get().
  std::promise<Result<listingPage>> release;
  std::shared_future<Result<listingPage>> result = release.get_future().share();
  std::promise<void> startedP;
  std::future<void> started = startedP.get_future();
  std::atomic<int> calls{0};

  listingCache::loadFunc load() {
    return [this](const Context&) {
      // Only the first call sees 0. A second set_value() on the same promise would throw. Counting
      // happens before blocking, so a second load would show at once.
      if (calls++ == 0) startedP.set_value();
      return result.get();
    };
  }
};

// A follower whose waiting shows on `clk`.
std::future<Result<listingCache::got>> follower(listingCache& c, const parkedClock& clk, const std::string& path,
                                                listingCache::loadFunc load) {
  // The async policy is needed: a deferred task would not start until get(), and waitForWaiter()
  // would time out. Path and load are copied because the parameters end with this call; the cache
  // and the clock must outlive the task.
  return std::async(std::launch::async, [&c, &clk, path, load] {
    Context ctx = Context::withTimeout(Context::background(), std::chrono::hours(1), const_cast<parkedClock&>(clk));
    return c.Get(ctx, path, load);
  });
}

TEST(ListingCache, SimultaneousGetsLoadOnce) {
  fakeClock fc;
  listingCache c(fc);
  parkedClock park;
  gate g;
  auto owner = std::async(std::launch::async, [&] { return c.Get(Context::background(), "/DCIM", g.load()); });
  // Without this wait the follower could arrive first and become the owner of the load.
  g.started.wait();
  auto second = follower(c, park, "DCIM", g.load());
  park.waitForWaiter();
  // Released only once the follower is parked. Otherwise it could arrive after the page was stored
  // and report a cached hit.
  g.release.set_value(pageOf(3));

  auto a = owner.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(g.calls.load(), 1);
  EXPECT_FALSE(a->cached);
  // Sharing a load in flight does not count as cached, even though this caller loaded nothing
  // itself. Only the third Get, made after the load ended, does.
  EXPECT_FALSE(b->cached);
  EXPECT_EQ(a->page.entries.size(), 3u);
  EXPECT_EQ(b->page.entries.size(), 3u);

  auto third = c.Get(Context::background(), "/DCIM/", g.load());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->cached);
  EXPECT_EQ(g.calls.load(), 1);
}

TEST(ListingCache, FailedLoadIsSharedAndNotStored) {
  fakeClock fc;
  listingCache c(fc);
  parkedClock park;
  gate g;
  auto owner = std::async(std::launch::async, [&] { return c.Get(Context::background(), "/DCIM", g.load()); });
  g.started.wait();
  auto second = follower(c, park, "/DCIM", g.load());
  park.waitForWaiter();
  g.release.set_value(fail(newError("phone went away")));
  auto a = owner.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().text(), "phone went away");
  EXPECT_EQ(b.error().text(), "phone went away");
  // The failure reaches both callers but leaves no entry behind, so an old error cannot be served
  // to a later caller.
  EXPECT_FALSE(c.Lookup("/DCIM"));
  EXPECT_EQ(c.heldEntries(), 0u);
}

TEST(ListingCache, FollowerLoadsItselfWhenTheOwnerWasCancelled) {
  fakeClock fc;
  listingCache c(fc);
  parkedClock park;
  gate g;
  auto owner = std::async(std::launch::async, [&] { return c.Get(Context::background(), "/DCIM", g.load()); });
  g.started.wait();
  std::atomic<int> ownLoads{0};
  auto second = follower(c, park, "/DCIM", [&](const Context&) -> Result<listingPage> {
    ownLoads++;
    return pageOf(2);
  });
  park.waitForWaiter();
  // A cancellation or deadline belongs to the owner's context and says nothing about the listing.
  // The follower therefore does not inherit it, unlike the plain error in the test above, and runs
  // its own load.
  g.release.set_value(fail(wrap(errDeadlineExceeded(), "listing /DCIM")));
  EXPECT_FALSE(owner.get());
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(ownLoads.load(), 1);
  EXPECT_EQ(b->page.entries.size(), 2u);
}

TEST(ListingCache, FollowerReturnsWhenItsOwnContextEnds) {
  fakeClock fc;
  listingCache c(fc);
  gate g;
  auto owner = std::async(std::launch::async, [&] { return c.Get(Context::background(), "/DCIM", g.load()); });
  g.started.wait();
  Context ctx = Context::withCancel(Context::background());
  auto second = std::async(std::launch::async, [&] { return c.Get(ctx, "/DCIM", g.load()); });
  // No parking is needed here: the load stays blocked, so the result is the same whether the
  // cancel comes before or during the wait.
  ctx.cancel();
  auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), errCanceled()));
  // The owner must still be released, or owner.get() would block forever.
  g.release.set_value(pageOf(1));
  EXPECT_TRUE(owner.get());
}

TEST(ListingCache, PurgeDuringALoad) {
  fakeClock fc;
  listingCache c(fc);
  parkedClock park;
  gate g;
  auto streaming = c.claim("/DCIM");  // a streamed load of another caller
  ASSERT_TRUE(streaming.owns());
  // A different key from the claim above, so the purge meets two loads at once: a blocked Get with
  // a parked follower, and an unpublished claim with a watcher.
  auto owner = std::async(std::launch::async, [&] { return c.Get(Context::background(), "/DCIM/100APPLE", g.load()); });
  g.started.wait();
  std::atomic<int> followerLoads{0};
  auto second = follower(c, park, "/DCIM/100APPLE", [&](const Context&) -> Result<listingPage> {
    followerLoads++;
    return pageOf(4, "f");
  });
  park.waitForWaiter();
  auto watchers = c.claim("/DCIM");
  auto progress = watchers.follow();
  ASSERT_TRUE(progress);

  c.Purge();

  // The waiting follower started over and, finding no load, ran its own.
  auto b = second.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(followerLoads.load(), 1);
  EXPECT_EQ(b->page.entries[0].Name, "f0");
  // The purged load's progress ended with the cancellation error.
  auto v = progress->since(0);
  EXPECT_TRUE(v.done);
  EXPECT_TRUE(is(v.err, errCanceled()));
  // The owner runs on, but its result is not stored.
  g.release.set_value(pageOf(9));
  auto a = owner.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->page.entries.size(), 9u);
  auto cached = c.Lookup("/DCIM/100APPLE");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->entries[0].Name, "f0");  // the follower's own load, stored after the purge
  streaming.publish(pageOf(5), std::chrono::system_clock::from_time_t(1688472000), {});
  EXPECT_FALSE(c.Lookup("/DCIM"));  // a purged claim publishes nothing
}

TEST(ListingCache, TimeToLiveOnTheInjectedClock) {
  fakeClock fc;
  listingCache c(fc);
  int loads = 0;
  auto load = [&](const Context&) -> Result<listingPage> {
    loads++;
    return pageOf(1);
  };
  ASSERT_TRUE(c.Get(Context::background(), "/a", load));
  // The limit is inclusive: a page stored by Get is served at 60 s and reloaded one nanosecond
  // later, which makes two loads in total.
  fc.advance(seconds(60));
  EXPECT_TRUE(c.Get(Context::background(), "/a", load)->cached);  // exactly 60 s: still fresh
  fc.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(c.Get(Context::background(), "/a", load)->cached);
  EXPECT_EQ(loads, 2);

  auto cl = c.claim("/b");
  WallTime stamp = std::chrono::system_clock::from_time_t(1688472000);
  cl.publish(pageOf(2), stamp, {});
  // The page published with a stamp lasts 300 s, also inclusive, against 60 s for the pages stored
  // by Get.
  fc.advance(seconds(300));
  auto hit = c.Lookup("/b");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->stamp, stamp);
  EXPECT_EQ(hit->total, 2);
  fc.advance(std::chrono::nanoseconds(1));
  // StampOf does not check the age, while Lookup drops the expired page. Swapping these two lines
  // would make this one see an unset stamp.
  EXPECT_EQ(c.StampOf("/b"), stamp);  // not looked up since it expired
  EXPECT_FALSE(c.Lookup("/b"));
  EXPECT_EQ(c.StampOf("/b"), WallTime{});
}

TEST(ListingCache, PathSpellingsShareOneEntry) {
  fakeClock fc;
  listingCache c(fc);
  auto load = [](const Context&) -> Result<listingPage> { return pageOf(1); };
  ASSERT_TRUE(c.Get(Context::background(), "DCIM", load));
  EXPECT_TRUE(c.Lookup("/DCIM/"));
  EXPECT_TRUE(c.Lookup("\\DCIM"));
  // Forget reduces its path to the same key as Get and Lookup, here by trimming the spaces.
  c.Forget(" /DCIM ");
  EXPECT_FALSE(c.Lookup("DCIM"));
  ASSERT_TRUE(c.Get(Context::background(), "/", load));
  EXPECT_TRUE(c.Lookup(""));  // the root is the empty key
}

TEST(ListingCache, EvictsExpiredThenOldestPastTheLimit) {
  fakeClock fc;
  listingCache c(fc);
  auto store = [&](const std::string& path, int n) {
    auto r = c.Get(Context::background(), path, [n](const Context&) -> Result<listingPage> { return pageOf(n); });
    // In a lambda this assertion leaves only the lambda, so the test goes on after a failure. It
    // also requires the lambda to return void.
    ASSERT_TRUE(r);
  };
  // Stored first, at 0 s, but with the long life, so it is the oldest page without being the first
  // to expire.
  auto stamped = c.claim("/stamped");
  stamped.publish(pageOf(5000), std::chrono::system_clock::from_time_t(1688472000), {});
  fc.advance(seconds(1));
  store("/expiring", 5000);
  fc.advance(seconds(59));
  store("/old", 6000);
  fc.advance(seconds(1));  // "/expiring" is now past its 60 s
  store("/newer", 4000);
  EXPECT_EQ(c.heldEntries(), 20000u);  // at the limit: nothing dropped yet
  // The clock is now at 62 s: "/expiring", stored at 1 s, is 61 s old and expired, while
  // "/stamped" still has most of its 300 s.
  fc.advance(seconds(1));
  store("/newest", 3000);  // 23000: the expired page goes first (18000 left)
  EXPECT_FALSE(c.Lookup("/expiring"));
  EXPECT_TRUE(c.Lookup("/stamped"));
  EXPECT_EQ(c.heldEntries(), 18000u);
  // The successful lookup of "/stamped" just above does not save it: age counts from storing, not
  // from last use. Dropping its 5000 leaves 6000 + 4000 + 3000 + 4000 = 17000.
  store("/more", 4000);  // 22000: the oldest stored page goes
  EXPECT_FALSE(c.Lookup("/stamped"));
  EXPECT_TRUE(c.Lookup("/old"));
  EXPECT_EQ(c.heldEntries(), 17000u);

  // One entry more than the 20000 held earlier without eviction, so this page cannot be kept even
  // when alone.
  store("/huge", 20001);
  EXPECT_FALSE(c.Lookup("/huge"));
  EXPECT_LE(c.heldEntries(), listingCache::kMaxEntries);
}

TEST(ListingCache, ClaimPublishesOnceAndFollowersCannotPublish) {
  fakeClock fc;
  listingCache c(fc);
  auto owner = c.claim("/DCIM");
  auto other = c.claim("DCIM");
  ASSERT_TRUE(owner.owns());
  ASSERT_FALSE(other.owns());
  EXPECT_EQ(owner.follow(), nullptr);
  auto progress = other.follow();
  ASSERT_TRUE(progress);

  DirEntry e;
  e.Name = "x";
  // The 7 is the expected total, reported separately from the entries so far, so a watcher can
  // show progress of 1 out of 7.
  owner.record(7, e);
  other.record(8, e);  // a follower's record does nothing
  auto v = progress->since(0);
  EXPECT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.total, 7);
  EXPECT_FALSE(v.done);
  // since(n) returns the entries from index n on. A negative index gives an empty list, not the
  // whole one.
  EXPECT_TRUE(progress->since(1).entries.empty());
  EXPECT_TRUE(progress->since(-1).entries.empty());

  other.publish(pageOf(1), {}, {});
  EXPECT_FALSE(c.Lookup("/DCIM"));
  owner.publish(pageOf(2), {}, {});
  // The first publish ended the claim, so this one is ignored and the stored page keeps its 2
  // entries.
  owner.publish(pageOf(3), {}, {});
  auto hit = c.Lookup("/DCIM");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->entries.size(), 2u);
  EXPECT_TRUE(progress->since(0).done);
  EXPECT_EQ(other.follow(), nullptr);  // no load left to follow
}

TEST(ListingCache, AbandonedClaimReleasesItsFollowers) {
  fakeClock fc;
  listingCache c(fc);
  parkedClock park;
  std::shared_ptr<layerProgress> progress;
  std::future<Result<listingCache::got>> waiting;
  {
    auto owner = c.claim("/DCIM");
    // The temporary claim dies at the end of this statement. As it does not own the load, that
    // ends nothing, and the shared pointer keeps the progress readable after the block.
    progress = c.claim("/DCIM").follow();
    waiting = follower(c, park, "/DCIM", [](const Context&) -> Result<listingPage> { return pageOf(2); });
    park.waitForWaiter();
    // The owner returns early without publishing.
  }
  auto v = progress->since(0);
  EXPECT_TRUE(v.done);
  // Dropping an owning claim counts as a cancellation, which is why the waiting follower loads for
  // itself instead of failing.
  EXPECT_TRUE(isCancelError(v.err));
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().text();  // it loaded by itself
  EXPECT_EQ(r->page.entries.size(), 2u);
  EXPECT_TRUE(c.claim("/DCIM").owns());  // nothing left in flight
}

TEST(ListingCache, FailedPublishStoresNothing) {
  fakeClock fc;
  listingCache c(fc);
  auto owner = c.claim("/x");
  auto progress = c.claim("/x").follow();
  // With an error as third argument the page is discarded and the error is passed on to whoever
  // watches the progress.
  owner.publish(pageOf(1), {}, newError("read failed"));
  EXPECT_FALSE(c.Lookup("/x"));
  EXPECT_EQ(progress->since(0).err.text(), "read failed");
}

TEST(IsCancelError, SeesThroughWraps) {
  EXPECT_TRUE(isCancelError(errCanceled()));
  EXPECT_TRUE(isCancelError(wrap(errDeadlineExceeded(), "listing")));
  // The match is on the error itself, through any wraps, and not on its text.
  EXPECT_FALSE(isCancelError(newError("context canceled")));
  EXPECT_FALSE(isCancelError(Error()));
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

TEST(ListingCache, ReplacingAnOwningClaimEndsItsLoad) {
  fakeClock fc;
  listingCache c(fc);
  auto first = c.claim("/a");
  auto progress = c.claim("/a").follow();
  // The right side runs first, so "/b" is claimed before "/a" is given up. The assignment must end
  // the old load as the destructor would, or followers of "/a" would wait forever.
  first = c.claim("/b");  // the claim on /a is dropped unpublished
  EXPECT_TRUE(progress->since(0).done);
  EXPECT_TRUE(first.owns());
  EXPECT_EQ(first.key(), "/b");
  EXPECT_TRUE(c.claim("/a").owns());
}

}  // namespace
}  // namespace lumen
