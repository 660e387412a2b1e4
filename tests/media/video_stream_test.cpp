// The seekable device video stream over a device worker and a fake device
// that serves a file from memory in 64 KiB chunks and counts what it reads:
// windows, their growth, read-ahead, seeks, end of file and the segment
// cache shared between streams.
#include <mutex>

#include <gtest/gtest.h>

#include "../worker/worker_testutil.h"
#include "media/videostream.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using namespace lumen::testing;
constexpr int64_t MiB = 1 << 20;

// It hands itself out as its own bulk view through shared_from_this, so it must be owned by a
// shared_ptr. The fixture's open() makes it with make_shared for that reason.
class memDevice : public fakeDevice, public downloadFromDevice, public bulkViewer,
                  public std::enable_shared_from_this<memDevice> {
 public:
  explicit memDevice(Bytes data) : data_(std::move(data)) {}
  std::shared_ptr<Device> bulkView() override { return shared_from_this(); }
  // Each call logs its start offset once and then streams from there to the end of the data unless
  // the context or the sink stops it. An offset at or past the end skips the loop and succeeds
  // without sending anything.
  Result<> DownloadFrom(const Context& ctx, const std::string&, int64_t offset, const byteSink& sink) override {
    {
      std::lock_guard lk(mu);
      reads.push_back(offset);
    }
    for (int64_t at = offset; at < int64_t(data_.size()); at += 64 << 10) {
      // The context is looked at between chunks, so a cancelled download can still deliver the
      // chunk already under way.
      if (ctx.done()) return fail(ctx.err());
      int64_t n = std::min<int64_t>(64 << 10, int64_t(data_.size()) - at);
      // Counted before the sink runs, so a chunk the sink turns down is in the total too.
      sent += n;
      TRY(sink(std::span<const uint8_t>(data_.data() + at, size_t(n))));
    }
    return ok();
  }
  std::vector<int64_t> readOffsets() {
    std::lock_guard lk(mu);
    return reads;
  }
  std::atomic<int64_t> sent{0};

 private:
  std::mutex mu;
  std::vector<int64_t> reads;
  Bytes data_;
};

Bytes pattern(int64_t n) {
  Bytes b(static_cast<size_t>(n));
  // Multiplying by 7 alone would repeat every 256 bytes. The page term shifts each 4 KiB page by
  // one, so bytes 0, 4096 and 8192 are 0, 1 and 2, and data from the wrong page shows up in a
  // comparison.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i * 7 + i / 4096) & 0xff);
  return b;
}

class VideoStream : public ::testing::Test {
 protected:
  // Must run before stream(), which needs the worker and the file record set here. The test keeps
  // its own `data` to compare with what the stream returns.
  void open(int64_t size) {
    data = pattern(size);
    dev = std::make_shared<memDevice>(data);
    w = startWorker();
    connect(*w, dev);
    f.ID = "/DCIM/100APPLE/IMG_0001.MOV";
    f.Size = size;
  }
  // Streams made here get the same key and the same `segs`, which lets a later one find what an
  // earlier one fetched.
  std::unique_ptr<videoStream> stream(videoStreamOptions o) {
    return std::make_unique<videoStream>(Context::background(), w, f, videoFileKey("PHONE", f), o, &segs);
  }
  void TearDown() override {
    if (w) w->stop();
  }
  // Reads everything in pieces of `piece` bytes.
  Bytes readAll(videoStream& s, size_t piece) {
    Bytes out, buf(piece);
    for (;;) {
      auto r = s.Read(buf);
      // The bytes are kept before the error is looked at, because a read may return both.
      out.insert(out.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) {
        EXPECT_TRUE(is(r.err, errEndOfFile())) << r.err.text();
        return out;
      }
    }
  }

  Bytes data;
  std::shared_ptr<memDevice> dev;
  std::shared_ptr<deviceWorker> w;
  MediaFile f;
  videoSegCache segs{64};
};

TEST_F(VideoStream, SmallFileReadsThreeWindowsAheadAndEnds) {
  open(5 * MiB / 2);
  auto s = stream({true, 4 * MiB, 2});
  EXPECT_EQ(readAll(*s, 64 << 10), data);
  // Pairs of offset and length. The last window is cut at the file size: 2.5 MiB leaves half a MiB
  // after two full ones.
  std::vector<std::pair<int64_t, int64_t>> want = {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB / 2}};
  EXPECT_EQ(s->windowsUsed(), want);
  EXPECT_TRUE(s->prefetchStarted());
  // At the end even an empty read reports end of file, while an empty read at offset 0 below gives
  // no error.
  auto end = s->Read(std::span<uint8_t>());
  EXPECT_TRUE(is(end.err, errEndOfFile()));
}

