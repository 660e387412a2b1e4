// The original cache over a device worker and a fake device serving files
// from memory: one download per key, private files, "openfile" events and
// their throttle, the ledger across a restart, eviction (also when a file
// cannot be deleted), failed downloads leaving nothing, names and types.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "../worker/worker_testutil.h"
#include "media/original_cache.h"
#include "tests/frame/scoped_env.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using namespace lumen::testing;
namespace fs = std::filesystem;

class OriginalCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = std::make_shared<fakeDevice>();
    dev->download = [this](const Context&, const std::string& path, int64_t, const byteSink& sink) -> Result<> {
      downloads++;
      auto it = files.find(path);
      if (it == files.end()) return fail(newError("object not found"));
      const Bytes& b = it->second;
      if (held) held->wait();
      for (size_t at = 0; at < b.size(); at += 1 << 20) {
        clock.advance(chunkTime);  // each chunk takes this long on the cache's clock
        TRY(sink(std::span<const uint8_t>(b.data() + at, std::min<size_t>(1 << 20, b.size() - at))));
        if (failAfterFirst) return fail(newError("link dropped"));
      }
      return ok();
    };
    w = startWorker();
    connect(*w, dev);
  }
  void TearDown() override { w->stop(); }

  std::unique_ptr<previewCache> make(int64_t budget = kOriginalBudget) {
    return std::make_unique<previewCache>(
        w,
        [this](const openFileEvent& e) {
          std::lock_guard lk(mu);
          events.push_back({e, clock.now()});
        },
        dir / "cache/preview", budget, clock);
  }
  MediaFile item(const std::string& id, size_t size, const std::string& name = "") {
    files[id] = Bytes(size, uint8_t(size & 0xff));
    MediaFile f;
    f.ID = id;
    f.Name = name.empty() ? fs::path(id).filename().string() : name;
    f.Size = int64_t(size);
    return f;
  }

  tempDir dir;
  std::shared_ptr<fakeDevice> dev;
  std::shared_ptr<deviceWorker> w;
  std::map<std::string, Bytes> files;
  std::atomic<int> downloads{0};
  fakeClock clock;
  Duration chunkTime{0};
  // When set, a download waits for it before its first chunk.
  std::optional<std::shared_future<void>> held;
  bool failAfterFirst = false;
  std::mutex mu;
  std::vector<std::pair<openFileEvent, TimePoint>> events;
};

TEST_F(OriginalCache, OneDownloadPerKeyIntoPrivateFiles) {
  auto c = make();
  auto f = item("/DCIM/100APPLE/IMG_0001.HEIC", 3 << 20);
  // The download is held until the second caller waits for it.
  std::promise<void> release;
  held = release.get_future().share();
  auto a = std::async(std::launch::async, [&] { return c->Get(Context::background(), f); });
  auto b = std::async(std::launch::async, [&] { return c->Get(Context::background(), f); });
  EXPECT_TRUE(c->awaitFollowers(f, 1, std::chrono::seconds(20)));
  release.set_value();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(ra->path, rb->path);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(ra->path, c->dir() + "/" + previewKey(f.ID) + ".heic");
  EXPECT_EQ(ra->size, 3 << 20);
  struct stat st{};
  ASSERT_EQ(::stat(ra->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(c->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(ra->path + ".part"));
  // Held now: no second download.
  ASSERT_TRUE(c->Get(Context::background(), f));
  EXPECT_EQ(downloads, 1);
  ASSERT_TRUE(c->Cached(f));
}

TEST_F(OriginalCache, EventsStartAndThrottledProgress) {
  auto c = make();
  auto small = item("/D/small.jpg", 500 << 10);
  ASSERT_TRUE(c->Get(Context::background(), small));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first.phase, "start");
  EXPECT_EQ(events[0].first.done, 0);
  EXPECT_EQ(events[0].first.total, 500 << 10);

  events.clear();
  auto quiet = item("/D/quiet.mov", 3 << 20);
  ASSERT_TRUE(c->GetWith(Context::background(), quiet, bulkPriority::prefetch));
  EXPECT_TRUE(events.empty());

  chunkTime = std::chrono::milliseconds(40);
  auto big = item("/D/big.mov", 20 << 20);
  ASSERT_TRUE(c->Get(Context::background(), big));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].first.phase, "start");
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first.phase, "progress");
    EXPECT_EQ(events[i].first.name, "big.mov");
    EXPECT_GE(events[i].second - events[i - 1].second, std::chrono::milliseconds(150));
    if (i > 1) EXPECT_GT(events[i].first.done, events[i - 1].first.done);
  }
}

