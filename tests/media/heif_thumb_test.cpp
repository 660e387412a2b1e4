// The HEIF embedded thumbnail: assembled from a 64 KiB head and one ranged
// read of a file made by heif-enc -t, decoded and compared with
// heif-thumbnailer; the refusals and their log-free failures.
#include "media/heif_thumb.h"

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "heif_writer.h"
#include "media/heicmain.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

constexpr size_t kHead = 64 << 10;

// A file served by ranged reads that counts what it hands out.
struct rangedFile {
  Bytes data;
  int reads = 0;
  int64_t bytesRead = 0;
  rangedReadFn reader(int64_t shortBy = 0) {
    return [this, shortBy](int64_t off, int64_t len) -> Result<Bytes> {
      reads++;
      if (off < 0 || off > static_cast<int64_t>(data.size())) return fail(newError("bad offset"));
      int64_t n = std::min<int64_t>(len, static_cast<int64_t>(data.size()) - off) - shortBy;
      bytesRead += n;
      return Bytes(data.begin() + off, data.begin() + off + n);
    };
  }
  std::span<const uint8_t> head() const { return std::span<const uint8_t>(data).first(std::min(kHead, data.size())); }
};

// One photo made once for the suite; each test gets a fresh counting reader.
class HeifThumb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("convert") || !haveTool("heif-enc")) return;
    // Large enough that the thumbnail item lies beyond the head.
    suiteDir = new tempDir;
    if (makeSourcePNG(*suiteDir / "src.png", 1024, 768) && makeHEIC(*suiteDir / "src.png", *suiteDir / "t.heic", 240, 90)) {
      photo = new Bytes(readBytes(*suiteDir / "t.heic"));
    }
  }
  static void TearDownTestSuite() {
    delete photo;
    delete suiteDir;
    photo = nullptr;
    suiteDir = nullptr;
  }
  void SetUp() override {
    REQUIRE_TOOLS("convert", "heif-enc");
    ASSERT_TRUE(photo);
    file.data = *photo;
    ASSERT_GT(file.data.size(), kHead);
  }
  static inline tempDir* suiteDir = nullptr;
  static inline Bytes* photo = nullptr;
  tempDir dir;
  rangedFile file;
};

TEST_F(HeifThumb, AssemblesFromHeadAndOneReadAndMatchesHeifThumbnailer) {
  REQUIRE_TOOLS("heif-thumbnailer");
  auto t = extractHEIFThumbnail(file.head(), static_cast<int64_t>(file.data.size()), file.reader());
  ASSERT_TRUE(t);
  EXPECT_EQ(file.reads, 1);
  EXPECT_EQ(file.bytesRead, t->Length);
  EXPECT_EQ(t->ItemID, 2u);  // heif-enc numbers the thumbnail after the main image
  EXPECT_EQ(static_cast<int64_t>(t->Data.size()), t->Offset + t->Length);
  // The item sits where the file has it, and the primary item is now the thumbnail.
  EXPECT_TRUE(std::equal(t->Data.begin() + t->Offset, t->Data.end(), file.data.begin() + t->Offset));
  auto meta = heifLastMetaChildren(t->Data);
  ASSERT_TRUE(meta);
  EXPECT_EQ(heifPrimaryID(t->Data, *heifFind(meta->children, "pitm")), t->ItemID);

  auto jpeg = decodeHEIFThumbWithHEVC(t->Data, 240);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  rgbaImage ours = decodeOrDie(*jpeg);
  EXPECT_EQ(ours.width, 240);
  EXPECT_EQ(ours.height, 180);
  ASSERT_EQ(sh("heif-thumbnailer -s 240 " + (*suiteDir / "t.heic") + " " + (dir / "ref.png")), 0);
  EXPECT_GT(psnr(ours, magickRead(dir, dir / "ref.png")), 28.0);
}

TEST_F(HeifThumb, ShortReadIsRefused) {
  auto t = extractHEIFThumbnail(file.head(), static_cast<int64_t>(file.data.size()), file.reader(1));
  EXPECT_FALSE(t);
}

TEST_F(HeifThumb, ItemEndingPastTheFileIsRefusedBeforeReading) {
  // The listed size says the file ends before the thumbnail item does.
  auto t = extractHEIFThumbnail(file.head(), static_cast<int64_t>(file.data.size()) - 10, file.reader());
  EXPECT_FALSE(t);
  EXPECT_EQ(file.reads, 0);
}

TEST_F(HeifThumb, WholeFileInTheHeadHasNoMediaDataAfterItAndIsRefused) {
  auto t = extractHEIFThumbnail(file.data, static_cast<int64_t>(file.data.size()), file.reader());
  EXPECT_FALSE(t);
}

