// HEVC glue: NAL splitting and tags (through a fake decoder), real streams
// made by ffmpeg with libx265 decoded and compared with ffmpeg's own
// decoding, the frame scaler's sizes, rotations and edges, colour range in
// the JPEG, and the poster step.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "frame/errcode.h"
#include "media/frame_scale.h"
#include "media/hevc_decoder.h"
#include "media/hevc_poster.h"
#include "media/hevc_sample.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// ---- Annex B streams from ffmpeg, cut into length-prefixed samples ----

struct annexBStream {
  // Parameter sets are kept apart from the samples, as the decoder takes them at construction and
  // feeds them in init().
  hevcParamSets params;
  std::vector<Bytes> samples;  // one access unit each, 4-byte prefixes
};

// The units are views into s, so the stream must outlive them. Bytes before the first start code
// belong to no unit and are dropped.
std::vector<std::span<const uint8_t>> annexBUnits(const Bytes& s) {
  std::vector<std::span<const uint8_t>> units;
  size_t i = 0, start = std::string::npos;
  // Closes the unit opened by the previous start code and trims zeros from its end. A four-byte
  // start code 00 00 00 01 is matched from its second zero, which would leave the first zero
  // attached to the unit before it. No data is lost, since a NAL unit never ends in a zero byte.
  auto flush = [&](size_t end) {
    if (start == std::string::npos) return;
    while (end > start && s[end - 1] == 0) end--;
    units.emplace_back(s.data() + start, end - start);
  };
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      flush(i);
      start = i + 3;
      i += 3;
    } else {
      i++;
    }
  }
  // The last unit has no start code after it, so the end of the stream closes it.
  flush(s.size());
  return units;
}

