// Deep HEIF stills: 10- and 12-bit HEVC that heif-enc makes from a 16-bit
// PNG (full and limited range, an odd size) through the deep-still
// converter and the original converters' chain, checked for their size and
// the colour of known patches, and against heif-convert.
#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "media/heicmain.h"
#include "media/preview_image.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

struct rgb {
  int r, g, b;
};
constexpr rgb kLeft{200, 40, 90}, kRight{30, 160, 220};

// A 16-bit PNG of two patches: the left half kLeft, the right half kRight.
bool makeDeepSource(const std::string& path, int w, int h) {
  auto colourOf = [](rgb c) { return fmt::format("'rgb({},{},{})'", c.r, c.g, c.b); };
  return sh(fmt::format("convert -size {}x{} xc:{} -fill {} -draw 'rectangle {},0 {},{}' -depth 16 PNG48:{}", w, h,
                        colourOf(kLeft), colourOf(kRight), w / 2, w - 1, h - 1, path)) == 0 &&
         shOut("identify -format %z " + path) == "16";
}

// The average colour of the 6 by 6 square at (x, y).
rgb patchAt(const rgbaImage& img, int x, int y) {
  int sum[3] = {0, 0, 0};
  for (int j = y; j < y + 6; j++) {
    for (int i = x; i < x + 6; i++) {
      for (int c = 0; c < 3; c++) sum[c] += img.row(j)[i * 4 + c];
    }
  }
  return {sum[0] / 36, sum[1] / 36, sum[2] / 36};
}

void expectNear(rgb got, rgb want, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, 6) << where;
  EXPECT_NEAR(got.g, want.g, 6) << where;
  EXPECT_NEAR(got.b, want.b, 6) << where;
}

TEST(HeicDeep, DeepStillsConvertWithTheirColours) {
  REQUIRE_TOOLS("convert", "identify", "heif-enc", "heif-convert");
  struct tc {
    std::string name;
    std::string encodeArgs;
    int width, height;
    // Limited range: heif-enc always converts to full-range samples and can
    // only mark the bitstream as limited, so the source is first squeezed
    // into 16..235 (+level); decoded as limited it shows the patches again.
    // heif-convert ignores the bitstream's mark and shows the squeezed ones.
    bool limited = false;
  } cases[] = {
      {"10-bit (heif-enc's default for 16-bit input)", "", 64, 48},
      {"12-bit", "-b 12", 64, 48},
      {"10-bit limited range", "-p x265:range=limited", 64, 48, true},
      {"10-bit of an odd size", "", 65, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    ASSERT_TRUE(makeDeepSource(dir / "src.png", c.width, c.height));
    if (c.limited) {
      ASSERT_EQ(sh("convert " + (dir / "src.png") + " +level 6.2745%,92.1569% -depth 16 PNG48:" + (dir / "src.png")),
                0);
    }
    ASSERT_EQ(sh("heif-enc -q 90 " + c.encodeArgs + " -o " + (dir / "a.heic") + " " + (dir / "src.png")), 0);
    const Bytes file = readBytes(dir / "a.heic");

    // The built-in decoder leaves it to the system's converters.
    EXPECT_FALSE(decodeHEIFMainWithHEVC(file, 0));

    auto jpeg = decodeHEIFMainDeep(file, 0);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    rgbaImage ours = decodeOrDie(*jpeg);
    ASSERT_EQ(ours.width, c.width);
    ASSERT_EQ(ours.height, c.height);
    expectNear(patchAt(ours, 4, 4), kLeft, "left patch");
    expectNear(patchAt(ours, c.width - 10, c.height - 10), kRight, "right patch");
    if (!c.limited) {
      ASSERT_EQ(sh("heif-convert " + (dir / "a.heic") + " " + (dir / "ref.png") + " >/dev/null"), 0);
      EXPECT_GT(psnr(ours, magickRead(dir, dir / "ref.png")), 30.0);
    }

    // The converters of an original reach it when the built-in one refuses.
    auto chain = transcodeOriginal(dir / "a.heic", dir.path(), originalImageDecoders());
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(*chain, *jpeg);

    // It shrinks to the long side asked for.
    auto small = decodeHEIFMainDeep(file, 32);
    ASSERT_TRUE(small);
    EXPECT_EQ(decodeOrDie(*small).width, 32);
  }
}

TEST(HeicDeep, EightBitStillsStayWithTheBuiltInDecoder) {
  REQUIRE_TOOLS("convert", "heif-enc");
  tempDir dir;
  ASSERT_TRUE(makeSourcePNG(dir / "src.png", 64, 48));
  ASSERT_TRUE(makeHEIC(dir / "src.png", dir / "a.heic"));
  const Bytes file = readBytes(dir / "a.heic");
  EXPECT_TRUE(decodeHEIFMainWithHEVC(file, 0));
  auto deep = decodeHEIFMainDeep(file, 0);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(is(deep.error(), errHEIFMainUndecodable())) << deep.error().text();
  // Not a HEIF at all.
  EXPECT_FALSE(decodeHEIFMainDeep(readBytes(dir / "src.png"), 0));
}

// Samples handed over by the decoder at 10 bits, two bytes each: scaled by
// their depth and range, never cut to their low byte.
TEST(HeicDeep, SamplesScaleByDepthAndRange) {
  struct tc {
    std::string name;
    colorRange range;
    uint16_t y, c;  // 10-bit luma and chroma (both chroma planes)
    int want;       // the grey it shows
  } cases[] = {
      {"full white", colorRange::full, 1023, 512, 255},
      {"full mid grey", colorRange::full, 512, 512, 128},
      {"limited white", colorRange::limited, 940, 512, 255},
      {"limited black", colorRange::limited, 64, 512, 0},
      {"limited mid grey", colorRange::limited, 502, 512, 128},
      {"past the depth", colorRange::full, 65535, 512, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 4, h = 2;
    std::vector<uint16_t> y(w * h, c.y), chroma((w / 2) * (h / 2), c.c);
    hevcPicture pic;
    pic.codedWidth = w;
    pic.codedHeight = h;
    pic.lumaBits = pic.chromaBits = 10;
    pic.range = c.range;
    pic.planes = {reinterpret_cast<const uint8_t*>(y.data()), reinterpret_cast<const uint8_t*>(chroma.data()),
                  reinterpret_cast<const uint8_t*>(chroma.data())};
    pic.lumaStride = w * 2;
    pic.chromaStride = w;
    // The built-in conversion keeps refusing it.
    EXPECT_EQ(pictureToRGBA(&pic).error().text(), "heif: 10-bit or higher is not supported");
    auto img = deepPictureToRGBA(&pic);
    ASSERT_TRUE(img) << img.error().text();
    for (int ch = 0; ch < 3; ch++) EXPECT_NEAR(img->row(1)[3 * 4 + ch], c.want, 1);
    EXPECT_EQ(img->row(1)[3 * 4 + 3], 255);
  }
}

}  // namespace
}  // namespace lumen
