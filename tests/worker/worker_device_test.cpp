// workerDevice on fake devices: forwarding through the front lane and the
// bulk plane, download lanes and their give-back, link counters, resume
// support asked once, and the offset rule of plain Download.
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

// Sends `chunks` to the sink in order.
auto chunked(std::vector<std::string> chunks, std::vector<int64_t>* offsets = nullptr) {
  // The chunks are copied into the function because a fake device keeps it after this call. The
  // offsets vector is held by pointer and must outlive the device's downloads.
  return [chunks, offsets](const Context&, const std::string&, int64_t off, const byteSink& sink) -> Result<> {
    if (offsets) offsets->push_back(off);
    for (const auto& c : chunks) {
      // TRY leaves at the first sink error, so the later chunks are not sent. An empty chunk still
      // makes a call, with an empty span.
      TRY(sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size())));
    }
    return ok();
  };
}

// The sink keeps a reference to the string and appends, so it must not outlive it, and reusing one
// string for two downloads joins their bytes.
byteSink collect(std::string& out, int* calls = nullptr) {
  return [&out, calls](std::span<const uint8_t> d) -> Result<> {
    if (calls) ++*calls;
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return ok();
  };
}

TEST(WorkerDevice, ListingsRunOnTheMetadataPlane) {
  auto w = startWorker();
  auto dev = std::make_shared<fakeDevice>("Phone");
  std::thread::id seenOn;
  dev->listDir = [&](const Context&, const std::string& path) -> Result<std::vector<DirEntry>> {
    // Written on the worker's thread and read after ListDir has returned; it proves that the
    // listing did not run on the caller's thread.
    seenOn = std::this_thread::get_id();
    DirEntry a, b;
    a.Name = path + "/a";
    b.Name = path + "/b";
    return std::vector<DirEntry>{a, b};
  };
  connect(*w, dev);
  workerDevice wd(w);
  auto list = wd.ListDir(Context::background(), "/DCIM/100APPLE");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "/DCIM/100APPLE/b");
  EXPECT_NE(seenOn, std::this_thread::get_id());
  std::vector<std::string> streamed;
  // Starting at 1 skips "/r/a". The sink still gets positions in the whole listing, so "/r/b"
  // arrives as 1 of 2, and the result is the full count of 2, not the one entry delivered.
  auto n = wd.ListDirStream(Context::background(), "/r", 1, 0, [&](const DirEntry& e, int i, int total) -> Result<> {
    streamed.push_back(e.Name + "#" + std::to_string(i) + "/" + std::to_string(total));
    return ok();
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(streamed, std::vector<std::string>{"/r/b#1/2"});
  EXPECT_EQ(*wd.Root(Context::background()), "/DCIM");
  EXPECT_EQ(wd.Info().FriendlyName, "Phone");
  wd.Close();  // the session is the service's
  EXPECT_EQ(dev->closed.load(), 0);
}

// No device is connected at all here: calls that need one fail with the session error, while Info,
// which has no error to return, gives an empty name.
TEST(WorkerDevice, NoDeviceIsSessionDownAndInfoIsEmpty) {
  auto w = startWorker();
  workerDevice wd(w);
  EXPECT_TRUE(is(wd.ListDir(Context::background(), "").error(), errSessionDown()));
  EXPECT_TRUE(is(wd.Thumbnail(Context::background(), "/x").error(), errSessionDown()));
  EXPECT_TRUE(is(wd.Download(Context::background(), "/x", [](auto) { return ok(); }).error(), errSessionDown()));
  EXPECT_EQ(wd.Info().FriendlyName, "");
}

TEST(WorkerDevice, ThumbnailRunsAsARetriedPhotoRequestOnTheBulkView) {
  auto w = startWorker();
  auto session = std::make_shared<bulkSession>("Phone");
  auto view = std::make_shared<fakeBulkView>("bulk");
  session->view = view;
  int calls = 0;
  view->thumbnail = [&](const Context&, const std::string& path) -> Result<Bytes> {
    // Just the first call fails. Marking the session dead under its mutex, as another thread may
    // read it, lets the retry go ahead; the second call returns the path as bytes, so the result
    // shows which attempt answered.
    if (calls++ == 0) {
      std::lock_guard lk(session->mu);
      session->dead = true;  // a dead bulk connection that can be replaced
      return fail(errSessionDown());
    }
    return Bytes(path.begin(), path.end());
  };
  connect(*w, session);
  workerDevice wd(w);
  auto t = wd.Thumbnail(Context::background(), "/DCIM/IMG_1.JPG");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(std::string(t->begin(), t->end()), "/DCIM/IMG_1.JPG");
  EXPECT_EQ(calls, 2);
}

// Each workerDevice keeps the first answer it gets, even when the phone is replaced later. Code
// that needs the answer for a new device has to make a new workerDevice.
TEST(WorkerDevice, SupportsResumeIsAskedOnce) {
  auto w = startWorker();
  workerDevice before(w);
  EXPECT_FALSE(before.supportsResume());  // no phone yet
  connect(*w, std::make_shared<resumableDevice>());
  EXPECT_FALSE(before.supportsResume());  // kept
  workerDevice after(w);
  EXPECT_TRUE(after.supportsResume());
  connect(*w, std::make_shared<fakeDevice>());
  // The connected device can no longer resume, but this object was asked while one that could was
  // connected.
  EXPECT_TRUE(after.supportsResume());
  workerDevice plain(w);
  EXPECT_FALSE(plain.supportsResume());
}

TEST(WorkerDevice, BulkDownloadCountsFilesAndBytesUnderUSB) {
  auto w = startWorker();
  auto session = std::make_shared<bulkSession>("Phone");
  // The view has to support resuming, or the offset of 10 below would be refused.
  auto view = std::make_shared<resumableDevice>("bulk");
  std::vector<int64_t> offsets;
  view->download = chunked({"abc", "", "defg"}, &offsets);
  session->view = view;
  connect(*w, session);
  workerDevice wd(w);
  std::string got;
  int sinkCalls = 0;
  ASSERT_TRUE(wd.DownloadFrom(Context::background(), "/f", 10, collect(got, &sinkCalls)));
  EXPECT_EQ(got, "abcdefg");
  EXPECT_EQ(sinkCalls, 3);  // the empty chunk still reaches the sink
  EXPECT_EQ(offsets, std::vector<int64_t>{10});
  EXPECT_EQ(wd.linkUsbFiles.load(), 1);
  // The bytes that reached the sink are counted, 3 + 0 + 4 = 7; the starting offset of 10 adds
  // nothing.
  EXPECT_EQ(wd.linkUsbBytes.load(), 7);
  EXPECT_EQ(wd.linkWifiFiles.load() + wd.linkWifiBytes.load(), 0);
}

TEST(WorkerDevice, WithoutBulkConnectionTheDownloadRunsOnTheMainDevice) {
  auto w = startWorker();
  auto dev = std::make_shared<fakeDevice>("Phone");  // only Download
  dev->download = chunked({"xy"});
  connect(*w, dev);
  workerDevice wd(w);
  std::string got;
  ASSERT_TRUE(wd.Download(Context::background(), "/f", collect(got)));
  EXPECT_EQ(got, "xy");
  auto from = wd.DownloadFrom(Context::background(), "/f", 4096, collect(got));
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().text(), "this transport does not support resuming from an offset");
  // The refused resume counts as a file too: the first download made it 1, the failed one makes it
  // 2.
  EXPECT_EQ(wd.linkUsbFiles.load(), 2);
}

