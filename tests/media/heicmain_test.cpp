// The HEIF main image against heif-convert, on files made by heif-enc and on
// containers written by the test's own box writer.
#include "media/heicmain.h"

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "heif_writer.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// Both decoders read the same file, so the reference already contains the HEVC loss, and the
// comparison measures this decoder and its JPEG output only.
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
  // The result has been through a lossy JPEG, so the pictures are compared by their
  // signal-to-noise ratio and not pixel by pixel.
  EXPECT_GT(psnr(ours, ref), 30.0);
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

using namespace lumen::testing;

struct colour {
  uint8_t r, g, b;
};
// The index is the tile's number. Two different colours differ by at least 180 in some channel, so
// with expectColour()'s tolerance of 12 a pixel tells which tile was drawn there.
const colour kTileColours[5] = {{220, 30, 30}, {30, 200, 40}, {30, 40, 220}, {230, 220, 40}, {240, 240, 240}};

// Coded items made by heif-enc, re-wrapped by the box writer.
class HeicContainers : public ::testing::Test {
 protected:
  // The coded items are made once for the suite.
  static void SetUpTestSuite() {
    // Nothing is made without the tools. SetUp() therefore has to check for them before it looks
    // at the items.
    if (!haveTool("convert") || !haveTool("heif-enc")) return;
    suite = new tempDir;
    for (int i = 0; i < 5; i++) {
      const colour& c = kTileColours[i];
      std::string png = *suite / ("tile" + std::to_string(i) + ".png");
      std::string heic = *suite / ("tile" + std::to_string(i) + ".heic");
      if (sh("convert -size 128x128 xc:'rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
             std::to_string(c.b) + ")' -depth 8 PNG24:" + png) != 0 ||
          !makeHEIC(png, heic, 0, 90)) {
        // The remaining items stay unfilled; SetUp() checks each item's `ok` before a test uses
        // them.
        return;
      }
      tiles[i] = primaryCodedItem(readBytes(heic));
    }
    if (makeSourcePNG(*suite / "photo.png", 320, 240) && makeHEIC(*suite / "photo.png", *suite / "photo.heic")) {
      photo = primaryCodedItem(readBytes(*suite / "photo.heic"));
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the setup returned before
    // making the folder.
    delete suite;
    suite = nullptr;
  }
  void SetUp() override {
    REQUIRE_TOOLS("convert", "heif-enc", "heif-info", "heif-convert");
    // A fatal failure in SetUp() keeps the test body from running on missing items.
    for (auto& t : tiles) ASSERT_TRUE(t.ok);
    ASSERT_TRUE(photo.ok);
  }

  // Writes `file` and checks that the independent reader accepts it.
  std::string save(const std::string& name, const Bytes& file, bool independentReaderAccepts = true) {
    std::string path = dir / name;
    writeBytes(path, file);
    if (independentReaderAccepts) EXPECT_EQ(sh("heif-info " + path), 0) << name << " is not a HEIF heif-info reads";
    return path;
  }

  // A 2x2 grid (item 10) over tiles 1..n; `tileProps` are extra properties
  // for every tile after its "hvcC".
  Bytes grid(uint32_t w, uint32_t h, int n, bool ispeOnTiles, Bytes gridItemData = {}) {
    // Items name their properties by position, counted from 1, so the size just after a push is
    // the index of the new property. With `ispeOnTiles`, tile 1 has properties 2 and 3 and tile 2
    // has 4 and 5; without it they have 2 and 3 alone.
    std::vector<Bytes> props;
    std::vector<wItem> items;
    props.push_back(ispeBox(w, h));  // 1: the grid's own size
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; i++) {
      props.push_back(tiles[i].hvcC);
      wItem t{static_cast<uint32_t>(i + 1), "hvc1", tiles[i].data, {static_cast<int>(props.size())}, true};
      if (ispeOnTiles) {
        props.push_back(ispeBox(128, 128));
        t.props.push_back(static_cast<int>(props.size()));
      }
      items.push_back(t);
      ids.push_back(t.id);
    }
    // Empty data stands for a well-formed 2x2 grid of the given size; the tests of bad grids pass
    // their own.
    if (gridItemData.empty()) gridItemData = gridData(2, 2, w, h);
    // Id 10 stays clear of the tile ids 1 to 5. The order of `ids` in the "dimg" reference fixes
    // the places: left to right, then down.
    items.push_back(wItem{10, "grid", gridItemData, {1}});
    return writeHEIF(props, items, 10, {{"dimg", 10, ids}});
  }

