// The worker end to end against the simulated phone, shaped like a slow
// USB link: a worker-backed device lists, reads thumbnail-sized files at the
// "photo" priority while a large download runs at "user waiting" (they nest
// into the download's chunk boundaries once they have waited 3 s, on the
// same connection, byte for byte), survives a dropped link through revive,
// and stops with every connection closed.
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "library/device_afc.h"
#include "../library/sim_device.h"
#include "sim_process.h"
#include "worker/worker.h"
#include "worker_testutil.h"

namespace lumen {
namespace {

using namespace lumen::testing;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

constexpr const char* kUDID = "00008110-00AA11BB22CC33DD";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string thumbPath(int i) {
  return fmt::format("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_{:04}.JPG/5005.JPG", i);
}

// The phone-side thumbnail source is not wired into the session yet: this
// stands in for it, reading the phone's cached thumbnail file whole through
// the holder's device, as a bulk request at the "photo" priority.
Result<std::string> fakeCachedThumb(deviceWorker& w, int i) {
  return callBulk<std::string>(Context::background(), w, bulkPriority::photo, true,
                               [i](deviceHolder& h) -> Result<std::string> {
                                 auto dev = h.device();
                                 if (!dev) return fail(errSessionDown());
                                 std::string out;
                                 TRY(dev->Download(Context::background(), "/" + thumbPath(i),
                                                   [&](std::span<const uint8_t> d) -> Result<> {
                                                     out.append(reinterpret_cast<const char*>(d.data()), d.size());
                                                     return ok();
                                                   }));
                                 return out;
                               });
}

struct simWorker {
  static constexpr int kThumbs = 12;
  // Long enough at the shaped 16 MB/s that less urgent reads waiting 3 s get
  // in while it runs, even with its reads pipelined.
  static constexpr size_t kBigBytes = 64u << 20;

  explicit simWorker(bool withBig = true) {
    SimOptions o;
    o.scenario = fmt::format(
        R"({{"phones": [{{"UDID": "{}", "DeviceName": "Sim", "media_root": "media",
             "shaping": {{"bandwidth": 16000000, "latency_ms": 1}},
             "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
        kUDID);
    big = withBig ? randomBytes(kBigBytes, 7) : randomBytes(3 << 20, 7);
    o.files.emplace_back("media/DCIM/100APPLE/IMG_0001.MOV", big);
    for (int i = 1; i <= kThumbs; ++i) {
      thumbs.push_back(randomBytes(12000 + 100 * i, 100 + i));
      o.files.emplace_back("media/" + thumbPath(i), thumbs.back());
      o.files.emplace_back(fmt::format("media/DCIM/100APPLE/IMG_{:04}.JPG", i + 1), randomBytes(900, i));
    }
    sim = std::make_unique<SimPhone>(std::move(o));
    useSimPhone(*sim);
    auto first = openSimDevice();
    if (!first) return;
    w = startWorker();
    connect(
        *w, first,
        []() -> Result<std::shared_ptr<Device>> {
          auto d = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders());
          if (!d) return fail(d.error());
          return std::shared_ptr<Device>(*d);
        },
        [this](uint64_t e) { notices.push_back(e); });
  }
  ~simWorker() {
    w.reset();
    setSystemPairRecordDir("");
  }

