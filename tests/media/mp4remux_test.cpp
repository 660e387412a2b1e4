// Fast start and remux for playback: the virtual fast-start file and the
// patched file of real ffmpeg movies must play in ffprobe without errors
// and decode to the same frames as the original; hand-made files check the
// offsets that move, the patches, the search limits and the seek rules.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "frame/errcode.h"
#include "media/mp4remux.h"
#include "box_writer.h"
#include "movie_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// Everything a reader serves, read in pieces of `step` bytes.
std::string drain(readSeeker& r, size_t step = 65536) {
  // The buffer is reused for each read, so a piece counts only up to the n bytes that the call
  // reports.
  std::string out;
  std::vector<uint8_t> buf(step);
  for (;;) {
    auto [n, err] = r.Read(buf);
    // Append before looking at the error, so that bytes returned together with the end of file are
    // kept. Any error ends the loop; one that is not the end of file also fails the test, yet the
    // bytes read so far are still returned.
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err) {
      EXPECT_TRUE(is(err, errEndOfFile())) << err.text();
      break;
    }
  }
  return out;
}

// An output file in the fixture folder, removed when the test ends.
struct outFile {
  // The process id in the name keeps two test processes that run at once from writing the same
  // file.
  explicit outFile(const std::string& name)
      : path(fixtureDir() + "/out-" + std::to_string(::getpid()) + "-" + name) {}
  ~outFile() { std::filesystem::remove(path); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ffprobe or ffmpeg opens it by path.
  void write(const std::string& data) const { std::ofstream(path, std::ios::binary) << data; }
  std::string path;
};

// Bytes that splitBoxes rejects give an empty list instead of a failure here; the callers notice
// through their checks on the list.
std::vector<std::string> topLevelTypes(const std::string& file) {
  std::vector<std::string> out;
  auto boxes = splitBoxes(view(file));
  if (boxes)
    for (const auto& b : *boxes) out.push_back(b.typ);
  return out;
}

// Asks ffprobe for bare values without section wrappers or keys, one per line, so a result ends in
// a newline and expected strings must include it. Leave `select` empty for entries of the whole
// file, such as format tags.
std::string probeValue(const std::string& path, const std::string& entries, const std::string& select = "") {
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", path});
  return runTool(argv).out;
}

// Sets the three fields these tests vary; everything else keeps the defaults of movieRecipe.
movieRecipe recipe(std::string tag, bool faststart, bool audioFirst) {
  movieRecipe s;
  s.tag = std::move(tag);
  s.faststart = faststart;
  s.audioFirst = audioFirst;
  return s;
}

// The name, extension included, serves as the fixture's file name, as part of the output file's
// name and as the base of the test's name, so it must be unique.
struct fastStartCase {
  const char* name;
  movieRecipe recipe;
};
// GoogleTest finds this through argument-dependent lookup and prints the case's name instead of
// the raw bytes of the struct.
void PrintTo(const fastStartCase& c, std::ostream* os) { *os << c.name; }

class fastStartTest : public ::testing::TestWithParam<fastStartCase> {};

// Takes a movie with its moov at the end through the whole chain: build the plan, serve the
// virtual file from plan and source, write it to disk, then let ffmpeg and ffprobe compare it with
// the source.
TEST_P(fastStartTest, VirtualFilePlaysWithTheSameFrames) {
  const auto& c = GetParam();
  std::string src = movieFixture(c.name, c.recipe);
  std::string original = readFileText(src);
  memReadSeeker file(view(original));
  auto plan = buildFastStartPlan(file, static_cast<int64_t>(original.size()));
  ASSERT_TRUE(plan) << plan.error().text();
  // The plan is an optional inside a result: the check before rules out an error, this one rules
  // out the empty value that stands for "nothing to move".
  ASSERT_TRUE(plan->has_value());
  EXPECT_GT((*plan)->chunks, 0);
  // This moves the plan out of the result, so its fields have to be checked through `plan` before
  // this point.
  auto shared = std::make_shared<const fastStartPlan>(std::move(**plan));
  fastStartStream fs(file, shared);
  // Odd read sizes cross every border between the pieces.
  std::string served = drain(fs, 4093);
  // Moving the moov and overwriting offsets, brand and tag in place changes no length, so the
  // virtual file must be exactly as long as the source.
  ASSERT_EQ(served.size(), original.size());
  auto types = topLevelTypes(served);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "ftyp");
  EXPECT_EQ(types[1], "moov");

