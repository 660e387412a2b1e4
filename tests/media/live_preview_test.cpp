// The live preview's tuning, pacing and main loop, over movies made by
// ffmpeg with libx265 and the real decoder. A jump clock makes every wait
// end at its deadline at once, so the pacing is exact and nothing sleeps;
// a counting wrapper around the decoder proves every picture is released.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "frame/clock.h"
#include "media/image_codecs.h"
#include "media/live_preview.h"
#include "media/preview_streams.h"
#include "movie_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// An HEVC movie of `frames` test-pattern frames at `rate`.
std::string hevcMovie(const std::string& name, int rate, int frames, const std::string& size = "160x96") {
  return fixture(name, [&](const std::string& tmp) {
    return ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate={}", size, rate), "-frames:v",
                   std::to_string(frames), "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                   "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-f", "mp4", tmp});
  });
}

// Counts the pictures that left the decoder and are not released yet.
class countingBackend final : public hevcBackend {
 public:
  countingBackend(std::unique_ptr<hevcBackend> real, std::shared_ptr<std::atomic<int>> live,
                  std::vector<bool>* irap = nullptr)
      : real_(std::move(real)), live_(std::move(live)), irap_(irap) {}
  Result<std::vector<hevcPicturePtr>> decode(const std::vector<hevcNal>& units, uint64_t tag) override {
    auto pics = TRY(real_->decode(units, tag));
    for (auto& p : pics) track(p);
    return pics;
  }
  std::vector<hevcPicturePtr> flush() override {
    auto pics = real_->flush();
    for (auto& p : pics) track(p);
    return pics;
  }

 private:
  void track(hevcPicturePtr& p) {
    if (irap_) irap_->push_back(p->irap);
    live_->fetch_add(1);
    auto live = live_;
    p->owner = std::shared_ptr<void>(new std::shared_ptr<void>(std::move(p->owner)), [live](void* held) {
      delete static_cast<std::shared_ptr<void>*>(held);
      live->fetch_sub(1);
    });
  }
  std::unique_ptr<hevcBackend> real_;
  std::shared_ptr<std::atomic<int>> live_;
  std::vector<bool>* irap_;
};

struct previewRun {
  livePreviewStats stats;
  std::vector<imageConfig> frames;  // every JPEG sent, as its header reads
  int liveAfter = -1;               // pictures not released when the stream ended
  std::vector<bool> irap;           // each decoded picture's random-access mark, in output order
  Duration step{0}, source{0};
  Duration elapsed{0};  // on the stream's clock
};

struct runOptions {
  int fps = 30;
  int threads = 1;
  int ahead = 3;
  int maxPx = 64;
  // Called after each frame written, with the number written so far.
  std::function<void(int)> afterWrite;
  Context ctx = Context::background();
};

previewRun runPreview(const std::string& path, jumpClock& clock, const runOptions& o) {
  previewRun out;
  auto file = fileReadSeeker::open(path);
  EXPECT_TRUE(file.has_value());
  if (!file) return out;
  auto size = (*file)->size();
  auto track = parseHEVCTrack(**file, *size);
  EXPECT_TRUE(track.has_value()) << (track ? "" : track.error().text());
  if (!track) return out;
  hevcParamSets params;
  params.nalLenSize = track->nalLenSize;
  params.paramNals = track->paramNals;
  auto live = std::make_shared<std::atomic<int>>(0);
  hevcDecoder dec(params, std::make_unique<countingBackend>(newAVCodecHevcBackend(o.threads), live, &out.irap));
  EXPECT_TRUE(dec.init().has_value());
  livePreviewTuning tune{o.fps, o.maxPx, o.threads, o.ahead};
  livePreview p("/DCIM/clip.MOV", *track, **file, dec, tune,
                [&](std::span<const uint8_t> jpeg) {
                  auto cfg = decodeJPEGConfig(jpeg);
                  EXPECT_TRUE(cfg.has_value());
                  if (cfg) out.frames.push_back(*cfg);
                  if (o.afterWrite) o.afterWrite(static_cast<int>(out.frames.size()));
                },
                clock);
  const TimePoint start = clock.now();
  p.run(o.ctx);
  out.elapsed = clock.now() - start;
  out.liveAfter = live->load();
  out.stats = p.stats();
  out.step = p.step();
  out.source = p.sourceInterval();
  return out;
}

