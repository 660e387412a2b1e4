// The bulk plane on fake devices and an injectable clock: the scheduler's
// order, anti-starvation and ties, nesting at chunk boundaries (give-way,
// two per boundary, four deep), hand-over to the metadata plane, the slow
// task lines, replacing a dead bulk connection, a revive asked of the
// metadata plane, and cancelled requests leaving the queue at once.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/clock.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "worker/worker.h"
#include "worker_testutil.h"

namespace lumen {
namespace {

using namespace lumen::testing;

requestRef labelled(std::vector<std::string>* order, std::string label) {
  auto r = std::make_shared<workerRequest>();
  r->run = [order, label](deviceHolder&) -> workerResponse {
    if (order) order->push_back(label);
    return {};
  };
  return r;
}

int prio(const requestRef& r) { return r ? static_cast<int>(r->bulk) : -1; }

// ---- the scheduler alone ----

TEST(BulkScheduler, NamesOfThePriorities) {
  std::vector<std::string> names;
  for (int p = -1; p <= 6; ++p) names.push_back(String(static_cast<bulkPriority>(p)));
  EXPECT_EQ(names, (std::vector<std::string>{"unknown", "user waiting", "playing", "playing-ahead", "photo", "video",
                                             "prefetch", "unknown"}));
}

TEST(BulkScheduler, MostUrgentFirstThenArrivalOrder) {
  fakeClock clock;
  bulkScheduler s(clock);
  std::vector<std::string> order;
  for (auto [p, l] : std::vector<std::pair<int, std::string>>{{5, "a"}, {3, "b"}, {0, "c"}, {4, "d"}, {3, "e"}}) {
    ASSERT_TRUE(s.push(static_cast<bulkPriority>(p), labelled(&order, l)));
  }
  EXPECT_EQ(formatBacklog(s.depth()), "[1 0 0 2 1 1]");
  deviceHolder h(clock);
  while (auto r = s.popIfHigher(bulkPriority(6))) r->run(h);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "e", "d", "a"}));
}

struct starveCase {
  const char* name;
  int firstPrio;
  Duration gap;  // between the two pushes
  int secondPrio;
  Duration after;  // before the pick
  int wantPrio;
  const char* wantLine;  // "" when no anti-starvation line
};

class Starvation : public ::testing::TestWithParam<starveCase> {};

