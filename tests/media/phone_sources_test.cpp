// The phone-side thumbnail, preview and poster sources of a session against
// the simulated phone, with the media layer installed: the phone's own
// thumbnail cache and video stills laid out under PhotoData as the phone
// keeps them, files made by ImageMagick, heif-enc and ffmpeg, the size limits
// of each source and the order in which they are tried, and the poster of a
// large video decoded from its three pieces.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../library/sim_device.h"
#include "frame/errcode.h"
#include "library/device_afc.h"
#include "library/media_services.h"
#include "media/converters.h"
#include "media/image_codecs.h"
#include "media/media_services.h"
#include "media/mp4parse.h"
#include "box_writer.h"
#include "movie_fixtures.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;
using namespace lumen::testing;

constexpr int64_t MiB = 1 << 20;

// A simulated phone serving the folder "media", the environment pointed at
// it, and its sessions opened with the media layer's services.
struct phone {
  // The folder name in the scenario must match the prefix of the files below and the one that at()
  // adds, or the phone would serve an empty tree. The .keep file is there to create the DCIM
  // folder.
  phone() {
    SimOptions o;
    o.scenario = R"({"phones": [{"UDID": "00008110-001A2B3C4D5E6F70", "media_root": "media",
                                 "paired": {"pair_record_out": "pr.plist"}}]})";
    o.files = {{"media/DCIM/100APPLE/.keep", ""}};
    sim = std::make_unique<SimPhone>(std::move(o));
    useSimPhone(*sim);
    // `media` can be used here although it is declared last: default member initialisers run
    // before the constructor's body.
    installSessionOpening(defaultTargetFinders(), media);
  }
  // The pair record folder is a process-wide setting, so it is cleared for the tests that follow.
  ~phone() { setSystemPairRecordDir(""); }

  // Turns a path on the phone, given without the leading slash, into a path on this machine. The
  // parent folders are created on the way, so a test can write to a new folder at once.
  std::string at(const std::string& rel) const {
    std::string p = sim->path("media/" + rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    return p;
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // session reads it.
  void put(const std::string& rel, const Bytes& data) const {
    std::ofstream(at(rel), std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<std::streamsize>(data.size()));
  }
  // A file of `size` bytes that starts with `data` (the rest is a hole).
  void putSized(const std::string& rel, const Bytes& data, int64_t size) const {
    // Order matters: put() truncates the file to `data`, then the resize extends it with zero
    // bytes. A hole takes almost no disk space, which makes videos of hundreds of MiB affordable.
    put(rel, data);
    std::filesystem::resize_file(at(rel), static_cast<uintmax_t>(size));
  }
  // Passes `media` as it is at this moment, so a test that wants a session without the media layer
  // clears it before calling.
  std::shared_ptr<afcDevice> open() const { return openSimDevice(systemClock(), media); }

  std::unique_ptr<SimPhone> sim;
  // What the sessions decode with; null opens them without the media layer.
  std::shared_ptr<const mediaServices> media = mediaLayerServices();
};

// A JPEG of w by h made by ImageMagick.
Bytes jpegOf(int w, int h) {
  // The size is part of the name because fixtures are found by name. The "jpeg:" prefix sets the
  // format whatever the ending of the path handed to the callback.
  std::string path = fixture("grad-" + std::to_string(w) + "x" + std::to_string(h) + ".jpg", [&](const std::string& t) {
    return runTool({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "gradient:red-blue", "jpeg:" + t})
               .status == 0;
  });
  std::string s = readFileText(path);
  return Bytes(s.begin(), s.end());
}

Bytes pngOf(int w, int h) {
  // The same scheme as for the JPEG, with other colours and the ending .png, so the two kinds
  // never share a fixture.
  std::string path = fixture("grad-" + std::to_string(w) + "x" + std::to_string(h) + ".png", [&](const std::string& t) {
    return runTool({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "gradient:green-white", "png:" + t})
               .status == 0;
  });
  std::string s = readFileText(path);
  return Bytes(s.begin(), s.end());
}

Bytes heicOf(bool withThumb) {
  // 8 bits per channel: heif-enc codes a deeper PNG in 10-bit HEVC.
  std::string png = fixture("heic-src-8bit.png", [](const std::string& t) {
    // The seed fixes the random plasma, and "png24:" writes plain 8-bit RGB without an alpha
    // channel.
    return runTool({"convert", "-size", "640x480", "-seed", "3", "plasma:fractal", "-depth", "8", "png24:" + t})
               .status == 0;
  });
  // Each variant has its own name; with a shared one, the second call could get the file made for
  // the first.
  std::string name = withThumb ? "with-thumb-8bit.heic" : "no-thumb-8bit.heic";
  std::string path = fixture(name, [&](const std::string& t) {
    std::vector<std::string> argv{"heif-enc", "-q", "60"};
    // Embeds a thumbnail with a longer side of 160 pixels, which makes 160 by 120 from the 640 by
    // 480 source.
    if (withThumb) argv.insert(argv.end(), {"-t", "160"});
    argv.insert(argv.end(), {"-o", t, png});
    return runTool(argv).status == 0;
  });
  std::string s = readFileText(path);
  return Bytes(s.begin(), s.end());
}

// A HEIF padded with a trailing "free" box to `size` bytes (still a valid file).
Bytes padHEIF(Bytes heif, int64_t size) {
  // The padding includes the new box's own 8-byte header, so `size` must exceed the HEIF by at
  // least 8 bytes. The box then ends exactly at the end of the file and a parser finds no stray
  // bytes.
  int64_t pad = size - static_cast<int64_t>(heif.size());
  std::string hdr = be32(static_cast<uint32_t>(pad)) + "free";
  heif.insert(heif.end(), hdr.begin(), hdr.end());
  heif.resize(static_cast<size_t>(size), 0);
  return heif;
}

// Adds zero bytes after the end of the image, where decoders no longer look. This gives a file of
// a chosen size whose real image is still known; a `size` below that of the data would cut it.
Bytes padded(Bytes data, size_t size) {
  data.resize(size, 0);
  return data;
}

TEST(phoneThumbs, OwnThumbnailCandidatesAndSizeFloor) {
  phone p;
  Bytes thumb = jpegOf(256, 342);
  p.put("DCIM/100APPLE/IMG_0001.HEIC", heicOf(false));
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0001.HEIC/5005.JPG", thumb);
  p.put("DCIM/100APPLE/IMG_0003.HEIC", heicOf(false));
  // A usable JPEG lies beside the tiny one, so the refusal below proves that a too small
  // "5005.JPG" ends the search.
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0003.HEIC/5005.JPG", jpegOf(20, 20));
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0003.HEIC/4032.JPG", jpegOf(300, 400));
  p.put("DCIM/100APPLE/IMG_0004.HEIC", heicOf(false));
  // The text file has to be skipped, and the lower-case ending below shows that case does not
  // matter.
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0004.HEIC/notes.txt", {'x'});
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0004.HEIC/4032.jpg", jpegOf(300, 400));
  // One byte is no video, so a thumbnail for this clip can come only from the folder of the still
  // with the same number.
  p.put("DCIM/100APPLE/IMG_0002.MOV", {0});
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0002.HEIC/5005.JPG", jpegOf(120, 90));
  auto d = p.open();
  ASSERT_TRUE(d);
  auto ctx = Context::background();

  auto t = d->DeviceCachedThumb(ctx, "/DCIM/100APPLE/IMG_0001.HEIC");
  ASSERT_TRUE(t) << t.error().text();
  // The phone's file is handed on byte for byte, not encoded again.
  EXPECT_EQ(t->data, thumb);
  EXPECT_EQ(t->width, 256);
  EXPECT_EQ(t->height, 342);
  // A 20 by 20 "5005.JPG" is no thumbnail, and no other file is tried.
  auto small = d->DeviceCachedThumb(ctx, "/DCIM/100APPLE/IMG_0003.HEIC");
  ASSERT_FALSE(small);
  EXPECT_TRUE(is(small.error(), errNoThumbnail()));
  // Without "5005.JPG" the first JPEG in the folder serves.
  auto other = d->DeviceCachedThumb(ctx, "/DCIM/100APPLE/IMG_0004.HEIC");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->height, 400);
  // A clip without a folder of its own borrows its still's.
  auto clip = d->DeviceCachedThumb(ctx, "/DCIM/100APPLE/IMG_0002.MOV");
  ASSERT_TRUE(clip) << clip.error().text();
  EXPECT_EQ(clip->width, 120);
  // Neither a photo nor a thumbnail folder exists for this path, and the answer is still the
  // ordinary "no thumbnail" error.
  auto none = d->DeviceCachedThumb(ctx, "/DCIM/100APPLE/IMG_0099.JPG");
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), errNoThumbnail()));
  d->Close();
}

