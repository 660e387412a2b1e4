// The metadata plane on fake devices: the one-in-eight rule, contexts that
// end in a lane, the yield hook and its budget, the failure guard, revive
// with its back-off and notice, waitRevive, requests from the plane's own
// task, and the reply's type check.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/clock.h"
#include "frame/format.h"
#include "frame/errcode.h"
#include "worker/worker.h"
#include "worker_testutil.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// Requests submitted one after another from tasks of their own, each in its
// lane before the next is submitted, so the lanes' order is known.
class submitter {
 public:
  explicit submitter(deviceWorker& w) : w_(w) {}
  // Clearing the vector joins the tasks, and a task ends only when its request is answered. A
  // plane held by busyPlane must therefore be opened before the submitter goes or join() is
  // called.
  ~submitter() { tasks_.clear(); }

  // Works only while the plane is held: the wait looks for the lane to be exactly one longer than
  // before. On a free plane the request could be taken out before the wait sees it. `order` is
  // taken by reference and must outlive the tasks.
  void add(laneKind lane, std::string label, std::vector<std::string>& order) {
    size_t before = w_.laneLength(lane);
    tasks_.emplace_back([this, lane, label, &order] {
      auto r = enqueue<int>(w_, lane, std::nullopt, false, [label, &order](deviceHolder&) -> Result<int> {
        order.push_back(label);  // on the plane's task only
        return 0;
      });
      EXPECT_TRUE(r) << label;
    });
    ASSERT_TRUE(waitFor(w_, [&] { return w_.laneLength(lane) == before + 1; })) << label;
  }
  void join() { tasks_.clear(); }

 private:
  deviceWorker& w_;
  std::vector<std::jthread> tasks_;
};

// Occupies the metadata plane until open() is called.
struct busyPlane {
  // Returns once the operation is running, so its own request has already left the lane and later
  // lane lengths count only what the test adds. `lane` matters where the test counts the requests
  // served from one lane.
  explicit busyPlane(deviceWorker& w, laneKind lane = laneKind::back) {
    task = std::jthread([this, &w, lane] {
      (void)enqueue<int>(w, lane, std::nullopt, false, [this](deviceHolder&) -> Result<int> {
        running.open();
        g.wait();
        return 0;
      });
    });
    EXPECT_TRUE(running.waitFor());
  }
  void open() {
    g.open();
    // Assigning an empty jthread joins the old one, so open() returns only after the holding
    // request has been answered.
    task = {};
  }
  // The gate has to open before the members are destroyed, because the jthread's destructor joins
  // a task that waits on it. After open() this opens the gate a second time.
  ~busyPlane() { g.open(); }
  gate g;
  gate running;
  // Declared last so that it is destroyed, and joined, first: its operation uses both gates
  // through `this`.
  std::jthread task;
};

// The holding request comes from the back lane, so the count of fronts starts at F1. Seven fronts
// run, then B1 goes ahead of F8, the eighth; F8 to F15 follow, and B2 goes ahead of F16, the
// sixteenth. F20 ends the front lane before a 24th front is due, so B3 simply comes last.
TEST(MetadataPlane, OneBackRequestBeforeEveryEighthFront) {
  auto w = startWorker();
  std::vector<std::string> order;
  busyPlane busy(*w);
  submitter s(*w);
  for (int i = 1; i <= 20; ++i) s.add(laneKind::front, "F" + std::to_string(i), order);
  for (int i = 1; i <= 3; ++i) s.add(laneKind::back, "B" + std::to_string(i), order);
  busy.open();
  s.join();
  std::vector<std::string> want = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "B1",  "F8",  "F9",  "F10", "F11",
                                   "F12", "F13", "F14", "F15", "B2",  "F16", "F17", "F18", "F19", "F20", "B3"};
  EXPECT_EQ(order, want);
}

// With no front request waiting, back requests need not wait for an eighth turn; they run one
// after the other in arrival order.
TEST(MetadataPlane, EmptyFrontLaneTakesWhateverArrives) {
  auto w = startWorker();
  std::vector<std::string> order;
  busyPlane busy(*w);
  submitter s(*w);
  s.add(laneKind::back, "B1", order);
  s.add(laneKind::back, "B2", order);
  busy.open();
  s.join();
  EXPECT_EQ(order, (std::vector<std::string>{"B1", "B2"}));
}

TEST(MetadataPlane, ContextEndingInTheLaneAnswersAtOnceAndNeverRuns) {
  auto w = startWorker();
  busyPlane busy(*w);
  Context ctx = Context::withCancel(Context::background());
  std::atomic<bool> ran{false};
  Result<int> got = 0;
  std::jthread caller([&] {
    got = enqueue<int>(*w, laneKind::back, ctx, true, [&](deviceHolder&) -> Result<int> {
      ran = true;
      return 1;
    });
  });
  // The request must be in the lane before the cancel. Cancelled earlier, it would be an already
  // ended context, which EndedContextIsNeverRun covers.
  ASSERT_TRUE(waitFor(*w, [&] { return w->laneLength(laneKind::back) == 1; }));
  ctx.cancel();
  caller.join();  // returns while the plane is still busy
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errCanceled()));
  EXPECT_EQ(w->laneLength(laneKind::back), 0u);
  busy.open();
  // While the plane was held nothing else could run, so `ran` proves something only after the
  // plane has been released and has served another request.
  EXPECT_TRUE(call<int>(*w, [](deviceHolder&) -> Result<int> { return 2; }));
  EXPECT_FALSE(ran);
}

// Nothing holds the plane here, so the request is refused because of its context and not because
// the plane had no time for it.
TEST(MetadataPlane, EndedContextIsNeverRun) {
  auto w = startWorker();
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  std::atomic<bool> ran{false};
  auto r = enqueue<int>(*w, laneKind::front, ctx, false, [&](deviceHolder&) -> Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled()));
  EXPECT_FALSE(ran);
}

// The plane is held through the front lane while the back lane is filled to kLaneCapacity. One
// more request then finds no room, and its 50 ms context ends the wait with a deadline error
// instead of a cancel error.
TEST(MetadataPlane, FullLaneWaitsForRoomOrTheContext) {
  auto w = startWorker();
  busyPlane busy(*w, laneKind::front);
  std::vector<std::string> order;
  {
    submitter s(*w);
    for (size_t i = 0; i < kLaneCapacity; ++i) s.add(laneKind::back, "b", order);
    Context ctx = Context::withTimeout(Context::background(), 50ms);
    std::atomic<bool> ran{false};
    auto r = enqueue<int>(*w, laneKind::back, ctx, false, [&](deviceHolder&) -> Result<int> {
      ran = true;
      return 0;
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errDeadlineExceeded()));
    // The request that gave up leaves no trace in the lane: the length is still exactly the
    // capacity.
    EXPECT_EQ(w->laneLength(laneKind::back), kLaneCapacity);
    busy.open();
    s.join();
    EXPECT_FALSE(ran);
  }
  // One label per accepted request shows that giving up on the extra one lost none of those
  // already queued. Reading `order` is fine here because join() has ended the tasks.
  EXPECT_EQ(order.size(), kLaneCapacity);
}

// A std::exception contributes its what() text, and a thrown value of another type contributes its
// type name, here "int" for 42. The last call shows that the plane's task outlived both throws.
TEST(MetadataPlane, PanicBecomesAnErrorAndThePlaneGoesOn) {
  auto w = startWorker();
  auto r = call<int>(*w, [](deviceHolder&) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "device operation panicked: boom");
  auto r2 = call<int>(*w, [](deviceHolder&) -> Result<int> { throw 42; });
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "device operation panicked: int");
  auto next = call<int>(*w, [](deviceHolder&) -> Result<int> { return 7; });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 7);
}

// connect() is never called, so the holder is empty. callMain answers for the function instead of
// handing it a null device, which is why such functions need no null check of their own.
TEST(MetadataPlane, CallMainWithoutDeviceIsSessionDown) {
  auto w = startWorker();
  bool called = false;
  auto r = callMain<int>(*w, [&](const std::shared_ptr<Device>&) -> Result<int> {
    called = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errSessionDown()));
  EXPECT_FALSE(called);
}

// The type asked for must match the stored one exactly: a double is not converted to int. An error
// in the reply goes before the value, as the last line shows, where the value 1 has the right type
// and the error is still the result.
TEST(MetadataPlane, ReplyOfAnotherTypeIsAnInternalTypeError) {
  EXPECT_EQ(takeReply<int>(workerResponse{std::any(2.5), Error()}).error().text(),
            "internal type error: want int, got double");
  EXPECT_EQ(*takeReply<int>(workerResponse{}), 0);  // no value: the empty value
  EXPECT_EQ(*takeReply<std::string>(workerResponse{std::any(std::string("x")), Error()}), "x");
  EXPECT_TRUE(is(takeReply<int>(workerResponse{std::any(1), errSessionDown()}).error(), errSessionDown()));
}

// ---- requests from the plane's own task ----

TEST(MetadataPlane, RequestFromThePlanesOwnTaskRunsInline) {
  // Queued, the inner requests would wait for a plane that is itself waiting for them. The bulk
  // request also runs on the spot and gets the main holder, giving 1, so the sum is 5 + 1 = 6;
  // with another holder it would be 105.
  auto w = startWorker();
  auto r = call<int>(*w, [&](deviceHolder&) -> Result<int> {
    auto inner = call<int>(*w, [](deviceHolder&) -> Result<int> { return 5; });
    if (!inner) return fail(inner.error());
    auto bulk = callBulk<int>(Context::background(), *w, bulkPriority::photo, false,
                              [&](deviceHolder& h) -> Result<int> { return &h == &w->main() ? 1 : 100; });
    if (!bulk) return fail(bulk.error());
    return *inner + *bulk;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 6);
}

// ---- the yield hook ----

struct budgetCase {
  const char* name;
  std::function<std::shared_ptr<yieldingDevice>()> make;
  // Back requests expected to run inside one step() while enough of them are waiting.
  int wantPerStep;
};

class YieldBudget : public ::testing::TestWithParam<budgetCase> {};

// Nine back requests wait while one front operation makes three steps. Those run by the hook
// finish inside step(), so the difference in backsDone around the call is what that step served.
TEST_P(YieldBudget, EachStepServesAtMostTheBudget) {
  auto w = startWorker();
  auto dev = GetParam().make();
  connect(*w, dev);
  gate inOp, queued;
  std::atomic<int> backsDone{0};
  std::vector<int> perStep;
  std::vector<std::jthread> backs;
  std::jthread front([&] {
    auto r = call<int>(*w, [&](deviceHolder&) -> Result<int> {
      inOp.open();
      queued.wait();
      for (int i = 0; i < 3; ++i) {
        int before = backsDone;
        dev->step();
        perStep.push_back(backsDone - before);
      }
      return 0;
    });
    EXPECT_TRUE(r);
  });
  // The hook goes on before the operation runs.
  ASSERT_TRUE(inOp.waitFor());
  // The requests are queued only after the hook is seen in place and the operation is known to
  // hold the plane; otherwise some could be served outside a step and spoil the counts.
  ASSERT_TRUE(w->metadataBusy() && dev->hooked());
  for (int i = 0; i < 9; ++i) {
    backs.emplace_back([&] {
      EXPECT_TRUE(callBackgroundRetryable<int>(Context::background(), *w, [&](deviceHolder&) -> Result<int> {
        ++backsDone;
        return 0;
      }));
    });
    ASSERT_TRUE(waitFor(*w, [&] { return w->laneLength(laneKind::back) == static_cast<size_t>(i + 1); }));
  }
  queued.open();
  front.join();
  // With a budget of two, three of the nine are still waiting when the operation ends. The plane
  // serves them afterwards, so this join comes after the front request's.
  backs.clear();
  int n = GetParam().wantPerStep;
  // A budget of 2 gives 2, 2 and min(2, 5) = 2. A budget of 4 gives 4, 4 and min(4, 1) = 1, as
  // only one request is left for the third step.
  EXPECT_EQ(perStep, (std::vector<int>{n, n, std::min(n, 9 - 2 * n)}));
  EXPECT_FALSE(dev->hooked()) << "the hook stays installed after the request";
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, YieldBudget,
    ::testing::Values(budgetCase{"TheAFCBudgetOfTwo", [] { return std::make_shared<budgetDevice>(2); }, 2},
                      budgetCase{"ZeroMeansFour", [] { return std::make_shared<budgetDevice>(0); }, 4},
                      budgetCase{"NegativeMeansFour", [] { return std::make_shared<budgetDevice>(-3); }, 4},
                      budgetCase{"NoneNamedMeansFour", [] { return std::make_shared<yieldingDevice>(); }, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataPlane, YieldHookCalledFromAnotherTaskRunsNothing) {
  auto w = startWorker();
  auto dev = std::make_shared<budgetDevice>(2);
  connect(*w, dev);
  gate inOp, stepDone;
  std::atomic<int> ran{0};
  std::jthread front([&] {
    (void)call<int>(*w, [&](deviceHolder&) -> Result<int> {
      inOp.open();
      stepDone.wait();
      return 0;
    });
  });
  ASSERT_TRUE(inOp.waitFor());
  ASSERT_TRUE(dev->hooked());
  std::jthread back([&] {
    (void)callBackgroundRetryable<int>(Context::background(), *w, [&](deviceHolder&) -> Result<int> {
      ++ran;
      return 0;
    });
  });
  // There has to be work the hook could take, or the check after the step would hold for the wrong
  // reason.
  ASSERT_TRUE(waitFor(*w, [&] { return w->laneLength(laneKind::back) == 1; }));
  dev->step();  // a step on this task: the main connection is the plane's
  EXPECT_EQ(ran, 0);
  stepDone.open();
  front.join();
  back.join();
  // The request skipped by the foreign step was not lost: it ran once the front operation had
  // ended.
  EXPECT_EQ(ran, 1);
}

// ---- revive ----

TEST(Revive, SessionDownWithoutReviveFunctionIsReturned) {
  logCapture log;
  auto w = startWorker();
  connect(*w, std::make_shared<fakeDevice>());
  auto r = callBackgroundRetryable<int>(Context::background(), *w, [](deviceHolder&) -> Result<int> {
    // The error is wrapped on purpose: is() must still find the session-down error beneath the
    // added text.
    return fail(wrap(errSessionDown(), "reading"));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errSessionDown()));
  EXPECT_EQ(w->main().epoch.load(), 0u);
  EXPECT_FALSE(log.has("reopening the device session"));
}

// A worker on a fake clock with a device, a revive function that counts its
// calls and fails while `reviveFails`, and the notice's epochs.
struct reviveRig {
  // The revive function and the notice both capture `this` and write the rig's fields from the
  // worker's side. Tests read those fields after a request has been answered.
  reviveRig() {
    w = startWorker(clock);
    first = std::make_shared<fakeDevice>("First");
    connect(
        *w, first,
        [this]() -> Result<std::shared_ptr<Device>> {
          // Counted before the failure check, so failed attempts count too.
          ++revives;
          if (reviveFails) return fail(newError("phone gone"));
          auto d = std::make_shared<fakeDevice>("Again");
          made.push_back(d);
          return std::shared_ptr<Device>(d);
        },
        [this](uint64_t e) { notices.push_back(e); });
  }
  // A request whose first run fails with the session down.
  Result<int> downOnce(bool retry) {
    // The counter is shared by the first run and the retry of one request, and each downOnce()
    // call starts a new one. With a successful revive and `retry` set, run 0 fails and run 1
    // returns 42. The device check keeps later runs failing while no device is held.
    auto runs = std::make_shared<int>(0);
    return enqueue<int>(*w, laneKind::front, std::nullopt, retry, [runs](deviceHolder& h) -> Result<int> {
      if ((*runs)++ == 0 || !h.device()) return fail(wrap(errSessionDown(), "read"));
      return 42;
    });
  }
  // Declared before the worker, which is started on this clock and uses it afterwards.
  fakeClock clock;
  std::shared_ptr<deviceWorker> w;
  std::shared_ptr<fakeDevice> first;
  std::vector<std::shared_ptr<fakeDevice>> made;  // touched on the plane only
  int revives = 0;
  bool reviveFails = false;
  std::vector<uint64_t> notices;
};

// `retry` decides only whether the operation runs again, not whether the session is reopened. The
// caller gets the first error, yet the epoch goes from 0 to 1, the notice carries that new epoch,
// and the old device is closed exactly once.
TEST(Revive, SucceedsWithoutRetryReturnsTheFirstError) {
  logCapture log;
  reviveRig rig;
  auto r = rig.downOnce(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errSessionDown()));
  EXPECT_EQ(rig.w->main().epoch.load(), 1u);
  EXPECT_EQ(rig.notices, std::vector<uint64_t>{1});
  EXPECT_FALSE(rig.w->main().down.load());
  EXPECT_EQ(rig.first->closed.load(), 1);
  EXPECT_EQ(rig.w->main().device()->Info().FriendlyName, "Again");
  EXPECT_TRUE(log.has("device read failed (read: the device session is down); reopening the device session"));
  EXPECT_TRUE(log.has("device session reopened (epoch 1): Again"));
}

TEST(Revive, WithRetryTheSecondRunStands) {
  logCapture log;
  reviveRig rig;
  auto r = rig.downOnce(true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(log.has("device session reopened; the operation succeeded on retry"));

  // Failing again after the revive: the second error stands.
  auto again = enqueue<int>(*rig.w, laneKind::front, std::nullopt, true,
                            [](deviceHolder&) -> Result<int> { return fail(errSessionDown()); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(log.has("still failing after reopening the device session: the device session is down"));
  // The second revive itself succeeded, so the epoch rises to 2 although the operation failed
  // again on the new device.
  EXPECT_EQ(rig.w->main().epoch.load(), 2u);
}

// The context ends during the first run, after the request has left the lane. The session is still
// reopened, as epoch 1 shows, since later requests profit from it; only the second run is dropped.
TEST(Revive, RetryIsSkippedWhenTheContextEnded) {
  reviveRig rig;
  Context ctx = Context::withCancel(Context::background());
  int runs = 0;
  auto r = enqueue<int>(*rig.w, laneKind::front, ctx, true, [&](deviceHolder&) -> Result<int> {
    if (runs++ == 0) {
      ctx.cancel();
      return fail(errSessionDown());
    }
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(rig.w->main().epoch.load(), 1u);
}

TEST(Revive, NoNewReviveWithinThreeSecondsOfAFailedOne) {
  logCapture log;
  reviveRig rig;
  rig.reviveFails = true;
  // Each case: time since the failed revive when the next failure comes,
  // and whether it tries again.
  struct step {
    Duration advance;
    bool tries;
  };
  ASSERT_FALSE(rig.downOnce(true));
  ASSERT_EQ(rig.revives, 1);
  EXPECT_TRUE(rig.w->main().down.load());
  EXPECT_EQ(rig.w->main().device(), nullptr);
  EXPECT_TRUE(log.has("reopening the device failed: phone gone (no retry for 3s)"));
  // The advances add up. After the first failure the requests come at 1 s, 2.999 s and 3 s, and
  // only the last tries again. That attempt fails and starts a new period, in which 2 s is too
  // early and 3 s is enough. Requests turned away in between do not prolong the period, or the 3 s
  // marks would not be reached.
  for (step s : {step{1s, false}, step{1999ms, false}, step{1ms, true}, step{2s, false}, step{1s, true}}) {
    int before = rig.revives;
    rig.clock.advance(s.advance);
    auto r = rig.downOnce(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errSessionDown()));
    EXPECT_EQ(rig.revives, before + (s.tries ? 1 : 0)) << "after " << formatDuration(s.advance);
  }
  // A success clears the mark and brings the session back.
  rig.reviveFails = false;
  // The last step of the table was itself a failed attempt, so a full three seconds must pass once
  // more.
  rig.clock.advance(3s);
  auto r = rig.downOnce(true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(rig.w->main().down.load());
  // The failed attempts sent no notice and raised no epoch, so the first success is number 1.
  EXPECT_EQ(rig.notices, std::vector<uint64_t>{1});
}

// Only one second has passed since the failed attempt, when an ordinary failing request would be
// turned away. An explicit request for a revive goes through all the same, and the epoch becomes 1
// because the failure did not count.
TEST(Revive, ViaMetadataIgnoresTheBackOff) {
  reviveRig rig;
  rig.reviveFails = true;
  ASSERT_FALSE(rig.downOnce(false));
  ASSERT_EQ(rig.revives, 1);
  rig.clock.advance(1s);
  rig.reviveFails = false;
  EXPECT_TRUE(reviveViaMetadata(*rig.w));
  EXPECT_EQ(rig.revives, 2);
  EXPECT_EQ(rig.w->main().epoch.load(), 1u);
}

// Without a way to open a new session the old device is kept: it is neither closed nor taken out
// of the holder.
TEST(Revive, ViaMetadataWithoutReviveFunctionIsFalse) {
  auto w = startWorker();
  auto dev = std::make_shared<fakeDevice>();
  connect(*w, dev);
  EXPECT_FALSE(reviveViaMetadata(*w));
  EXPECT_EQ(dev->closed.load(), 0);
  EXPECT_EQ(w->main().device(), dev);
}

TEST(WaitRevive, TableOfOutcomes) {
  fakeClock clock;
  deviceHolder h(clock);
  // A device is held: no revive pending.
  h.setDevice(std::make_shared<fakeDevice>());
  // Nobody advances the clock here, so this returns only because a held device ends the call at
  // once.
  EXPECT_FALSE(h.waitRevive(Context::background(), 10s));
  h.setDevice(nullptr);

  // A device arrives: true at the next look, 150 ms later.
  {
    std::atomic<int> got{-1};
    std::jthread t([&] { got = h.waitRevive(Context::background(), 10s); });
    // Makes sure the task is already asleep until exactly this time. If the clock moved first, the
    // task would set a later deadline and never wake.
    ASSERT_TRUE(clock.waitForDeadline(clock.now() + kWaitRevivePoll));
    h.setDevice(std::make_shared<fakeDevice>());
    clock.advance(kWaitRevivePoll);
    t.join();
    EXPECT_EQ(got, 1);
    h.setDevice(nullptr);
  }
  // The limit passes first.
  {
    std::atomic<int> got{-1};
    std::jthread t([&] { got = h.waitRevive(Context::background(), 1s); });
    // Seven looks, 150 ms apart, reach the limit.
    for (int i = 0; i < 7; ++i) {
      // Six looks reach 900 ms, still below the 1 s limit; the seventh reaches 1050 ms and ends
      // the wait. The sleeps are not shortened to fit the limit, so each deadline is a full 150 ms
      // away.
      ASSERT_TRUE(clock.waitForDeadline(clock.now() + kWaitRevivePoll)) << i;
      EXPECT_EQ(got, -1) << i;
      clock.advance(kWaitRevivePoll);
    }
    t.join();
    EXPECT_EQ(got, 0);
  }
  // The context ends first.
  {
    Context ctx = Context::withCancel(Context::background());
    std::atomic<int> got{-1};
    std::jthread t([&] { got = h.waitRevive(ctx, 10s); });
    ASSERT_TRUE(clock.waitForDeadline(clock.now() + kWaitRevivePoll));
    // The clock stands still from here on, so only the cancel can end the sleep; the answer is
    // false, as when the limit passes.
    ctx.cancel();
    t.join();
    EXPECT_EQ(got, 0);
  }
}

}  // namespace
}  // namespace lumen