TEST_P(Starvation, OldestHeadOfThreeSecondsGoesFirst) {
  const starveCase& c = GetParam();
  logCapture log;
  fakeClock clock;
  bulkScheduler s(clock);
  s.push(static_cast<bulkPriority>(c.firstPrio), labelled(nullptr, "first"));
  clock.advance(c.gap);
  s.push(static_cast<bulkPriority>(c.secondPrio), labelled(nullptr, "second"));
  clock.advance(c.after);
  EXPECT_EQ(prio(s.pop()), c.wantPrio);
  auto lines = log.grep("anti-starvation");
  if (*c.wantLine) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.wantLine), std::string::npos) << lines[0];
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Starvation,
    ::testing::Values(
        starveCase{"PrefetchWaitedThreeSeconds", 5, 3s, 0, 0s, 5,
                   "bulk: a prefetch task waited 3s; running it first (anti-starvation)"},
        starveCase{"BothYoungUrgentFirst", 5, 2s, 0, 999ms, 0, ""},
        starveCase{"EqualWaitsLowerNumberWins", 4, 0s, 2, 4s, 2,
                   "bulk: a playing-ahead task waited 4s; running it first (anti-starvation)"},
        starveCase{"OldButAlsoMostUrgent", 1, 1s, 3, 3s, 1, "bulk: a playing task waited 4s"},
        starveCase{"WaitCutToMilliseconds", 4, 1s, 2, 3001500us, 4, "bulk: a video task waited 4.001s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BulkScheduler, PopIfHigherTakesTheMoreUrgentOrTheStarved) {
  fakeClock clock;
  bulkScheduler s(clock);
  // Running a "video" read: a "photo" request is more urgent.
  s.push(bulkPriority::photo, labelled(nullptr, "p"));
  EXPECT_EQ(prio(s.popIfHigher(bulkPriority::video)), 3);
  // Equal or less urgent: only once 3 s old.
  s.push(bulkPriority::video, labelled(nullptr, "v"));
  s.push(bulkPriority::prefetch, labelled(nullptr, "f"));
  EXPECT_EQ(s.popIfHigher(bulkPriority::video), nullptr);
  clock.advance(2999ms);
  EXPECT_EQ(s.popIfHigher(bulkPriority::video), nullptr);
  clock.advance(1ms);
  EXPECT_EQ(prio(s.popIfHigher(bulkPriority::video)), 4);
  EXPECT_EQ(prio(s.popIfHigher(bulkPriority::video)), 5);
  EXPECT_EQ(s.popIfHigher(bulkPriority::video), nullptr);
  // Nothing is more urgent than "user waiting".
  s.push(bulkPriority::userWaiting, labelled(nullptr, "u"));
  EXPECT_EQ(s.popIfHigher(bulkPriority::userWaiting), nullptr);
}

TEST(BulkScheduler, RejectsOutOfRangeAndDrainsAfterStop) {
  bulkScheduler s;
  EXPECT_FALSE(s.push(static_cast<bulkPriority>(6), labelled(nullptr, "x")));
  EXPECT_FALSE(s.push(static_cast<bulkPriority>(-1), labelled(nullptr, "x")));
  EXPECT_TRUE(s.push(bulkPriority::photo, labelled(nullptr, "a")));
  auto b = labelled(nullptr, "b");
  EXPECT_TRUE(s.push(bulkPriority::video, b));
  EXPECT_TRUE(s.withdraw(b));
  EXPECT_FALSE(s.withdraw(b));
  s.stop();
  EXPECT_FALSE(s.push(bulkPriority::photo, labelled(nullptr, "late")));
  EXPECT_EQ(prio(s.pop()), 3);
  EXPECT_EQ(s.pop(), nullptr);
}

TEST(BulkScheduler, PopWaitsForAPush) {
  bulkScheduler s;
  std::atomic<int> got{-2};
  std::jthread t([&] { got = prio(s.pop()); });
  // Once the task waits inside pop, with every queue empty, it has taken nothing.
  EXPECT_TRUE(waitFor(s.changes(), [&] { return s.popWaiters() == 1; }));
  EXPECT_EQ(got, -2);
  s.push(bulkPriority::playing, labelled(nullptr, "x"));
  t.join();
  EXPECT_EQ(got, 1);
}

// ---- the bulk plane ----

// A worker whose main device has a bulk view that calls the chunk hook.
struct bulkRig {
  explicit bulkRig(Clock& clock = systemClock()) {
    w = startWorker(clock);
    session = std::make_shared<bulkSession>("Phone");
    view = std::make_shared<fakeBulkView>("Phone bulk");
    session->view = view;
    connect(*w, session);
  }
  // Submits a bulk request from a task of its own; `op` runs on the plane.
  void submit(bulkPriority p, std::function<Result<>(deviceHolder&)> op, bool retry = false,
              Context ctx = Context::background()) {
    tasks.emplace_back([this, p, op = std::move(op), retry, ctx] {
      results.push_back(callBulkVoid(ctx, *w, p, retry, op));  // guarded by the join below
    });
  }
  std::shared_ptr<deviceWorker> w;
  std::shared_ptr<bulkSession> session;
  std::shared_ptr<fakeBulkView> view;
  std::vector<std::jthread> tasks;
  std::vector<Result<>> results;
};

// A raw request queued straight into the scheduler (no waiting caller), as
// a test's way to have work arrive while the plane is busy.
requestRef queueRaw(deviceWorker& w, bulkPriority p, std::function<void(deviceHolder&)> body) {
  auto r = std::make_shared<workerRequest>();
  r->run = [body = std::move(body)](deviceHolder& h) -> workerResponse {
    body(h);
    return {};
  };
  EXPECT_TRUE(w.bulk().push(p, r));
  return r;
}

TEST(BulkPlane, RunsOnTheBulkViewWithItsOwnHolder) {
  bulkRig rig;
  Device* seen = nullptr;
  deviceHolder* holder = nullptr;
  auto r = callBulk<int>(Context::background(), *rig.w, bulkPriority::photo, false, [&](deviceHolder& h) -> Result<int> {
    seen = h.device().get();
    holder = &h;
    return 3;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(seen, rig.view.get());
  EXPECT_NE(holder, &rig.w->main());
}

struct handCase {
  const char* name;
  bulkPriority p;
  laneKind lane;
};

class HandOver : public ::testing::TestWithParam<handCase> {};

TEST_P(HandOver, WithoutBulkConnectionTheMetadataPlaneServes) {
  auto w = startWorker();
  auto dev = std::make_shared<fakeDevice>();  // no bulkViewer
  connect(*w, dev);
  gate inOp, g;
  std::jthread busy([&] {
    (void)call<int>(*w, [&](deviceHolder&) -> Result<int> {
      inOp.open();
      g.wait();
      return 0;
    });
  });
  // Busy with that operation: the plane's idle mark, set just after the
  // connect's answer, would not do.
  ASSERT_TRUE(inOp.waitFor());
  ASSERT_TRUE(w->metadataBusy() && w->laneLength(laneKind::front) == 0);
  deviceHolder* holder = nullptr;
  std::jthread t([&] {
    auto r = callBulkVoid(Context::background(), *w, GetParam().p, false, [&](deviceHolder& h) -> Result<> {
      holder = &h;
      return ok();
    });
    EXPECT_TRUE(r);
  });
  ASSERT_TRUE(waitFor(*w, [&] { return w->laneLength(GetParam().lane) == 1; }));
  g.open();
  t.join();
  EXPECT_EQ(holder, &w->main());
}

INSTANTIATE_TEST_SUITE_P(Lanes, HandOver,
                         ::testing::Values(handCase{"UserWaitingToFront", bulkPriority::userWaiting, laneKind::front},
                                           handCase{"PhotoToBack", bulkPriority::photo, laneKind::back},
                                           handCase{"PrefetchToBack", bulkPriority::prefetch, laneKind::back}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BulkPlane, MoreUrgentRequestNestsAtTheNextChunk) {
  logCapture log;
  fakeClock clock;
  bulkRig rig(clock);
  std::vector<std::string> order;  // written on the bulk plane only
  gate queued;
  gate started;
  rig.submit(bulkPriority::video, [&](deviceHolder&) -> Result<> {
    order.push_back("video start");
    started.open();
    queued.wait();
    rig.view->chunkDone();  // first boundary: the photo request is nested
    order.push_back("video chunk 1");
    rig.view->chunkDone();  // the prefetch request is young
    order.push_back("video chunk 2");
    clock.advance(3s);
    rig.view->chunkDone();  // now it has waited 3 s
    order.push_back("video end");
    return ok();
  });
  ASSERT_TRUE(started.waitFor());
  auto photo = queueRaw(*rig.w, bulkPriority::photo, [&](deviceHolder&) { order.push_back("photo"); });
  auto pre = queueRaw(*rig.w, bulkPriority::prefetch, [&](deviceHolder&) { order.push_back("prefetch"); });
  queued.open();
  rig.tasks.clear();
  ASSERT_TRUE(awaitAnswer(pre));
  EXPECT_EQ(order, (std::vector<std::string>{"video start", "photo", "video chunk 1", "video chunk 2", "prefetch",
                                             "video end"}));
  EXPECT_TRUE(log.has("bulk: yielding to a photo task (currently running video)"));
  EXPECT_TRUE(log.has("bulk: yielding to a prefetch task (currently running video)"));
}

TEST(BulkPlane, GivesWayToABusyMetadataPlaneForAtMost80ms) {
  fakeClock clock;
  bulkRig rig(clock);
  gate metaRunning, metaDone;
  std::jthread meta([&] {
    (void)call<int>(*rig.w, [&](deviceHolder&) -> Result<int> {
      metaRunning.open();
      metaDone.wait();
      return 0;
    });
  });
  ASSERT_TRUE(metaRunning.waitFor());
  ASSERT_TRUE(rig.w->metadataBusy());
  std::atomic<bool> nested{false};
  gate running;
  gate queued;
  rig.submit(bulkPriority::video, [&](deviceHolder&) -> Result<> {
    running.open();
    queued.wait();
    rig.view->chunkDone();
    return ok();
  });
  ASSERT_TRUE(running.waitFor());
  auto photo = queueRaw(*rig.w, bulkPriority::photo, [&](deviceHolder&) { nested = true; });
  const TimePoint start = clock.now();
  queued.open();
  // Forty sleeps of 2 ms while the metadata plane stays busy.
  for (int i = 0; i < kGiveWayTries; ++i) {
    ASSERT_TRUE(clock.waitForDeadline(clock.now() + kGiveWaySleep)) << i;
    EXPECT_FALSE(nested);
    clock.advance(kGiveWaySleep);
  }
  rig.tasks.clear();
  EXPECT_TRUE(nested);
  EXPECT_EQ(clock.now() - start, Duration(80ms));
  metaDone.open();
}

TEST(BulkPlane, AtMostTwoPerBoundaryAndFourDeep) {
  bulkRig rig;
  std::vector<std::pair<std::string, int>> seen;  // label and nesting at start; bulk plane only
  gate queued;
  auto op = [&](std::string label, std::function<void()> inside) {
    return [&rig, &seen, label, inside](deviceHolder&) {
      seen.emplace_back(label, rig.w->bulkNesting());
      if (inside) inside();
    };
  };
  // Two per boundary: three "playing" requests wait at the first boundary.
  gate started;
  rig.submit(bulkPriority::prefetch, [&](deviceHolder&) -> Result<> {
    started.open();
    queued.wait();
    rig.view->chunkDone();
    seen.emplace_back("outer after first boundary", rig.w->bulkNesting());
    return ok();
  });
  ASSERT_TRUE(started.waitFor());
  std::vector<requestRef> reqs;
  for (int i = 0; i < 3; ++i) reqs.push_back(queueRaw(*rig.w, bulkPriority::playing, op("p" + std::to_string(i), nullptr)));
  queued.open();
  rig.tasks.clear();
  ASSERT_TRUE(awaitAnswer(reqs[2]));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("p0"), 1));
  EXPECT_EQ(seen[1], std::make_pair(std::string("p1"), 1));
  EXPECT_EQ(seen[2], std::make_pair(std::string("outer after first boundary"), 0));
  EXPECT_EQ(seen[3], std::make_pair(std::string("p2"), 0));

  // Four deep: each nested task queues a more urgent one and reaches a boundary.
  seen.clear();
  gate go;
  std::vector<requestRef> chain(5);
  std::function<void(int)> nestFrom = [&](int p) {
    // Running priority p: queue p-1 and cross a boundary.
    if (p == 0) return;
    chain[p - 1] = queueRaw(*rig.w, static_cast<bulkPriority>(p - 1), op("n" + std::to_string(p - 1), [&, p] { nestFrom(p - 1); }));
    rig.view->chunkDone();
    seen.emplace_back("n" + std::to_string(p) + " after", rig.w->bulkNesting());
  };
  rig.submit(bulkPriority::prefetch, [&](deviceHolder&) -> Result<> {
    go.wait();
    seen.emplace_back("outer", rig.w->bulkNesting());
    nestFrom(5);
    return ok();
  });
  go.open();
  rig.tasks.clear();
  // n0 ran nested inside the outer task, so it is in place and answered
  // once the outer task's caller is back.
  ASSERT_TRUE(chain[0] && awaitAnswer(chain[0]));
  // n1 runs four deep: at its boundary n0 is not nested; n2's boundary,
  // back at three deep, takes it as its second nested task.
  std::vector<std::pair<std::string, int>> want = {
      {"outer", 0},      {"n4", 1},         {"n3", 2},         {"n2", 3},        {"n1", 4},       {"n1 after", 4},
      {"n0", 4},         {"n2 after", 3},   {"n3 after", 2},   {"n4 after", 1},  {"n5 after", 0}};
  EXPECT_EQ(seen, want);
}

TEST(BulkPlane, SlowWaitAndSlowRunAreLoggedWithTheBacklog) {
  logCapture log;
  fakeClock clock;
  bulkRig rig(clock);
  gate release;
  gate started;
  rig.submit(bulkPriority::video, [&](deviceHolder&) -> Result<> {
    started.open();
    release.wait();
    return ok();
  });
  ASSERT_TRUE(started.waitFor());
  queueRaw(*rig.w, bulkPriority::prefetch, [](deviceHolder&) {});
  auto photo = queueRaw(*rig.w, bulkPriority::photo, [&](deviceHolder&) { clock.advance(600ms); });
  clock.advance(700ms);
  release.open();
  rig.tasks.clear();
  ASSERT_TRUE(awaitAnswer(photo));
  EXPECT_TRUE(log.has("bulk: a photo task started after waiting 700ms (backlog [0 0 0 0 0 1])"));
  EXPECT_TRUE(log.has("bulk: a photo task took 600ms (backlog [0 0 0 0 0 1])"));
  // The outer task ran while the clock moved: its own line, with the two still queued.
  EXPECT_TRUE(log.has("bulk: a video task took 700ms (backlog [0 0 0 1 0 1])"));
}

TEST(BulkPlane, DeadBulkConnectionIsReplacedAndTheRetryRuns) {
  logCapture log;
  bulkRig rig;
  auto fresh = std::make_shared<fakeBulkView>("fresh");
  std::vector<Device*> ranOn;
  auto op = [&](deviceHolder& h) -> Result<> {
    ranOn.push_back(h.device().get());
    if (h.device() != fresh) {
      std::lock_guard lk(rig.session->mu);
      rig.session->dead = true;
      rig.session->view = fresh;
      return fail(wrap(errSessionDown(), "bulk read"));
    }
    return ok();
  };
  auto r = callBulkVoid(Context::background(), *rig.w, bulkPriority::photo, true, op);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ranOn, (std::vector<Device*>{rig.view.get(), fresh.get()}));
  EXPECT_TRUE(log.has("bulk connection replaced; the retry succeeded"));
  EXPECT_EQ(rig.w->main().epoch.load(), 0u);

  // Without retry the failure is the answer.
  {
    std::lock_guard lk(rig.session->mu);
    rig.session->view = rig.view;
  }
  auto noRetry = callBulkVoid(Context::background(), *rig.w, bulkPriority::photo, false,
                              [](deviceHolder&) -> Result<> { return fail(errSessionDown()); });
  ASSERT_FALSE(noRetry);
  EXPECT_TRUE(is(noRetry.error(), errSessionDown()));
}

TEST(BulkPlane, SessionDownAsksTheMetadataPlaneToReviveAndRunsOnTheNewSession) {
  logCapture log;
  auto w = startWorker();
  auto oldSession = std::make_shared<bulkSession>("Old");
  oldSession->view = std::make_shared<fakeBulkView>("old bulk");
  oldSession->dirStamp = [](const Context&, const std::string&) -> Result<WallTime> { return fail(errSessionDown()); };
  auto newSession = std::make_shared<bulkSession>("New");
  auto newView = std::make_shared<fakeBulkView>("new bulk");
  newSession->view = newView;
  connect(*w, oldSession, [&]() -> Result<std::shared_ptr<Device>> { return std::shared_ptr<Device>(newSession); });
  int runs = 0;
  auto r = callBulk<std::string>(Context::background(), *w, bulkPriority::photo, true,
                                 [&](deviceHolder& h) -> Result<std::string> {
                                   ++runs;
                                   if (h.device() != newView) return fail(errSessionDown());
                                   return h.device()->Info().FriendlyName;
                                 });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "new bulk");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(w->main().epoch.load(), 1u);
  EXPECT_EQ(oldSession->closed.load(), 1);
  EXPECT_TRUE(log.has("bulk read failed (the device session is down); asking the metadata plane to reopen the session"));
  EXPECT_TRUE(log.has("device session reopened; the bulk retry succeeded"));
}