TEST(LivePreviewTuning, ValuesReadAsWritten) {
  struct tc {
    const char* raw;
    int fps, threads, ahead;
  } cases[] = {
      {nullptr, 30, 0, 3}, {"", 30, 0, 3},      {"2", 5, 2, 2},       {"100", 60, 100, 8},
      {" 45", 30, 0, 3},   {"45 ", 30, 0, 3},   {"45", 45, 45, 8},    {"abc", 30, 0, 3},
      {"-4", 5, 0, 1},     {"0", 5, 0, 1},      {"+12", 12, 12, 8},   {"4.5", 30, 0, 3},
      {"99999999999999999999", 30, 0, 3},
  };
  for (const auto& c : cases) {
    std::string label = c.raw ? fmt::format("\"{}\"", c.raw) : "unset";
    EXPECT_EQ(previewFPSFromText(c.raw), c.fps) << label;
    EXPECT_EQ(previewThreadsFromText(c.raw), c.threads) << label;
    EXPECT_EQ(previewAheadFromText(c.raw), c.ahead) << label;
  }
}

TEST(LivePreviewPacing, SourceRatesAgainstTheTarget) {
  // 60 frames per second sends every other picture at the default target
  // of 30; 24 sends every one. Many decoder threads hold pictures back
  // until the flush, and none of them is lost.
  struct tc {
    int rate, frames, fps, threads, wantSent;
  } cases[] = {
      {60, 24, 30, 1, 12}, {60, 24, 30, 16, 12}, {24, 12, 30, 1, 12},
      {24, 12, 30, 16, 12}, {30, 15, 5, 1, 3},   {24, 12, 60, 4, 12},
  };
  for (const auto& c : cases) {
    std::string path = hevcMovie(fmt::format("preview-{}fps-{}.mp4", c.rate, c.frames), c.rate, c.frames);
    jumpClock clock;
    auto r = runPreview(path, clock, runOptions{.fps = c.fps, .threads = c.threads});
    std::string label = fmt::format("{} fps source, target {}, {} threads", c.rate, c.fps, c.threads);
    EXPECT_EQ(r.stats.decoded, c.frames) << label;
    EXPECT_EQ(r.stats.sent, c.wantSent) << label;
    EXPECT_EQ(r.stats.droppedLate, 0) << label;
    EXPECT_EQ(r.liveAfter, 0) << label;
    // The stream opens with its random-access picture, and it is the only one.
    ASSERT_FALSE(r.irap.empty()) << label;
    EXPECT_TRUE(r.irap[0]) << label;
    EXPECT_EQ(std::count(r.irap.begin(), r.irap.end(), true), 1) << label;
    EXPECT_EQ(r.source, Duration(1'000'000'000 / c.rate)) << label;
    ASSERT_EQ(r.frames.size(), static_cast<size_t>(c.wantSent)) << label;
    for (const auto& f : r.frames) {
      EXPECT_EQ(f.width, 64) << label;
      EXPECT_NEAR(f.height, 38, 1) << label;
    }
    // The pictures went out at the target's pace: the stream's clock moved
    // exactly to the content time of the last one sent.
    EXPECT_EQ(r.elapsed, r.stats.lastContent) << label;
    auto lastMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.stats.lastContent).count();
    auto wantMs = std::chrono::duration_cast<std::chrono::milliseconds>((c.wantSent - 1) * std::max(r.step, r.source));
    EXPECT_NEAR(lastMs, wantMs.count(), 1) << label;
  }
}

TEST(LivePreviewPacing, ASlowClientKeepsTheWallClockPace) {
  // Every write takes 200 ms of the clock: five pictures' worth at 24 per
  // second. Late pictures give way to newer ones, so the content sent keeps
  // up with the wall clock instead of falling behind it.
  std::string path = hevcMovie("preview-24fps-48.mp4", 24, 48);
  jumpClock clock;
  auto r = runPreview(path, clock, runOptions{.afterWrite = [&](int) { clock.advance(std::chrono::milliseconds(200)); }});
  EXPECT_EQ(r.stats.decoded, 48);
  EXPECT_GT(r.stats.droppedLate, 0);
  EXPECT_LT(r.stats.sent, 20);
  EXPECT_GE(r.stats.lastContent, std::chrono::milliseconds(1600));
  EXPECT_GT(r.stats.longGaps, 0);
  EXPECT_EQ(r.liveAfter, 0);
}

TEST(LivePreviewPacing, TheMovieDurationEndsTheStream) {
  // The movie header says about half the samples' length: pictures past it are
  // never sent although the table lists more samples.
  std::string full = hevcMovie("preview-24fps-24.mp4", 24, 24);
  std::string path = fixture("preview-24fps-24-490ms.mp4", [&](const std::string& tmp) {
    std::string data = readFileText(full);
    auto at = data.find("mvhd");
    if (at == std::string::npos || data[at + 4] != 0) return false;
    // Version 0: flags, creation, modification, timescale, duration.
    uint32_t scale = 0;
    std::memcpy(&scale, data.data() + at + 16, 4);
    scale = __builtin_bswap32(scale);
    uint32_t half = __builtin_bswap32(scale * 49 / 100);  // 490 ms: twelve pictures at 24 per second
    std::memcpy(data.data() + at + 20, &half, 4);
    std::ofstream(tmp, std::ios::binary) << data;
    return true;
  });
  jumpClock clock;
  auto r = runPreview(path, clock, runOptions{});
  EXPECT_EQ(r.stats.sent, 12);
  EXPECT_EQ(r.stats.decoded, 13);  // the first picture at the end is counted, then the stream ends
  EXPECT_EQ(r.liveAfter, 0);
}

TEST(LivePreviewPacing, AnEndedContextReleasesEveryPicture) {
  std::string path = hevcMovie("preview-24fps-48.mp4", 24, 48);
  for (int threads : {1, 8}) {
    for (int ahead : {1, 3, 8}) {
      jumpClock clock;
      Context ctx = Context::withCancel(Context::background());
      auto r = runPreview(path, clock, runOptions{.threads = threads, .ahead = ahead, .afterWrite = [&](int n) {
                                                    if (n == 3) ctx.cancel();
                                                  },
                                                  .ctx = ctx});
      EXPECT_EQ(r.stats.sent, 3) << threads << " threads, " << ahead << " ahead";
      EXPECT_EQ(r.liveAfter, 0) << threads << " threads, " << ahead << " ahead";
    }
  }
}

TEST(LivePreviewPacing, ClockAndGate) {
  previewClock pc;
  pc.startAt = TimePoint{} + std::chrono::seconds(10);
  EXPECT_EQ(pc.deadline(std::chrono::milliseconds(500)), pc.startAt + std::chrono::milliseconds(500));
  EXPECT_FALSE(pc.behind(pc.startAt + std::chrono::seconds(5), Duration::zero(), Duration::zero()));
  pc.anchor(pc.startAt + std::chrono::seconds(2), std::chrono::milliseconds(500));
  EXPECT_EQ(pc.deadline(std::chrono::milliseconds(500)), pc.startAt + std::chrono::seconds(2));
  EXPECT_TRUE(pc.behind(pc.startAt + std::chrono::seconds(3), std::chrono::milliseconds(500),
                        std::chrono::milliseconds(999)));
  EXPECT_FALSE(pc.behind(pc.startAt + std::chrono::seconds(3), std::chrono::milliseconds(500), std::chrono::seconds(1)));

  pacingGate g(30, Duration::zero());
  EXPECT_EQ(g.step, Duration(33'333'333));
  EXPECT_EQ(g.tolerance, Duration(16'666'666));
  pacingGate slow(30, std::chrono::milliseconds(10));
  EXPECT_EQ(slow.tolerance, std::chrono::milliseconds(5));

  hevcTrack t;
  EXPECT_EQ(previewSourceInterval(t, std::chrono::milliseconds(7)), std::chrono::milliseconds(7));
  t.timescale = 600;
  t.samples = {{0, 1, 20}, {0, 1, 20}, {0, 1, 20}};
  EXPECT_EQ(previewSourceInterval(t, std::chrono::milliseconds(7)), Duration(33'333'333));
  t.samples = {{0, 1, 0}};
  EXPECT_EQ(previewSourceInterval(t, std::chrono::milliseconds(7)), std::chrono::milliseconds(7));
}

TEST(PreviewStreams, StopCancelsEveryStreamOfAnId) {
  previewStreams reg;
  int cancelled = 0;
  auto a1 = reg.add("/a", [&] { cancelled++; });
  reg.add("/a", [&] { cancelled++; });
  reg.add("/b", [&] { cancelled += 100; });
  EXPECT_EQ(reg.running("/a"), 2u);
  reg.drop("/a", a1);
  reg.add("/a", [&] { cancelled++; });
  EXPECT_EQ(reg.stop("/a"), 2);
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(reg.stop("/a"), 0);
  EXPECT_EQ(reg.running("/b"), 1u);
  EXPECT_EQ(reg.stopAll(), 1);
  EXPECT_EQ(cancelled, 102);
  EXPECT_EQ(reg.running("/b"), 0u);
}

}  // namespace
}  // namespace lumen