TEST_F(VideoStream, WindowsGrowAfterThreeSequentialOnes) {
  open(16 * MiB);
  auto s = stream({false, 4 * MiB, 2});
  // 100000 does not divide 1 MiB, so the pieces do not line up with the window edges.
  EXPECT_EQ(readAll(*s, 100000), data);
  // The first window and three that follow it stay at 1 MiB, then the size goes straight to the 4
  // MiB limit from the options: 4 * 1 + 3 * 4 = 16 MiB.
  std::vector<std::pair<int64_t, int64_t>> want = {{0, MiB},      {MiB, MiB},         {2 * MiB, MiB},
                                                   {3 * MiB, MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 4 * MiB},
                                                   {12 * MiB, 4 * MiB}};
  EXPECT_EQ(s->windowsUsed(), want);
  EXPECT_FALSE(s->prefetchStarted());
  // Every byte came from the phone once.
  EXPECT_EQ(dev->sent.load(), 16 * MiB);
}

TEST_F(VideoStream, SeeksAndEmptyReads) {
  open(3 * MiB);
  auto s = stream({true, 4 * MiB, 2});
  Bytes none;
  auto r0 = s->Read(std::span<uint8_t>(none));
  EXPECT_EQ(r0.n, 0u);
  EXPECT_FALSE(r0.err);
  EXPECT_EQ(*s->Seek(0, seekEnd), 3 * MiB);
  auto neg = s->Seek(-1, seekStart);
  ASSERT_FALSE(neg);
  EXPECT_TRUE(is(neg.error(), errStreamNegative()));
  auto bad = s->Seek(0, 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), errStreamWhence()));
  Bytes b(10);
  // Still at the size: the two refused seeks above did not move the position.
  EXPECT_TRUE(is(s->Read(b).err, errEndOfFile()));  // at the size
  // Past the end is allowed and reads nothing.
  EXPECT_EQ(*s->Seek(10, seekEnd), 3 * MiB + 10);
  EXPECT_TRUE(is(s->Read(b).err, errEndOfFile()));
  // A read in the middle.
  ASSERT_EQ(*s->Seek(MiB + 5, seekStart), MiB + 5);
  auto r = s->Read(b);
  ASSERT_EQ(r.n, 10u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + MiB + 5));
}

TEST_F(VideoStream, SeekIntoReadAheadKeepsItAndBackCancelsIt) {
  open(8 * MiB);
  auto s = stream({true, 4 * MiB, 2});
  Bytes b(4096);
  ASSERT_EQ(s->Read(b).n, 4096u);
  EXPECT_EQ(s->prefetchCount(), 2u);  // 1..2 MiB and 2..3 MiB
  // This lands inside the second read-ahead window, so both stay counted.
  ASSERT_TRUE(s->Seek(2 * MiB + 10, seekStart));
  EXPECT_EQ(s->prefetchCount(), 2u);
  auto r = s->Read(b);
  ASSERT_EQ(r.n, 4096u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 2 * MiB + 10));
  // Back before the current window: read-ahead is dropped, the window starts over.
  ASSERT_TRUE(s->Seek(100, seekStart));
  EXPECT_EQ(s->prefetchCount(), 0u);
  EXPECT_EQ(s->windowSize(), MiB);
  r = s->Read(b);
  ASSERT_EQ(r.n, 4096u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 100));
}

TEST_F(VideoStream, NoReadAheadWhenSwitchedOff) {
  open(3 * MiB);
  // Read-ahead is off either with zero windows ahead or with the flag false.
  for (videoStreamOptions o : {videoStreamOptions{true, 4 * MiB, 0}, videoStreamOptions{false, 4 * MiB, 2}}) {
    auto s = stream(o);
    EXPECT_EQ(readAll(*s, 1 << 16), data);
    EXPECT_FALSE(s->prefetchStarted());
  }
}

TEST_F(VideoStream, ASecondStreamReadsFromTheSegmentCache) {
  open(6 * MiB);
  {
    auto s = stream({true, 4 * MiB, 2});
    EXPECT_EQ(readAll(*s, 1 << 20), data);
  }
  // Taken once the first stream has been destroyed. The equality at the end then shows that the
  // second stream's read took nothing from the device.
  const int64_t first = dev->sent.load();
  EXPECT_GE(first, 6 * MiB);
  auto s2 = stream({true, 4 * MiB, 2});
  ASSERT_TRUE(s2->Seek(5 * MiB, seekStart));
  Bytes b(MiB);
  auto r = s2->Read(b);
  ASSERT_EQ(r.n, size_t(MiB));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 5 * MiB));
  EXPECT_EQ(dev->sent.load(), first);
}

TEST_F(VideoStream, EndingTheContextEndsReadsAndThePrefetchTask) {
  open(4 * MiB);
  auto ctx = Context::withCancel(Context::background());
  // Built directly because stream() passes the background context, which this test could not
  // cancel.
  videoStream s(ctx, w, f, videoFileKey("PHONE", f), {true, 4 * MiB, 2}, &segs);
  Bytes b(1000);
  ASSERT_EQ(s.Read(b).n, 1000u);
  ctx.cancel();
  // Beyond the first window and the two read-ahead windows, which end at 3 MiB, so the read cannot
  // be met from them. Seeking still works after the cancel.
  ASSERT_TRUE(s.Seek(3 * MiB + 1, seekStart));
  auto r = s.Read(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace lumen
