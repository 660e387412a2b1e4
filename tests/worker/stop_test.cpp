// Stopping the worker: every entry point answers "the service has stopped"
// afterwards, callers waiting at the moment of the stop return, a running
// operation finishes before its caller returns, and the session is closed.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "worker/worker.h"
#include "worker_testutil.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// Each case pairs a name with a function that reduces one way into the worker to a plain Error.
// The table in entryPoints() feeds AfterStop, which stops a connected worker and then makes the
// call. The name ends up in the test's name, so it must be unique and hold just letters, digits or
// underscores, as gtest demands.
struct entryCase {
  const char* name;
  std::function<Error(deviceWorker&)> call;
};

// Success becomes an empty Error, which tests false, so entry points with different result types
// can share one check.
Error errOf(const Result<>& r) { return r ? Error() : r.error(); }
template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The lambdas capture by value because they outlive this function: gtest keeps the returned cases
// and calls them later.
std::vector<entryCase> entryPoints() {
  auto bg = Context::background();
  // Both operations succeed when run, so a stopped worker that still ran one would give an empty
  // Error and fail the test's ASSERT_TRUE.
  auto op = [](deviceHolder&) -> Result<int> { return 1; };
  auto vop = [](deviceHolder&) -> Result<> { return ok(); };
  return {
      {"EnqueueFront", [=](deviceWorker& w) { return errOf(enqueue<int>(w, laneKind::front, std::nullopt, false, op)); }},
      {"EnqueueBackWithContext", [=](deviceWorker& w) { return errOf(enqueue<int>(w, laneKind::back, bg, true, op)); }},
      {"Call", [=](deviceWorker& w) { return errOf(call<int>(w, op)); }},
      {"CallVoid", [=](deviceWorker& w) { return errOf(callVoid(w, vop)); }},
      {"CallMain",
       [=](deviceWorker& w) {
         return errOf(callMain<int>(w, [](const std::shared_ptr<Device>&) -> Result<int> { return 1; }));
       }},
      {"CallBackgroundRetryable", [=](deviceWorker& w) { return errOf(callBackgroundRetryable<int>(bg, w, op)); }},
      {"CallBulk", [=](deviceWorker& w) { return errOf(callBulk<int>(bg, w, bulkPriority::photo, true, op)); }},
      {"CallBulkVoid",
       [=](deviceWorker& w) { return errOf(callBulkVoid(bg, w, bulkPriority::userWaiting, false, vop)); }},
      {"WorkerDeviceListDir", [=](deviceWorker& w) { return errOf(workerDevice(w.shared()).ListDir(bg, "")); }},
      {"WorkerDeviceRoot", [=](deviceWorker& w) { return errOf(workerDevice(w.shared()).Root(bg)); }},
      {"WorkerDeviceDirStamp", [=](deviceWorker& w) { return errOf(workerDevice(w.shared()).DirStamp(bg, "")); }},
      {"WorkerDeviceScan",
       [=](deviceWorker& w) { return errOf(workerDevice(w.shared()).Scan(bg, "", Filter{}, nullptr)); }},
      {"WorkerDeviceListDirStream",
       [=](deviceWorker& w) {
         return errOf(workerDevice(w.shared()).ListDirStream(bg, "", 0, 0, [](const DirEntry&, int, int) { return ok(); }));
       }},
      {"WorkerDeviceThumbnail", [=](deviceWorker& w) { return errOf(workerDevice(w.shared()).Thumbnail(bg, "/x")); }},
      {"WorkerDeviceDownload",
       [=](deviceWorker& w) {
         return errOf(workerDevice(w.shared()).Download(bg, "/x", [](std::span<const uint8_t>) { return ok(); }));
       }},
  };
}

class AfterStop : public ::testing::TestWithParam<entryCase> {};