  // The photo as one item with extra properties after "hvcC" and "ispe".
  Bytes single(const std::vector<Bytes>& extra) {
    // "hvcC" is property 1 and "ispe" property 2, so the extra ones start at 3 and keep the order
    // they were given in.
    std::vector<Bytes> props = {photo.hvcC, ispeBox(320, 240)};
    wItem it{1, "hvc1", photo.data, {1, 2}};
    for (auto& e : extra) {
      props.push_back(e);
      it.props.push_back(static_cast<int>(props.size()));
    }
    return writeHEIF(props, {it}, 1, {});
  }

  rgbaImage decodeMain(const std::string& path, int longSide = 0) {
    auto jpeg = decodeHEIFMainWithHEVC(readBytes(path), longSide);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and a default image returned.
    EXPECT_TRUE(jpeg) << jpeg.error().text();
    return jpeg ? decodeOrDie(*jpeg) : rgbaImage{};
  }

  rgbaImage heifConvert(const std::string& path) {
    std::string out = path + ".ref.png";
    EXPECT_EQ(sh("heif-convert " + path + " " + out), 0);
    return magickRead(dir, out);
  }

  static void expectColour(const rgbaImage& img, int x, int y, const colour& c) {
    // Four bytes per pixel; the alpha byte is not compared.
    const uint8_t* p = img.row(y) + x * 4;
    EXPECT_NEAR(p[0], c.r, 12) << "at " << x << "," << y;
    EXPECT_NEAR(p[1], c.g, 12) << "at " << x << "," << y;
    EXPECT_NEAR(p[2], c.b, 12) << "at " << x << "," << y;
  }

  // Shared by all tests of the suite, which should only read them; `dir` below is fresh for each
  // test.
  static inline tempDir* suite = nullptr;
  static inline codedItem tiles[5];
  static inline codedItem photo;
  tempDir dir;
};

// Four 128-pixel tiles cover 256x256, so an output of 250x200 drops the last 6 columns and 56
// rows.
TEST_F(HeicContainers, GridWithTileSizesMatchesHeifConvert) {
  std::string path = save("grid.heic", grid(250, 200, 4, true));
  rgbaImage ours = decodeMain(path);
  ASSERT_EQ(ours.width, 250);
  ASSERT_EQ(ours.height, 200);
  EXPECT_GT(psnr(ours, heifConvert(path)), 30.0);
  // Tiles sit at multiples of their own size; the right and bottom ones are clipped.
  expectColour(ours, 127 - 4, 10, kTileColours[0]);
  // Columns 123 and 132 lie on either side of the seam at 128, a few pixels away from it because
  // lossy coding blurs colours at an edge.
  expectColour(ours, 128 + 4, 10, kTileColours[1]);
  expectColour(ours, 10, 128 + 4, kTileColours[2]);
  // The last pixel of the output, which is pixel (121, 71) of the fourth tile.
  expectColour(ours, 249, 199, kTileColours[3]);
}

TEST_F(HeicContainers, GridWithoutTileSizesPlacesTilesAtRoundedUpShares) {
  // 250 / 2 = 125 and 175 / 2 rounded up = 88: each 128-pixel tile is drawn
  // over the previous ones from those positions.
  std::string path = save("grid-noispe.heic", grid(250, 175, 4, false));
  rgbaImage ours = decodeMain(path);
  ASSERT_EQ(ours.width, 250);
  ASSERT_EQ(ours.height, 175);
  expectColour(ours, 122, 40, kTileColours[0]);
  // Column 127 still lies within the first tile's 128 pixels, but the second tile starts at 125
  // and is drawn over it.
  expectColour(ours, 127, 40, kTileColours[1]);
  // Row 84 is above the second row's start at 88 and row 92 below it. Placed by tile size, row 92
  // would still show the first tile.
  expectColour(ours, 40, 84, kTileColours[0]);
  expectColour(ours, 40, 92, kTileColours[2]);
  expectColour(ours, 200, 150, kTileColours[3]);
}

