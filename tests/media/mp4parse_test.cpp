// The movie reader against files made by ffmpeg (sample offsets, sizes and
// durations compared with ffprobe's packets), hand-made sample tables and
// matrices, the movie-box search windows, and corrupt or cut files, which
// must give errors and never crash.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "media/mp4parse.h"
#include "box_writer.h"
#include "movie_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// Counts what a reader hands out, to check which windows were read.
class countingReader final : public readSeeker {
 public:
  // The wrapped reader is held by reference, so it must outlive this object. The tests declare the
  // memory reader first for that reason.
  explicit countingReader(readSeeker& r) : r_(r) {}
  readOutcome Read(std::span<uint8_t> buf) override {
    auto o = r_.Read(buf);
    // Counts what the inner reader delivered, not what was asked for, so a short read adds just
    // its real length. Seeks pass through uncounted, which makes the total a measure of data read
    // rather than distance moved.
    bytes += static_cast<int64_t>(o.n);
    return o;
  }
  Result<int64_t> Seek(int64_t off, int whence) override { return r_.Seek(off, whence); }
  int64_t bytes = 0;

 private:
  readSeeker& r_;
};

// Opens the file and parses it with its own size as the bound. A failed open comes back as the
// error of the returned result, so callers check one result for both steps.
Result<hevcTrack> trackOfFile(const std::string& path) {
  auto f = fileReadSeeker::open(path);
  if (!f) return fail(f.error());
  int64_t size = *(*f)->size();
  return parseHEVCTrack(**f, size);
}

// The name does double duty: its extension picks MP4 or MOV, and it is the key under which the
// fixture is kept on disk. An existing file is reused without a look at the recipe, so a changed
// recipe needs a new name or an emptied fixture folder. The expected rotation stands apart from
// the recipe's, which is what exiftool is told to write.
struct movieCase {
  const char* name;
  movieRecipe recipe;
  int rotation;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// movieCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const movieCase& c, std::ostream* os) { *os << c.name; }

class movieTrackTest : public ::testing::TestWithParam<movieCase> {};

// Parses the movie with the code under test and lists the same packets with ffprobe, then compares
// them one by one. Both lists are in decoding order, so index i means the same sample in each.
TEST_P(movieTrackTest, SamplesMatchFFprobePackets) {
  const auto& c = GetParam();
  std::string path = movieFixture(c.name, c.recipe);
  auto t = trackOfFile(path);
  ASSERT_TRUE(t) << t.error().text();
  auto packets = probeVideoPackets(path);
  ASSERT_EQ(t->samples.size(), packets.size());
  // Agreement with ffprobe alone would not show a movie of the wrong length. The audio-first
  // recipes are cut by time instead of by frame count: 12 frames at 24 per second give 0.500 s,
  // which must again come out as 12 samples.
  ASSERT_EQ(t->samples.size(), static_cast<size_t>(c.recipe.frames));
  for (size_t i = 0; i < packets.size(); i++) {
    EXPECT_EQ(t->samples[i].offset, packets[i].pos) << "sample " << i;
    EXPECT_EQ(t->samples[i].size, packets[i].size) << "sample " << i;
    // ffprobe gives durations in units of the stream's time base and the parser in units of the
    // track's timescale. The numbers compare directly because the two units are the same, which
    // the time base check further down confirms.
    EXPECT_EQ(static_cast<int64_t>(t->samples[i].dur), packets[i].duration) << "sample " << i;
  }
  // Width and height are those of the picture as stored, before any turn: the cases rotated by 90
  // and 270 degrees also expect 160 by 96.
  EXPECT_EQ(t->width, 160);
  EXPECT_EQ(t->height, 96);
  EXPECT_EQ(t->rotation, c.rotation);
  EXPECT_EQ(t->nalLenSize, 4);
  ASSERT_EQ(t->paramNals.size(), 3u);
  // An HEVC NAL unit keeps its type in the six bits below the top bit of its first byte, hence the
  // shift and mask: 0x40 gives 32. The expected order is VPS (32), SPS (33), PPS (34).
  for (int i = 0; i < 3; i++) EXPECT_EQ((t->paramNals[i][0] >> 1) & 0x3F, 32 + i) << "parameter set " << i;

  auto tb = runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base", "-of",
                     "default=nw=1:nk=1", path});
  EXPECT_EQ(tb.out, "1/" + std::to_string(t->timescale) + "\n");
  auto dur = runTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path});
  double seconds = std::stod(dur.out);
  // The tolerance of 0.05 s is a little more than one frame at 24 per second (about 0.042 s),
  // which leaves room for rounding and for a sound track that ends slightly later than the video.
  EXPECT_NEAR(std::chrono::duration<double>(t->movieDur).count(), seconds, 0.05);
}

