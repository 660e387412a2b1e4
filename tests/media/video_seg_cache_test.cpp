// The video segment cache: blocks and their budget, runs, one load per run,
// a leader that gives up, the file key and the tuning variables.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "media/video_seg_cache.h"
#include "media/video_tuning.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

// Fills n bytes with a pattern from the seed, so that blocks put together in the wrong order or
// from another run do not match. The values wrap at 256: run(3, 1) is 1, 8, 15.
Bytes run(int64_t n, uint8_t seed) {
  Bytes b(static_cast<size_t>(n));
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Builds a loader that hands out a copy of the bytes on each run and counts it. The counter is not
// optional here and must outlive the loader.
videoSegCache::loader giving(Bytes b, std::atomic<int>* calls) {
  return [b, calls](const Context&) -> Result<Bytes> {
    (*calls)++;
    return b;
  };
}

TEST(VideoSegCache, OffCacheAlwaysLoads) {
  // A budget of zero blocks turns keeping off: each call runs the loader and returns its bytes,
  // and nothing can be looked up afterwards.
  videoSegCache c(0);
  std::atomic<int> calls{0};
  auto bytes = run(100, 1);
  for (int i = 0; i < 2; i++) {
    auto r = c.loadRun(Context::background(), "f", 0, 100, giving(bytes, &calls));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, bytes);
  }
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(c.lookup("f", 0));
}

TEST(VideoSegCache, RunIsCutIntoBlocksAndServedAgain) {
  videoSegCache c(16);
  std::atomic<int> calls{0};
  // Two full blocks and a tail of ten bytes, well within the budget of 16 blocks.
  auto bytes = run(kSegBlock * 2 + 10, 3);
  auto r = c.loadRun(Context::background(), "f", 0, int64_t(bytes.size()), giving(bytes, &calls));
  ASSERT_TRUE(r);
  // The budget counts the bytes really held, so the tail weighs ten bytes and not a whole block.
  EXPECT_EQ(c.bytes(), int64_t(bytes.size()));
  // The same run, and a shorter run inside it, come from the blocks.
  auto again = c.loadRun(Context::background(), "f", 0, int64_t(bytes.size()), giving({}, &calls));
  // The loader passed to this second call would give no bytes, so equal contents also show that it
  // did not run.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, bytes);
  auto second = c.cachedRun("f", kSegBlock, 20);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Bytes(bytes.begin() + kSegBlock, bytes.begin() + kSegBlock + 20));
  EXPECT_EQ(calls.load(), 1);
  // A run past the file's end is not complete.
  EXPECT_FALSE(c.cachedRun("f", 0, int64_t(bytes.size()) + 1));
  auto last = c.peek("f", 2 * kSegBlock);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 10u);
}

TEST(VideoSegCache, BudgetKeepsTheMostRecentBlocks) {
  videoSegCache c(2);
  std::atomic<int> calls{0};
  // Three blocks go into a budget of two. The first is dropped even though it belongs to the run
  // just loaded, and the caller still gets the whole run.
  ASSERT_TRUE(c.loadRun(Context::background(), "f", 0, 3 * kSegBlock, giving(run(3 * kSegBlock, 5), &calls)));
  EXPECT_EQ(c.bytes(), 2 * kSegBlock);
  EXPECT_FALSE(c.peek("f", 0));
  EXPECT_TRUE(c.peek("f", kSegBlock));
  EXPECT_TRUE(c.peek("f", 2 * kSegBlock));
  EXPECT_NE(c.stats().find("evicts=1"), std::string::npos) << c.stats();
}

TEST(VideoSegCache, LookupMovesABlockToTheFront) {
  videoSegCache c(2);
  std::atomic<int> calls{0};
  ASSERT_TRUE(c.loadRun(Context::background(), "a", 0, kSegBlock, giving(run(kSegBlock, 1), &calls)));
  ASSERT_TRUE(c.loadRun(Context::background(), "b", 0, kSegBlock, giving(run(kSegBlock, 2), &calls)));
  // Without this lookup "a" would be the oldest block and would go when "c" arrives; with it, "b"
  // goes.
  ASSERT_TRUE(c.lookup("a", 0));
  ASSERT_TRUE(c.loadRun(Context::background(), "c", 0, kSegBlock, giving(run(kSegBlock, 3), &calls)));
  EXPECT_TRUE(c.peek("a", 0));
  EXPECT_FALSE(c.peek("b", 0));
}