annexBStream splitAnnexB(const Bytes& stream) {
  annexBStream out;
  out.params.nalLenSize = 4;
  Bytes current;
  for (auto u : annexBUnits(stream)) {
    // The type is the six bits below the forbidden bit: a first byte of 0x26 gives 19.
    int type = (u[0] >> 1) & 0x3F;
    // Types 32 to 34 are the video, sequence and picture parameter sets.
    if (type >= 32 && type <= 34) {
      out.params.paramNals.emplace_back(u.begin(), u.end());
      continue;
    }
    // Types below 32 are slices. The top bit of the first byte after the two-byte header marks the
    // first slice of a picture, so a picture coded as several slices stays in one sample.
    bool firstSlice = type < 32 && u.size() > 2 && (u[2] & 0x80);
    if (firstSlice && !current.empty()) {
      out.samples.push_back(current);
      current.clear();
    }
    // The length is written big-endian in four bytes to agree with the nalLenSize set above; the
    // decoder splits the sample by that value.
    uint32_t n = static_cast<uint32_t>(u.size());
    current.insert(current.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    current.insert(current.end(), u.begin(), u.end());
  }
  // A sample is stored only when the next picture begins, so the last one is stored here.
  if (!current.empty()) out.samples.push_back(current);
  return out;
}

// A raw HEVC stream from ffmpeg's test source.
Bytes ffmpegHEVC(const tempDir& dir, const std::string& name, const std::string& size, int frames,
                 const std::string& pixFmt = "yuv420p", const std::string& extra = "",
                 const std::string& source = "testsrc2") {
  std::string out = dir / name;
  int rc = sh("ffmpeg -v error -y -f lavfi -i " + source + "=size=" + size + ":rate=25 -frames:v " +
              std::to_string(frames) + " -c:v libx265 -x265-params log-level=none -pix_fmt " + pixFmt + " " + extra +
              " -f hevc " + out);
  // ASSERT_EQ returns without a value and cannot be used in a function that has a result. A failed
  // encode is recorded here, and callers still go on to read the output.
  EXPECT_EQ(rc, 0);
  return readBytes(out);
}

// The decoder is destroyed on return while callers go on reading the planes, so the pictures must
// keep their own memory alive.
std::vector<hevcPicturePtr> decodeAll(const annexBStream& s, int threads = 1) {
  hevcDecoder dec(s.params, threads);
  EXPECT_TRUE(dec.init());
  std::vector<hevcPicturePtr> pics;
  for (auto& sample : s.samples) {
    for (auto& p : dec.feedSample(sample)) pics.push_back(p);
  }
  // The decoder can hold pictures back to put them in display order. Without the flush the last
  // ones would be missing from the count.
  for (auto& p : dec.flush()) pics.push_back(p);
  return pics;
}

// ---- A fake decoder that records what it is fed ----

struct fakeLog {
  std::vector<std::pair<std::vector<int>, uint64_t>> decoded;  // unit types, tag
};

// Records every decode call and returns no picture from it; the prepared pictures come out of the
// first flush, and the move leaves none for a second. The log is held by reference, so it must
// outlive the decoder that owns this backend.
class fakeBackend : public hevcBackend {
 public:
  fakeBackend(fakeLog& log, std::vector<hevcPicturePtr> onFlush) : log_(log), onFlush_(std::move(onFlush)) {}
  Result<std::vector<hevcPicturePtr>> decode(const std::vector<hevcNal>& units, uint64_t tag) override {
    std::vector<int> types;
    for (auto& u : units) types.push_back(u.type);
    log_.decoded.push_back({types, tag});
    return std::vector<hevcPicturePtr>{};
  }
  std::vector<hevcPicturePtr> flush() override { return std::move(onFlush_); }

 private:
  fakeLog& log_;
  std::vector<hevcPicturePtr> onFlush_;
};

// Builds a unit with a valid two-byte header. The shift leaves the forbidden bit 0, and the second
// byte of 1 means layer 0 and temporal id 0, so nal(19) is 26 01 AF in hex.
Bytes nal(int type, std::initializer_list<uint8_t> body = {0xAF}) {
  Bytes u{static_cast<uint8_t>(type << 1), 1};
  u.insert(u.end(), body);
  return u;
}

// Puts a big-endian length of n bytes before each unit. With n = 2, a three-byte unit becomes 00
// 03 and its bytes.
Bytes prefixed(const std::vector<Bytes>& units, int n = 4) {
  Bytes out;
  for (auto& u : units) {
    for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(HevcNal, SplitStopsAtZeroLengthsAndTruncatedUnits) {
  Bytes s = prefixed({nal(1), nal(19)});
  EXPECT_EQ(splitSampleNALs(s, 4).size(), 2u);
  Bytes zero = prefixed({nal(1)});
  // The four zeros read as a unit of length 0, which ends the split, so the valid unit after them
  // is not returned.
  zero.insert(zero.end(), {0, 0, 0, 0});
  Bytes after = prefixed({nal(19)});
  zero.insert(zero.end(), after.begin(), after.end());
  EXPECT_EQ(splitSampleNALs(zero, 4).size(), 1u);
  Bytes cut = prefixed({nal(1), nal(19, {1, 2, 3})});
  // The second unit claims five bytes and four remain. It is dropped whole, while the unit before
  // it is kept.
  cut.pop_back();
  EXPECT_EQ(splitSampleNALs(cut, 4).size(), 1u);
  // Length sizes of 5 and 0 give no units at all rather than a wrong split.
  EXPECT_TRUE(splitSampleNALs(s, 5).empty());
  EXPECT_TRUE(splitSampleNALs(s, 0).empty());
  EXPECT_EQ(splitSampleNALs(prefixed({nal(1)}, 2), 2).size(), 1u);
}

TEST(HevcNal, HeaderChecks) {
  // A header is two bytes, so a single byte is refused even though its type bits are valid.
  EXPECT_FALSE(parseNAL(Bytes{0x02}));
  EXPECT_FALSE(parseNAL(Bytes{0x82, 0x01}));  // forbidden bit
  EXPECT_FALSE(parseNAL(Bytes{0x02, 0x00}));  // temporal id plus 1 of 0
  // 0x26 shifted right by one is 19, and the second byte stores the temporal id plus 1, so 1 reads
  // as 0.
  auto n = parseNAL(Bytes{0x26, 0x01, 0xAF});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type, 19);
  EXPECT_EQ(n->temporalId, 0);
}

TEST(HevcDecoderGlue, SamplesAreTaggedByTheirFirstSlice) {
  fakeLog log;
  hevcParamSets params;
  params.paramNals = {nal(32), nal(33), nal(34)};
  hevcDecoder dec(params, std::make_unique<fakeBackend>(log, std::vector<hevcPicturePtr>{}));
  ASSERT_TRUE(dec.init());
  // init() hands over each parameter set in a decode call of its own, with tag 0. Sample calls
  // therefore start at index 3.
  ASSERT_EQ(log.decoded.size(), 3u);
  EXPECT_EQ(log.decoded[0].second, 0u);
  dec.feedSample(prefixed({nal(35), nal(19)}));          // AUD then IDR
  dec.feedSample(prefixed({nal(1)}));                    // trailing picture
  dec.feedSample(prefixed({Bytes{0x80, 0x01}, nal(21)}));  // a broken unit, then CRA
  ASSERT_EQ(log.decoded.size(), 6u);
  // The tag is 1 when the sample's first slice is of type 19 or 21, where decoding can start, and
  // 0 for the ordinary type 1. The delimiter of type 35 is no slice, so it is passed on without
  // deciding the tag. The unit with the forbidden bit set is dropped and the rest of its sample is
  // still decoded.
  EXPECT_EQ(log.decoded[3], (std::pair<std::vector<int>, uint64_t>{{35, 19}, 1}));
  EXPECT_EQ(log.decoded[4], (std::pair<std::vector<int>, uint64_t>{{1}, 0}));
  EXPECT_EQ(log.decoded[5], (std::pair<std::vector<int>, uint64_t>{{21}, 1}));
}

TEST(HevcDecoderGlue, MalformedParameterSetFailsInit) {
  fakeLog log;
  hevcParamSets params;
  // The same broken bytes are skipped inside a sample, but among the parameter sets they stop
  // init(), because nothing can be decoded reliably without a complete set.
  params.paramNals = {nal(32), Bytes{0x80, 0x01}};
  hevcDecoder dec(params, std::make_unique<fakeBackend>(log, std::vector<hevcPicturePtr>{}));
  auto r = dec.init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hevc: malformed parameter NAL");
}

TEST(HevcDecoderReal, PicturesMatchFfmpegAndKeepTheCropWindow) {
  REQUIRE_TOOLS("ffmpeg");
  tempDir dir;
  auto stream = splitAnnexB(ffmpegHEVC(dir, "a.hevc", "200x90", 6));
  ASSERT_EQ(stream.params.paramNals.size(), 3u);
  auto pics = decodeAll(stream);
  ASSERT_EQ(pics.size(), 6u);
  const hevcPicture& p = *pics[0];
  EXPECT_EQ(p.cropW, 200);
  EXPECT_EQ(p.cropH, 90);
  EXPECT_GE(p.codedHeight, 96);  // coded in whole blocks
  EXPECT_EQ(p.chromaFormat, 1);
  EXPECT_EQ(p.lumaBits, 8);
  EXPECT_EQ(p.range, colorRange::limited);
  EXPECT_EQ(p.tag, 1u);  // the first picture starts with an IDR slice
  // The first picture's luma equals ffmpeg's decoding of the same stream.
  ASSERT_EQ(sh("ffmpeg -v error -y -i " + (dir / "a.hevc") + " -frames:v 1 -f rawvideo -pix_fmt yuv420p " +
               (dir / "f0.yuv")),
            0);
  Bytes ref = readBytes(dir / "f0.yuv");
  // One 4:2:0 frame is 18,000 luma bytes plus two chroma planes of 4,500 each, 27,000 in all.
  ASSERT_EQ(ref.size(), 200u * 90 * 3 / 2);
  for (int y = 0; y < 90; y++) {
    // Rows are compared one by one because the decoder's rows are lumaStride apart and the window
    // starts at cropX and cropY, while ffmpeg's raw rows are packed 200 bytes apart. HEVC decoding
    // is exactly defined, so the bytes must be equal, not just close.
    ASSERT_EQ(std::memcmp(p.planes[0] + (p.cropY + y) * p.lumaStride + p.cropX, ref.data() + y * 200, 200), 0)
        << "row " << y;
  }
  pics[0]->release();
  pics[0]->release();  // a second release is a no-op
  EXPECT_TRUE(pics[0]->released);
}

TEST(HevcDecoderReal, DamagedSamplesNeverCrash) {
  REQUIRE_TOOLS("ffmpeg");
  tempDir dir;
  auto stream = splitAnnexB(ffmpegHEVC(dir, "a.hevc", "64x64", 4));
  ASSERT_FALSE(stream.samples.empty());
  for (size_t cut = 0; cut < stream.samples[0].size(); cut += 7) {
    // A new decoder for each cut keeps the state left by one damaged sample from affecting the
    // next.
    hevcDecoder dec(stream.params, 1);
    ASSERT_TRUE(dec.init());
    Bytes s(stream.samples[0].begin(), stream.samples[0].begin() + cut);
    // Damage starts at byte 12, past the first unit's four-byte length and two-byte header, so
    // that unit can still be split off once the cut leaves it whole. The outcome is not checked;
    // only a crash or a sanitizer report fails.
    for (size_t i = 12; i < s.size(); i += 13) s[i] ^= 0x5A;
    dec.feedSample(s);
    dec.flush();
  }
}

TEST(HevcDecoderReal, PicturesLargerThanTheDecodeLimitAreNeverAllocated) {
  REQUIRE_TOOLS("ffmpeg");
  tempDir dir;
  // 8200 x 6200 is just above the 50,331,648-pixel limit; a few kilobytes
  // of stream could otherwise make the decoder allocate any size.
  auto stream = splitAnnexB(
      ffmpegHEVC(dir, "big.hevc", "8200x6200", 1, "yuv420p", "-preset ultrafast", "color"));
  // Proves that the encode produced samples. Otherwise an empty stream would pass the next check
  // without the limit being reached: 8200 x 6200 is 50,840,000 pixels.
  ASSERT_FALSE(stream.samples.empty());
  EXPECT_TRUE(decodeAll(stream).empty());
}

// ---- The frame scaler on synthetic pictures ----

// A picture whose planes are exactly as large as their window, so that any
// read outside the window is caught by AddressSanitizer.
struct synthPicture {
  // The picture holds plain pointers into these buffers. A copy of pic does not keep them alive,
  // so the synthPicture must outlive each copy.
  std::shared_ptr<Bytes> y, cb, cr;
  hevcPicture pic;
  synthPicture(int w, int h, std::function<uint8_t(int, int)> luma, uint8_t chroma = 128) {
    // Chroma covers two luma samples in each direction and rounds up, so a 7x5 picture has 4x3
    // chroma planes.
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y = std::make_shared<Bytes>(static_cast<size_t>(w) * h);
    cb = std::make_shared<Bytes>(static_cast<size_t>(cw) * ch, chroma);
    cr = std::make_shared<Bytes>(static_cast<size_t>(cw) * ch, chroma);
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) (*y)[r * w + c] = luma(c, r);
    pic.codedWidth = pic.cropW = w;
    pic.codedHeight = pic.cropH = h;
    pic.planes = {y->data(), cb->data(), cr->data()};
    pic.lumaStride = w;
    pic.chromaStride = cw;
  }
};

TEST(FrameScale, OutputSizes) {
  // The long side shrinks to the limit and the other follows: 1080 * 540 / 1920 = 303.75, rounded
  // to 304. A quarter turn swaps the sides. A picture under the limit keeps its size, and 1 x 3000
  // would scale to a width of 0.18, which is held at 1.
  struct {
    int w, h, rotation, longSide, outW, outH;
  } cases[] = {
      {1920, 1080, 90, 540, 304, 540},
      {1920, 1080, 0, 540, 540, 304},
      {100, 50, 0, 540, 100, 50},
      {100, 50, 270, 540, 50, 100},
      {1, 3000, 0, 540, 1, 540},
      {7, 5, 45, 540, 7, 5},  // an odd angle counts as 0
  };
  for (auto& c : cases) {
    synthPicture s(c.w, c.h, [](int x, int y) { return uint8_t(x + y); });
    auto img = previewFrameSize(s.pic, c.rotation, c.longSide);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width, c.outW) << c.w << "x" << c.h << " r" << c.rotation;
    EXPECT_EQ(img->height, c.outH) << c.w << "x" << c.h << " r" << c.rotation;
    EXPECT_EQ(img->cb.size(), size_t((c.outW + 1) / 2) * ((c.outH + 1) / 2));
  }
}

