// When a copy writes its partial-copy meta file: never for a file that
// arrives in one chunk and completes, from the second chunk on for a longer
// one, and always when an attempt ends with its part file kept, so that an
// attempt broken off after its first chunk still resumes from its part file.
#include <gtest/gtest.h>

#include "backup/copy_file.h"
#include "tests/backup/backup_testutil.h"
#include "tests/backup/folder_device.h"

namespace lumen {
namespace {

constexpr size_t kChunk = 4096;

struct metaCase {
  std::string label;
  size_t size;
  int cancelAtChunk;          // 0: the copy runs to its end
  std::vector<bool> metaSeen;  // after each chunk: was the meta file there?
};

void PrintTo(const metaCase& c, std::ostream* os) { *os << c.label; }

class CopyMeta : public ::testing::TestWithParam<metaCase> {};

TEST_P(CopyMeta, WrittenOnlyWhenTheCopyDoesNotCompleteInOneGo) {
  const metaCase& tc = GetParam();
  tempDir phone, dest;
  makeMediaFile(phone.path + "/DCIM/100APPLE/IMG_0001.MOV", tc.size, 5, 1688472000);
  auto dev = std::make_shared<resumableFolderDevice>(phone.path);
  dev->chunkSize = kChunk;
  auto files = dev->Scan(Context::background(), "", Filter{}, nullptr);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  const MediaFile f = files->front();
  const std::string target = dest.path + "/IMG_0001.MOV";
  const std::string meta = partialPath(target) + ".meta";

  Context ctx = Context::withCancel(Context::background());
  std::vector<bool> seen;
  dev->afterChunk = [&](const std::string&, int64_t) {
    seen.push_back(fileExists(meta));
    if (static_cast<int>(seen.size()) == tc.cancelAtChunk) ctx.cancel();
  };
  copyOutcome out = copyFromDevice(ctx, *dev, target, nullptr, f);
  EXPECT_EQ(seen, tc.metaSeen);
  if (tc.cancelAtChunk == 0) {
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_FALSE(fileExists(meta));
    EXPECT_FALSE(fileExists(partialPath(target)));
    EXPECT_EQ(treeDiff(phone.path + "/DCIM/100APPLE", dest.path), "");
    return;
  }
  // Broken off: the part file and its meta stay, and the next attempt goes
  // on from the part file's end.
  ASSERT_TRUE(out.err);
  const int64_t kept = fileSize(partialPath(target));
  EXPECT_GT(kept, 0);
  EXPECT_TRUE(fileExists(meta));
  dev->afterChunk = nullptr;
  copyOutcome again = copyFromDevice(Context::background(), *dev, target, nullptr, f);
  ASSERT_FALSE(again.err) << again.err.text();
  std::lock_guard lk(dev->mu);
  ASSERT_EQ(dev->readLog.size(), 2u);
  EXPECT_EQ(dev->readLog.back().second, kept);
  EXPECT_FALSE(fileExists(meta));
  EXPECT_EQ(treeDiff(phone.path + "/DCIM/100APPLE", dest.path), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CopyMeta,
    ::testing::Values(metaCase{"one_chunk", kChunk, 0, {false}},
                      metaCase{"three_chunks", 2 * kChunk + 10, 0, {false, true, true}},
                      metaCase{"broken_after_the_first_chunk", 3 * kChunk, 1, {false}},
                      metaCase{"broken_after_the_second_chunk", 3 * kChunk, 2, {false, true}}),
    [](const ::testing::TestParamInfo<metaCase>& p) { return p.param.label; });

}  // namespace
}  // namespace lumen
