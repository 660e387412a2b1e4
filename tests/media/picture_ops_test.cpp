// Picture operations and the image decoders: every format made by
// ImageMagick from one source, EXIF orientation and embedded thumbnails
// written by exiftool, the downscale and turn tables, and damaged files.
#include "media/picture_ops.h"

#include <gtest/gtest.h>

#include <random>

#include "heif_writer.h"
#include "media/image_codecs.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// The pixel bytes are stored exactly as given, four to a pixel, so a caller who wants a
// half-transparent colour must pass channels already multiplied by alpha.
rgbaImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  rgbaImage img = rgbaImage::make(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.row(y) + x * 4;
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  return img;
}

// The longer side is brought to the limit and the other follows in proportion: 3024 * 720 / 4032 =
// 540. A picture already inside the limit keeps its size. For 1x5000 the short side works out at
// 0.144, so it has to be held at 1 or the result would have no pixels.
TEST(PictureOps, DownscaleSizes) {
  struct {
    int w, h, max, outW, outH;
  } cases[] = {{4032, 3024, 720, 720, 540}, {100, 50, 720, 100, 50}, {1, 5000, 720, 1, 720}, {5000, 1, 720, 720, 1}};
  for (auto& c : cases) {
    auto out = downscale(rgbaImage::make(c.w, c.h), c.max);
    EXPECT_EQ(out.width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.outH) << c.w << "x" << c.h;
  }
  // Box averages of the stored values, remainder dropped.
  rgbaImage two = rgbaImage::make(2, 1);
  two.row(0)[0] = 10;
  two.row(0)[4] = 21;
  // 31 / 2 is 15.5, so this value tells truncation (15) from rounding (16).
  EXPECT_EQ(downscale(two, 1).row(0)[0], 15);
}

TEST(PictureOps, OrientationSixTurnsAQuarterClockwise) {
  rgbaImage src = rgbaImage::make(3, 2);
  // Each pixel gets its own red value, 0 1 2 in the top row and 10 11 12 below, so one byte in the
  // result shows which source pixel landed there.
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) src.row(y)[x * 4] = static_cast<uint8_t>(10 * y + x);
  auto out = orientRGBA(src, 6);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 3);
  EXPECT_EQ(out.row(0)[0], 10);  // the source's bottom-left
  // Every orientation lands each pixel where the EXIF table says.
  struct {
    int o, x, y;  // where source pixel (2, 0) goes
  } cases[] = {{2, 0, 0}, {3, 0, 1}, {4, 2, 1}, {5, 0, 2}, {6, 1, 2}, {7, 1, 0}, {8, 0, 0}};
  // The pixel followed here carries the value 2. For orientation 6 a source pixel (x, y) goes to
  // (height - 1 - y, x), so (2, 0) lands at (1, 2). Orientations 5 to 8 swap the sides, which is
  // why y reaches 2 there while x stays below 2.
  for (auto& c : cases) {
    auto o = orientRGBA(src, c.o);
    EXPECT_EQ(o.row(c.y)[c.x * 4], 2) << "orientation " << c.o;
  }
  EXPECT_EQ(orientRGBA(src, 1).pix, src.pix);
  // A value outside 1 to 8 is treated like 1: the pixels come back unchanged.
  EXPECT_EQ(orientRGBA(src, 9).pix, src.pix);
}

TEST(PictureOps, FlattenPutsTransparencyOnWhite) {
  rgbaImage img = solid(2, 1, 0, 0, 0, 0);
  // Half-transparent red, premultiplied.
  img.row(0)[4] = 128, img.row(0)[5] = 0, img.row(0)[6] = 0, img.row(0)[7] = 128;
  // With premultiplied input, white adds 255 - alpha to each channel. The clear pixel gives 0 +
  // 255 = 255. The half-red one gives 128 + 127 = 255 in red and 0 + 127 = 127 in green, and both
  // end up opaque.
  auto flat = flatten(img);
  EXPECT_EQ(flat.row(0)[0], 255);
  EXPECT_EQ(flat.row(0)[3], 255);
  EXPECT_EQ(flat.row(0)[4], 255);
  EXPECT_EQ(flat.row(0)[5], 127);
  EXPECT_EQ(flat.row(0)[7], 255);
}

class ImageFiles : public ::testing::Test {
 protected:
  // The decoded PNG becomes the reference that the other formats are compared with, so the tests
  // of this class rest on the PNG decoder working.
  void SetUp() override {
    REQUIRE_TOOLS("convert");
    ASSERT_TRUE(makeSourcePNG(dir / "src.png", 160, 120));
    source = decodeOrDie(readBytes(dir / "src.png"));
  }
  tempDir dir;
  rgbaImage source;
};