TEST(FrameScale, TapsClampAtTheEdges) {
  auto one = axisTaps(3, 1, false, 1.0);
  for (auto& t : one) {
    EXPECT_EQ(t.idx, 0);
    EXPECT_EQ(t.frac, 0);
  }
  auto four = axisTaps(4, 4, false, 1.0);
  // A tap blends sample idx with the one after it by frac/256. The last of four samples is
  // therefore reached as index 2 with weight 255; index 3 would make the blend read a fifth
  // sample.
  EXPECT_EQ(four[3].idx, 2);
  EXPECT_EQ(four[3].frac, 255);
  EXPECT_EQ(four[0].idx, 0);
  EXPECT_EQ(four[0].frac, 0);
  auto back = axisTaps(4, 4, true, 1.0);
  // A reversed axis starts from the far end, so its first tap equals the last tap of the forward
  // axis.
  EXPECT_EQ(back[0].idx, 2);
  EXPECT_EQ(back[0].frac, 255);
}

TEST(FrameScale, RotationsTurnClockwise) {
  // Luma encodes the position: 40 + 10 * column + 50 * row on a 4x3 window.
  synthPicture s(4, 3, [](int x, int y) { return uint8_t(40 + 10 * x + 50 * y); });
  auto at = [](const ycbcrImage& img, int x, int y) { return int(img.y[y * img.width + x]); };
  auto r0 = *previewFrameSize(s.pic, 0, 540);
  EXPECT_EQ(at(r0, 0, 0), 40);
  auto r90 = *previewFrameSize(s.pic, 90, 540);
  ASSERT_EQ(r90.width, 3);
  // A reversed axis starts at the tap (N - 2, 255/256): within one level
  // of the last sample.
  EXPECT_NEAR(at(r90, 0, 0), 40 + 50 * 2, 1);  // the bottom-left comes to the top-left
  // The source's top-left corner lands at the top-right. Position 0 of an axis is read exactly, so
  // this needs no tolerance.
  EXPECT_EQ(at(r90, 2, 0), 40);
  auto r180 = *previewFrameSize(s.pic, 180, 540);
  EXPECT_NEAR(at(r180, 0, 0), 40 + 30 + 100, 1);
  auto r270 = *previewFrameSize(s.pic, 270, 540);
  EXPECT_NEAR(at(r270, 0, 0), 40 + 30, 1);  // the top-right comes to the top-left
}

