// Context: cancellation down the tree, deadlines on a fake clock, waiting,
// the pollable descriptor and cancel callbacks.
#include "frame/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "frame/errcode.h"

namespace lumen {
namespace {

// The tests build small trees of contexts, end one of them by cancel or by time, and look at
// done(), err() and the descriptor of the others. Copies of a Context share one state, which is
// why a thread can cancel through its own copy. Where time matters it is a fakeClock that moves
// only when a test advances it, so the long bounds cost no real time. This helper polls with a
// zero timeout and therefore tells the state of a descriptor at this moment without waiting.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  // Has no effect: the background context is the root of the other trees, and ending it would end
  // them as well.
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  // No descriptor exists, since there is no end to signal. poll() ignores a negative one, so it
  // can be passed on unchecked.
  EXPECT_EQ(bg.pollFd(), -1);
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  Context parent = Context::withCancel(Context::background());
  Context child = Context::withCancel(parent);
  Context grandchild = Context::withCancel(child);
  Context sibling = Context::withCancel(parent);

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), errCanceled()));
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  EXPECT_TRUE(sibling.done());
  // Being cancelled is classified as an interrupted read; a passed deadline gets the same code
  // further down.
  EXPECT_EQ(classifyError(sibling.err()).code, "read_interrupted");
}

// A context made through a temporary one (a timeout around a request's
// context) still ends when the outer context ends.
TEST(Context, EndReachesAChildThroughATemporaryParent) {
  Context request = Context::withCancel(Context::background());
  // The middle context has no variable and is destroyed at the end of this statement, so the link
  // from `request` to `inner` must not depend on it.
  Context inner = Context::withCancel(Context::withTimeout(request, std::chrono::hours(1)));
  EXPECT_FALSE(inner.done());
  request.cancel();
  EXPECT_TRUE(inner.done());
  EXPECT_TRUE(is(inner.err(), errCanceled()));
}

TEST(Context, ChildOfCancelledParentStartsCancelledWithItsReason) {
  Context parent = Context::withCancel(Context::background());
  Error why = newError("worker stopped");
  parent.cancel(why);
  Context child = Context::withCancel(parent);
  EXPECT_TRUE(child.done());
  // The reason given to cancel() is inherited as it is, not replaced by the general "cancelled"
  // error.
  EXPECT_EQ(child.err(), why);
  // The descriptor is first asked for after the end and still has to be readable.
  EXPECT_TRUE(readable(child.pollFd()));
}

TEST(Context, DeadlineOnFakeClock) {
  fakeClock clock;
  Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5), clock);
  Context child = Context::withCancel(ctx);
  EXPECT_FALSE(ctx.done());
  // 4999 ms is one short of the 5 s limit. The next millisecond reaches it exactly, and reaching
  // it already counts as expired.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(child.done());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded()));
  EXPECT_TRUE(child.done());  // the child carries the parent's deadline
  EXPECT_EQ(classifyError(ctx.err()).code, "read_interrupted");
}

TEST(Context, EarlierParentDeadlineWins) {
  fakeClock clock;
  Context parent = Context::withTimeout(Context::background(), std::chrono::seconds(1), clock);
  Context child = Context::withTimeout(parent, std::chrono::seconds(10), clock);
  // The child asks for 10 s but keeps the parent's 1 s. A shorter wish, the 10 ms below, is
  // granted.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  Context tighter = Context::withTimeout(parent, std::chrono::milliseconds(10), clock);
  EXPECT_LT(*tighter.deadline(), *parent.deadline());
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  Context ctx = Context::withCancel(Context::background());
  std::jthread canceller([ctx] { ctx.cancel(); });
  // A long bound: the cancel, not the time, ends the wait.
  EXPECT_TRUE(ctx.waitFor(std::chrono::hours(1)));
  EXPECT_TRUE(is(ctx.err(), errCanceled()));
}