TEST_F(ImageFiles, EveryFormatDecodesToTheSourcePicture) {
  struct {
    const char* ext;
    // Options that end in a blank stay separate from the output path. "BMP3:" has none because
    // ImageMagick reads it as a format prefix, which must touch the file name.
    const char* args;
    // The lossless formats must match practically byte for byte: by the usual 8-bit formula, a
    // single sample off by one in a 160x120 RGB picture already pulls the figure down to about 96
    // dB. JPEG and the GIF palette lose detail, so their floors are lower.
    double minPSNR;
  } cases[] = {
      {"png", "", 99}, {"bmp", "-type TrueColor BMP3:", 99}, {"webp", "-quality 100 -define webp:lossless=true ", 99},
      {"jpg", "-quality 95 ", 30}, {"gif", "", 20},  // a 256-colour palette
  };
  for (auto& c : cases) {
    std::string out = dir / (std::string("x.") + c.ext);
    std::string target = std::string(c.args).find(':') != std::string::npos
                             ? std::string(c.args) + out
                             : std::string(c.args) + out;
    ASSERT_EQ(sh("convert " + (dir / "src.png") + " " + target), 0) << c.ext;
    Bytes data = readBytes(out);
    auto cfg = decodeImageConfig(data);
    ASSERT_TRUE(cfg) << c.ext << ": " << cfg.error().text();
    EXPECT_EQ(cfg->width, 160);
    EXPECT_EQ(cfg->height, 120);
    auto img = decodeBounded(data);
    ASSERT_TRUE(img) << c.ext << ": " << img.error().text();
    EXPECT_GE(psnr(*img, source), c.minPSNR) << c.ext;
  }
}

TEST_F(ImageFiles, TransparentPNGFlattensOntoWhite) {
  // The rectangle covers columns 0 to 19 of 40 and the rest stays clear. The PNG32: prefix makes
  // ImageMagick write an alpha channel.
  ASSERT_EQ(sh("convert -size 40x30 xc:none -fill 'rgba(255,0,0,0.5)' -draw 'rectangle 0,0 19,29' PNG32:" +
               (dir / "a.png")),
            0);
  auto img = decodeBounded(readBytes(dir / "a.png"));
  ASSERT_TRUE(img);
  auto flat = flatten(*img);
  const uint8_t* left = flat.row(10) + 5 * 4;
  const uint8_t* right = flat.row(10) + 30 * 4;
  // Column 5 is half red over white, about (255, 127, 127). The tolerance of 2 absorbs the
  // rounding of 0.5 to an 8-bit alpha and of the blend itself. Column 30 was never painted and
  // must be exactly white.
  EXPECT_NEAR(left[0], 255, 2);
  EXPECT_NEAR(left[1], 127, 2);
  EXPECT_EQ(right[0], 255);
  EXPECT_EQ(right[1], 255);
}

TEST_F(ImageFiles, TooManyPixelsAreRefusedFromTheHeader) {
  // A BMP header alone claiming 10000 x 6000: refused before any pixel is read.
  Bytes bmp;
  // BMP fields are little-endian, so the lowest byte goes first: 54 is written as 54, 0, 0, 0.
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) bmp.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto le16 = [&](uint16_t v) {
    bmp.push_back(static_cast<uint8_t>(v));
    bmp.push_back(static_cast<uint8_t>(v >> 8));
  };
  bmp.insert(bmp.end(), {'B', 'M'});
  // The file header takes 14 bytes and the info header 40, so pixel data would start at 54. The
  // claimed file size of 180,000,054 agrees with the dimensions, which leaves the pixel count as
  // the reason for refusal.
  le32(54 + 10000u * 6000 * 3);
  le32(0);
  le32(54);
  le32(40);
  le32(10000);
  le32(6000);
  le16(1);
  le16(24);
  le32(0);
  le32(0);
  le32(0);
  le32(0);
  le32(0);
  le32(0);
  auto r = decodeBounded(bmp);
  ASSERT_FALSE(r);
  // The buffer ends after 54 bytes, so getting this message rather than one about missing data
  // shows that the size check comes first.
  EXPECT_EQ(r.error().text(), "image 10000x6000 has too many pixels");
  // Bytes that match no known format give an error too.
  EXPECT_FALSE(decodeBounded(Bytes{'n', 'o', 'p', 'e'}));
}