TEST(FrameScale, NarrowWindowsAtTheEdgeStayInside) {
  // One column and one row wide windows in the bottom-right corner of an
  // exactly sized picture: nothing outside them may be read.
  for (auto [w, h] : {std::pair{1, 9}, std::pair{9, 1}, std::pair{1, 1}, std::pair{3, 2}}) {
    // The window begins at (4, 6) and ends on the last column and row. For a 1-wide window the
    // chroma plane has 3 columns and the window starts at column 2, the last one, so there is no
    // neighbour to blend with.
    synthPicture s(w + 4, h + 6, [](int x, int y) { return uint8_t(x * 7 + y); });
    s.pic.cropX = 4;
    s.pic.cropY = 6;
    s.pic.cropW = w;
    s.pic.cropH = h;
    // Each turn reverses a different choice of axes, so both ends of both axes meet the edge.
    for (int rot : {0, 90, 180, 270}) {
      auto img = previewFrameSize(s.pic, rot, 540);
      ASSERT_TRUE(img) << w << "x" << h;
    }
  }
}

TEST(FrameScale, RefusesWhatItCannotRead) {
  synthPicture s(8, 8, [](int, int) { return uint8_t(1); });
  struct {
    const char* name;
    std::function<void(hevcPicture&)> spoil;
    const char* text;
  } cases[] = {
      {"10-bit", [](hevcPicture& p) { p.lumaBits = 10; }, "hevc: 10-bit or higher not supported"},
      {"4:2:2", [](hevcPicture& p) { p.chromaFormat = 2; }, "hevc: only 4:2:0 supported"},
      {"empty crop", [](hevcPicture& p) { p.cropW = 0; }, "hevc: invalid crop window"},
      {"crop wider than the picture", [](hevcPicture& p) { p.cropW = 9; }, "hevc: invalid crop window"},
      {"crop running off the right", [](hevcPicture& p) { p.cropX = 4; }, "hevc: invalid crop window"},
  };
  for (auto& c : cases) {
    // Each case spoils a fresh copy, so one bad field cannot carry over into the next case. The
    // pixel buffers stay shared with s.
    hevcPicture p = s.pic;
    c.spoil(p);
    auto r = previewFrameSize(p, 0, 540);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(FrameScale, TenBitAndFourTwoTwoStreamsAreRefused) {
  REQUIRE_TOOLS("ffmpeg");
  tempDir dir;
  struct {
    const char* fmt;
    const char* text;
  } cases[] = {{"yuv420p10le", "hevc: 10-bit or higher not supported"}, {"yuv422p", "hevc: only 4:2:0 supported"}};
  for (auto& c : cases) {
    auto pics = decodeAll(splitAnnexB(ffmpegHEVC(dir, std::string(c.fmt) + ".hevc", "64x64", 1, c.fmt)));
    // These streams do decode; it is the conversion to JPEG that refuses them, with the same
    // messages as for the synthetic pictures.
    ASSERT_FALSE(pics.empty()) << c.fmt;
    auto r = pictureToJPEGSize(*pics[0], 0, 64);
    ASSERT_FALSE(r) << c.fmt;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// ---- Colour range in the JPEG ----

TEST(FrameJPEG, LimitedRangeIsExpandedToFull) {
  // Limited range maps 16 to 0 and 235 to 255, so luma becomes (luma - 16) * 255 / 219. Full range
  // passes through unchanged.
  struct {
    colorRange range;
    uint8_t luma;
    int expect;
  } cases[] = {
      {colorRange::limited, 16, 0},   {colorRange::limited, 235, 255}, {colorRange::full, 16, 16},
      {colorRange::full, 235, 235},   {colorRange::unspecified, 16, 0},  // video without a signal: limited
  };
  for (auto& c : cases) {
    synthPicture s(32, 32, [&](int, int) { return c.luma; });
    s.pic.range = c.range;
    auto jpeg = pictureToJPEGSize(s.pic, 0, 32);
    ASSERT_TRUE(jpeg);
    auto img = decodeOrDie(*jpeg);
    // This reads the red byte of pixel (16, 16) in four-byte pixels. Chroma is 128 throughout, so
    // the picture is grey and red stands for luma. The tolerance of 2 covers JPEG rounding.
    EXPECT_NEAR(img.row(16)[16 * 4], c.expect, 2) << int(c.luma) << " range " << int(c.range);
  }
}

TEST(FrameJPEG, PosterOfARealFrameMatchesFfmpeg) {
  REQUIRE_TOOLS("ffmpeg");
  tempDir dir;
  // A smooth picture: the poster is 4:2:0 at quality 60, so sharp colour
  // edges would measure the JPEG rather than the conversion.
  auto stream = splitAnnexB(ffmpegHEVC(dir, "p.hevc", "320x240", 1, "yuv420p", "", "gradients"));
  auto pics = decodeAll(stream);
  ASSERT_FALSE(pics.empty());
  auto jpeg = pictureToJPEGSize(*pics[0], 0, 320);
  ASSERT_TRUE(jpeg);
  ASSERT_EQ(sh("ffmpeg -v error -y -i " + (dir / "p.hevc") + " -frames:v 1 " + (dir / "ref.png")), 0);
  EXPECT_GT(psnr(decodeOrDie(*jpeg), magickRead(dir, dir / "ref.png")), 30.0);
}

// ---- The poster step ----

sampleReadFn memoryReader(const std::vector<Bytes>& samples, hevcPosterTrack& track, int* reads = nullptr) {
  // The returned reader shares ownership of this buffer, so it stays valid after the function
  // returns. The counter is a plain pointer and must outlive the reader.
  auto file = std::make_shared<Bytes>();
  for (auto& s : samples) {
    // The offset is taken before the sample is appended, so it is the sample's start. Entries are
    // added to whatever the track already lists, so the track should arrive with no samples.
    track.samples.push_back({static_cast<int64_t>(file->size()), static_cast<int64_t>(s.size())});
    file->insert(file->end(), s.begin(), s.end());
  }
  return [file, reads](int64_t off, int64_t n) -> Result<Bytes> {
    if (reads) ++*reads;
    // A range past the end is an error, never a shorter result.
    if (off < 0 || n < 0 || off + n > static_cast<int64_t>(file->size())) return fail(newError("unexpected EOF"));
    return Bytes(file->begin() + off, file->begin() + off + n);
  };
}

TEST(HevcPoster, FirstDecodedPictureBecomesTheRotatedPoster) {
  REQUIRE_TOOLS("ffmpeg");
  tempDir dir;
  auto stream = splitAnnexB(ffmpegHEVC(dir, "v.hevc", "320x240", 5));
  hevcPosterTrack track{stream.params, 90, {}};
  int reads = 0;
  auto read = memoryReader(stream.samples, track, &reads);
  auto jpeg = hevcPosterFromTrack(track, read, 200);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  auto img = decodeOrDie(*jpeg);
  // The quarter turn makes 320x240 into 240x320, and the limit of 200 on the long side scales that
  // to 150x200.
  EXPECT_EQ(img.width, 150);
  EXPECT_EQ(img.height, 200);
  // No sample is read twice, though fewer than five reads may be enough.
  EXPECT_LE(reads, 5);
}

TEST(HevcPoster, FlushedPictureIsUsedWhenTheSamplesGaveNone) {
  hevcPosterTrack track;
  track.params.paramNals = {nal(32)};
  std::vector<Bytes> samples(3, prefixed({nal(1)}));
  auto read = memoryReader(samples, track);
  synthPicture s(16, 16, [](int x, int) { return uint8_t(x * 16); });
  auto flushed = std::make_shared<hevcPicture>(s.pic);
  fakeLog log;
  // The factory is shared by the whole process, so its old value is kept to be put back after the
  // call.
  auto saved = hevcBackendFactory();
  hevcBackendFactory() = [&](int threads) {
    EXPECT_EQ(threads, 1);
    return std::make_unique<fakeBackend>(log, std::vector<hevcPicturePtr>{flushed});
  };
  auto jpeg = hevcPosterFromTrack(track, read, 0);
  // Restored before the first ASSERT, which would return early and leave later tests with a
  // factory that refers to this test's dead locals.
  hevcBackendFactory() = saved;
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  // The poster step must release a picture once it has used it, including one that came from the
  // flush.
  EXPECT_TRUE(flushed->released);
  EXPECT_EQ(log.decoded.size(), 1u + 3u);  // the parameter set, then every sample
}

TEST(HevcPoster, NoPictureAtAllIsThePosterError) {
  hevcPosterTrack track;
  track.params.paramNals = {nal(32)};
  // Seventy samples are more than the limit, so the call count below shows that the search stops
  // at the limit and not at the end of the track.
  std::vector<Bytes> samples(70, prefixed({nal(1)}));
  auto read = memoryReader(samples, track);
  fakeLog log;
  auto saved = hevcBackendFactory();
  hevcBackendFactory() = [&](int) { return std::make_unique<fakeBackend>(log, std::vector<hevcPicturePtr>{}); };
  auto r = hevcPosterFromTrack(track, read, 0);
  hevcBackendFactory() = saved;
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNoPosterFrame()));
  EXPECT_EQ(log.decoded.size(), 1u + kPosterSampleLimit);  // at most 60 samples
  // A track without samples or parameter sets gives the same error, so callers have one case to
  // handle.
  EXPECT_TRUE(is(hevcPosterFromTrack(hevcPosterTrack{}, read, 0).error(), errNoPosterFrame()));
}

TEST(HevcPoster, FirstEncodablePictureWinsAndLaterOnesAreLeftAlone) {
  synthPicture good(8, 8, [](int, int) { return uint8_t(90); });
  auto bad = std::make_shared<hevcPicture>(good.pic);
  bad->lumaBits = 10;
  auto first = std::make_shared<hevcPicture>(good.pic);
  auto later = std::make_shared<hevcPicture>(good.pic);
  // The 10-bit picture fails to encode and is released before the next is tried. The search ends
  // at the first success, so a later picture is neither encoded nor released here.
  auto jpeg = firstPosterJPEG({bad, first, later}, 0, 0);
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(bad->released);
  EXPECT_TRUE(first->released);
  EXPECT_FALSE(later->released);
}

}  // namespace
}  // namespace lumen
