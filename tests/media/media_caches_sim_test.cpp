// Thumbnails, posters and the seekable video stream end to end: the
// simulated phone's session behind a device worker, files made by
// ImageMagick and ffmpeg (a moov-at-end movie), the phone's own thumbnails
// laid out under PhotoData as the phone keeps them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../library/sim_device.h"
#include "../worker/worker_testutil.h"
#include "frame/errcode.h"
#include "library/device_afc.h"
#include "media/image_codecs.h"
#include "media/media_services.h"
#include "media/thumb.h"
#include "media/videostream.h"
#include "tests/frame/scoped_env.h"
#include "movie_fixtures.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;
using namespace lumen::testing;

// Copies the text into a Bytes buffer, so fixture files can go straight to put() and be compared
// byte for byte with what the caches and the stream return.
Bytes fileBytes(const std::string& path) {
  std::string s = readFileText(path);
  return Bytes(s.begin(), s.end());
}

// Runs ImageMagick with the caller's arguments and returns the JPEG it made. The "jpeg:" prefix
// sets the output format whatever the temporary path's extension is; a non-zero exit status makes
// the callback return false.
Bytes magick(const std::string& name, const std::vector<std::string>& args) {
  return fileBytes(fixture(name, [&](const std::string& t) {
    std::vector<std::string> argv{"convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("jpeg:" + t);
    return runTool(argv).status == 0;
  }));
}

// Call order matters: construct, put() the files, then start(). Caches and streams that take w are
// declared after this object in each test, so they are destroyed before the device is closed and
// the worker stopped.
struct simPhoneWorker {
  simPhoneWorker() {
    SimOptions o;
    o.scenario = R"({"phones": [{"UDID": "00008110-001A2B3C4D5E6F70", "media_root": "media",
                                 "paired": {"pair_record_out": "pr.plist"}}]})";
    o.files = {{"media/DCIM/100APPLE/.keep", ""}};
    sim = std::make_unique<SimPhone>(std::move(o));
    useSimPhone(*sim);
    installSessionOpening(defaultTargetFinders(), mediaLayerServices());
  }
  // A failed ASSERT_TRUE returns from start() alone, not from the test, and leaves w null. That is
  // why each test asserts p.w right after calling it.
  void start() {
    auto d = openSimDevice(systemClock(), mediaLayerServices());
    ASSERT_TRUE(d);
    w = startWorker();
    connect(*w, d);
  }
  ~simPhoneWorker() {
    if (w) {
      // The device is closed on the worker itself, through its holder, so this has to come before
      // stop(). With w null, start() never got this far and there is nothing to close.
      callVoid(*w, [](deviceHolder& h) -> Result<> {
        if (auto d = h.device()) d->Close();
        h.setDevice(nullptr);
        return ok();
      });
      w->stop();
    }
    setSystemPairRecordDir("");
  }
  // Takes a path below the media root, without a leading slash: "DCIM/100APPLE/IMG_0001.JPG" here
  // is "/DCIM/100APPLE/IMG_0001.JPG" to the caches.
  void put(const std::string& rel, const Bytes& data) const {
    std::string p = sim->path("media/" + rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }

  // Declared before w, so it is destroyed after it.
  std::unique_ptr<SimPhone> sim;
  std::shared_ptr<deviceWorker> w;
  tempDir dir;
};

TEST(MediaCachesSim, ThumbnailsFromThePhoneCacheTheFileAndTheDisk) {
  simPhoneWorker p;
  // The budget is reached through a free function and shared by the caches, so it is reset before
  // any are made; otherwise an earlier test's use could carry over.
  thumbDiskBudget().store(kThumbDiskBudgetInitial);
  Bytes phoneThumb = magick("sim-thumb-256x342.jpg", {"-size", "256x342", "gradient:red-blue"});
  Bytes photo = magick("sim-photo-800x600.jpg", {"-size", "800x600", "plasma:fractal", "-seed", "5"});
  p.put("DCIM/100APPLE/IMG_0001.JPG", photo);
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0001.JPG/5005.JPG", phoneThumb);
  // The same photo as IMG_0001 but with no thumbnail under PhotoData, so this one has to be made
  // from the file.
  p.put("DCIM/100APPLE/IMG_0002.JPG", photo);
  p.start();
  ASSERT_TRUE(p.w);
  auto ctx = Context::background();
  const std::string thumbs = p.dir / "thumbs";
  {
    thumbCache c(p.w, thumbs);
    c.setDevice("00008110-001A2B3C4D5E6F70");
    auto own = c.Get(ctx, "/DCIM/100APPLE/IMG_0001.JPG", 324);
    ASSERT_TRUE(own) << own.error().text();
    // The phone's 342-pixel thumbnail, brought down to the height asked.
    auto ownCfg = decodeImageConfig(own->data);
    ASSERT_TRUE(ownCfg);
    EXPECT_EQ(ownCfg->height, 324);
    // The phone's thumbnail is kept on disk as it came, 342 pixels high, under a key of its own,
    // apart from the 324-pixel result.
    EXPECT_TRUE(c.readDisk(c.deviceThumbKey("/DCIM/100APPLE/IMG_0001.JPG")) == phoneThumb);
    auto decoded = c.Get(ctx, "/DCIM/100APPLE/IMG_0002.JPG", 324);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->ctype, "image/jpeg");
    auto cfg = decodeImageConfig(decoded->data);
    ASSERT_TRUE(cfg);
    EXPECT_LE(cfg->height, 324);
    auto many = c.GetMany(ctx, {"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.JPG"}, 324, false);
    EXPECT_EQ(many.size(), 2u);
  }
  // A new cache over the same folder answers from disk with the phone gone.
  p.sim->stop();
  // The block above has ended, so c and whatever it held in memory are gone. The folder and the
  // UDID are the same as before.
  thumbCache warm(p.w, thumbs);
  warm.setDevice("00008110-001A2B3C4D5E6F70");
  auto again = warm.Get(ctx, "/DCIM/100APPLE/IMG_0002.JPG", 324);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ctype, "image/jpeg");
}

