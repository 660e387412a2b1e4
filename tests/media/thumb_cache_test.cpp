// The thumbnail cache: heights, keys, the memory layer's order and limits,
// the disk budget and ledger, and the single-flight load.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "media/thumb.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;

using testing::tempDir;

// Each test starts from the budget a fresh process has.
class ThumbCache : public ::testing::Test {
 protected:
  // The budget is one value for the whole process, not a member of a cache, so a test that stores
  // 100 bytes in it would otherwise change when the next test's cache starts to evict.
  void SetUp() override { thumbDiskBudget().store(kThumbDiskBudgetInitial); }
  // Restored afterwards as well, since tests outside this fixture share the same value.
  void TearDown() override { thumbDiskBudget().store(kThumbDiskBudgetInitial); }
  tempDir dir;
};

// Makes n bytes that start with the JPEG signature FF D8 FF, enough for type sniffing but not a
// picture that decodes. Below three bytes there is no room for the signature, so jpegBytes(1) is a
// single 0x42.
Bytes jpegBytes(size_t n) {
  Bytes b(n, 0x42);
  if (n >= 3) b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF;
  return b;
}

// Builds a loader that gives the same answer on each run and counts the runs if asked. The entry
// is captured by value, so the loader can outlive the argument, while the counter is a pointer and
// must outlive the loader. An empty optional means the source has no thumbnail, which the cache
// treats differently from an error.
thumbCache::loader returning(std::optional<thumbEntry> e, std::atomic<int>* calls = nullptr) {
  return [e, calls](const Context&) -> Result<std::optional<thumbEntry>> {
    if (calls) (*calls)++;
    return e;
  };
}

// Text that is not a positive whole number gives the default 324, while a positive number is held
// between 128 and 972. So "0" and "-5" become 324 rather than 128, "1" becomes 128, and "12x" is
// refused as a whole instead of being read as 12. Blanks around a number are ignored.
TEST(ThumbHeight, ParsesAndClamps) {
  struct {
    const char* in;
    int want;
  } cases[] = {{"", 324}, {"abc", 324}, {"0", 324}, {"-5", 324}, {"12x", 324}, {"1", 128},
               {"127", 128}, {"972", 972}, {"5000", 972}, {" 300 ", 300}, {"324", 324}};
  for (auto& c : cases) EXPECT_EQ(parseThumbH(c.in), c.want) << '"' << c.in << '"';
}