movieRecipe mov(std::string tag, bool faststart, bool audioFirst = false, int rotation = 0) {
  movieRecipe s;
  s.tag = std::move(tag);
  s.faststart = faststart;
  s.audioFirst = audioFirst;
  s.rotation = rotation;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Movies, movieTrackTest,
    ::testing::Values(movieCase{"hvc1-end.mp4", mov("hvc1", false), 0},
                      movieCase{"hev1-front.mp4", mov("hev1", true), 0},
                      movieCase{"hvc1-end.mov", mov("hvc1", false), 0},
                      movieCase{"hev1-audio-first-end.mov", mov("hev1", false, true), 0},
                      movieCase{"hvc1-audio-first-front.mp4", mov("hvc1", true, true), 0},
                      movieCase{"hvc1-rot90.mov", mov("hvc1", false, false, 90), 90},
                      movieCase{"hvc1-rot180.mp4", mov("hvc1", false, false, 180), 180},
                      movieCase{"hvc1-rot270.mov", mov("hvc1", true, false, 270), 270}),
    [](const auto& info) {
      std::string n = info.param.name;
      // Test names may hold just letters, digits and underscores, so "hvc1-end.mp4" becomes
      // "hvc1_end_mp4". Fixture names must therefore still differ after this replacement, as the
      // .mp4 and .mov forms do. The cast keeps isalnum defined for negative char values.
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(movieTrack, AVCTrackIsNotHEVC) {
  movieRecipe s;
  s.codec = "libx264";
  auto t = trackOfFile(movieFixture("avc.mp4", s));
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), errNotHEVC())) << t.error().text();
}

TEST(movieTrack, TenBitHEVCIsRefusedWithItsDepth) {
  movieRecipe s;
  s.tenBit = true;
  auto t = trackOfFile(movieFixture("hvc1-10bit.mp4", s));
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), errHEVCProfile()));
  // The kind of error and its text are checked separately: callers can test for the kind, while
  // the text also carries the depth and chroma format found in the file.
  EXPECT_EQ(t.error().text(), "this HEVC profile is not supported by the built-in decoder: 10-bit, chroma format 1");
}

// ---- hand-made structures ----

TEST(hvcC, KeepsOnlyParameterSetsInOrder) {
  hevcTrack t;
  // Type 39 is an SEI message, not a parameter set, and must be dropped without disturbing its
  // neighbours. Five units go in and V, S1, S2, P come out, so P lands at index 3.
  auto cfg = hvcC({{32, {"V"}}, {33, {"S1", "S2"}}, {39, {"SEI"}}, {34, {"P"}}});
  ASSERT_TRUE(t.parseHvcC(view(cfg)));
  ASSERT_EQ(t.paramNals.size(), 4u);
  EXPECT_EQ(std::string(t.paramNals[0].begin(), t.paramNals[0].end()), "V");
  EXPECT_EQ(std::string(t.paramNals[2].begin(), t.paramNals[2].end()), "S2");
  EXPECT_EQ(std::string(t.paramNals[3].begin(), t.paramNals[3].end()), "P");
  EXPECT_EQ(t.nalLenSize, 4);
}