TEST(WorkerDevice, DownloadLanesAreLentAndAlwaysGivenBack) {
  auto w = startWorker();
  auto laneDev = std::make_shared<fakeDevice>("lane");  // only Download
  laneDev->download = chunked({"12", "345"});
  std::atomic<int> lent{0}, given{0};
  std::thread::id ranOn;
  laneDev->dirStamp = nullptr;
  auto session = std::make_shared<laneSession>(3, [&]() -> Result<lentDevice> {
    ++lent;
    // A lent lane is the device together with the function that gives it back; the two counters
    // check that each loan is matched by one return.
    return lentDevice{laneDev, [&] { ++given; }};
  });
  connect(*w, session);
  EXPECT_EQ(w->downloadConcurrency(), 3);
  workerDevice wd(w);
  std::string got;
  // Recording the thread inside the sink shows where the download itself runs, unlike bulk
  // requests, which go to a plane.
  ASSERT_TRUE(wd.Download(Context::background(), "/f", [&](std::span<const uint8_t> d) -> Result<> {
    ranOn = std::this_thread::get_id();
    got.append(reinterpret_cast<const char*>(d.data()), d.size());
    return ok();
  }));
  EXPECT_EQ(got, "12345");
  EXPECT_EQ(ranOn, std::this_thread::get_id());  // on the caller's task
  // A lane that is no AFC view has no link name: counted under USB.
  EXPECT_EQ(wd.linkUsbFiles.load(), 1);
  EXPECT_EQ(wd.linkUsbBytes.load(), 5);
  auto off = wd.DownloadFrom(Context::background(), "/f", 4096, collect(got));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "this transport does not support resuming from an offset");
  // The second loan comes from the refused DownloadFrom: the lane was taken before the offset was
  // rejected, and it is given back on that failure as well.
  EXPECT_EQ(lent.load(), 2);
  EXPECT_EQ(given.load(), 2);
}