TEST(phoneThumbs, BatchSpreadsOverLanesAndDropsSmallOnes) {
  phone p;
  std::vector<std::string> paths;
  for (int i = 1; i <= 5; i++) {
    std::string name = fmt::format("DCIM/100APPLE/IMG_{:04}.JPG", i);
    p.put(name, jpegOf(64, 64));
    // Paths on the phone begin with a slash, while the helper takes them without one.
    paths.push_back("/" + name);
    // The third file's thumbnail is only 256 pixels high.
    if (i != 5) p.put("PhotoData/Thumbnails/V2/" + name + "/5005.JPG", i == 3 ? jpegOf(192, 256) : jpegOf(300, 400));
  }
  auto d = p.open();
  ASSERT_TRUE(d);
  // 300 is the lowest height the caller accepts: files 1, 2 and 4 have 400 and pass, file 3 has
  // 256 and is dropped, file 5 has no thumbnail.
  auto batch = d->DeviceCachedThumbs(Context::background(), paths, 300);
  // Dropped and missing thumbnails do not count as an error of the batch; they are simply absent
  // from the map.
  EXPECT_FALSE(batch.err) << batch.err.text();
  EXPECT_EQ(batch.thumbs.size(), 3u);
  EXPECT_FALSE(batch.thumbs.contains(paths[2]));
  EXPECT_FALSE(batch.thumbs.contains(paths[4]));
  EXPECT_TRUE(batch.thumbs.contains(paths[0]));
  // The work must have gone over at least one extra lane and not only over the session's main
  // connection.
  EXPECT_GE(d->session().laneOpenings(), 1);
  EXPECT_TRUE(d->DeviceCachedThumbs(Context::background(), {}, 0).thumbs.empty());
  d->Close();
}