// The cut lengths follow the record's layout: 23 fixed bytes, a 3-byte array header, a 2-byte unit
// length, then the unit. Keeping 25 bytes leaves two of the header's three, 27 leaves one byte of
// the length, and 29 leaves one byte of the three in "SPS". In the two profile cases the extra
// arguments are the chroma format and then the bits above 8.
TEST(hvcC, Failures) {
  struct c {
    std::string cfg;
    std::string want;
  } cases[] = {
      {std::string(22, '\0'), "hvcC too short"},
      {hvcC({{33, {"S"}}}, 1, 2), "this HEVC profile is not supported by the built-in decoder: 10-bit, chroma format 1"},
      {hvcC({{33, {"S"}}}, 2), "this HEVC profile is not supported by the built-in decoder: 8-bit, chroma format 2"},
      {hvcC({}) , "hvcC has no parameter sets"},
      {hvcC({{39, {"SEI"}}}), "hvcC has no parameter sets"},
      {hvcC({{33, {"S"}}}).substr(0, 25), "hvcC array header truncated"},
      {hvcC({{33, {"S"}}}).substr(0, 27), "hvcC nal length truncated"},
      {hvcC({{33, {"SPS"}}}).substr(0, 29), "hvcC nal truncated"},
  };
  for (const auto& tc : cases) {
    hevcTrack t;
    auto r = t.parseHvcC(view(tc.cfg));
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().text(), tc.want);
  }
}

TEST(sampleTables, StscExpandsRunsOfChunks) {
  // After the entry count come two entries of first chunk, samples per chunk and description
  // index. Chunks 1 and 2 hold three samples each, and chunks 3 and 4 hold one, so the chunks
  // start at samples 0, 3, 6 and 7. The subspan drops the 8-byte box header, since expandStsc
  // starts at the version and flags.
  std::string p = fullBox("stsc", 0, table32({2, 1, 3, 1, 3, 1, 1}));
  auto chunks = expandStsc(view(p).subspan(8), 4);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 4u);
  int64_t firsts[] = {0, 3, 6, 7}, pers[] = {3, 3, 1, 1};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ((*chunks)[i].firstSample, firsts[i]);
    EXPECT_EQ((*chunks)[i].samplesPer, pers[i]);
  }
}

TEST(sampleTables, StscBogusFirstChunkStaysBoundedByTheOffsets) {
  // The last entry claims chunks up to 2^32; only the 3 offsets count.
  std::string p = fullBox("stsc", 0, table32({2, 1, 1, 1, 0xFFFFFFF0u, 5, 1}));
  // The first entry's run lasts until the second entry's first chunk, more than four billion
  // chunks on. The chunk count passed here has to end the expansion, or a table of a few bytes
  // would demand a huge list.
  auto chunks = expandStsc(view(p).subspan(8), 3);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), 3u);
}

// A movie with one video track around the given sample tables.
std::string movieWith(const std::string& tables, const std::string& entry = "") {
  // The default sample entry is a valid 64 by 48 HEVC one, so a test that passes none exercises
  // its tables alone. The result is the content of a moov box without the box's own header, as
  // parseVideoTrackFromMoov expects.
  std::string e = entry.empty() ? visualEntry("hvc1", 64, 48, box("hvcC", hvcC({{32, {"V"}}, {33, {"S"}}, {34, {"P"}}})))
                                : entry;
  return videoTrak(stsd({e}) + tables);
}

TEST(sampleTables, FixedSizesInOneChunk) {
  // A nonzero first number in stsz is the size shared by all samples, here 1000 bytes for 3
  // samples. With one chunk at 5000 holding all three, each sample starts 1000 bytes after the one
  // before.
  std::string moov = movieWith(fullBox("stco", 0, table32({1, 5000})) + fullBox("stsz", 0, table32({1000, 3})) +
                               fullBox("stsc", 0, table32({1, 1, 3, 1})) + fullBox("stts", 0, table32({1, 3, 20})));
  auto t = parseVideoTrackFromMoov(view(moov), 1 << 20);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->samples.size(), 3u);
  EXPECT_EQ(t->samples[0].offset, 5000);
  EXPECT_EQ(t->samples[1].offset, 6000);
  EXPECT_EQ(t->samples[2].offset, 7000);
  EXPECT_EQ(t->samples[2].dur, 20u);
  EXPECT_EQ(t->width, 64);
  EXPECT_EQ(t->height, 48);
  EXPECT_EQ(t->timescale, 600u);
}