  std::unique_ptr<SimPhone> sim;
  std::shared_ptr<deviceWorker> w;
  std::string big;
  std::vector<std::string> thumbs;
  std::vector<uint64_t> notices;  // written on the metadata plane
};

TEST(WorkerSim, ListsThroughTheWorker) {
  simWorker s(false);
  ASSERT_TRUE(s.w);
  workerDevice wd(s.w);
  auto ctx = Context::background();
  EXPECT_EQ(*wd.Root(ctx), "/DCIM");
  auto list = wd.ListDir(ctx, "/DCIM/100APPLE");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), static_cast<size_t>(simWorker::kThumbs + 1));
  int streamed = 0;
  auto n = wd.ListDirStream(ctx, "/DCIM/100APPLE", 10, 0, [&](const DirEntry&, int, int) -> Result<> {
    ++streamed;
    return ok();
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, simWorker::kThumbs + 1);
  EXPECT_EQ(streamed, simWorker::kThumbs + 1 - 10);
  auto files = wd.Scan(ctx, "", Filter{}, nullptr);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->size(), static_cast<size_t>(simWorker::kThumbs + 1));
  EXPECT_TRUE(wd.DirStamp(ctx, ""));
  EXPECT_EQ(wd.Info().FriendlyName, "Sim");
  EXPECT_TRUE(wd.supportsResume());
}

TEST(WorkerSim, ThumbnailReadsNestIntoALargeDownloadByteForByte) {
  logCapture log;
  simWorker s;
  ASSERT_TRUE(s.w);
  workerDevice wd(s.w);
  std::string got;
  got.reserve(s.big.size());
  std::atomic<bool> downloadDone{false};
  std::atomic<int> thumbsDoneBeforeDownload{0};
  gate firstChunk;
  Result<> dl = ok();
  std::jthread download([&] {
    dl = wd.Download(Context::background(), "/DCIM/100APPLE/IMG_0001.MOV", [&](std::span<const uint8_t> d) -> Result<> {
      got.append(reinterpret_cast<const char*>(d.data()), d.size());
      firstChunk.open();
      return ok();
    });
    downloadDone = true;
  });
  ASSERT_TRUE(firstChunk.waitFor());
  std::vector<std::jthread> readers;
  std::vector<Result<std::string>> results(simWorker::kThumbs, std::string());
  for (int i = 0; i < simWorker::kThumbs; ++i) {
    readers.emplace_back([&, i] {
      results[i] = fakeCachedThumb(*s.w, i + 1);
      if (!downloadDone) ++thumbsDoneBeforeDownload;
    });
  }
  readers.clear();
  download.join();
  ASSERT_TRUE(dl) << dl.error().text();
  EXPECT_TRUE(got == s.big) << "the download's bytes differ (" << got.size() << " of " << s.big.size() << ")";
  for (int i = 0; i < simWorker::kThumbs; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_TRUE(*results[i] == s.thumbs[i]) << "thumbnail " << i + 1;
  }
  // Less urgent than the download, they ran inside it once 3 s old.
  EXPECT_EQ(thumbsDoneBeforeDownload.load(), simWorker::kThumbs);
  EXPECT_TRUE(log.has("bulk: yielding to a photo task (currently running user waiting)"));
  EXPECT_EQ(wd.linkUsbFiles.load(), 1);
  EXPECT_EQ(wd.linkUsbBytes.load(), static_cast<int64_t>(s.big.size()));
  EXPECT_EQ(wd.linkWifiBytes.load(), 0);
}