TEST(BulkPlane, NoNewDeviceWithinThreeSecondsAnswersTheFailure) {
  fakeClock clock;
  auto w = startWorker(clock);
  auto session = std::make_shared<bulkSession>("Only");
  session->view = std::make_shared<fakeBulkView>("bulk");
  connect(*w, session);  // no revive function: the probe revives nothing
  Result<> r = ok();
  const TimePoint start = clock.now();
  std::jthread t([&] {
    r = callBulkVoid(Context::background(), *w, bulkPriority::photo, true,
                     [](deviceHolder&) -> Result<> { return fail(errSessionDown()); });
  });
  // The bulk plane looks every 20 ms for 3 s: the time moves one look at a
  // time, each once the plane waits for it.
  bool looked = true;
  for (Duration waited{}; looked && waited < kBulkReviveWait; waited += kDeviceChangePoll) {
    looked = clock.waitForDeadline(clock.now() + kDeviceChangePoll);
    if (looked) clock.advance(kDeviceChangePoll);
  }
  if (!looked) w->stop();  // so the task ends and the failure shows
  t.join();
  ASSERT_TRUE(looked) << "the bulk plane stopped looking after " << formatDuration(clock.now() - start);
  EXPECT_EQ(clock.now() - start, kBulkReviveWait);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errSessionDown()));
}