TEST(sampleTables, ShortDurationListRepeatsItsLast) {
  // 5 samples, 2 durations: samples 2..4 take the second.
  std::string moov = movieWith(fullBox("stco", 0, table32({2, 100, 200})) +
                               fullBox("stsz", 0, table32({0, 5, 1, 2, 3, 4, 5})) +
                               fullBox("stsc", 0, table32({2, 1, 2, 1, 2, 3, 1})) +
                               fullBox("stts", 0, table32({2, 1, 10, 1, 30})));
  auto t = parseVideoTrackFromMoov(view(moov), 1 << 20);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->samples.size(), 5u);
  uint32_t durs[] = {10, 30, 30, 30, 30};
  // Chunk 1 at 100 holds two samples and chunk 2 at 200 holds three, with sizes 1 to 5. Offsets
  // add up the sizes within a chunk and start afresh at the next: 100, 100 + 1, then 200, 200 + 3,
  // 203 + 4.
  int64_t offs[] = {100, 101, 200, 203, 207};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(t->samples[i].dur, durs[i]) << i;
    EXPECT_EQ(t->samples[i].offset, offs[i]) << i;
  }
}

TEST(sampleTables, BrokenTablesAreRefused) {
  // These three tables agree with each other: one chunk at 100 holding two samples of 10 bytes.
  // The cases drop, cut or replace parts of this set, so that each error can be traced to the part
  // changed.
  const std::string stco = fullBox("stco", 0, table32({1, 100}));
  const std::string stsz = fullBox("stsz", 0, table32({10, 2}));
  const std::string stsc = fullBox("stsc", 0, table32({1, 1, 2, 1}));
  // In the overflow case the chunk offset is 15 below the largest signed 64-bit value, so adding
  // the first sample's size goes past it. The bad child is reported at 20 because the stco box
  // before it takes 8 header bytes, 4 of version and flags, 4 of count and 4 of offset. "Empty
  // chunks" starts its run at chunk 5 when there is one offset.
  struct c {
    const char* what;
    std::string moov;
    // The parser is given no sample data, just this size to hold the tables against: 4294967295
    // samples of 10 bytes cannot fit in 1 MiB and must be refused.
    int64_t fileSize;
    std::string want;
  } cases[] = {
      {"no offsets", movieWith(stsz + stsc), 1 << 20, "neither stco nor co64"},
      {"cut offsets", movieWith(fullBox("stco", 0, table32({3, 100})) + stsz + stsc), 1 << 20,
       "chunk offset table truncated"},
      {"no sizes", movieWith(stco + stsc), 1 << 20, "no stsz"},
      {"cut sizes", movieWith(stco + fullBox("stsz", 0, table32({0, 3, 1})) + stsc), 1 << 20,
       "stsz variable sizes truncated"},
      {"no chunks", movieWith(stco + stsz), 1 << 20, "no stsc"},
      {"cut chunks", movieWith(stco + stsz + fullBox("stsc", 0, table32({2, 1, 2, 1}))), 1 << 20,
       "stsc table truncated"},
      {"empty chunks", movieWith(stco + stsz + fullBox("stsc", 0, table32({1, 5, 2, 1}))), 1 << 20,
       "stsc has no chunks"},
      {"billions of fixed-size samples", movieWith(stco + fullBox("stsz", 0, table32({10, 0xFFFFFFFFu})) + stsc),
       1 << 20, "stsz claims 4294967295 samples of 10 bytes, more than the file holds"},
      {"sample beyond the chunk table", movieWith(stco + stsz + fullBox("stsc", 0, table32({1, 0, 1, 1}))), 1 << 20,
       "sample 1 lies in chunk 2, beyond the 1 chunk offsets"},
      {"offset overflow",
       movieWith(fullBox("co64", 0, be32(1) + be64(0x7FFFFFFFFFFFFFF0ull)) + fullBox("stsz", 0, table32({0, 2, 0xFFFFFFFFu, 10})) +
                 stsc),
       1 << 20, "sample 1 offset overflows"},
      {"AVC entry", movieWith(stco + stsz + stsc, visualEntry("avc1", 64, 48, box("avcC", "x"))), 1 << 20,
       "video track is not HEVC"},
      {"short HEVC entry", movieWith(stco + stsz + stsc, box("hvc1", std::string(40, '\0'))), 1 << 20,
       "video track is not HEVC"},
      {"no stsd", videoTrak(stco + stsz + stsc), 1 << 20, "no stsd"},
      {"sound only", videoTrak(stsd({}) + stco + stsz + stsc, "", "soun"), 1 << 20, "no video track"},
      {"bad stbl child", videoTrak(stco + be32(100) + "stsz"), 1 << 20, "stbl: bad box at offset 20"},
      {"bad moov child", be32(4) + "trak", 1 << 20, "moov: bad box at offset 0"},
  };
  for (const auto& tc : cases) {
    auto t = parseVideoTrackFromMoov(view(tc.moov), tc.fileSize);
    ASSERT_FALSE(t) << tc.what;
    EXPECT_EQ(t.error().text(), tc.want) << tc.what;
  }
}