TEST(WorkerSim, SurvivesADroppedLinkThroughRevive) {
  logCapture log;
  simWorker s(false);
  ASSERT_TRUE(s.w);
  workerDevice wd(s.w);
  ASSERT_TRUE(wd.ListDir(Context::background(), "/DCIM/100APPLE"));
  ASSERT_TRUE(fakeCachedThumb(*s.w, 1));  // the bulk connection is open

  s.sim->control(fmt::format(R"({{"cmd": "drop_connections", "udid": "{}"}})", kUDID));
  // A background listing with retry: fails, reopens the session, runs again.
  auto list = callBackgroundRetryable<size_t>(Context::background(), *s.w, [](deviceHolder& h) -> Result<size_t> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    auto l = TRY(dev->ListDir(Context::background(), "/DCIM/100APPLE"));
    return l.size();
  });
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, static_cast<size_t>(simWorker::kThumbs + 1));
  EXPECT_EQ(s.w->main().epoch.load(), 1u);
  EXPECT_FALSE(s.w->main().down.load());
  EXPECT_TRUE(log.has("device session reopened (epoch 1): Sim"));
  EXPECT_TRUE(log.has("device session reopened; the operation succeeded on retry"));
  // The bulk plane follows the new session's second connection.
  auto t = fakeCachedThumb(*s.w, 2);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE(*t == s.thumbs[1]);

  // Dropped again: a retried bulk read asks the metadata plane to reopen.
  s.sim->control(fmt::format(R"({{"cmd": "drop_connections", "udid": "{}"}})", kUDID));
  auto t3 = fakeCachedThumb(*s.w, 3);
  ASSERT_TRUE(t3) << t3.error().text();
  EXPECT_TRUE(*t3 == s.thumbs[2]);
  EXPECT_EQ(s.w->main().epoch.load(), 2u);
  EXPECT_EQ(s.notices.size(), 2u);
  // The backup engine's wait finds the session up.
  EXPECT_FALSE(s.w->main().waitRevive(Context::background(), 1s));
  EXPECT_TRUE(reviveViaMetadata(*s.w));
  EXPECT_EQ(s.w->main().epoch.load(), 3u);
}

TEST(WorkerSim, StopsCleanly) {
  simWorker s;
  ASSERT_TRUE(s.w);
  workerDevice wd(s.w);
  ASSERT_TRUE(wd.ListDir(Context::background(), "/DCIM/100APPLE"));
  ASSERT_TRUE(fakeCachedThumb(*s.w, 1));
  // A download running at the stop ends with a failure, and its caller
  // returns "the service has stopped".
  gate started;
  Result<> dl = ok();
  std::jthread download([&] {
    dl = wd.Download(Context::background(), "/DCIM/100APPLE/IMG_0001.MOV", [&](std::span<const uint8_t>) -> Result<> {
      started.open();
      return ok();
    });
  });
  ASSERT_TRUE(started.waitFor());
  s.w->stop();
  download.join();
  ASSERT_FALSE(dl);
  EXPECT_TRUE(is(dl.error(), errServiceStopped())) << dl.error().text();
  EXPECT_TRUE(is(wd.ListDir(Context::background(), "").error(), errServiceStopped()));
  s.w.reset();  // joins both planes
  // Every AFC connection the worker used is closed.
  const size_t connects = s.sim->events("afc.connect").size();
  ASSERT_TRUE(s.sim->waitForEvents("afc.disconnect", connects, 20s));
  EXPECT_EQ(s.sim->events("afc.disconnect").size(), connects);
}

// The flat listing of the AFC session calls the metadata plane's yield hook
// after each roll folder: waiting back requests run there, two at a time
// (the session's budget), between two rolls of the listing.
TEST(WorkerSim, BackRequestsRunBetweenTheRollsOfAFlatListing) {
  SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "media_root": "media",
                               "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
                           kUDID);
  for (int roll = 0; roll < 4; ++roll) {
    for (int i = 0; i < 3; ++i) {
      o.files.emplace_back(fmt::format("media/DCIM/{}APPLE/IMG_{:04}.JPG", 100 + roll, roll * 10 + i), "jpeg");
    }
  }
  SimPhone sim(std::move(o));
  useSimPhone(sim);
  auto session = openSimDevice();
  ASSERT_TRUE(session);
  auto w = startWorker();
  connect(*w, session);
  gate inOp, queued;
  int listed = 0;                 // on the metadata plane only
  std::vector<int> backSawListed;  // on the metadata plane only
  std::jthread listing([&] {
    auto n = callMain<int>(*w, [&](const std::shared_ptr<Device>& d) -> Result<int> {
      inOp.open();
      queued.wait();
      auto* flat = capability<flatBrowser>(d);
      if (!flat) return fail(newError("no flat listing"));
      return flat->ListAllStream(Context::background(), [&](const DirEntry&, int, int) -> Result<> {
        ++listed;
        return ok();
      });
    });
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 12);
  });
  std::vector<std::jthread> backs;
  // An assertion that returns early still opens the gate before the
  // threads above are joined, so a failure never hangs the test.
  struct openOnExit {
    gate& g;
    ~openOnExit() { g.open(); }
  } release{queued};
  ASSERT_TRUE(inOp.waitFor());
  ASSERT_TRUE(w->metadataBusy() && w->laneLength(laneKind::front) == 0);
  for (int i = 0; i < 6; ++i) {
    backs.emplace_back([&] {
      EXPECT_TRUE(callBackgroundRetryable<int>(Context::background(), *w, [&](deviceHolder&) -> Result<int> {
        backSawListed.push_back(listed);
        return 0;
      }));
    });
    ASSERT_TRUE(waitFor(*w, [&] { return w->laneLength(laneKind::back) == static_cast<size_t>(i + 1); }));
  }
  queued.open();
  listing.join();
  backs.clear();
  EXPECT_EQ(backSawListed, (std::vector<int>{3, 3, 6, 6, 9, 9}));
  w.reset();
  setSystemPairRecordDir("");
}