TEST(Context, WaitForEndsWhenTheFakeClockPasses) {
  fakeClock clock;
  // A far deadline only to put the context on the fake clock.
  Context ctx = Context::withCancel(Context::withTimeout(Context::background(), std::chrono::hours(100000), clock));
  // The time moves only once the wait is seen pending: 29 s leave it
  // waiting, the 30th second ends it.
  const TimePoint end = clock.now() + std::chrono::seconds(30);
  std::jthread mover([&] {
    EXPECT_TRUE(clock.waitForDeadline(end));
    clock.advance(std::chrono::seconds(29));
    EXPECT_TRUE(clock.waitForDeadline(end)) << "still waiting 1 s before the end";
    clock.advance(std::chrono::seconds(1));
  });
  // Without a cancel the wait ends when the fake time is up, reporting "not done".
  EXPECT_FALSE(ctx.waitFor(std::chrono::seconds(30)));
  EXPECT_EQ(clock.now(), end);
}

TEST(Context, WaitForStopsAtTheContextsDeadline) {
  fakeClock clock;
  Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(2), clock);
  // The clock may jump before or during the wait. Both orders end it, since 3 s is past the 2 s
  // deadline.
  std::jthread ticker([&] { clock.advance(std::chrono::seconds(3)); });
  // True because the context itself ended; a wait whose own time runs out returns false.
  EXPECT_TRUE(ctx.waitFor(std::chrono::hours(1)));
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded()));
}

TEST(Context, SleepCtxGivesTheReason) {
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  // The context has already ended, so the hour is not slept and the reason comes back as the
  // error.
  auto r = sleepCtx(ctx, std::chrono::hours(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled()));

  fakeClock clock;
  Context live = Context::withTimeout(Context::background(), std::chrono::hours(100000), clock);
  const TimePoint end = clock.now() + std::chrono::seconds(5);
  std::jthread mover([&] {
    EXPECT_TRUE(clock.waitForDeadline(end));
    clock.advance(std::chrono::seconds(5));
  });
  // Sleeping the full time is the success case. The mover advances the clock only after this sleep
  // is pending.
  EXPECT_TRUE(sleepCtx(live, std::chrono::seconds(5)));
}

TEST(Context, PollFdBecomesReadableOnCancel) {
  Context ctx = Context::withCancel(Context::background());
  Context child = Context::withCancel(ctx);
  // Both descriptors are taken before the cancel, so they must change state while already in use.
  int fd = ctx.pollFd();
  int childFd = child.pollFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ctx.pollFd(), fd);  // one descriptor per context
  EXPECT_FALSE(readable(fd));
  ctx.cancel();
  EXPECT_TRUE(readable(fd));
  EXPECT_TRUE(readable(childFd));
  ctx.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(readable(fd));
}

TEST(Context, PollFdWakesABlockedPoll) {
  Context ctx = Context::withCancel(Context::background());
  int fd = ctx.pollFd();
  std::jthread canceller([ctx] { ctx.cancel(); });
  pollfd p{fd, POLLIN, 0};
  // There is no timeout, so only the cancel can end the poll. If it comes first, the descriptor is
  // readable already and poll returns at once.
  EXPECT_EQ(::poll(&p, 1, -1), 1);
}

TEST(Context, OnCancelRunsOnceAndCanBeWithdrawn) {
  Context ctx = Context::withCancel(Context::background());
  int calls = 0, withdrawnCalls = 0;
  // The returned handle keeps the callback registered and must live until the cancel.
  auto keep = ctx.onCancel([&] { calls++; });
  {
    // Its handle ends with this block, which withdraws the callback before the cancel.
    auto gone = ctx.onCancel([&] { withdrawnCalls++; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(withdrawnCalls, 0);
  int late = 0;
  ctx.onCancel([&] { late++; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

// Four threads make 200 children each while a fifth cancels the root at an unknown moment. Each
// child has to end, whether it was made before, during or after the cancel.
TEST(Context, ConcurrentCancelsAndChildren) {
  Context root = Context::withCancel(Context::background());
  std::vector<Context> kids;
  std::vector<std::jthread> makers;
  std::mutex mu;
  for (int t = 0; t < 4; t++) {
    makers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        Context c = Context::withCancel(root);
        // The lock protects only the vector. The child is created before it is taken, so that
        // creation really competes with the cancel.
        std::lock_guard lk(mu);
        kids.push_back(c);
      }
    });
  }
  std::jthread canceller([&] { root.cancel(); });
  // Destroying a jthread joins it, so `kids` is complete and no longer written to when it is read
  // below.
  makers.clear();
  canceller.join();
  for (auto& k : kids) EXPECT_TRUE(k.done());
}

}  // namespace
}  // namespace lumen