TEST(sampleTables, FirstVideoTrackWinsAndSoundIsSkipped) {
  // There is no stts here and the parse is still expected to succeed, so a missing duration table
  // is not an error.
  std::string tables = fullBox("stco", 0, table32({1, 100})) + fullBox("stsz", 0, table32({10, 1})) +
                       fullBox("stsc", 0, table32({1, 1, 1, 1}));
  // The sound track comes first, so it has to be passed over by its handler type, not by its
  // position. The widths 32 and 640 then tell which video track was taken.
  std::string sound = videoTrak(stsd({}) + tables, "", "soun");
  std::string first = videoTrak(stsd({visualEntry("hvc1", 32, 16, box("hvcC", hvcC({{33, {"S"}}})))}) + tables);
  std::string second = videoTrak(stsd({visualEntry("hvc1", 640, 480, box("hvcC", hvcC({{33, {"S"}}})))}) + tables);
  auto t = parseVideoTrackFromMoov(view(sound + first + second), 1 << 20);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->width, 32);
}

// The matrix entries are 16.16 fixed point, so 0x10000 is 1.0. The last case scales by one half
// without turning and must still give 0: the rotation depends on the direction of the entries, not
// on their size.
TEST(headers, TrackMatrixGivesRotation) {
  struct c {
    int32_t a, b, c, d;
    int want;
  } cases[] = {
      {0x10000, 0, 0, 0x10000, 0},   {0, 0x10000, -0x10000, 0, 90}, {-0x10000, 0, 0, -0x10000, 180},
      {0, -0x10000, 0x10000, 0, 270}, {0x8000, 0, 0, 0x8000, 0},
  };
  for (const auto& tc : cases) {
    for (int version : {0, 1}) {
      // The matrix starts at byte 40 in version 0 and at byte 52 in version 1, where the two times
      // and the duration take 8 bytes each instead of 4. The zero written between b and c is the
      // matrix's third column, and the 16 bytes at the end are its remaining four entries.
      std::string p(version == 1 ? 52 : 40, '\0');
      p[0] = static_cast<char>(version);
      p += be32(tc.a) + be32(tc.b) + be32(0) + be32(tc.c) + be32(tc.d) + std::string(16, '\0');
      EXPECT_EQ(parseTKHDRotation(view(p)), tc.want) << tc.a << "," << tc.b << "," << tc.c << "," << tc.d;
    }
  }
  // These 50 bytes end inside the matrix, which starts at byte 40. The result is no rotation
  // rather than an error.
  EXPECT_EQ(parseTKHDRotation(view(std::string(50, '\0'))), 0);
}