TEST(phoneThumbs, VideoPreviewStillCandidatesInOrder) {
  phone p;
  // The two stills have swapped sides, so their bytes differ and a mix-up of the sources would
  // show.
  Bytes meta = jpegOf(160, 90), key = jpegOf(90, 160);
  p.put("DCIM/100APPLE/IMG_0002.MOV", {0});
  // This still replaces the video's ending with .JPG, while the key frame below sits in a folder
  // named after the whole file name, ending included.
  p.put("PhotoData/Metadata/DCIM/100APPLE/IMG_0002.JPG", meta);
  p.put("DCIM/100APPLE/IMG_0005.MP4", {0});
  p.put("PhotoData/Thumbnails/VideoKeyFrames/DCIM/100APPLE/IMG_0005.MP4/LocalVideoKeyFrame.jpg", key);
  auto d = p.open();
  ASSERT_TRUE(d);
  auto v = d->mainView();
  auto ctx = Context::background();
  auto a = v->VideoPreviewImage(ctx, "/DCIM/100APPLE/IMG_0002.MOV");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, meta);
  auto b = v->VideoPreviewImage(ctx, "/DCIM/100APPLE/IMG_0005.MP4");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, key);
  // The first path has no still of either kind. The second is a photo, and although the still for
  // number 0002 exists, it is not used, since this source answers for videos only.
  for (const char* path : {"/DCIM/100APPLE/IMG_0006.MOV", "/DCIM/100APPLE/IMG_0002.HEIC"}) {
    auto n = v->VideoPreviewImage(ctx, path);
    ASSERT_FALSE(n) << path;
    EXPECT_TRUE(is(n.error(), errNoThumbnail()));
  }
  // The fast path of a video takes the still when the phone has no thumbnail.
  auto fast = d->FastThumbnailTyped(ctx, "/DCIM/100APPLE/IMG_0002.MOV");
  ASSERT_TRUE(fast) << fast.error().text();
  EXPECT_EQ(fast->data, meta);
  // "ready" marks bytes that are an image already, unlike the assembled HEVC of the limits test,
  // which still has to be decoded.
  EXPECT_EQ(fast->kind, fastThumbKind::ready);
  d->Close();
}