TEST_P(AfterStop, AnswersTheServiceHasStopped) {
  auto w = startWorker();
  auto dev = std::make_shared<bulkSession>();
  // With a view in place the session has a bulk connection, so the bulk cases meet a stopped bulk
  // plane and not just the metadata plane.
  dev->view = std::make_shared<fakeBulkView>();
  connect(*w, dev);
  w->stop();
  Error e = GetParam().call(*w);
  ASSERT_TRUE(e);
  EXPECT_TRUE(is(e, errServiceStopped())) << e.text();
  // The close happens on the worker's side and may come after the call has returned, hence the
  // wait.
  EXPECT_TRUE(waitFor(*w, [&] { return dev->closed.load() == 1; })) << "the session is closed when the plane ends";
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, AfterStop, ::testing::ValuesIn(entryPoints()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stop, OthersAfterStop) {
  auto w = startWorker();
  connect(*w, std::make_shared<fakeDevice>());
  w->stop();
  w->stop();  // the second call does nothing
  EXPECT_TRUE(w->stopped());
  EXPECT_FALSE(reviveViaMetadata(*w));
  workerDevice wd(w);
  EXPECT_EQ(wd.Info().FriendlyName, "");
  EXPECT_FALSE(wd.supportsResume());
}

// Three callers are caught by the stop in different states: one whose operation is running, one
// queued in the front lane and one bulk request in the back lane. The gates fix that order, so the
// result does not depend on timing.
TEST(Stop, WaitingCallersReturnAndARunningOperationFinishesFirst) {
  auto w = startWorker();
  auto dev = std::make_shared<fakeDevice>();
  connect(*w, dev);
  gate release, running;
  // Atomic because this thread reads runningCallerBack while the caller's thread may still write
  // it. The plain results below are read after a join.
  std::atomic<bool> opReturned{false}, runningCallerBack{false};
  Result<int> runningResult = 0, queuedResult = 0, bulkResult = 0;
  std::jthread runningCaller([&] {
    runningResult = call<int>(*w, [&](deviceHolder&) -> Result<int> {
      running.open();
      release.wait();
      opReturned = true;
      return 1;
    });
    runningCallerBack = true;
  });
  // The operation must hold the metadata plane before anything else is queued, or the next request
  // could run at once.
  ASSERT_TRUE(running.waitFor());
  std::atomic<bool> queuedRan{false};
  std::jthread queuedCaller([&] {
    queuedResult = call<int>(*w, [&](deviceHolder&) -> Result<int> {
      queuedRan = true;
      return 2;
    });
  });
  // A length of 1 is the queued request alone, since the running one has already left the lane.
  ASSERT_TRUE(waitFor(*w, [&] { return w->laneLength(laneKind::front) == 1; }));
  // A bulk request handed to the metadata plane: no bulk connection.
  std::jthread bulkCaller([&] {
    bulkResult = callBulk<int>(Context::background(), *w, bulkPriority::video, false,
                               [](deviceHolder&) -> Result<int> { return 3; });
  });
  ASSERT_TRUE(waitFor(*w, [&] { return w->laneLength(laneKind::back) == 1; }));

  w->stop();
  // Both joins come before release opens, so they can finish just because the stop answers queued
  // callers while the plane is still blocked.
  queuedCaller.join();
  bulkCaller.join();
  EXPECT_TRUE(is(queuedResult.error(), errServiceStopped()));
  EXPECT_TRUE(is(bulkResult.error(), errServiceStopped()));
  // The running operation may still use what its caller lent it: the caller
  // has seen the stop and now waits for the operation to return.
  EXPECT_TRUE(waitFor(*w, [&] { return w->callersWaitingOut() == 1 || runningCallerBack; }));
  EXPECT_FALSE(runningCallerBack);
  release.open();
  runningCaller.join();
  EXPECT_TRUE(opReturned);
  // The operation returned 1, yet its caller gets the stop error: finishing late does not turn the
  // answer into a success.
  ASSERT_FALSE(runningResult);
  EXPECT_TRUE(is(runningResult.error(), errServiceStopped()));
  EXPECT_FALSE(queuedRan);
  EXPECT_TRUE(waitFor(*w, [&] { return dev->closed.load() == 1; }));
  EXPECT_EQ(w->callersWaitingOut(), 0);
}

TEST(Stop, QueuedBulkRequestsAreAnsweredWithoutRunning) {
  auto w = startWorker();
  auto dev = std::make_shared<bulkSession>();
  auto view = std::make_shared<fakeBulkView>();
  dev->view = view;
  connect(*w, dev);
  gate release, started;
  std::jthread first([&] {
    (void)callBulkVoid(Context::background(), *w, bulkPriority::userWaiting, false, [&](deviceHolder&) -> Result<> {
      started.open();
      release.wait();
      return ok();
    });
  });
  // The bulk plane is now held by the first request, so the one pushed below has to stay queued.
  ASSERT_TRUE(started.waitFor());
  std::atomic<int> ran{0};
  // Pushed straight into the queue instead of through callBulk, so the test can read the answer
  // from the request itself.
  auto r = std::make_shared<workerRequest>();
  r->run = [&](deviceHolder&) -> workerResponse {
    ++ran;
    return {};
  };
  ASSERT_TRUE(w->bulk().push(bulkPriority::photo, r));
  // Stopping before the gate opens means the plane is already stopped when it becomes free to take
  // the next request.
  w->stop();
  release.open();
  first.join();
  ASSERT_TRUE(awaitAnswer(r));
  workerResponse got;
  {
    // takeLocked expects the response's mutex to be held by its caller.
    std::lock_guard lk(r->resp->mu);
    got = r->resp->takeLocked();
  }
  EXPECT_TRUE(is(got.err, errServiceStopped()));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace lumen