TEST(headers, MovieDuration) {
  // A failed split gives -1 ns, which equals none of the expected values, so it cannot pass for a
  // duration of zero.
  auto durOf = [](const std::string& mvhd) {
    auto kids = splitBoxes(view(mvhd));
    return kids ? parseMVHDDuration(*kids) : std::chrono::nanoseconds(-1);
  };
  // The duration is divided by the timescale: 2500 / 1000 is 2.5 s, and 900 / 600 in the 64-bit
  // form is 1.5 s. All ones means an unknown duration. That, a zero timescale and a box cut before
  // its duration all give zero instead of a failure.
  EXPECT_EQ(durOf(fullBox("mvhd", 0, table32({0, 0, 1000, 2500}))), std::chrono::milliseconds(2500));
  EXPECT_EQ(durOf(fullBox("mvhd", 0, table32({0, 0, 1000, 0xFFFFFFFFu}))), std::chrono::nanoseconds(0));
  EXPECT_EQ(durOf(fullBox("mvhd", 0, table32({0, 0, 0, 100}))), std::chrono::nanoseconds(0));
  EXPECT_EQ(durOf(fullBox("mvhd", 1, be64(0) + be64(0) + be32(600) + be64(900))), std::chrono::milliseconds(1500));
  EXPECT_EQ(durOf(fullBox("mvhd", 1, be64(0) + be64(0) + be32(600))), std::chrono::nanoseconds(0));
}

// ---- the movie-box search ----

TEST(moovSearch, SplitRules) {
  EXPECT_TRUE(splitBoxes(view(box("free", "ab") + "xyz")));  // short tail ends the walk
  // The sizes refused are, in order: zero; a 64-bit size that is itself cut short; 4, less than
  // the 8-byte header; a 64-bit 12, less than the 16-byte long header; and 20 where 8 bytes
  // remain. The first reports offset 8 because a valid empty box precedes it.
  struct c {
    std::string buf;
    std::string want;
  } cases[] = {
      {box("free", "") + be32(0) + "mdat", "bad box at offset 8"},
      {be32(1) + "mdat" + be32(0), "bad box at offset 0"},
      {be32(4) + "free", "bad box at offset 0"},
      {be32(1) + "mdat" + be64(12), "bad box at offset 0"},
      {be32(20) + "free", "bad box at offset 0"},
  };
  for (const auto& tc : cases) {
    auto r = splitBoxes(view(tc.buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
  }
  // A size field of 1 means that a 64-bit size follows the type. That size covers the 16-byte
  // header too, so 20 leaves 4 bytes of payload and the next box starts at byte 20.
  auto big = splitBoxes(view(be32(1) + "mdat" + be64(20) + "abcd" + box("moov", "m")));
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 2u);
  EXPECT_EQ(big->at(0).payload.size(), 4u);
  EXPECT_EQ(big->at(1).typ, "moov");
}

TEST(moovSearch, ScanTakesTheFirstFittingPositionAndNeverSizeZero) {
  std::string zero = be32(0) + "moov" + "payload";
  EXPECT_FALSE(completeMoov(view(zero)));
  // A tag whose size runs past the buffer is passed over for a later fit.
  std::string buf = be32(1000) + "moov" + "xx" + box("moov", "abc");
  auto p = completeMoov(view(buf));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->begin(), p->end()), "abc");
  // The long form must be recognised by the scan as well: 16 header bytes and 3 of payload make
  // 19.
  std::string wide = be32(1) + "moov" + be64(19) + "abc";
  p = completeMoov(view(wide));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->begin(), p->end()), "abc");
}

TEST(moovSearch, SmallFileIsFoundByTheHeadRead) {
  // The two boxes take 16 and 13 bytes, hence the 29 taken off the padding to make the file
  // exactly 1 MiB.
  std::string file = box("ftyp", "isom0000") + box("moov", "front") + std::string((1 << 20) - 29, '\0');
  ASSERT_EQ(file.size(), 1u << 20);
  memReadSeeker m(view(file));
  countingReader c(m);
  auto moov = readMoovPayload(c, static_cast<int64_t>(file.size()));
  ASSERT_TRUE(moov) << moov.error().text();
  EXPECT_EQ(std::string(moov->begin(), moov->end()), "front");
}

TEST(moovSearch, MoovInTheLastThreeMiBIsFoundInTheFourMiBWindow) {
  const int64_t MiB = 1 << 20;
  std::string file(100 * MiB, '\0');
  std::string moov = box("moov", std::string(100, 'm'));
  // The box starts at 97 MiB, and the last 4 MiB start at 96 MiB. The rest of the file is zeros,
  // so there is no other box to lead the search there.
  file.replace(static_cast<size_t>(100 * MiB - 3 * MiB), moov.size(), moov);
  memReadSeeker m(view(file));
  countingReader c(m);
  auto p = readMoovPayload(c, static_cast<int64_t>(file.size()));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->size(), 100u);
  // The 4 MiB window, a few header bytes of overlap, and the payload.
  EXPECT_LE(c.bytes, 4 * MiB + 64 + 100);
  // The lower bound shows that the whole window was read. The upper one leaves no room for a
  // larger window, or for another read of any real size, before the box is found.
  EXPECT_GE(c.bytes, 4 * MiB);
}

TEST(moovSearch, InsideAWindowTheFirstFittingPositionWins) {
  const int64_t MiB = 1 << 20;
  std::string file(16 * MiB, '\0');
  // Both boxes lie in the 8 MiB window (none in the 4 MiB one): the earlier wins.
  std::string early = box("moov", "early"), late = box("moov", "late");
  // In a 16 MiB file the last 8 MiB start at 8 MiB and the last 4 MiB at 12 MiB, so boxes at 9 and
  // 11 MiB are both first seen in the larger window.
  file.replace(static_cast<size_t>(9 * MiB), early.size(), early);
  file.replace(static_cast<size_t>(11 * MiB), late.size(), late);
  memReadSeeker m(view(file));
  auto p = readMoovPayload(m, static_cast<int64_t>(file.size()));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(std::string(p->begin(), p->end()), "early");
}

TEST(moovSearch, NothingFits) {
  // The moov tag is present, but its size is zero. It must be refused both as a box in sequence
  // and as a hit of the tag scan, which leaves nothing to return.
  std::string file = box("ftyp", "isom0000") + be32(0) + "moov" + std::string(5000, 'x');
  memReadSeeker m(view(file));
  auto p = readMoovPayload(m, static_cast<int64_t>(file.size()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "no complete moov found");
}

// ---- corrupt and cut files ----

TEST(corruptMovies, CutAndFlippedFilesGiveErrorsNotCrashes) {
  std::string path = movieFixture("hev1-audio-first-end.mov", mov("hev1", false, true));
  std::string clean = readFileText(path);
  ASSERT_FALSE(clean.empty());
  // The fixed seed gives the same damage in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  int parsed = 0, failed = 0;
  for (int i = 0; i < 300; i++) {
    std::string bad = clean;
    if (i % 3 == 0) {
      // The new length is at most one less than the old, so at least one byte is lost, and it may
      // be zero, which tries an empty file too.
      bad.resize(rng() % bad.size());
    } else {
      // Flip bytes inside the movie box, which lies at the end.
      for (int k = 0; k < 1 + i % 5; k++) {
        // Picks one of the last 4000 bytes. The min keeps the subtraction from wrapping around
        // when the file is smaller than that.
        size_t at = bad.size() - 1 - rng() % std::min<size_t>(bad.size(), 4000);
        bad[at] = static_cast<char>(rng());
      }
    }
    memReadSeeker m(view(bad));
    auto t = parseHEVCTrack(m, static_cast<int64_t>(bad.size()));
    (t ? parsed : failed)++;
    if (t) {
      // A damaged movie may still parse, since a changed byte can fall where it does no harm. What
      // it must not do is yield a negative offset, which would send a later sample read before the
      // start of the file.
      for (const auto& s : t->samples) EXPECT_GE(s.offset, 0);
    }
  }
  EXPECT_GT(failed, 0);
}

TEST(corruptMovies, ReaderErrorsArePassedOn) {
  std::string file = box("ftyp", "isom0000") + box("moov", "x");
  memReadSeeker m(view(file));
  // The file is shorter than the size claimed: the window read runs off its end.
  auto p = readMoovPayload(m, 4 << 20);
  ASSERT_FALSE(p);
  // The reader's own error has to come through. Reporting "no complete moov found" here would make
  // a failed read look like a file without a movie box.
  EXPECT_EQ(p.error().text(), "unexpected end of file");
}

}  // namespace
}  // namespace lumen