TEST(ThumbSniff, TypesFromLeadingBytes) {
  // The inputs are std::string with an explicit length where needed: the RIFF header holds zero
  // bytes, and a plain literal would end at the first of them, before the WEBP mark that tells the
  // type.
  struct {
    std::string bytes;
    const char* want;
  } cases[] = {{"\xFF\xD8\xFF\xE0", "image/jpeg"},
               {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
               {"GIF89a..", "image/gif"},
               {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
               {"BM....", "image/bmp"},
               {"", "application/octet-stream"},
               {"hello", "application/octet-stream"}};
  for (auto& c : cases) {
    Bytes b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(sniffImageMIME(b), c.want) << c.bytes;
  }
}

// A key is the device id, a bar, the path, and then "@h" with the height or "@dev" for the phone's
// own thumbnail. Without a device the bar stays, so the two forms cannot collide.
TEST_F(ThumbCache, KeysCarryTheDevice) {
  thumbCache c(nullptr, dir.path());
  const std::string id = "/DCIM/100APPLE/IMG_0001.HEIC";
  EXPECT_EQ(c.thumbKey(id, 324), "|/DCIM/100APPLE/IMG_0001.HEIC@h324");
  EXPECT_EQ(c.deviceThumbKey(id), "|/DCIM/100APPLE/IMG_0001.HEIC@dev");
  c.setDevice("X");
  EXPECT_EQ(c.thumbKey(id, 324), "X|/DCIM/100APPLE/IMG_0001.HEIC@h324");
  // The file name is the SHA-1 of the whole key in hex, 40 characters, so the slashes and the bar
  // of a key never reach the file system.
  EXPECT_EQ(c.pathFor("X|a@h324"), dir.path() + "/" + sha1Hex("X|a@h324") + ".img");
}

// Entries must not be shown for another phone, but the same id again, or an empty id, keeps them.
// Going from A to empty leaves one entry, and only B clears it.
TEST_F(ThumbCache, DeviceChangeEmptiesMemoryOnlyWhenTheIdChanges) {
  thumbCache c(nullptr, dir.path());
  c.setDevice("A");
  ASSERT_TRUE(c.load(Context::background(), "k", thumbCache::flight::thumbs, returning(thumbEntryOf(jpegBytes(10)))));
  c.setDevice("A");
  EXPECT_EQ(c.memSize(), 1u);
  c.setDevice("");
  EXPECT_EQ(c.memSize(), 1u);
  c.setDevice("B");
  EXPECT_EQ(c.memSize(), 0u);
}

TEST_F(ThumbCache, MemoryIsFirstInFirstOut) {
  thumbCache c(nullptr, dir.path());
  auto ctx = Context::background();
  // Fills the memory layer exactly to its limit of 600 entries, with k0 as the oldest.
  for (int i = 0; i < 600; i++) ASSERT_TRUE(c.load(ctx, "k" + std::to_string(i), thumbCache::flight::thumbs, returning(thumbEntryOf(jpegBytes(4)))));
  // Reading the first key does not refresh it.
  std::atomic<int> calls{0};
  ASSERT_TRUE(c.load(ctx, "k0", thumbCache::flight::thumbs, returning(thumbEntryOf(jpegBytes(4)), &calls)));
  // The loader did not run, so k0 was still held and this was a true hit.
  EXPECT_EQ(calls.load(), 0);
  // The 601st entry pushes out the one inserted first. With an order by last use, k0 would have
  // stayed after the read above and k1 would have gone.
  ASSERT_TRUE(c.load(ctx, "k600", thumbCache::flight::thumbs, returning(thumbEntryOf(jpegBytes(4)))));
  EXPECT_EQ(c.memSize(), 600u);
  EXPECT_FALSE(c.memHas("k0"));
  EXPECT_TRUE(c.memHas("k1"));
}

TEST_F(ThumbCache, MissIsRememberedAndErrorsAreNot) {
  thumbCache c(nullptr, dir.path());
  auto ctx = Context::background();
  std::atomic<int> calls{0};
  // An empty answer reaches the caller as errNoThumbnail and is kept, so the second load of "m"
  // fails the same way without running the loader.
  auto miss = returning(std::nullopt, &calls);
  auto r = c.load(ctx, "m", thumbCache::flight::thumbs, miss);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNoThumbnail()));
  EXPECT_FALSE(c.load(ctx, "m", thumbCache::flight::thumbs, miss));
  EXPECT_EQ(calls.load(), 1);

  int failures = 0;
  // A failed load says nothing about whether a thumbnail exists, so it must not be kept: both
  // loads of "e" run the loader.
  auto failing = [&failures](const Context&) -> Result<std::optional<thumbEntry>> {
    failures++;
    return fail(newError("link dropped"));
  };
  EXPECT_FALSE(c.load(ctx, "e", thumbCache::flight::thumbs, failing));
  EXPECT_FALSE(c.load(ctx, "e", thumbCache::flight::thumbs, failing));
  EXPECT_EQ(failures, 2);
}