TEST_F(OriginalCache, FailedOrCancelledDownloadsLeaveNothing) {
  auto c = make();
  auto f = item("/D/IMG_2.MOV", 3 << 20);
  failAfterFirst = true;
  auto r = c->Get(Context::background(), f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("reading the original from the device failed: ")) << r.error().text();
  EXPECT_EQ(c->count(), 0u);
  EXPECT_TRUE(fs::is_empty(c->dir()));
  failAfterFirst = false;

  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto cancelled = c->Get(ctx, f);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), errCanceled())) << cancelled.error().text();
  EXPECT_TRUE(fs::is_empty(c->dir()));
  // The next request tries again.
  ASSERT_TRUE(c->Get(Context::background(), f));
}

TEST_F(OriginalCache, LedgerSurvivesARestartAndEvictsOldestFirst) {
  const int64_t MiB = 1 << 20;
  {
    auto c = make(10 * MiB);
    std::vector<fs::path> order;  // the files of the cache, in the order they came
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(c->Get(Context::background(), item("/D/" + std::to_string(i) + ".jpg", 3 * MiB)));
      for (const auto& e : fs::directory_iterator(dir / "cache/preview")) {
        if (std::find(order.begin(), order.end(), e.path()) == order.end()) order.push_back(e.path());
      }
    }
    EXPECT_EQ(c->total(), 9 * MiB);
    // Distinct modification times, oldest first, a second apart and in the past.
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& f : order) {
      fs::last_write_time(f, t);
      t += std::chrono::seconds(1);
    }
  }
  // A crash mid-download leaves a ".part": neither counted nor served.
  std::ofstream(dir / "cache/preview/deadbeef.mov.part") << "partial";
  auto c = make(10 * MiB);
  EXPECT_EQ(c->count(), 3u);
  EXPECT_EQ(c->total(), 9 * MiB);
  ASSERT_TRUE(c->Get(Context::background(), item("/D/1.jpg", 3 * MiB)));
  EXPECT_EQ(downloads, 3);  // found without downloading

  // A fourth copy goes over the budget: the oldest goes.
  ASSERT_TRUE(c->Get(Context::background(), item("/D/4.jpg", 3 * MiB)));
  EXPECT_EQ(c->total(), 9 * MiB);
  EXPECT_FALSE(c->Cached(item("/D/1.jpg", 3 * MiB)));
  EXPECT_FALSE(fs::exists(c->dir() + "/" + previewKey("/D/1.jpg") + ".jpg"));

  // A copy that cannot be deleted stays counted, and eviction stops there.
  const std::string stuck = c->dir() + "/" + previewKey("/D/2.jpg") + ".jpg";
  fs::remove(stuck);
  fs::create_directories(stuck + "/keep");
  ASSERT_TRUE(c->Get(Context::background(), item("/D/5.jpg", 3 * MiB)));
  EXPECT_EQ(c->count(), 4u);
  EXPECT_EQ(c->total(), 12 * MiB);
  fs::remove_all(stuck);

  // A single copy over the budget stays.
  auto tiny = make(MiB);
  EXPECT_TRUE(tiny->Get(Context::background(), item("/D/6.jpg", 2 * MiB)));

  c->Purge();
  EXPECT_FALSE(fs::exists(c->dir()));
  EXPECT_EQ(c->count(), 0u);
}

TEST(OriginalNames, ExtensionsAndContentTypes) {
  struct {
    const char* name;
    const char* ext;
  } exts[] = {{"IMG_0001.HEIC", ".heic"}, {"clip.mp4", ".mp4"}, {"a.b/readme", ""}, {"photo.jpeg~", ""},
              {"VIDEO.MOV", ".mov"},      {"noext", ""},        {"x.abcdef", ""},   {"x.", ""}};
  for (auto& e : exts) EXPECT_EQ(safeExt(e.name), e.ext) << e.name;
  EXPECT_EQ(previewContentType("IMG_1.HEIC"), "image/heic");
  EXPECT_EQ(previewContentType("x.dng"), "");
  EXPECT_EQ(previewContentType("a.M2TS"), "video/mp2t");
  EXPECT_EQ(previewKey("/DCIM/100APPLE/IMG_0001.HEIC").size(), 40u);
}

}  // namespace
}  // namespace lumen