TEST(BulkPlane, CancelledWhileQueuedIsAnsweredAtOnce) {
  bulkRig rig;
  gate release;
  gate started;
  rig.submit(bulkPriority::userWaiting, [&](deviceHolder&) -> Result<> {
    started.open();
    release.wait();
    return ok();
  });
  ASSERT_TRUE(started.waitFor());
  for (int i = 0; i < 5; ++i) queueRaw(*rig.w, bulkPriority::playing, [](deviceHolder&) {});
  Context ctx = Context::withCancel(Context::background());
  std::atomic<bool> ran{false};
  Result<> got = ok();
  std::jthread caller([&] {
    got = callBulkVoid(ctx, *rig.w, bulkPriority::prefetch, false, [&](deviceHolder&) -> Result<> {
      ran = true;
      return ok();
    });
  });
  ASSERT_TRUE(waitFor(*rig.w, [&] { return rig.w->bulk().depth()[5] == 1; }));
  ctx.cancel();
  caller.join();  // while the plane is still busy
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errCanceled()));
  EXPECT_EQ(formatBacklog(rig.w->bulk().depth()), "[0 5 0 0 0 0]");
  release.open();
  rig.tasks.clear();
  ASSERT_TRUE(waitFor(*rig.w, [&] { return rig.w->bulk().depth()[1] == 0; }));
  EXPECT_FALSE(ran);
}