TEST_F(ImageFiles, DamagedFilesOfEachFormatFailCleanly) {
  // The fixed seed makes the same damage come up on every run for the same files, so a failure can
  // be repeated.
  std::mt19937 rng(5);
  for (const char* ext : {"png", "bmp", "webp", "jpg", "gif"}) {
    std::string out = dir / (std::string("d.") + ext);
    ASSERT_EQ(sh("convert " + (dir / "src.png") + " " + out), 0);
    Bytes data = readBytes(out);
    // About 60 cut points are spread over the file, starting with an empty input. The step is at
    // least 1, since a file under 60 bytes would otherwise give a step of 0 and loop forever.
    for (size_t cut = 0; cut < data.size(); cut += std::max<size_t>(1, data.size() / 60)) {
      Bytes part(data.begin(), data.begin() + cut);
      (void)decodeBounded(part);
      (void)shrinkThumbJPEG(part, 50);
    }
    // The results are dropped on purpose: a file with three overwritten bytes may still decode.
    // What counts is that the calls return whatever they are given.
    for (int round = 0; round < 60; round++) {
      Bytes f = data;
      for (int k = 0; k < 3; k++) f[rng() % f.size()] = static_cast<uint8_t>(rng());
      (void)decodeBounded(f);
    }
  }
}