TEST(phoneThumbs, FastAndFullSourcesKeepTheirLimits) {
  phone p;
  Bytes png = pngOf(40, 30), jpeg = jpegOf(300, 300);
  // 100 KiB fits in the fast path's 128 KiB head and 200 KiB does not, so the second PNG is left
  // to the full path.
  p.put("DCIM/100APPLE/IMG_0010.PNG", padded(png, 100 * 1024));
  p.put("DCIM/100APPLE/IMG_0011.PNG", padded(png, 200 * 1024));
  p.put("DCIM/100APPLE/IMG_0012.JPG", padded(jpeg, 600 * 1024));
  p.put("DCIM/100APPLE/IMG_0013.JPG", padded(jpeg, 5 * MiB));
  p.put("DCIM/100APPLE/IMG_0014.JPG", padded(jpeg, 12 * MiB));
  p.put("DCIM/100APPLE/IMG_0015.HEIC", padHEIF(heicOf(false), 3 * MiB));
  p.put("DCIM/100APPLE/IMG_0016.HEIC", padHEIF(heicOf(true), 20 * MiB));
  p.put("DCIM/100APPLE/IMG_0017.HEIC", padHEIF(heicOf(false), 20 * MiB));
  auto d = p.open();
  ASSERT_TRUE(d);
  auto ctx = Context::background();
  // Reads the padded file back from disk, to compare results with the whole file and not only with
  // the image at its start.
  auto file = [&](const char* name) {
    std::string s = readFileText(p.at(std::string("DCIM/100APPLE/") + name));
    return Bytes(s.begin(), s.end());
  };

  auto small = d->FastThumbnailTyped(ctx, "/DCIM/100APPLE/IMG_0010.PNG");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->data.size(), 100u * 1024);
  auto big = d->FastThumbnail(ctx, "/DCIM/100APPLE/IMG_0011.PNG");
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), errNoThumbnail()));
  auto bigFull = d->Thumbnail(ctx, "/DCIM/100APPLE/IMG_0011.PNG");
  ASSERT_TRUE(bigFull) << bigFull.error().text();
  EXPECT_EQ(*bigFull, file("IMG_0011.PNG"));

  // Both sizes are under the photo limit, so the whole file comes back, padding included.
  for (const char* name : {"IMG_0012.JPG", "IMG_0013.JPG"}) {
    auto t = d->Thumbnail(ctx, std::string("/DCIM/100APPLE/") + name);
    ASSERT_TRUE(t) << name << ": " << t.error().text();
    EXPECT_EQ(*t, file(name)) << name;
  }
  // Over the photo limit: the JPEG found in the first 1 MiB.
  auto huge = d->Thumbnail(ctx, "/DCIM/100APPLE/IMG_0014.JPG");
  ASSERT_TRUE(huge) << huge.error().text();
  // The result is the bare JPEG without the zero padding, so the search has to find the image's
  // real end and not just cut the head off.
  EXPECT_EQ(*huge, jpeg);
  // The fast path finds the same JPEG in its 128 KiB head.
  auto fastJ = d->FastThumbnail(ctx, "/DCIM/100APPLE/IMG_0014.JPG");
  ASSERT_TRUE(fastJ);
  EXPECT_EQ(*fastJ, jpeg);

  auto heic3 = d->Thumbnail(ctx, "/DCIM/100APPLE/IMG_0015.HEIC");
  ASSERT_TRUE(heic3) << heic3.error().text();
  // Under the limit a HEIC is returned whole, even though it has no embedded thumbnail.
  EXPECT_EQ(*heic3, file("IMG_0015.HEIC"));
  // A 20 MiB HEIC with an embedded thumbnail gives the assembled thumbnail,
  // which the built-in decoder turns into a JPEG.
  auto heic20 = d->Thumbnail(ctx, "/DCIM/100APPLE/IMG_0016.HEIC");
  ASSERT_TRUE(heic20) << heic20.error().text();
  // Far less than the 20 MiB of the file, so this cannot be the photo itself.
  EXPECT_LT(heic20->size(), 2u * MiB);
  auto typed = d->FastThumbnailTyped(ctx, "/DCIM/100APPLE/IMG_0016.HEIC");
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(typed->kind, fastThumbKind::assembledHEVC);
  // Both paths must assemble the same bytes, so a caller can treat them alike.
  EXPECT_EQ(typed->data, *heic20);
  auto decoded = d->DecodeAssembledThumb(typed->data, "IMG_0016.HEIC", 120);
  ASSERT_TRUE(decoded) << decoded.error().text();
  auto cfg = decodeImageConfig(*decoded);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->format, "jpeg");
  // 160 is the width of the embedded thumbnail. The photo is 640 wide, so the picture was decoded
  // from the thumbnail.
  EXPECT_EQ(cfg->width, 160);
  // Without one: the general path finds nothing it may return.
  auto noThumb = d->Thumbnail(ctx, "/DCIM/100APPLE/IMG_0017.HEIC");
  // Too large to return whole and with no thumbnail inside, so nothing is left to give. Sending
  // the 20 MiB file instead would break the limit.
  ASSERT_FALSE(noThumb);
  EXPECT_TRUE(is(noThumb.error(), errNoThumbnail()));
  auto fastNone = d->FastThumbnailTyped(ctx, "/DCIM/100APPLE/IMG_0017.HEIC");
  ASSERT_FALSE(fastNone);
  EXPECT_TRUE(is(fastNone.error(), errNoThumbnail()));
  d->Close();
}