TEST_F(HeicContainers, GridUsesOnlyTheFirstRowsTimesColumnsTiles) {
  // heif-info insists on exactly rows x columns tiles; the built-in reader
  // takes the first four of five.
  std::string path = save("grid-five.heic", grid(256, 256, 5, true), false);
  rgbaImage ours = decodeMain(path);
  ASSERT_EQ(ours.width, 256);
  // The fifth tile is nearly white, so it would show here if it were drawn over the fourth.
  expectColour(ours, 200, 200, kTileColours[3]);
}

TEST_F(HeicContainers, BadGridsAreRefused) {
  Bytes wideButShort = gridData(2, 2, 250, 200);
  // The lowest bit of the flags byte announces 32-bit sizes. The data would then need 4 + 8 = 12
  // bytes but has the 8 of the 16-bit form.
  wideButShort[1] = 1;  // 32-bit sizes, yet only 8 bytes
  struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"32-bit sizes in 8 bytes", grid(250, 200, 4, true, wideButShort)},
      {"zero output width", grid(250, 200, 4, true, gridData(2, 2, 0, 200))},
      {"too few tiles", grid(250, 200, 3, true)},
  };
  for (auto& c : cases) {
    auto r = decodeHEIFMainWithHEVC(c.file, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), errHEIFMainUndecodable())) << c.name << ": " << r.error().text();
  }
}

TEST_F(HeicContainers, RotationMatchesHeifConvert) {
  for (int angle : {1, 2, 3}) {
    SCOPED_TRACE(angle);
    std::string path = save("irot" + std::to_string(angle) + ".heic", single({irotBox(angle)}));
    rgbaImage ours = decodeMain(path);
    // Angles count quarter turns, so 1 and 3 swap the sides of the 320x240 photo and 2 keeps them.
    // Since 1 and 3 give the same size, only the comparison below catches a turn in the wrong
    // direction.
    bool turned = angle != 2;
    ASSERT_EQ(ours.width, turned ? 240 : 320);
    EXPECT_GT(psnr(ours, heifConvert(path)), 30.0);
  }
}

TEST_F(HeicContainers, CleanApertureMatchesHeifConvert) {
  // The offsets are measured between the centres: the 200x150 window starts at (320 - 200) / 2 +
  // 20 = 80 across and (240 - 150) / 2 - 10 = 35 down. The size alone would not reveal a misplaced
  // window.
  std::string path = save("clap.heic", single({clapBox(200, 1, 150, 1, 20, 1, -10, 1)}));
  rgbaImage ours = decodeMain(path);
  ASSERT_EQ(ours.width, 200);
  ASSERT_EQ(ours.height, 150);
  EXPECT_GT(psnr(ours, heifConvert(path)), 30.0);
}

TEST_F(HeicContainers, MirroredImageIsRefused) {
  // save() has heif-info accept the file first, so the refusal below is due to the mirroring and
  // not to a broken container.
  std::string path = save("imir.heic", single({imirBox()}));
  auto r = decodeHEIFMainWithHEVC(readBytes(path), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errHEIFMainUndecodable()));
}