TEST_F(ImageFiles, ExifOrientationAsExiftoolWritesIt) {
  REQUIRE_TOOLS("exiftool");
  ASSERT_EQ(sh("convert " + (dir / "src.png") + " " + (dir / "o.jpg")), 0);
  // Zero means that no orientation was found, which differs from a stored 1.
  EXPECT_EQ(jpegExifOrientation(readBytes(dir / "o.jpg")), 0);
  for (int o : {1, 3, 6, 8}) {
    // With -n exiftool takes the number itself instead of a description. The same file is
    // rewritten on each pass, so each value replaces the one before.
    ASSERT_EQ(sh("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(o) + " " + (dir / "o.jpg")), 0);
    Bytes data = readBytes(dir / "o.jpg");
    EXPECT_EQ(jpegExifOrientation(data), o);
    EXPECT_EQ(localThumbJPEGDecodable(data), o == 1);
    auto img = decodeBounded(data);
    ASSERT_TRUE(img);
    auto upright = orientImage(*img, data);
    bool turned = o == 6 || o == 8;
    // Orientations 6 and 8 are quarter turns, so the 160x120 picture becomes 120 wide. Orientation
    // 3 is a half turn and keeps the width.
    EXPECT_EQ(upright.width, turned ? 120 : 160);
  }
  // Big-endian TIFF as exiftool writes it by default for JPEGs: read both orders.
  ASSERT_EQ(sh("exiftool -q -overwrite_original -n -ExifByteOrder=II -Orientation=8 " + (dir / "o.jpg")), 0);
  EXPECT_EQ(jpegExifOrientation(readBytes(dir / "o.jpg")), 8);
}

TEST(PictureOpsExif, AnXMPSegmentBeforeTheExifOneIsSkipped) {
  // A big-endian TIFF with its first directory at offset 8, holding one entry: tag 0x0112
  // (orientation), type 3 (16-bit), count 1, value 8. The value sits in the first two bytes of its
  // four-byte field.
  Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0};
  auto segment = [](uint8_t marker, const Bytes& body) {
    Bytes s{0xFF, marker};
    // A JPEG segment length counts its own two bytes but not the marker, so the 32-byte Exif body
    // is written with length 34.
    put16(s, static_cast<uint32_t>(body.size() + 2));
    append(s, body);
    return s;
  };
  // XMP and Exif both use marker 0xE1, so only the text at the start of the body tells them apart.
  Bytes xmp;
  putText(xmp, "http://ns.adobe.com/xap/1.0/");
  xmp.push_back(0);
  Bytes exif;
  // The explicit length keeps the two zero bytes, where a plain literal would end at the first
  // one.
  putText(exif, std::string("Exif\0\0", 6));
  append(exif, tiff);
  Bytes jpeg{0xFF, 0xD8};
  append(jpeg, segment(0xE1, xmp));
  append(jpeg, segment(0xE1, exif));
  append(jpeg, Bytes{0xFF, 0xDA, 0, 2});
  EXPECT_EQ(jpegExifOrientation(jpeg), 8);
  // A start of scan before any Exif ends the search.
  Bytes early{0xFF, 0xD8, 0xFF, 0xDA, 0, 2};
  // This Exif segment is the same valid one as above, so the 0 comes from its place after the scan
  // marker and not from its content.
  append(early, segment(0xE1, exif));
  EXPECT_EQ(jpegExifOrientation(early), 0);
  EXPECT_EQ(exifOrientationFromTIFF(Bytes{'X', 'X', 0, 0, 0, 0, 0, 8}), 0);
}

TEST_F(ImageFiles, LargestEmbeddedJPEGIsFound) {
  REQUIRE_TOOLS("exiftool");
  ASSERT_EQ(sh("convert " + (dir / "src.png") + " -resize 96x72 " + (dir / "thumb.jpg")), 0);
  ASSERT_EQ(sh("convert -size 63x1000 gradient:red-blue " + (dir / "tall.jpg")), 0);
  // The exclamation mark forces exactly 1200x900 regardless of the source's proportions.
  ASSERT_EQ(sh("convert " + (dir / "src.png") + " -resize 1200x900! " + (dir / "big.jpg")), 0);
  ASSERT_EQ(sh("exiftool -q -overwrite_original '-ThumbnailImage<=" + (dir / "thumb.jpg") + "' " + (dir / "big.jpg")),
            0);
  Bytes big = readBytes(dir / "big.jpg");
  auto found = findEmbeddedJPEG(big, 0);
  ASSERT_TRUE(found);
  auto cfg = decodeJPEGConfig(*found);
  ASSERT_TRUE(cfg);
  // The first end marker after the outer start is the thumbnail's, inside
  // the outer file's Exif segment: the outer candidate is cut there and its
  // header no longer reads, so the thumbnail is the one found.
  EXPECT_EQ(cfg->width, 96);
  EXPECT_TRUE(decodeBounded(*found));
  // The second argument is a pixel count that a find must exceed: the thumbnail has exactly 96 *
  // 72 = 6912 pixels, and that is not enough.
  EXPECT_FALSE(findEmbeddedJPEG(big, 96 * 72));
  // Only the thumbnail within a larger buffer of other bytes.
  Bytes thumb = readBytes(dir / "thumb.jpg");
  Bytes wrapped(100, 0x11);
  // The tall picture has 63,000 pixels against 6,912, yet the thumbnail is the expected find, so
  // area alone does not decide and a picture only 63 wide is passed over.
  append(wrapped, readBytes(dir / "tall.jpg"));
  append(wrapped, thumb);
  auto t = findEmbeddedJPEG(wrapped, 0);
  ASSERT_TRUE(t);
  // Equal sizes show that the cut ends with the thumbnail's own last byte.
  EXPECT_EQ(t->size(), thumb.size());
  EXPECT_EQ(decodeJPEGConfig(*t)->width, 96);
  EXPECT_FALSE(findEmbeddedJPEG(wrapped, 96 * 72));
}

TEST_F(ImageFiles, ShrinkKeepsSmallJPEGsAndTurnsEverythingElseIntoJPEG) {
  ASSERT_EQ(sh("convert " + (dir / "src.png") + " -resize x240 " + (dir / "t.jpg")), 0);
  ASSERT_EQ(sh("convert " + (dir / "src.png") + " -resize x240 " + (dir / "t.png")), 0);
  Bytes jpg = readBytes(dir / "t.jpg");
  // The fixture is 320x240, within the limit of 324, so a JPEG comes back byte for byte, while the
  // PNG below is encoded anew at its old height.
  auto same = shrinkThumbJPEG(jpg, 324);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.data, jpg);
  auto png = shrinkThumbJPEG(readBytes(dir / "t.png"), 324);
  EXPECT_TRUE(png.changed);
  ASSERT_TRUE(looksLikeJPEG(png.data));
  EXPECT_EQ(decodeJPEGConfig(png.data)->height, 240);
  auto smaller = shrinkThumbJPEG(jpg, 120);
  EXPECT_TRUE(smaller.changed);
  // The limit applies to the height, not the longer side: 320x240 becomes 160x120, where a limit
  // on the longer side would give 120x90.
  EXPECT_EQ(decodeJPEGConfig(smaller.data)->height, 120);
  // Wider than tall at a wanted height: the height comes out as asked.
  auto wide = encodeJPEGAtHeight(readBytes(dir / "src.png"), 160, 120, 60);
  ASSERT_TRUE(wide.changed);
  // The width follows the height: 160 * 60 / 120 = 80.
  EXPECT_EQ(decodeJPEGConfig(wide.data)->width, 80);
  EXPECT_EQ(decodeJPEGConfig(wide.data)->height, 60);
}

}  // namespace
}  // namespace lumen