TEST(phoneThumbs, OnDemandPosterLimits) {
  phone p;
  // Three bytes and a hole are enough, as this source returns the file without decoding it. The
  // two sizes lie on either side of its limit.
  p.putSized("DCIM/100APPLE/IMG_0020.MOV", {1, 2, 3}, 150 * MiB);
  p.putSized("DCIM/100APPLE/IMG_0021.MOV", {1, 2, 3}, 250 * MiB);
  p.put("DCIM/100APPLE/notes.txt", {'t'});
  auto d = p.open();
  ASSERT_TRUE(d);
  auto ctx = Context::background();
  auto whole = d->BigThumb(ctx, "/DCIM/100APPLE/IMG_0020.MOV");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), static_cast<size_t>(150 * MiB));
  // A video that is too large and a file that is no video give the same error, so callers need
  // only one check.
  for (const char* path : {"/DCIM/100APPLE/IMG_0021.MOV", "/DCIM/100APPLE/notes.txt"}) {
    auto r = d->BigThumb(ctx, path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(is(r.error(), errNoThumbnail())) << path;
  }
  d->Close();
}

// `src` (an MP4 whose movie box follows its media data) grown to `size`
// bytes: the media data box is extended with a hole, so every sample keeps
// its offset, and the movie box moves to the very end.
void growMovie(const std::string& src, const std::string& dst, int64_t size) {
  // The ASSERT macros need a function that returns void, and a failed one leaves only this
  // function, not the test that called it.
  std::string f = readFileText(src);
  auto boxes = splitBoxes(view(f));
  ASSERT_TRUE(boxes);
  std::string head, moov;
  size_t pos = 0;
  int64_t mdatOff = -1;
  for (const auto& b : *boxes) {
    // Box length is measured from the end of the payload back to `pos`, which covers the header
    // whatever its length. This relies on the payloads pointing into `f` and on the boxes
    // following each other without gaps.
    size_t boxLen = static_cast<size_t>(b.payload.data() + b.payload.size() - reinterpret_cast<const uint8_t*>(f.data())) - pos;
    // The moov is kept apart and everything else goes to `head` in its old order. mdatOff is later
    // used as an index into `head`, which is right only while the moov comes after the mdat.
    if (b.typ == "moov") moov = f.substr(pos, boxLen);
    else if (b.typ == "mdat") mdatOff = static_cast<int64_t>(pos), head += f.substr(pos, boxLen);
    else head += f.substr(pos, boxLen);
    pos += boxLen;
  }
  ASSERT_GE(mdatOff, 0);
  ASSERT_FALSE(moov.empty());
  // The media box now reaches from its old start to the new place of the moov. For 500 MiB that is
  // 500 MiB less the moov and the bytes before the mdat.
  int64_t mdatLen = size - static_cast<int64_t>(moov.size()) - mdatOff;
  // The length goes into the 4-byte size field at the start of the box, so the grown box must stay
  // below 4 GiB.
  std::string len = be32(static_cast<uint32_t>(mdatLen));
  head.replace(static_cast<size_t>(mdatOff), 4, len);
  {
    // The block closes the stream before the file is resized; otherwise buffered bytes could still
    // be unwritten at that moment.
    std::ofstream out(dst, std::ios::binary);
    out << head;
  }
  // Stretch first, append after: the hole fills the space up to where the moov must start, and
  // append mode then puts the moov right behind it, so that the file ends at exactly `size`.
  std::filesystem::resize_file(dst, static_cast<uintmax_t>(size - static_cast<int64_t>(moov.size())));
  std::ofstream(dst, std::ios::binary | std::ios::app) << moov;
}