TEST(VideoSegCache, TwoReadersOneLoadAndAGivenUpLeader) {
  videoSegCache c(16);
  std::promise<void> started;
  std::atomic<int> calls{0};
  auto leaderCtx = Context::withCancel(Context::background());
  auto leader = std::async(std::launch::async, [&] {
    // The leader's loader stays in the flight until its context is cancelled, then fails with that
    // context's error.
    return c.loadRun(leaderCtx, "f", 0, 64, [&](const Context& ctx) -> Result<Bytes> {
      calls++;
      started.set_value();
      ctx.wait();
      return fail(ctx.err());
    });
  });
  started.get_future().wait();
  std::atomic<bool> secondLoaded{false};
  auto second = std::async(std::launch::async, [&] {
    // This reader has a live context, so the leader's cancel must not become its own result: it
    // loads the run again by itself.
    return c.loadRun(Context::background(), "f", 0, 64, [&](const Context&) -> Result<Bytes> {
      calls++;
      secondLoaded = true;
      return run(64, 9);
    });
  });
  // Whether the second reader joined the flight or came after it ended, it
  // ends with the run's bytes, read by itself.
  leaderCtx.cancel();
  ASSERT_FALSE(leader.get());
  auto r = second.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, run(64, 9));
  EXPECT_TRUE(secondLoaded.load());
  // One run of the loader for each reader: the failed one and the one that replaced it.
  EXPECT_EQ(calls.load(), 2);
}

TEST(VideoSegCache, ConcurrentReadersShareOneLoad) {
  videoSegCache c(16);
  std::atomic<int> calls{0};
  std::promise<void> started, release;
  auto gate = release.get_future().share();
  auto load = [&](const Context&) -> Result<Bytes> {
    // The promise can be set only once, so later runs skip it and show up in the count.
    if (calls++ == 0) started.set_value();
    gate.wait();
    return run(128, 4);
  };
  std::vector<std::future<Result<Bytes>>> readers;
  for (int i = 0; i < 6; i++)
    readers.push_back(std::async(std::launch::async, [&] { return c.loadRun(Context::background(), "f", 0, 128, load); }));
  // Only one reader is known to be loading at this point. Those that start after the release find
  // the run in the blocks, so the count stays at one either way.
  started.get_future().wait();
  release.set_value();
  for (auto& r : readers) EXPECT_TRUE(r.get());
  EXPECT_EQ(calls.load(), 1);
}

TEST(VideoFileKey, FormsWithAndWithoutDevice) {
  MediaFile f;
  f.ID = "/DCIM/100APPLE/IMG_0001.MOV";
  f.DevPath = "/DCIM/100APPLE/IMG_0001.MOV";
  f.Size = 1234;
  // Two seconds appear in the key as 2000000000, in nanoseconds.
  f.ModTime = WallTime(std::chrono::seconds(2));
  // Blanks around the device id are cut off. An id of blanks alone drops out together with its
  // bar, so the key then starts with the path.
  EXPECT_EQ(videoFileKey(" X ", f), "X|/DCIM/100APPLE/IMG_0001.MOV|/DCIM/100APPLE/IMG_0001.MOV|1234|2000000000");
  EXPECT_EQ(videoFileKey("   ", f), "/DCIM/100APPLE/IMG_0001.MOV|/DCIM/100APPLE/IMG_0001.MOV|1234|2000000000");
}

// The default is 4 and the highest value 8, with both 0 and 8 allowed. A number outside the range
// is not clamped: "9" gives 4, not 8, and so does "-1".
TEST(VideoTuning, BoundedIntegers) {
  struct {
    const char* value;
    int want;
  } cases[] = {{nullptr, 4}, {"", 4}, {" 7 ", 7}, {"9", 4}, {"-1", 4}, {"x", 4}, {"0", 0}, {"8", 8}};
  for (auto& c : cases) {
    // A new scope for each case, so a value set for one does not reach the next. A null value
    // stands for a variable that is not set, which is a case apart from an empty one.
    testing::scopedEnv env;
    if (c.value) {
      env.set("LUMENBOX_TEST_TUNING", c.value);
    } else {
      env.unset("LUMENBOX_TEST_TUNING");
    }
    EXPECT_EQ(envBoundedInt("LUMENBOX_TEST_TUNING", 4, 8), c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace lumen
