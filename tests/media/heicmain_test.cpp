// The HEIF main image against heif-convert, on files made by heif-enc and on
// containers written by the test's own box writer.
#include "media/heicmain.h"

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

TEST(HeicMain, SingleItemMatchesHeifConvert) {
  REQUIRE_TOOLS("convert", "heif-enc", "heif-convert");
  tempDir dir;
  ASSERT_TRUE(makeSourcePNG(dir / "src.png", 640, 480));
  ASSERT_TRUE(makeHEIC(dir / "src.png", dir / "a.heic"));
  auto jpeg = decodeHEIFMainWithHEVC(readBytes(dir / "a.heic"), 0);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  auto ours = decodeOrDie(*jpeg);
  ASSERT_EQ(sh("heif-convert " + (dir / "a.heic") + " " + (dir / "ref.png")), 0);
  auto ref = magickRead(dir, dir / "ref.png");
  ASSERT_EQ(ours.width, 640);
  ASSERT_EQ(ours.height, 480);
  EXPECT_GT(psnr(ours, ref), 30.0);
}

}  // namespace
}  // namespace lumen