TEST(phoneThumbs, PosterPartsOfALargeVideoDecodeToAPoster) {
  phone p;
  std::string src = movieFixture("hvc1-end.mov", movieRecipe{});
  growMovie(src, p.at("DCIM/100APPLE/IMG_0030.MOV"), 500 * MiB);
  // A failed check inside growMovie does not stop this test, so make sure here that the large file
  // was really built.
  ASSERT_EQ(std::filesystem::file_size(p.at("DCIM/100APPLE/IMG_0030.MOV")), static_cast<uintmax_t>(500 * MiB));
  // Nothing but zero bytes, so there is no moov to find anywhere.
  p.putSized("DCIM/100APPLE/IMG_0031.MOV", {0}, 60 * MiB);
  // Movie box at the front: the pieces cannot be decoded.
  movieRecipe front;
  front.faststart = true;
  std::string f = readFileText(movieFixture("hvc1-front-plain.mp4", front));
  p.putSized("DCIM/100APPLE/IMG_0032.MP4", Bytes(f.begin(), f.end()), 100 * MiB);
  // AVC, with no system converter on this machine.
  movieRecipe avc;
  avc.codec = "libx264";
  growMovie(movieFixture("avc.mp4", avc), p.at("DCIM/100APPLE/IMG_0033.MP4"), 80 * MiB);
  auto d = p.open();
  ASSERT_TRUE(d);
  auto v = d->mainView();
  auto ctx = Context::background();

  // The pieces cover 0 to 1 MiB, 484 to 500 MiB and 1 to 32 MiB, which is 48 MiB read instead of
  // 500. The moov is in the tail piece, and the samples kept their offsets near the start, so the
  // first and third pieces hold them.
  auto parts = v->VideoPosterParts(ctx, "/DCIM/100APPLE/IMG_0030.MOV");
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(parts->size, 500 * MiB);
  // The order is fixed as head, tail, then the stretch after the head, so the offsets do not
  // ascend.
  ASSERT_EQ(parts->parts.size(), 3u);
  EXPECT_EQ(parts->parts[0].off, 0);
  EXPECT_EQ(parts->parts[0].data.size(), static_cast<size_t>(MiB));
  EXPECT_EQ(parts->parts[1].off, 500 * MiB - 16 * MiB);
  EXPECT_EQ(parts->parts[1].data.size(), static_cast<size_t>(16 * MiB));
  EXPECT_EQ(parts->parts[2].off, MiB);
  EXPECT_EQ(parts->parts[2].data.size(), static_cast<size_t>(31 * MiB));

  std::vector<filePiece> pieces;
  // Each piece carries its offset in the file, which lets the decoder read by file position
  // although most of the file is absent.
  for (auto& part : parts->parts) pieces.push_back({part.off, part.data});
  auto jpeg = decodeVideoParts(parts->size, pieces, "IMG_0030.MOV", 768,
                               [](const sampleReadFn& readAt, int64_t size, int px) {
                                 return hevcPosterFromReadAt(readAt, size, px);
                               });
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  auto cfg = decodeImageConfig(*jpeg);
  ASSERT_TRUE(cfg);
  // The 768 asked for is more than this small movie has, and the poster is not enlarged to reach
  // it.
  EXPECT_EQ(cfg->width, 160);
  EXPECT_EQ(cfg->height, 96);

  for (const char* path : {"/DCIM/100APPLE/IMG_0031.MOV", "/DCIM/100APPLE/IMG_0032.MP4",
                           "/DCIM/100APPLE/IMG_0033.MP4", "/DCIM/100APPLE/notes.txt"}) {
    // The source itself has to refuse these, with the error that means "no thumbnail". The text
    // file was never put on this phone, so a missing path is covered as well.
    auto r = v->VideoPosterParts(ctx, path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(is(r.error(), errNoThumbnail())) << path << ": " << r.error().text();
  }
  d->Close();
}

TEST(phoneThumbs, DecodersGoThroughTheMediaLayer) {
  phone p;
  auto d = p.open();
  ASSERT_TRUE(d);
  // A PNG at a height; a whole small movie to a poster.
  auto png = d->DecodeThumb(pngOf(400, 300), "IMG_0001.PNG", 150);
  ASSERT_TRUE(png) << png.error().text();
  auto cfg = decodeImageConfig(*png);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->format, "jpeg");
  EXPECT_EQ(cfg->height, 150);
  // Only the rotation differs from the default recipe, so it is built in place; the file name must
  // be its own, or another movie's fixture could be used.
  std::string movie = readFileText(movieFixture("hvc1-rot90.mov", [] {
    movieRecipe s;
    s.rotation = 90;
    return s;
  }()));
  // No file with this path exists on the phone: the poster comes from the bytes passed in.
  auto poster = d->DecodePoster(Bytes(movie.begin(), movie.end()), "/DCIM/100APPLE/IMG_0040.MOV", 100);
  ASSERT_TRUE(poster) << poster.error().text();
  cfg = decodeImageConfig(*poster);
  ASSERT_TRUE(cfg);
  // The unrotated movie gives 160 by 96; here the sides are swapped, which shows that the rotation
  // stored in the movie was applied.
  EXPECT_EQ(cfg->width, 96);
  EXPECT_EQ(cfg->height, 160);
  d->Close();
}