TEST(WorkerDevice, UnavailableLaneFallsBackToTheBulkPlane) {
  // Declared before the worker, so it is in place for the worker's whole life and is destroyed
  // after it.
  logCapture log;
  auto w = startWorker();
  // A lane count of 2 makes the worker try for a lane; the opener then fails, and the download has
  // to succeed by the other route.
  auto session = std::make_shared<laneSession>(2, []() -> Result<lentDevice> { return fail(errNoParallelLanes()); });
  session->download = chunked({"main"});
  connect(*w, session);
  workerDevice wd(w);
  std::string got;
  ASSERT_TRUE(wd.Download(Context::background(), "/f", collect(got)));
  EXPECT_EQ(got, "main");
  // Checked in two pieces so that the test does not depend on the text of the reason between the
  // brackets.
  EXPECT_TRUE(log.has("parallel download lane unavailable ("));
  EXPECT_TRUE(log.has("); using the bulk plane"));
}

TEST(WorkerDevice, SingleLaneDeviceUsesTheBulkPlane) {
  auto w = startWorker();
  int opened = 0;
  auto session = std::make_shared<laneSession>(1, [&]() -> Result<lentDevice> {
    ++opened;
    return fail(errNoParallelLanes());
  });
  connect(*w, session);
  EXPECT_EQ(w->downloadConcurrency(), 1);
  // With a concurrency of 1 the answer is no without trying the opener, which is why opened stays
  // 0.
  EXPECT_FALSE(parallelDownload(*w));
  EXPECT_EQ(opened, 0);
}

// A blocked request holds the bulk plane so that the download has to queue, and the cancel then
// reaches it while it waits.
TEST(WorkerDevice, CancelledCopyLeavesTheBulkQueueAtOnce) {
  auto w = startWorker();
  auto session = std::make_shared<bulkSession>("Phone");
  auto view = std::make_shared<fakeBulkView>("bulk");
  session->view = view;
  connect(*w, session);
  gate release, started;
  std::jthread busy([&] {
    (void)callBulkVoid(Context::background(), *w, bulkPriority::userWaiting, false, [&](deviceHolder&) -> Result<> {
      started.open();
      release.wait();
      return ok();
    });
  });
  ASSERT_TRUE(started.waitFor());
  workerDevice wd(w);
  Context ctx = Context::withCancel(Context::background());
  Result<> r = ok();
  std::jthread copy([&] { r = wd.Download(ctx, "/big", [](auto) { return ok(); }); });
  // Without this wait the cancel could come before the download is queued, and the test would no
  // longer cover leaving the queue.
  ASSERT_TRUE(waitFor(*w, [&] { return w->bulk().depth()[0] == 1; }));
  ctx.cancel();
  // This join finishes while the plane is still blocked, so the cancelled caller did not wait for
  // its turn.
  copy.join();
  EXPECT_TRUE(is(r.error(), errCanceled()));
  // A download that left the queue before it ran is not counted, unlike one that ran and failed.
  EXPECT_EQ(wd.linkUsbFiles.load(), 0);
  // The busy thread is joined at the end of the scope and would wait forever if the gate stayed
  // shut.
  release.open();
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

TEST(WorkerBackupSession, ReviveHandsBackTheSameDeviceOrTheCodedError) {
  auto w = startWorker();
  // Without a revive function: no wait, and a revive fails with the code.
  connect(*w, std::make_shared<fakeDevice>());
  auto plain = workerBackupSession(w);
  // An empty function tells the user of the session that there is no revive to wait for.
  EXPECT_FALSE(plain.waitRevive);
  auto r = plain.revive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not reopen the device");
  EXPECT_EQ(classifyError(r.error()).code, "revive_failed");

  // With one: the wait is given, and a revive gives back the same device.
  connect(*w, std::make_shared<fakeDevice>("One"), []() -> Result<std::shared_ptr<Device>> {
    return std::shared_ptr<Device>(std::make_shared<fakeDevice>("Two"));
  });
  auto s = workerBackupSession(w);
  ASSERT_TRUE(s.waitRevive);
  EXPECT_FALSE(s.waitRevive(Context::background(), 1s));  // a device is held: nothing pending
  auto again = s.revive();
  ASSERT_TRUE(again) << again.error().text();
  // The pointer stays the same while the phone behind it changes from "One" to "Two", so code
  // holding s.dev goes on working after a revive.
  EXPECT_EQ(again->get(), s.dev.get());
  EXPECT_EQ(s.dev->Info().FriendlyName, "Two");
  // One successful revive gives epoch 1; the failed revive and the two connects have not raised it
  // further.
  EXPECT_EQ(w->main().epoch.load(), 1u);
}

}  // namespace
}  // namespace lumen