TEST_F(HeicContainers, GridPhotoWithAThumbnailLikeAPhonesGivesItsThumbnail) {
  // Tiles 1-4 under grid 10, and item 20 (the photo) as its thumbnail.
  std::vector<Bytes> props = {ispeBox(256, 256), tiles[0].hvcC, ispeBox(128, 128), photo.hvcC, ispeBox(320, 240)};
  std::vector<wItem> items;
  // The four tiles share the first one's "hvcC", as they were encoded at the same size with the
  // same settings.
  for (uint32_t i = 0; i < 4; i++) items.push_back({i + 1, "hvc1", tiles[i].data, {2, 3}, true});
  items.push_back({10, "grid", gridData(2, 2, 256, 256), {1}});
  items.push_back({20, "hvc1", photo.data, {4, 5}});
  std::string path =
      save("phone.heic", writeHEIF(props, items, 10, {{"dimg", 10, {1, 2, 3, 4}}, {"thmb", 20, {10}}}));
  Bytes file = readBytes(path);
  // The head ends inside the media data, before the thumbnail item.
  auto top = heifBoxes(file, 0, static_cast<int64_t>(file.size()));
  const heifBox* mdat = heifFind(*top, "mdat");
  // `payload` is the offset where the media data begins, so the head holds all the boxes before it
  // and just 16 bytes of coded data.
  size_t headLen = static_cast<size_t>(mdat->payload) + 16;
  int reads = 0;
  auto t = extractHEIFThumbnail(std::span<const uint8_t>(file).first(headLen), static_cast<int64_t>(file.size()),
                                [&](int64_t off, int64_t n) -> Result<Bytes> {
                                  reads++;
                                  return Bytes(file.begin() + off, file.begin() + off + n);
                                });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ItemID, 20u);
  // The item tables are already in the head, so only the thumbnail's own data has to be fetched,
  // in one read.
  EXPECT_EQ(reads, 1);
  auto jpeg = decodeHEIFThumbWithHEVC(t->Data, 0);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  rgbaImage thumb = decodeOrDie(*jpeg);
  EXPECT_EQ(thumb.width, 320);
  EXPECT_EQ(thumb.height, 240);
  // The reference is the PNG from before encoding, so the HEVC loss counts as well and the bar is
  // lower than the 30 used against heif-convert.
  EXPECT_GT(psnr(thumb, magickRead(dir, *suite / "photo.png")), 28.0);
  // The main image is still the grid.
  rgbaImage main = decodeMain(path);
  EXPECT_EQ(main.width, 256);
  expectColour(main, 200, 200, kTileColours[3]);
}

TEST(HeicPictures, WindowLargerThanThePictureConvertsTheWholePicture) {
  int w = 6, h = 4;
  // The picture holds only raw pointers to these buffers, so they must outlive it. Chroma of 128
  // is neutral, so every channel should equal the luma of 200.
  auto y = std::make_shared<Bytes>(w * h, 200);
  auto c = std::make_shared<Bytes>((w / 2) * (h / 2), 128);
  hevcPicture pic;
  pic.codedWidth = w;
  pic.codedHeight = h;
  pic.cropW = w + 2;  // larger than the picture: ignored
  pic.cropH = h;
  pic.planes = {y->data(), c->data(), c->data()};
  pic.lumaStride = w;
  pic.chromaStride = w / 2;
  auto img = pictureToRGBA(&pic);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 6);
  // Row 3, column 5 is the last pixel of the 6x4 picture; a conversion cut short would miss it.
  EXPECT_EQ(img->row(3)[5 * 4], 200);
  EXPECT_EQ(img->row(3)[5 * 4 + 3], 255);
  // A window that runs off the planes leaves the part outside transparent.
  pic.cropX = 4;
  // The window covers columns 4 to 7, but the picture ends at 5. Output column 1 (source 5) is
  // therefore opaque and column 2 (source 6) transparent.
  pic.cropW = 4;
  img = pictureToRGBA(&pic);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->row(0)[1 * 4 + 3], 255);
  EXPECT_EQ(img->row(0)[2 * 4 + 3], 0);
  pic.lumaBits = 10;
  EXPECT_EQ(pictureToRGBA(&pic).error().text(), "heif: 10-bit or higher is not supported");
  // The depth goes back to 8 first, so that the next refusal can only come from the chroma format.
  pic.lumaBits = 8;
  pic.chromaFormat = 3;
  EXPECT_EQ(pictureToRGBA(&pic).error().text(), "heif: only 4:2:0 is supported");
  EXPECT_TRUE(is(pictureToRGBA(nullptr).error(), errHEIFMainUndecodable()));
}

TEST_F(HeicContainers, LongSideShrinksButNeverEnlarges) {
  std::string path = save("plain.heic", single({}));
  rgbaImage small = decodeMain(path, 160);
  // 320x240 with its long side brought to 160 is halved to 160x120; a long side of 0 sets no limit
  // and keeps the size.
  EXPECT_EQ(small.width, 160);
  EXPECT_EQ(small.height, 120);
  rgbaImage same = decodeMain(path, 0);
  EXPECT_EQ(same.width, 320);
  EXPECT_EQ(same.height, 240);
}

}  // namespace
}  // namespace lumen