TEST(phoneThumbs, WithoutTheMediaLayerEverySourceHasNothing) {
  phone p;
  // Both a cached thumbnail and a HEIC with an embedded one are present, so an empty answer can
  // come only from the missing media layer.
  p.put("PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0001.HEIC/5005.JPG", jpegOf(256, 342));
  p.put("DCIM/100APPLE/IMG_0001.HEIC", heicOf(true));
  // This has to happen before open(), which hands the services to the session.
  p.media = nullptr;
  auto d = p.open();
  ASSERT_TRUE(d);
  auto ctx = Context::background();
  auto own = d->DeviceCachedThumb(ctx, "/DCIM/100APPLE/IMG_0001.HEIC");
  ASSERT_FALSE(own);
  EXPECT_TRUE(is(own.error(), errNoThumbnail()));
  auto fast = d->FastThumbnailTyped(ctx, "/DCIM/100APPLE/IMG_0001.HEIC");
  ASSERT_FALSE(fast);
  EXPECT_TRUE(is(fast.error(), errNoThumbnail()));
  // Without a decoder, the two meaningless bytes give the same "no thumbnail" error as the sources
  // above.
  EXPECT_TRUE(is(d->DecodeThumb({1, 2}, "x.png", 100).error(), errNoThumbnail()));
  d->Close();
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

TEST(phoneThumbs, PosterPartsAreForCabledSessionsOnly) {
  SimOptions o;
  // This scenario differs from that of the `phone` helper: the device is reached over the network.
  // Port 0 lets the system pick a free port.
  o.scenario = R"({"phones": [{"UDID": "00008110-001A2B3C4D5E6F70", "connection": "Network",
                               "network_address": "127.0.0.87", "listen": {"address": "127.0.0.87", "port": 0},
                               "media_root": "media", "paired": {"pair_record_out": "pr.plist"}}]})";
  // Creates the DCIM folder on disk, which growMovie needs because it does not create folders
  // itself.
  o.files = {{"media/DCIM/100APPLE/.keep", ""}};
  SimPhone sim(std::move(o));
  useSimPhone(sim);
  installSessionOpening(defaultTargetFinders(), mediaLayerServices());
  // The same movie gives its pieces over a cable in the test of the large video, so here the kind
  // of connection is what should make the difference.
  std::string src = movieFixture("hvc1-end.mov", movieRecipe{});
  std::string dst = sim.path("media/DCIM/100APPLE/IMG_0030.MOV");
  growMovie(src, dst, 100 * MiB);
  auto d = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders(), systemClock(), mediaLayerServices());
  // A machine on which this connection cannot be set up skips the test, as that says nothing about
  // the posters.
  if (!d) GTEST_SKIP() << "no network session with the simulated phone: " << d.error().text();
  // Confirm that the session really runs over the network; over a cable the refusal below would
  // prove something else.
  ASSERT_TRUE((*d)->Info().Wifi);
  auto r = (*d)->mainView()->VideoPosterParts(Context::background(), "/DCIM/100APPLE/IMG_0030.MOV");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNoThumbnail()));
  (*d)->Close();
  // No `phone` object exists here to do this in its destructor, so the process-wide setting is
  // cleared by hand.
  setSystemPairRecordDir("");
}

}  // namespace
}  // namespace lumen
