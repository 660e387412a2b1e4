// The preview-image cache over a fake device behind a device worker, with
// originals made by ImageMagick, exiftool and heif-enc: white behind
// transparency, EXIF orientation, one build for two callers, the kinds
// that get no preview or no conversion, and the built-in HEIF conversion.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "../worker/worker_testutil.h"
#include "media/image_codecs.h"
#include "media/original_cache.h"
#include "media/preview_image.h"
#include "movie_fixtures.h"
#include "tests/frame/scoped_env.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// Runs the steps in order to build a fixture file and returns its bytes. A later step may edit the
// output of an earlier one in place, since each "OUT" stands for the same path. The first tool
// that fails ends the build.
Bytes made(const std::string& name, const std::vector<std::vector<std::string>>& steps) {
  std::string s = readFileText(fixture(name, [&](const std::string& t) {
    // Each step is copied because the placeholders are replaced inside it. Only a whole argument
    // matches, so a path that merely contains "OUT" is left alone.
    for (auto argv : steps) {
      for (auto& a : argv) {
        if (a == "OUT") a = t;
        // The prefix tells ImageMagick the format, so the extension of the path it is given does
        // not matter.
        if (a == "png:OUT") a = "png:" + t;
        if (a == "jpeg:OUT") a = "jpeg:" + t;
      }
      if (runTool(argv).status != 0) return false;
    }
    return true;
  }));
  return Bytes(s.begin(), s.end());
}

class PreviewImage : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = std::make_shared<fakeDevice>();
    // Serves the bytes registered by item() in pieces of 256 KiB: 600 KiB would arrive as 256, 256
    // and 88. The count goes up before the lookup, so a request for an unknown path is counted as
    // well.
    dev->download = [this](const Context&, const std::string& path, int64_t, const byteSink& sink) -> Result<> {
      downloads++;
      auto it = files.find(path);
      if (it == files.end()) return fail(newError("object not found"));
      for (size_t at = 0; at < it->second.size(); at += 256 << 10)
        TRY(sink(std::span<const uint8_t>(it->second).subspan(at, std::min<size_t>(256 << 10, it->second.size() - at))));
      return ok();
    };
    w = startWorker();
    connect(*w, dev);
    originals = std::make_unique<previewCache>(w, nullptr, dir / "preview");
    cache = std::make_unique<previewImageCache>(w, originals.get(), nullptr, dir / "preview-image");
  }
  // The worker is stopped while the members still exist. The download callback reads files and
  // downloads, which are destroyed before the worker pointer.
  void TearDown() override { w->stop(); }
  // Makes the file known to the fake device and returns the matching listing entry. The size is
  // taken before the bytes are moved away, and using a name again replaces its earlier content.
  MediaFile item(const std::string& name, Bytes data) {
    MediaFile f;
    f.ID = "/DCIM/100APPLE/" + name;
    f.Name = name;
    f.Size = int64_t(data.size());
    files[f.ID] = std::move(data);
    return f;
  }

  tempDir dir;
  std::shared_ptr<fakeDevice> dev;
  std::shared_ptr<deviceWorker> w;
  std::map<std::string, Bytes> files;
  std::atomic<int> downloads{0};
  // The image cache holds a plain pointer to this one, so it must be declared first: members are
  // destroyed in reverse order, and the cache then goes before what it points to.
  std::unique_ptr<previewCache> originals;
  std::unique_ptr<previewImageCache> cache;
};

TEST_F(PreviewImage, TransparentPNGOnWhiteOnceForTwoCallers) {
  Bytes png = made("half-clear-100x80.png", {{"convert", "-size", "100x80", "xc:none", "-fill", "red", "-draw",
                                              "rectangle 0,0 49,79", "png:OUT"}});
  auto f = item("IMG_0001.PNG", png);
  // The two calls may overlap or run one after the other. Either way one download must do, because
  // the second caller joins the running build or finds its result.
  auto a = std::async(std::launch::async, [&] { return cache->Get(Context::background(), f); });
  auto b = std::async(std::launch::async, [&] { return cache->Get(Context::background(), f); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(downloads, 1);
  auto img = decodeImage(*ra);
  ASSERT_TRUE(img);
  // The red half covers columns 0 to 49, so column 90 was clear and column 10 is red. The bounds
  // are loose because the preview is a JPEG and its colours shift a little.
  const uint8_t* clear = img->row(40) + 90 * 4;
  EXPECT_GT(clear[0], 240);
  EXPECT_GT(clear[1], 240);
  EXPECT_GT(clear[2], 240);
  const uint8_t* red = img->row(40) + 10 * 4;
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);
  EXPECT_TRUE(std::filesystem::exists(cache->dir() + "/" + previewKey(f.ID) + ".jpg"));
  // Held now: no second build.
  ASSERT_TRUE(cache->Get(Context::background(), f));
  EXPECT_EQ(downloads, 1);
}

TEST_F(PreviewImage, RotatedJPEGComesUpright) {
  Bytes jpeg = made("orient6-4032x3024.jpg", {{"convert", "-size", "4032x3024", "gradient:red-blue", "-quality", "40",
                                               "jpeg:OUT"},
                                              {"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", "OUT"}});
  auto r = cache->Get(Context::background(), item("IMG_0002.JPG", jpeg));
  ASSERT_TRUE(r) << r.error().text();
  auto cfg = decodeImageConfig(*r);
  ASSERT_TRUE(cfg);
  // The longer side is brought to 720, giving 720x540, and orientation 6 then swaps the sides.
  EXPECT_EQ(cfg->width, 540);
  EXPECT_EQ(cfg->height, 720);
}

TEST_F(PreviewImage, KindsWithoutPreviewOrConversion) {
  // Ten zero bytes are no movie, yet the error speaks of the kind of file and not of broken data:
  // the file is turned away without being decoded.
  auto mov = cache->Get(Context::background(), item("IMG_0003.MOV", Bytes(10)));
  ASSERT_FALSE(mov);
  EXPECT_EQ(mov.error().text(), "IMG_0003.MOV is not an image; the device thumbnail is enough");
  // The lower-case extension must be recognised too.
  auto png = cache->GetOriginal(Context::background(), item("IMG_0004.png", Bytes(10)));
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().text().ends_with("can be shown by the browser; no conversion needed"));
  // A HEIC whose head holds no JPEG at all.
  Bytes heic = made("preview-plain.heic", {{"convert", "-size", "320x240", "gradient:green-white", "-depth", "8",
                                            "png24:" + fixtureDir() + "/preview-plain-src.png"},
                                           {"heif-enc", "-q", "50", "-o", "OUT", fixtureDir() + "/preview-plain-src.png"}});
  auto none = cache->Get(Context::background(), item("IMG_0005.HEIC", heic));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no embedded preview larger than the device thumbnail");
  // Its full-size conversion, by the built-in HEIF decoder on this machine.
  auto full = cache->GetOriginal(Context::background(), item("IMG_0005.HEIC", heic));
  ASSERT_TRUE(full) << full.error().text();
  auto cfg = decodeImageConfig(*full);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->width, 320);
  // The full-size result has its own suffix, so it cannot overwrite the preview stored under the
  // same key.
  EXPECT_TRUE(std::filesystem::exists(cache->dir() + "/" + previewKey("/DCIM/100APPLE/IMG_0005.HEIC") + ".full.jpg"));
  cache->Purge();
  // Purge removes the directory itself, not just the files in it.
  EXPECT_FALSE(std::filesystem::exists(cache->dir()));
}

}  // namespace
}  // namespace lumen