TEST(MediaCachesSim, PostersOfAMoovAtEndMovieAndAPreviewStill) {
  simPhoneWorker p;
  thumbDiskBudget().store(kThumbDiskBudgetInitial);
  movieRecipe recipe;
  recipe.frames = 24;
  Bytes movie = fileBytes(movieFixture("caches-moov-end.mov", recipe));
  Bytes still = magick("sim-still-320x180.jpg", {"-size", "320x180", "gradient:white-black"});
  p.put("DCIM/100APPLE/IMG_0010.MOV", movie);
  p.put("DCIM/100APPLE/IMG_0011.MOV", movie);
  p.put("PhotoData/Metadata/DCIM/100APPLE/IMG_0011.JPG", still);
  p.start();
  ASSERT_TRUE(p.w);
  auto ctx = Context::background();
  thumbCache c(p.w, p.dir / "thumbs");
  c.setDevice("00008110-001A2B3C4D5E6F70");

  // The preview still serves as the thumbnail of a video.
  auto byStill = c.Get(ctx, "/DCIM/100APPLE/IMG_0011.MOV", 180);
  ASSERT_TRUE(byStill) << byStill.error().text();
  // The still is already 180 pixels high, the height asked, so its bytes come back unchanged.
  EXPECT_EQ(byStill->data, still);

  // No still: no thumbnail, but a poster decoded from the movie itself.
  const std::string id = "/DCIM/100APPLE/IMG_0010.MOV";
  // Has to run before GetPoster: once the poster exists, the same Get succeeds with the poster's
  // bytes, as checked below. The failure here must not be remembered against that later call.
  auto plain = c.Get(ctx, id, 324);
  ASSERT_FALSE(plain);
  auto poster = c.GetPoster(ctx, id, 324);
  ASSERT_TRUE(poster) << poster.error().text();
  EXPECT_EQ(poster->ctype, "image/jpeg");
  auto cfg = decodeImageConfig(poster->data);
  ASSERT_TRUE(cfg);
  EXPECT_GT(cfg->width, cfg->height);
  auto later = c.Get(ctx, id, 324);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, poster->data);
  EXPECT_NE(later->data, movie);
}

TEST(MediaCachesSim, VideoStreamReadsAndSeeksThePhonesFile) {
  simPhoneWorker p;
  movieRecipe recipe;
  recipe.frames = 96;
  recipe.size = "640x360";
  Bytes movie = fileBytes(movieFixture("caches-stream.mov", recipe));
  // Padded past a few windows, the movie's index still at its end.
  Bytes big(3 << 20, 0x5a);
  // The movie starts at offset 3 << 20, which is 3,145,728, right after the filler.
  big.insert(big.end(), movie.begin(), movie.end());
  p.put("DCIM/100APPLE/IMG_0020.MOV", big);
  p.start();
  ASSERT_TRUE(p.w);
  MediaFile f;
  f.ID = f.DevPath = "/DCIM/100APPLE/IMG_0020.MOV";
  f.Size = int64_t(big.size());
  videoSegCache segs(16);
  // The stream is given a pointer to segs, so segs is declared first and outlives it.
  videoStream s(Context::background(), p.w, f, videoFileKey("SIM", f), {true, 4 << 20, 2}, &segs);
  // The tail first, as a movie reader looks for the index.
  ASSERT_EQ(*s.Seek(-int64_t(movie.size()), seekEnd), int64_t(3 << 20));
  Bytes tail(movie.size());
  size_t got = 0;
  // A read may return fewer bytes than asked, so each pass offers only the unfilled rest of the
  // buffer.
  while (got < tail.size()) {
    auto r = s.Read(std::span<uint8_t>(tail).subspan(got));
    ASSERT_FALSE(r.err) << r.err.text();
    got += r.n;
  }
  EXPECT_EQ(tail, movie);
  ASSERT_EQ(*s.Seek(0, seekStart), 0);
  Bytes all, buf(200000);
  for (;;) {
    auto r = s.Read(buf);
    // Bytes are appended before the error is looked at, so data arriving together with the end of
    // the file is kept. If reads come back full, the sixteenth starts at byte 3,000,000 and
    // crosses from filler into movie at 3,145,728.
    all.insert(all.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_TRUE(is(r.err, errEndOfFile())) << r.err.text();
      break;
    }
  }
  EXPECT_EQ(all, big);
}

}  // namespace
}  // namespace lumen