TEST(BulkPlane, RequestFromTheBulkPlanesOwnTaskRunsInline) {
  bulkRig rig;
  auto r = callBulk<int>(Context::background(), *rig.w, bulkPriority::video, false, [&](deviceHolder& outer) -> Result<int> {
    auto inner = callBulk<int>(Context::background(), *rig.w, bulkPriority::prefetch, false,
                               [&](deviceHolder& h) -> Result<int> { return &h == &outer ? 1 : 0; });
    return inner ? *inner + 10 : -1;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 11);
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

TEST(BulkPlane, ChunkHookCalledFromAnotherTaskRunsNothing) {
  bulkRig rig;
  gate release;
  gate started;
  rig.submit(bulkPriority::prefetch, [&](deviceHolder&) -> Result<> {
    started.open();
    release.wait();
    return ok();
  });
  ASSERT_TRUE(started.waitFor());
  std::atomic<bool> ran{false};
  auto photo = queueRaw(*rig.w, bulkPriority::photo, [&](deviceHolder&) { ran = true; });
  rig.view->chunkDone();  // the connection is the bulk plane's: nothing runs here
  EXPECT_FALSE(ran);
  release.open();
  rig.tasks.clear();
  ASSERT_TRUE(awaitAnswer(photo));
  EXPECT_TRUE(ran);
}

TEST(BulkPlane, RevivedSessionIsClosedAtOnceButFreedOnlyAfterItsLastUser) {
  auto w = startWorker();
  auto oldSession = std::make_shared<bulkSession>("Old");
  std::weak_ptr<bulkSession> oldWeak = oldSession;
  // Each view keeps its session alive, as a connection view does.
  oldSession->makeView = [oldWeak] {
    auto v = std::make_shared<fakeBulkView>("old bulk");
    v->owner = oldWeak.lock();
    return v;
  };
  auto newSession = std::make_shared<bulkSession>("New");
  newSession->view = std::make_shared<fakeBulkView>("new bulk");
  connect(*w, oldSession, [newSession]() -> Result<std::shared_ptr<Device>> { return std::shared_ptr<Device>(newSession); });
  oldSession.reset();

  // A bulk task uses the old session's bulk view while the metadata plane
  // reopens the session under it.
  gate revived;
  gate holding;
  std::atomic<int> closedSeen{-1};
  std::jthread bulkUser([&] {
    (void)callBulkVoid(Context::background(), *w, bulkPriority::video, false, [&](deviceHolder& h) -> Result<> {
      auto view = std::dynamic_pointer_cast<fakeBulkView>(h.device());
      holding.open();
      revived.wait();
      // The session was shut down but is still there for its user.
      closedSeen = static_cast<fakeDevice&>(*view->owner).closed.load();
      return ok();
    });
  });
  ASSERT_TRUE(holding.waitFor());
  ASSERT_TRUE(reviveViaMetadata(*w));
  EXPECT_FALSE(oldWeak.expired());
  revived.open();
  bulkUser.join();
  EXPECT_EQ(closedSeen.load(), 1) << "the revive shuts the old session down at once";
  // The next bulk request takes up the new session's view; the old session
  // goes with its last user.
  auto r = callBulk<std::string>(Context::background(), *w, bulkPriority::photo, false,
                                 [](deviceHolder& h) -> Result<std::string> { return h.device()->Info().FriendlyName; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "new bulk");
  // The metadata plane lets go of the device it served the revive with when
  // it turns idle, a change the worker notes.
  EXPECT_TRUE(waitFor(*w, [&] { return oldWeak.expired(); }));
}

}  // namespace
}  // namespace lumen