  outFile out(std::string(c.name) + ".mp4");
  out.write(served);
  EXPECT_EQ(probeErrors(out.path), "");
  EXPECT_EQ(frameMD5(out.path), frameMD5(src));
  // Holds for the hev1 case too: its sample entry is retagged while the moov is rewritten.
  EXPECT_EQ(probeValue(out.path, "stream=codec_tag_string", "v:0"), "hvc1\n");
  // Brands have four characters, hence the two spaces. Only the absence of the QuickTime brand is
  // checked, because the cases mix .mp4 and .mov sources.
  EXPECT_NE(probeValue(out.path, "format_tags=major_brand"), "qt  \n");
  // The audio still plays too.
  if (c.recipe.audioFirst) {
    // Decodes the audio streams and throws the result away. With "-v error" ffmpeg prints only
    // problems, so an empty error output means that nothing was wrong.
    auto a = runTool({"ffmpeg", "-v", "error", "-i", out.path, "-map", "0:a", "-f", "null", "-"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, fastStartTest,
                         ::testing::Values(fastStartCase{"hvc1-end.mp4", recipe("hvc1", false, false)},
                                           fastStartCase{"hvc1-end.mov", recipe("hvc1", false, false)},
                                           fastStartCase{"hev1-audio-first-end.mov", recipe("hev1", false, true)}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names: "hvc1-end.mp4" becomes "hvc1_end_mp4". Keeping the extension
                           // in the name tells it apart from "hvc1_end_mov".
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(remux, FrontMoovMovieGetsNoFastStartPlan) {
  std::string original = readFileText(movieFixture("hev1-front.mp4", recipe("hev1", true, false)));
  memReadSeeker file(view(original));
  auto plan = buildFastStartPlan(file, static_cast<int64_t>(original.size()));
  ASSERT_TRUE(plan) << plan.error().text();
  // Having nothing to move is a success with an empty optional, not an error.
  EXPECT_FALSE(plan->has_value());
}

TEST(remux, IsomHvc1MovieNeedsNoPatch) {
  std::string original = readFileText(movieFixture("hvc1-audio-first-front.mp4", recipe("hvc1", true, true)));
  memReadSeeker file(view(original));
  auto plan = buildRemuxPlan(file, static_cast<int64_t>(original.size()));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_FALSE(plan->changed);
  EXPECT_TRUE(plan->patches.empty());
}

TEST(remux, QuickTimeHev1MoviePlaysWithTwoPatches) {
  std::string src = movieFixture("hev1-front.mov", recipe("hev1", true, false));
  std::string original = readFileText(src);
  memReadSeeker file(view(original));
  auto plan = buildRemuxPlan(file, static_cast<int64_t>(original.size()));
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->changed);
  ASSERT_EQ(plan->patches.size(), 2u);
  // The major brand follows the 4-byte size and the 4-byte type of the first box, hence offset 8.
  EXPECT_EQ(plan->patches[0].off, 8);
  // With fast start the moov lies before the media data, so the first match is the sample entry
  // and not a chance match among coded frames.
  size_t entry = original.find("hev1");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_EQ(plan->patches[1].off, static_cast<int64_t>(entry));
  EXPECT_EQ(plan->describe(), "qt  →isom@8, hev1→hvc1@" + std::to_string(entry));

  // Planning read through the same reader and may have left its position anywhere, so go back to
  // the start before serving.
  ASSERT_TRUE(file.Seek(0, seekStart));
  patchedStream ps(file, plan->patches);
  // Reads of 7 bytes begin at 0, 7, 14 and so on, so the brand at 8 to 11 starts one byte into the
  // second read: a patch must be placed by file position, not by its place in the buffer.
  std::string served = drain(ps, 7);
  ASSERT_EQ(served.size(), original.size());
  outFile out("patched.mp4");
  out.write(served);
  EXPECT_EQ(probeErrors(out.path), "");
  EXPECT_EQ(frameMD5(out.path), frameMD5(src));
  EXPECT_EQ(probeValue(out.path, "stream=codec_tag_string", "v:0"), "hvc1\n");
  EXPECT_EQ(probeValue(out.path, "format_tags=major_brand"), "isom\n");
}

TEST(remux, PatchAppliesToAReadThatStartsInsideIt) {
  std::string data = "0123456789";
  memReadSeeker m(view(data));
  // Each patch holds an offset, the old bytes and the new bytes. The later offset comes first in
  // the list, so the stream may not count on ascending order.
  patchedStream ps(m, {{6, "67", "xy"}, {2, "23", "ab"}});
  ASSERT_TRUE(ps.Seek(3, seekStart));
  std::vector<uint8_t> buf(4);
  auto o = ps.Read(buf);
  ASSERT_EQ(o.n, 4u);
  // The read covers positions 3 to 6, "3456" in the source. It takes only the second half of the
  // patch at 2, "b", and only the first half of the patch at 6, "x".
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "b45x");
}

// ---- hand-made layouts ----

// ftyp, wide, mdat (chunks at the start of wide, inside mdat and right at
// the movie box), moov.
struct madeFile {
  std::string bytes;
  int64_t ftypEnd, moovOff, moovLen;
};
// With 8-byte box headers, ftyp takes 20 bytes, wide 8 and mdat 108. Without padding this puts
// ftypEnd at 20, the media payload at 36 and the moov at 136.
madeFile ftypWideMdatMoov(bool co64 = false, int64_t padTo = 0) {
  std::string ftyp = box("ftyp", "qt  " + be32(0) + "qt  ");
  std::string wide = box("wide", "");
  std::string mdat = box("mdat", std::string(100, 'D'));
  int64_t ftypEnd = static_cast<int64_t>(ftyp.size());
  int64_t mdatPay = ftypEnd + static_cast<int64_t>(wide.size()) + 8;
  int64_t moovOff = ftypEnd + static_cast<int64_t>(wide.size() + mdat.size());
  std::string pad;
  if (padTo > moovOff) {
    pad = box("free", std::string(static_cast<size_t>(padTo - moovOff - 8), '\0'));
    moovOff = padTo;
  }
  // The moov comes last, so these offsets are known before it is built and do not depend on its
  // size.
  std::vector<uint32_t> offs = {static_cast<uint32_t>(ftypEnd), static_cast<uint32_t>(mdatPay),
                                static_cast<uint32_t>(moovOff)};
  std::string table;
  // co64 stores each offset in 8 bytes, stco in 4; the count in front has 4 bytes in both.
  if (co64) {
    table = be32(3);
    for (auto o : offs) table += be64(o);
    table = fullBox("co64", 0, table);
  } else {
    table = fullBox("stco", 0, table32({3, offs[0], offs[1], offs[2]}));
  }
  // Three samples of 10 bytes, one per chunk, match the three offsets. The entry is tagged hev1 so
  // that the tests can see it become hvc1.
  std::string trak = videoTrak(stsd({visualEntry("hev1", 64, 48, box("hvcC", hvcC({{33, {"S"}}})))}) + table +
                               fullBox("stsz", 0, table32({10, 3})) + fullBox("stsc", 0, table32({1, 1, 1, 1})));
  std::string moov = box("moov", trak);
  return {ftyp + wide + mdat + pad + moov, ftypEnd, moovOff, static_cast<int64_t>(moov.size())};
}

std::vector<uint64_t> chunkTableOf(const std::string& moovBox, bool co64) {
  std::string tag = co64 ? "co64" : "stco";
  size_t at = moovBox.find(tag);
  std::vector<uint64_t> out;
  // The match is at the box type, so 8 bytes further on, past the type and the version and flags,
  // lies the entry count. The box must contain the table, as a missing tag is not handled.
  ByteReader r(view(moovBox).subspan(at + 8));
  uint32_t n = r.u32be();
  for (uint32_t i = 0; i < n; i++) out.push_back(co64 ? r.u64be() : r.u32be());
  return out;
}

TEST(fastStart, ChunksBetweenFtypAndMoovMoveByTheMoovSize) {
  // Both table kinds run, as their entries differ in width and are rewritten separately.
  for (bool co64 : {false, true}) {
    madeFile f = ftypWideMdatMoov(co64);
    memReadSeeker m(view(f.bytes));
    auto plan = buildFastStartPlan(m, static_cast<int64_t>(f.bytes.size()));
    ASSERT_TRUE(plan && plan->has_value()) << (plan ? "no plan" : plan.error().text());
    const fastStartPlan& p = **plan;
    EXPECT_EQ(p.ftypEnd, f.ftypEnd);
    EXPECT_EQ(p.moovOff, f.moovOff);
    EXPECT_EQ(p.moovLen, f.moovLen);
    // This counts all entries of the table, also the one that stays in place; only two of the
    // three move.
    EXPECT_EQ(p.chunks, 3);
    std::string moovNew(p.moovNew.begin(), p.moovNew.end());
    auto offs = chunkTableOf(moovNew, co64);
    ASSERT_EQ(offs.size(), 3u);
    // At ftypEnd: moved; inside mdat: moved; at moovOff: stays.
    EXPECT_EQ(offs[0], static_cast<uint64_t>(f.ftypEnd + f.moovLen));
    // The two eights are the wide box and the mdat header. Bytes in front of the old moov are
    // pushed back by its length, while from the old moov's position on nothing shifts, since the
    // same length was taken out before it.
    EXPECT_EQ(offs[1], static_cast<uint64_t>(f.ftypEnd + 8 + 8 + f.moovLen));
    EXPECT_EQ(offs[2], static_cast<uint64_t>(f.moovOff));
    EXPECT_NE(moovNew.find("hvc1"), std::string::npos);
    EXPECT_EQ(moovNew.find("hev1"), std::string::npos);
    // The head is the ftyp with its size and type untouched and only the major brand replaced.
    EXPECT_EQ(std::string(p.head.begin(), p.head.begin() + 12), f.bytes.substr(0, 8) + "isom");

    auto shared = std::make_shared<const fastStartPlan>(p);
    fastStartStream fs(m, shared);
    std::string served = drain(fs, 5);
    ASSERT_EQ(served.size(), f.bytes.size());
    EXPECT_EQ(topLevelTypes(served), (std::vector<std::string>{"ftyp", "moov", "wide", "mdat"}));
    // Every moved chunk offset points at the same bytes as before.
    EXPECT_EQ(served.substr(offs[1], 100), f.bytes.substr(static_cast<size_t>(f.ftypEnd + 16), 100));
  }
}

TEST(fastStart, RangeOfTheFirstHundredBytesIsHeadThenMoov) {
  madeFile f = ftypWideMdatMoov();
  memReadSeeker m(view(f.bytes));
  auto plan = buildFastStartPlan(m, static_cast<int64_t>(f.bytes.size()));
  ASSERT_TRUE(plan && plan->has_value());
  auto shared = std::make_shared<const fastStartPlan>(std::move(**plan));
  fastStartStream fs(m, shared);
  std::vector<uint8_t> buf(100);
  auto o = fs.Read(buf);
  // A single call has to fill the buffer across the border: 20 bytes from the head, then the first
  // 80 of the new moov.
  ASSERT_EQ(o.n, 100u);
  std::string got(buf.begin(), buf.end());
  std::string want = std::string(shared->head.begin(), shared->head.end()) +
                     std::string(shared->moovNew.begin(), shared->moovNew.end());
  EXPECT_EQ(got, want.substr(0, 100));
  // A read in the middle, after a seek from the end.
  ASSERT_TRUE(fs.Seek(-50, seekEnd));
  o = fs.Read(buf);
  // The last 50 bytes now belong to mdat, as the moov has left the end. This short read may or may
  // not carry the end of file; the next one must bring it with no bytes.
  EXPECT_EQ(o.n, 50u);
  o = fs.Read(buf);
  EXPECT_EQ(o.n, 0u);
  EXPECT_TRUE(is(o.err, errEndOfFile()));
}

TEST(fastStart, SeekRules) {
  madeFile f = ftypWideMdatMoov();
  memReadSeeker m(view(f.bytes));
  auto plan = buildFastStartPlan(m, static_cast<int64_t>(f.bytes.size()));
  ASSERT_TRUE(plan && plan->has_value());
  fastStartStream fs(m, std::make_shared<const fastStartPlan>(std::move(**plan)));
  // 3 is none of the known whence values.
  auto bad = fs.Seek(0, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad whence");
  auto neg = fs.Seek(-1, seekStart);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "negative position");
  auto past = fs.Seek(10, seekEnd);
  ASSERT_TRUE(past);
  // A position past the end is allowed and returned as it is, without being cut to the file size;
  // only a negative one is refused.
  EXPECT_EQ(*past, static_cast<int64_t>(f.bytes.size()) + 10);
}

TEST(fastStart, ThirtyTwoBitOffsetThatNoLongerFitsRefusesThePlan) {
  madeFile f = ftypWideMdatMoov();
  std::string moovBox = f.bytes.substr(static_cast<size_t>(f.moovOff));
  std::vector<uint8_t> copy(moovBox.begin(), moovBox.end());
  auto top = splitBoxesAt(copy, f.moovOff);
  ASSERT_TRUE(top);
  auto kids = splitBoxesAt(top->front().payload, top->front().payOff);
  ASSERT_TRUE(kids);
  // Pretend the movie box sits just below 4 GiB and is large.
  auto r = remapChunkOffsets(*kids, f.ftypEnd, 0xFFFFFF00ll, 0xFFFFFFF0ll);
  // The first chunk offset, 20, would become 20 + 0xFFFFFFF0 = 0x100000004, which needs 33 bits.
  // Refusing the plan is the only choice, as a wrapped offset would point at other bytes.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no longer fits in 32 bits"), std::string::npos);
}

TEST(fastStart, MoovTooFarFromTheEndIsNotFound) {
  // 40 MiB with the movie box 7 MiB in: beyond the 32 MiB tail and the 2 MiB head.
  const int64_t MiB = 1 << 20;
  std::string file = box("ftyp", "isom0000");
  file.resize(static_cast<size_t>(40 * MiB), '\0');
  std::string moov = box("moov", "payload");
  // Replacing as many bytes as the box has keeps the file at 40 MiB. The tail begins at 40 - 32 =
  // 8 MiB and the head ends at 2 MiB, so a moov at 7 MiB lies in the gap.
  file.replace(static_cast<size_t>(7 * MiB), moov.size(), moov);
  memReadSeeker m(view(file));
  auto plan = buildFastStartPlan(m, static_cast<int64_t>(file.size()));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "no complete moov found");
  auto rp = buildRemuxPlan(m, static_cast<int64_t>(file.size()));
  ASSERT_FALSE(rp);
  EXPECT_EQ(rp.error().text(), "no complete moov found");
}

TEST(fastStart, FilesWithoutFtypOrTooSmall) {
  std::string tiny = "0123456789";
  memReadSeeker t(view(tiny));
  EXPECT_EQ(buildFastStartPlan(t, 10).error().text(), "file too small");
  EXPECT_EQ(buildRemuxPlan(t, 10).error().text(), "file too small");
  // At 57 bytes this file passes the size check, so the missing ftyp is what gets reported.
  std::string noFtyp = box("mdat", std::string(40, 'x')) + box("moov", "m");
  memReadSeeker n(view(noFtyp));
  EXPECT_EQ(buildFastStartPlan(n, static_cast<int64_t>(noFtyp.size())).error().text(), "no ftyp box");
  // The ftyp payload holds the brand alone, without the minor version. The 20 zero bytes at the
  // end lift the file over the size check.
  std::string shortFtyp = box("ftyp", "isom") + box("moov", "m") + std::string(20, '\0');
  memReadSeeker s(view(shortFtyp));
  EXPECT_EQ(buildRemuxPlan(s, static_cast<int64_t>(shortFtyp.size())).error().text(), "ftyp too short");
}

TEST(fastStart, PlanCacheKeepsEightAndReusesTheSameFile) {
  madeFile f = ftypWideMdatMoov();
  memReadSeeker m(view(f.bytes));
  fastStartPlanCache cache;
  auto first = cache.planFor("/DCIM/100APPLE/IMG_0000.MOV", m, static_cast<int64_t>(f.bytes.size()), 7);
  ASSERT_TRUE(first && *first);
  auto again = cache.planFor("/DCIM/100APPLE/IMG_0000.MOV", m, static_cast<int64_t>(f.bytes.size()), 7);
  ASSERT_TRUE(again);
  // The same object must come back, not an equal one, which shows that no second plan was built.
  EXPECT_EQ(first->get(), again->get());
  // A changed modification time is another file version.
  auto changed = cache.planFor("/DCIM/100APPLE/IMG_0000.MOV", m, static_cast<int64_t>(f.bytes.size()), 8);
  ASSERT_TRUE(changed);
  // `first` still holds its plan, so that address cannot have been reused for the new one.
  EXPECT_NE(first->get(), changed->get());
  // Eight more paths on top of the one above exceed the limit, so older plans have to go. All use
  // the same reader and bytes: the path alone makes them different files.
  for (int i = 1; i <= 8; i++)
    ASSERT_TRUE(cache.planFor("/DCIM/100APPLE/IMG_" + std::to_string(i) + ".MOV", m,
                              static_cast<int64_t>(f.bytes.size()), 7));
  EXPECT_EQ(cache.size(), 8u);
}

TEST(fastStart, CorruptMoviesGiveErrorsNotCrashes) {
  std::string clean = readFileText(movieFixture("hev1-audio-first-end.mov", recipe("hev1", false, true)));
  // A fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 200; i++) {
    std::string bad = clean;
    if (i % 4 == 0) {
      // The new length lies between 0 and one byte less than before, so an empty file is possible.
      bad.resize(rng() % bad.size());
    } else {
      // Overwrites one to six bytes among the last 3000, near the moov at the end of this movie,
      // where damage reaches the parser.
      for (int k = 0; k < 1 + i % 6; k++) bad[bad.size() - 1 - rng() % std::min<size_t>(bad.size(), 3000)] = static_cast<char>(rng());
    }
    memReadSeeker m(view(bad));
    auto plan = buildFastStartPlan(m, static_cast<int64_t>(bad.size()));
    // An error or an empty plan is just as acceptable; but if a plan is built, it must serve
    // exactly as many bytes as the file has.
    if (plan && plan->has_value()) {
      fastStartStream fs(m, std::make_shared<const fastStartPlan>(std::move(**plan)));
      EXPECT_EQ(drain(fs).size(), bad.size());
    }
    (void)buildRemuxPlan(m, static_cast<int64_t>(bad.size()));
  }
}

}  // namespace
}  // namespace lumen