TEST_F(ThumbCache, LargeEntryIsHandedOutButNotKept) {
  thumbCache c(nullptr, dir.path());
  std::atomic<int> calls{0};
  // One byte over the size limit for a single entry in memory. The caller still gets the full
  // data, but the second load has to run the loader again, which makes two calls.
  auto big = returning(thumbEntryOf(jpegBytes(kThumbMemMaxBytes + 1)), &calls);
  auto r = c.load(Context::background(), "big", thumbCache::flight::thumbs, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.size(), kThumbMemMaxBytes + 1);
  ASSERT_TRUE(c.load(Context::background(), "big", thumbCache::flight::thumbs, big));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ThumbCache, TenCallersShareOneLoad) {
  thumbCache c(nullptr, dir.path());
  std::promise<void> started, release;
  auto releaseF = release.get_future().share();
  std::atomic<int> calls{0};
  // Blocks each run of the loader until the release. Only the first run sets the promise, because
  // setting it twice would throw, and a broken single flight should show up in the count instead.
  auto slow = [&](const Context&) -> Result<std::optional<thumbEntry>> {
    if (calls++ == 0) started.set_value();
    releaseF.wait();
    return thumbEntryOf(jpegBytes(8));
  };
  std::vector<std::future<Result<thumbEntry>>> results;
  results.push_back(std::async(std::launch::async, [&] { return c.load(Context::background(), "k", thumbCache::flight::thumbs, slow); }));
  // The leader must be inside its loader before the other nine start, so that they meet a load in
  // progress.
  started.get_future().wait();
  for (int i = 0; i < 9; i++)
    results.push_back(std::async(std::launch::async, [&] { return c.load(Context::background(), "k", thumbCache::flight::thumbs, slow); }));
  release.set_value();
  for (auto& f : results) EXPECT_TRUE(f.get());
  // Waiters that arrived after the load ended read the memory layer.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ThumbCache, CancelledLeaderFailsEveryWaiterAndIsNotRemembered) {
  thumbCache c(nullptr, dir.path());
  auto leaderCtx = Context::withCancel(Context::background());
  std::promise<void> started;
  // Reports that it runs, then holds the flight open until the leader's context is cancelled and
  // returns that context's error.
  auto leaderLoad = [&](const Context& ctx) -> Result<std::optional<thumbEntry>> {
    started.set_value();
    ctx.wait();
    return fail(ctx.err());
  };
  auto leader = std::async(std::launch::async, [&] { return c.load(leaderCtx, "k", thumbCache::flight::thumbs, leaderLoad); });
  started.get_future().wait();
  std::vector<std::future<Result<thumbEntry>>> waiters;
  // These callers have a live context and a loader that would succeed, so a cancelled result can
  // only have come from the leader's flight.
  for (int i = 0; i < 9; i++) {
    waiters.push_back(std::async(std::launch::async, [&] {
      return c.load(Context::background(), "k", thumbCache::flight::thumbs, returning(thumbEntryOf(jpegBytes(1))));
    }));
  }
  // All nine must have joined before the cancel. One that came later would find no flight, run its
  // own loader and succeed.
  const bool allWaiting = c.awaitWaiting("k", thumbCache::flight::thumbs, 9, std::chrono::seconds(20));
  leaderCtx.cancel();
  EXPECT_TRUE(allWaiting);
  auto lr = leader.get();
  ASSERT_FALSE(lr);
  EXPECT_TRUE(is(lr.error(), errCanceled()));
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errCanceled()));
  }
  // Neither a value nor a miss is left behind, so a later load starts afresh.
  EXPECT_FALSE(c.memHas("k"));
}

TEST_F(ThumbCache, WaiterLeavesWhenItsOwnContextEnds) {
  thumbCache c(nullptr, dir.path());
  std::promise<void> started, release;
  auto leader = std::async(std::launch::async, [&] {
    return c.load(Context::background(), "k", thumbCache::flight::thumbs, [&](const Context&) -> Result<std::optional<thumbEntry>> {
      started.set_value();
      release.get_future().wait();
      return thumbEntryOf(jpegBytes(3));
    });
  });
  started.get_future().wait();
  // The context has ended before the call, while the leader is still blocked. Had the caller run
  // its own loader, the error would be errNoThumbnail, and had it waited for the leader, it would
  // never return.
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto r = c.load(ctx, "k", thumbCache::flight::thumbs, returning(std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled()));
  // The leader is released only now, and its load still succeeds: a waiter that leaves does not
  // disturb the flight.
  release.set_value();
  EXPECT_TRUE(leader.get());
}

TEST_F(ThumbCache, BudgetFollowsFreeSpace) {
  // A shift by 20 counts in MiB and one by 30 in GiB: 40 MiB free gives a budget of 64 MiB, 2 GiB
  // gives 256 MiB and 8 GiB gives 512 MiB. A reading of zero also gives 512 MiB, not the smallest
  // budget.
  struct {
    int64_t freeBytes;
    int64_t want;
  } cases[] = {{int64_t(40) << 20, int64_t(64) << 20},
               {int64_t(2) << 30, int64_t(256) << 20},
               {int64_t(8) << 30, int64_t(512) << 20},
               {0, int64_t(512) << 20}};
  for (auto& c : cases) {
    // Reset for each case, because a budget that was already lowered is not lowered again.
    thumbDiskBudget().store(kThumbDiskBudgetInitial);
    adaptThumbDiskBudget(dir.path(), [&](const std::string&) -> Result<int64_t> { return c.freeBytes; });
    EXPECT_EQ(thumbDiskBudget().load(), c.want) << c.freeBytes;
  }
  // Lowered once: a later cache does not lower it again.
  thumbDiskBudget().store(int64_t(256) << 20);
  // On a fresh budget 40 MiB free would give 64 MiB, as in the table, yet the 256 MiB stays.
  adaptThumbDiskBudget(dir.path(), [](const std::string&) -> Result<int64_t> { return int64_t(40) << 20; });
  EXPECT_EQ(thumbDiskBudget().load(), int64_t(256) << 20);
}

// Writes n bytes and sets the file's time back by the given age, so that the order of eviction
// does not depend on how fast the files were written.
void writeFile(const std::string& path, size_t n, int ageSeconds) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
  auto t = fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds);
  fs::last_write_time(path, t);
}

TEST_F(ThumbCache, FolderOverBudgetIsTrimmedAtTheNextStoreNeverTheNewest) {
  // Three old files of 40 bytes under a 100-byte budget.
  for (int i = 0; i < 3; i++) writeFile(dir.path() + "/" + std::string(40, char('a' + i)) + ".img", 40, 100 - i);
  // The oldest file of all, but its name is not a cache name, so the scan leaves it out: the total
  // is 120 bytes, not 130.
  writeFile(dir.path() + "/not-ours.txt", 10, 200);
  thumbDiskBudget().store(100);
  thumbCache c(nullptr, dir.path());
  EXPECT_EQ(c.diskCount(), 3u);
  EXPECT_EQ(c.diskTotal(), 120);  // the scan removes nothing
  // The store does the trimming: 120 + 30 = 150, minus 40 is 110 and still over 100, minus 40
  // again is 70 and fits.
  c.storeThumb("new", jpegBytes(30));
  // 150 bytes: the two oldest go, the third old one and the new one stay.
  EXPECT_EQ(c.diskTotal(), 70);
  EXPECT_FALSE(fs::exists(dir.path() + "/" + std::string(40, 'a') + ".img"));
  EXPECT_FALSE(fs::exists(dir.path() + "/" + std::string(40, 'b') + ".img"));
  EXPECT_TRUE(fs::exists(dir.path() + "/" + std::string(40, 'c') + ".img"));
  EXPECT_TRUE(fs::exists(c.pathFor("new")));
  auto back = c.readDisk("new");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 30u);

  // A single file larger than the budget stays: the newest is never evicted.
  c.storeThumb("huge", jpegBytes(500));
  // The total was 70 + 500 = 570. Both older files go, and the 500 bytes stay although the budget
  // is 100.
  EXPECT_EQ(c.diskCount(), 1u);
  EXPECT_EQ(c.diskTotal(), 500);
}

TEST_F(ThumbCache, FileThatCannotBeRemovedStopsEvictionAndKeepsTheTotalTrue) {
  thumbDiskBudget().store(100);
  thumbCache c(nullptr, dir.path());
  c.storeThumb("first", jpegBytes(60));
  // Something we cannot delete now stands at the oldest name.
  const std::string stuck = c.pathFor("first");
  // A folder with a file in it takes the place of the cached file. Removing it by its name alone
  // fails, while the ledger still counts 60 bytes for it.
  fs::remove(stuck);
  fs::create_directory(stuck);
  std::ofstream(stuck + "/inside") << "x";
  c.storeThumb("second", jpegBytes(60));
  // 60 + 60 is over 100, but the oldest entry could not be removed. It stays counted, and the
  // newer file is not evicted in its stead.
  EXPECT_EQ(c.diskCount(), 2u);
  EXPECT_EQ(c.diskTotal(), 120);
  // Once it is gone, the next store catches up.
  fs::remove_all(stuck);
  c.storeThumb("third", jpegBytes(30));
  // 120 + 30 = 150. The first entry, now gone from disk, is dropped from the ledger, which leaves
  // 90 and fits, so the second one stays.
  EXPECT_EQ(c.diskTotal(), 90);
}

TEST_F(ThumbCache, FilesArePrivateAndWrittenWhole) {
  // The subfolder does not exist yet, so its mode is the one the cache gives it.
  thumbCache c(nullptr, dir.path() + "/thumbs");
  c.storeThumb("k", jpegBytes(12));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/thumbs").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: owner only, here for the folder
  // and below for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(c.pathFor("k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(c.pathFor("k") + ".part"));
}

TEST(ThumbSlots, WaitEndsWithTheContext) {
  // With a single slot, held by the first taker, the second can only end through its context. It
  // makes no difference whether the cancel comes before or during its wait.
  slotPool pool(1);
  auto first = takeSlot(pool, Context::background());
  ASSERT_TRUE(first);
  auto ctx = Context::withCancel(Context::background());
  auto second = std::async(std::launch::async, [&] { return takeSlot(pool, ctx); });
  ctx.cancel();
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled()));
  // The failed wait neither took a slot nor gave one back.
  EXPECT_EQ(pool.available(), 0);
  { slotHold drop = std::move(*first); }
  // The hold was moved into a local whose scope has ended, and its destruction returned the slot.
  EXPECT_EQ(pool.available(), 1);
  // The pools shared by the process are full at their sizes of eight and two, so this also needs
  // every earlier hold to have been given back.
  EXPECT_EQ(thumbSlots().available(), 8);
  EXPECT_EQ(posterSlots().available(), 2);
}

}  // namespace
}  // namespace lumen