TEST(HeifThumbDecode, TenBitThumbnailIsRefusedForTheFallback) {
  REQUIRE_TOOLS("convert", "heif-enc");
  tempDir dir;
  ASSERT_EQ(sh("convert -size 640x480 gradient:red-blue -depth 16 PNG48:" + (dir / "deep.png")), 0);
  ASSERT_EQ(sh("heif-enc -b 10 -t 160 -o " + (dir / "deep.heic") + " " + (dir / "deep.png")), 0);
  Bytes data = readBytes(dir / "deep.heic");
  auto r = decodeHEIFThumbWithHEVC(data, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNotHEICThumb()));
  auto main = decodeHEIFMainWithHEVC(data, 0);
  ASSERT_FALSE(main);
  EXPECT_TRUE(is(main.error(), errHEIFMainUndecodable()));
}

// Hand-made containers for the choice of the item and the property rules.
struct tinyHeif {
  Bytes file;
  heifItemTypeTable types;
  std::optional<heifBox> iref;
};

tinyHeif tiny(const std::vector<wItem>& items, const std::vector<wRef>& refs, uint32_t primary) {
  tinyHeif t;
  t.file = writeHEIF({box("hvcC", Bytes(23, 0))}, items, primary, refs);
  auto meta = heifLastMetaChildren(t.file);
  t.types = *heifItemTypes(t.file, *heifFind(meta->children, "iinf"));
  if (auto* r = heifFind(meta->children, "iref")) t.iref = *r;
  return t;
}

TEST(HeifThumbPick, ThmbReferenceWithTheHighestKnownTypeWins) {
  auto t = tiny({{1, "hvc1", {1}, {1}}, {7, "hvc1", {2}, {1}}, {9, "hvc1", {3}, {1}}, {11, "Exif", {4}, {}}},
                {{"thmb", 7, {1}}, {"thmb", 9, {1}}, {"thmb", 11, {1}}}, 1);
  EXPECT_EQ(heifPickThumbnailItem(t.file, t.types, &*t.iref, 1), 9u);
}

TEST(HeifThumbPick, WithoutThmbTheHighestStandaloneImageThatIsNoTileWins) {
  auto t = tiny({{1, "grid", {1}, {}}, {2, "hvc1", {2}, {1}}, {3, "hvc1", {3}, {1}}, {4, "hvc1", {4}, {1}},
                 {5, "hvc1", {5}, {1}}},
                {{"dimg", 1, {4, 5}}}, 1);
  EXPECT_EQ(heifPickThumbnailItem(t.file, t.types, &*t.iref, 1), 3u);
  auto none = tiny({{1, "hvc1", {1}, {1}}}, {}, 1);
  EXPECT_FALSE(heifPickThumbnailItem(none.file, none.types, nullptr, 1));
}

TEST(HeifThumbProps, MirrorAnywhereRefusesWhenThePrimaryHasNoHvcC) {
  // The primary's own properties name no "hvcC", so every property counts,
  // and the mirror among them refuses the thumbnail.
  Bytes file = writeHEIF({box("hvcC", Bytes(23, 0)), irotBox(1), imirBox()}, {{1, "hvc1", {1}, {2}}}, 1, {});
  EXPECT_FALSE(parseHeifThumbProps(file));
  Bytes ok = writeHEIF({box("hvcC", Bytes(23, 0)), irotBox(1)}, {{1, "hvc1", {1}, {2}}}, 1, {});
  auto props = parseHeifThumbProps(ok);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->hvcC.size(), 1u);
  EXPECT_EQ(props->rotation, 270);
}

TEST(HeifThumbProps, ApertureCentresTheCleanWindow) {
  heifThumbProps p;
  p.clap = heifClap{300, 1, 200, 1, 0, 1, 0, 1};
  hevcPicture pic;
  pic.codedWidth = 320;
  pic.codedHeight = 240;
  p.applyAperture(pic);
  EXPECT_EQ(pic.cropX, 10);
  EXPECT_EQ(pic.cropY, 20);
  EXPECT_EQ(pic.cropW, 300);
  EXPECT_EQ(pic.cropH, 200);
  // Offsets push the window, clamped inside the picture.
  p.clap = heifClap{300, 0, 200, 0, 1000, 1, -7, 0};
  p.applyAperture(pic);
  EXPECT_EQ(pic.cropX, 20);
  EXPECT_EQ(pic.cropY, 13);
}

}  // namespace
}  // namespace lumen