// Downloads count under the link of the connection they ran on: a lent
// lane's label, or the label of the bulk view.
struct linkCase {
  const char* name;
  bool lane;         // a lent download lane, else the bulk plane
  const char* label;  // the connection view's link label
};

class LinkCounters : public ::testing::TestWithParam<linkCase> {};

TEST_P(LinkCounters, CountUnderTheViewsLabel) {
  SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "media_root": "media",
                               "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
                           kUDID);
  const std::string data = randomBytes(300000, 3);
  o.files.emplace_back("media/DCIM/100APPLE/IMG_0001.JPG", data);
  SimPhone sim(std::move(o));
  useSimPhone(sim);
  auto session = openSimDevice();
  ASSERT_TRUE(session);
  auto conn = session->session().openAFCConn();
  ASSERT_TRUE(conn) << conn.error().text();
  auto view = std::make_shared<afcView>(session, *conn, GetParam().label);
  std::shared_ptr<Device> front;
  std::atomic<int> given{0};
  if (GetParam().lane) {
    front = std::make_shared<laneSession>(2, [&]() -> Result<lentDevice> { return lentDevice{view, [&] { ++given; }}; });
  } else {
    auto b = std::make_shared<bulkSession>();
    b->view = view;
    front = b;
  }
  auto w = startWorker();
  connect(*w, front);
  workerDevice wd(w);
  std::string got;
  auto r = wd.DownloadFrom(Context::background(), "/DCIM/100APPLE/IMG_0001.JPG", 1000,
                           [&](std::span<const uint8_t> d) -> Result<> {
                             got.append(reinterpret_cast<const char*>(d.data()), d.size());
                             return ok();
                           });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(got == data.substr(1000));
  const bool wifi = std::string(GetParam().label) == "wifi";
  EXPECT_EQ(wd.linkWifiFiles.load(), wifi ? 1 : 0);
  EXPECT_EQ(wd.linkUsbFiles.load(), wifi ? 0 : 1);
  EXPECT_EQ(wifi ? wd.linkWifiBytes.load() : wd.linkUsbBytes.load(), static_cast<int64_t>(data.size() - 1000));
  EXPECT_EQ(wifi ? wd.linkUsbBytes.load() : wd.linkWifiBytes.load(), 0);
  EXPECT_EQ(given.load(), GetParam().lane ? 1 : 0);
  w.reset();
  session->Close();
  setSystemPairRecordDir("");
}

INSTANTIATE_TEST_SUITE_P(Links, LinkCounters,
                         ::testing::Values(linkCase{"WifiLane", true, "wifi"}, linkCase{"UsbLane", true, "usb"},
                                           linkCase{"WifiBulkView", false, "wifi"},
                                           linkCase{"UsbBulkView", false, "usb"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumen
