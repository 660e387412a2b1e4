// Video posters from movies made by ffmpeg: the poster is the first frame
// that ffmpeg itself decodes (compared by PSNR after JPEG coding), turned by
// the track's rotation; the poster step over a ranged read (what the sparse
// copy of a large video uses) gives the same picture; refusals keep their
// error values.
#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "media/mp4parse.h"
#include "media_fixtures.h"
#include "movie_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

movieRecipe recipe(std::string tag, bool faststart, bool audioFirst, int rotation = 0) {
  movieRecipe s;
  s.tag = std::move(tag);
  s.faststart = faststart;
  s.audioFirst = audioFirst;
  s.rotation = rotation;
  return s;
}

// ffmpeg's own first frame (turned upright, as players show it).
rgbaImage ffmpegFirstFrame(const std::string& movie, const std::string& name) {
  std::string png = fixtureDir() + "/first-" + std::to_string(::getpid()) + "-" + name + ".png";
  auto r = runTool({"ffmpeg", "-v", "error", "-y", "-i", movie, "-frames:v", "1", "-pix_fmt", "rgba", png});
  EXPECT_EQ(r.status, 0) << r.err;
  Bytes data = readBytes(png);
  std::filesystem::remove(png);
  auto img = decodeImage(data);
  return img ? *img : rgbaImage{};
}

struct posterCase {
  const char* name;
  movieRecipe recipe;
  int w, h;
};
void PrintTo(const posterCase& c, std::ostream* os) { *os << c.name; }

class posterTest : public ::testing::TestWithParam<posterCase> {};

TEST_P(posterTest, FirstFrameUprightLikeFFmpeg) {
  const auto& c = GetParam();
  std::string path = movieFixture(c.name, c.recipe);
  auto f = fileReadSeeker::open(path);
  ASSERT_TRUE(f);
  int64_t size = *(*f)->size();
  auto jpeg = hevcPosterFromSeeker(f->get(), size, 540);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  rgbaImage poster = decodeOrDie(*jpeg);
  EXPECT_EQ(poster.width, c.w);
  EXPECT_EQ(poster.height, c.h);
  rgbaImage want = ffmpegFirstFrame(path, c.name);
  // The test pattern's sharp colour edges cost a small 4:2:0 JPEG a lot
  // (ffmpeg's own JPEG of it scores about 24 dB); a wrong frame, turn or
  // mirror scores far below this.
  EXPECT_GT(psnr(poster, want), 15.0);
  // Same brightness and contrast: limited-range video expanded to full range,
  // not washed out.
  auto stats = [](const rgbaImage& img) {
    double sum = 0, sq = 0, n = 0;
    for (int y = 0; y < img.height; y++)
      for (int x = 0; x < img.width * 4; x++) {
        if (x % 4 == 3) continue;
        double v = img.row(y)[x];
        sum += v;
        sq += v * v;
        n++;
      }
    double mean = sum / n;
    return std::pair<double, double>(mean, std::sqrt(sq / n - mean * mean));
  };
  auto [pm, ps] = stats(poster);
  auto [wm, ws] = stats(want);
  EXPECT_NEAR(pm, wm, 4.0);
  EXPECT_NEAR(ps / ws, 1.0, 0.06);

  // The ranged-read form gives the same bytes.
  Bytes whole = readBytes(path);
  sampleReadFn readAt = [&](int64_t off, int64_t len) -> Result<Bytes> {
    if (off < 0 || len < 0 || off > static_cast<int64_t>(whole.size()) || len > static_cast<int64_t>(whole.size()) - off)
      return fail(newError("unexpected EOF"));
    return Bytes(whole.begin() + off, whole.begin() + off + len);
  };
  auto viaReadAt = hevcPosterFromReadAt(readAt, size, 540);
  ASSERT_TRUE(viaReadAt) << viaReadAt.error().text();
  EXPECT_EQ(*viaReadAt, *jpeg);
}

INSTANTIATE_TEST_SUITE_P(Movies, posterTest,
                         ::testing::Values(posterCase{"hvc1-end.mp4", recipe("hvc1", false, false), 160, 96},
                                           posterCase{"hev1-audio-first-end.mov", recipe("hev1", false, true), 160, 96},
                                           posterCase{"hvc1-rot90.mov", recipe("hvc1", false, false, 90), 96, 160},
                                           posterCase{"hvc1-rot270.mov", recipe("hvc1", true, false, 270), 96, 160}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(poster, RefusalsKeepTheirErrors) {
  EXPECT_TRUE(is(hevcPosterFromSeeker(nullptr, 100, 540).error(), errNoPosterFrame()));
  movieRecipe avc;
  avc.codec = "libx264";
  auto f = fileReadSeeker::open(movieFixture("avc.mp4", avc));
  ASSERT_TRUE(f);
  EXPECT_TRUE(is(hevcPosterFromSeeker(f->get(), *(*f)->size(), 540).error(), errNotHEVC()));
  EXPECT_TRUE(is(hevcPosterFromSeeker(f->get(), 0, 540).error(), errNoPosterFrame()));
  movieRecipe deep;
  deep.tenBit = true;
  auto d = fileReadSeeker::open(movieFixture("hvc1-10bit.mp4", deep));
  ASSERT_TRUE(d);
  EXPECT_TRUE(is(hevcPosterFromSeeker(d->get(), *(*d)->size(), 540).error(), errHEVCProfile()));
}

}  // namespace
}  // namespace lumen
