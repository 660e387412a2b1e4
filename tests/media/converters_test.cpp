// Image converters: the in-process converter, stand-in `sips` and
// `qlmanage` programs on the search path (to see the exact command lines,
// a failing tool and a tool killed at its time limit), the child-process
// runner, the blank test and the temporary folders left behind (none).
#include "media/converters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "frame/errcode.h"
#include "media/child_process.h"
#include "media/image_codecs.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

class Converters : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("convert");
    ::mkdir((dir / "tmp").c_str(), 0700);
    ::mkdir((dir / "bin").c_str(), 0700);
    // leftovers() looks only in this folder, so TMPDIR must point here before a converter runs;
    // otherwise an empty list would prove nothing.
    env.set("TMPDIR", dir / "tmp");
    ASSERT_TRUE(makeSourcePNG(dir / "src.png", 300, 200));
    png = readBytes(dir / "src.png");
    // Made here, while PATH still reaches `convert`; a test that cuts PATH down to "bin" could not
    // make it later.
    ASSERT_EQ(sh("convert " + (dir / "src.png") + " " + (dir / "src.jpg")), 0);
  }

  // Whatever the converters left in the temporary folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir / "tmp")) names.push_back(e.path().filename());
    return names;
  }

  // Puts a stand-in program on a search path of its own.
  void fakeTool(const std::string& name, const std::string& body) {
    std::string path = dir / ("bin/" + name);
    // The stream is a temporary, closed at the end of this statement. The script is therefore
    // complete before it is run, and no open writer makes the system refuse to execute it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    env.set("PATH", (dir / "bin") + ":/usr/bin:/bin");
  }

  // A `sips` that records its arguments and writes `jpeg` to its --out path.
  void fakeSips(const std::string& jpeg) {
    // The arguments are recorded first, one per line, because the loop then shifts them away. The
    // loop keeps the word that follows --out and stops with one argument left, since a flag needs
    // a value after it.
    fakeTool("sips", "printf '%s\\n' \"$@\" > " + (dir / "sips.args") +
                         "\nwhile [ $# -gt 1 ]; do [ \"$1\" = --out ] && out=$2; shift; done\ncp " + jpeg +
                         " \"$out\"");
  }

  std::vector<std::string> sipsArgs() {
    std::vector<std::string> args;
    std::ifstream f(dir / "sips.args");
    for (std::string line; std::getline(f, line);) args.push_back(line);
    return args;
  }

  tempDir dir;
  scopedEnv env;
  Bytes png;
};

// A JPEG needs no conversion and must come back byte for byte. Empty input ends in errNoThumbnail
// instead of reaching a converter's own error.
TEST_F(Converters, JPEGComesBackUnchangedWithoutAFolder) {
  Bytes jpg = readBytes(dir / "src.jpg");
  auto out = decodeWithSystemTool(jpg, "IMG_1.JPG", std::chrono::seconds(10), 320);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, jpg);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(is(decodeWithSystemTool({}, "x", std::chrono::seconds(1), 320).error(), errNoThumbnail()));
}

TEST_F(Converters, BuiltinConverterTurnsPNGIntoAJPEGAndCleansUp) {
  env.set("PATH", dir / "bin");  // neither tool exists
  auto list = systemImageDecoders();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "builtin-image");
  EXPECT_EQ(list[1].name, "builtin-heif-deep");
  EXPECT_FALSE(hasSystemVideoDecoder());
  auto out = decodeWithSystemTool(png, "IMG_0001.PNG", std::chrono::seconds(10), 150);
  ASSERT_TRUE(out) << out.error().text();
  auto cfg = decodeJPEGConfig(*out);
  ASSERT_TRUE(cfg);
  // The source is 300x200, so a long side of 150 halves both sides to 150x100.
  EXPECT_EQ(cfg->width, 150);
  EXPECT_EQ(cfg->height, 100);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Converters, HEICWithoutToolsIsNoThumbnail) {
  REQUIRE_TOOLS("heif-enc");
  ASSERT_TRUE(makeHEIC(dir / "src.png", dir / "a.heic"));
  // PATH is cut down only after heif-enc has made the file. That leaves the built-in converters,
  // whose refusal must surface as the general errNoThumbnail.
  env.set("PATH", dir / "bin");
  auto out = decodeWithSystemTool(readBytes(dir / "a.heic"), "IMG_2.HEIC", std::chrono::seconds(10), 320);
  ASSERT_FALSE(out);
  EXPECT_TRUE(is(out.error(), errNoThumbnail()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Converters, ToolsOnThePathComeFirstInOrder) {
  fakeTool("qlmanage", "exit 1");
  fakeSips(dir / "src.jpg");
  auto list = systemImageDecoders();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "qlmanage");
  EXPECT_EQ(list[1].name, "sips");
  EXPECT_EQ(list[2].name, "builtin-image");
  EXPECT_EQ(list[3].name, "builtin-heif-deep");
  EXPECT_TRUE(hasSystemVideoDecoder());
  // qlmanage fails, sips answers with its command line as specified.
  auto out = decodeWithSystemTool(png, "IMG_3.PNG", std::chrono::seconds(10), 256);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, readBytes(dir / "src.jpg"));
  auto args = sipsArgs();
  // Eight words of settings (two -s triples and the -Z pair), then the input, --out and the
  // output: 8 + 3 = 11.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
            (std::vector<std::string>{"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", "256"}));
  // Only the file names are compared, because the folder that holds them is chosen by the
  // converter.
  EXPECT_EQ(std::filesystem::path(args[8]).filename(), "head.png");
  EXPECT_EQ(args[9], "--out");
  EXPECT_EQ(std::filesystem::path(args[10]).filename(), "via-sips.jpg");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Converters, PNGAtHeightResamplesOnlyToShrink) {
  fakeSips(dir / "src.jpg");
  // The source is 200 pixels high, so a height of 300 would enlarge it and no resampling may be
  // asked for. The height of 100 below does shrink it.
  auto tall = decodePNGAtHeight(png, "IMG_4.PNG", 300);
  ASSERT_TRUE(tall) << tall.error().text();
  auto args = sipsArgs();
  EXPECT_EQ(std::find(args.begin(), args.end(), "--resampleHeight"), args.end());
  ASSERT_TRUE(decodePNGAtHeight(png, "IMG_4.PNG", 100));
  // The second run has replaced the recorded arguments, so they are read again before the search.
  args = sipsArgs();
  auto it = std::find(args.begin(), args.end(), "--resampleHeight");
  ASSERT_NE(it, args.end());
  EXPECT_EQ(*(it + 1), "100");
  EXPECT_TRUE(leftovers().empty());
  // Data that is not a PNG and a height of zero are both turned down with errNoThumbnail.
  EXPECT_TRUE(is(decodePNGAtHeight(readBytes(dir / "src.jpg"), "x.jpg", 100).error(), errNoThumbnail()));
  EXPECT_TRUE(is(decodePNGAtHeight(png, "x.png", 0).error(), errNoThumbnail()));
}

TEST_F(Converters, PNGAtHeightWithoutSipsUsesTheBuiltinDecoder) {
  // `convert` has to run before the next line takes it off the search path.
  ASSERT_EQ(sh("convert -size 300x200 xc:gray PNG24:" + (dir / "flat.png")), 0);
  env.set("PATH", dir / "bin");
  auto out = decodePNGAtHeight(png, "IMG_5.PNG", 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(decodeJPEGConfig(*out)->height, 100);
  // A one-colour screenshot is no thumbnail.
  EXPECT_TRUE(is(decodePNGAtHeight(readBytes(dir / "flat.png"), "flat.png", 100).error(), errNoThumbnail()));
}

TEST_F(Converters, FailingSipsReportsItsStatusAndOutput) {
  fakeTool("sips", "echo '  Error: cannot open file\nsecond line'\nexit 3");
  auto out = decodePNGAtHeight(png, "IMG_6.PNG", 100);
  ASSERT_FALSE(out);
  // Of the tool's output only the first line is kept, without its leading spaces; "second line"
  // must not appear.
  EXPECT_EQ(out.error().text(), "sips failed: exit status 3 (Error: cannot open file)");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Converters, ToolPastItsLimitIsKilled) {
  // `exec` turns the shell itself into `sleep`, so the kill reaches the sleeping process. A
  // separate child could outlive the shell and hold its output open.
  fakeTool("sips", "exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto out = runImageDecoder("sips", runSips, dir / "src.png", dir / "tmp", 100, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("signal: killed"), std::string::npos) << out.error().text();
  EXPECT_NE(out.error().text().find("context deadline exceeded"), std::string::npos);
  // The bound lies between the 300 ms limit and the 30 s sleep: roomy for a slow machine, yet
  // missed if the runner waits for the tool to end.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ToolRunner, ArgumentsNeverReachAShell) {
  tempDir dir;
  std::string marker = dir / "created";
  // printf repeats its format for each further argument, so two arguments give two "|" marks. A
  // shell in between would run the touch and split the last argument at its space and semicolon.
  auto run = runTool(Context::background(), {"printf", "%s|", "$(touch " + marker + ")", "a b;c"});
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.output, "$(touch " + marker + ")|a b;c|");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(runTool(Context::background(), {"false"}).err.text(), "exit status 1");
  EXPECT_NE(runTool(Context::background(), {"no-such-tool-here"}).err.text().find("executable file not found"),
            std::string::npos);
  Context done = Context::withCancel(Context::background());
  // Cancelled before the start, so the error must appear even though `true` itself would succeed.
  done.cancel();
  EXPECT_TRUE(is(runTool(done, {"true"}).err, errCanceled()));
}

TEST_F(Converters, BlankImages) {
  ASSERT_EQ(sh("convert -size 64x64 xc:'rgb(90,90,90)' PNG24:" + (dir / "one.png")), 0);
  EXPECT_TRUE(isBlankImage(readBytes(dir / "one.png")));
  // Grey levels 100 and 105 side by side: lumas range over exactly 5.
  ASSERT_EQ(sh("convert -size 32x64 xc:'rgb(100,100,100)' -size 32x64 xc:'rgb(105,105,105)' +append PNG24:" +
               (dir / "five.png")),
            0);
  EXPECT_FALSE(isBlankImage(readBytes(dir / "five.png")));
  ASSERT_EQ(sh("convert -size 32x64 xc:'rgb(100,100,100)' -size 32x64 xc:'rgb(104,104,104)' +append PNG24:" +
               (dir / "four.png")),
            0);
  // A spread of 4 still counts as blank while 5 does not, which pins the threshold from both
  // sides.
  EXPECT_TRUE(isBlankImage(readBytes(dir / "four.png")));
  // Bytes that do not decode as an image count as blank too.
  EXPECT_TRUE(isBlankImage(Bytes{1, 2, 3}));
  EXPECT_FALSE(isBlankImage(png));
}

// A usable extension in the name decides first, in lower case; without one the leading bytes do,
// and ".heic" is the fallback. An overlong extension is not used, and a dot in a folder name does
// not count.
TEST(ConverterNames, DecoderExtensions) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
  struct {
    const char* name;
    Bytes data;
    const char* ext;
  } cases[] = {
      {"IMG_1.HEIC", {}, ".heic"},
      {"/DCIM/100APPLE/IMG_2.PNG", {}, ".png"},
      {"noext", png, ".png"},
      {"name.toolongext", Bytes{1, 2}, ".heic"},
      {"photo", Bytes{'G', 'I', 'F', '8', '9', 'a'}, ".gif"},
      {"photo", Bytes{0xFF, 0xD8, 0xFF, 0xE0}, ".jpg"},
      {"photo", Bytes{'M', 'M', 0, '*'}, ".tiff"},
      {"dir.d/file", {}, ".heic"},
  };
  for (auto& c : cases) EXPECT_EQ(decoderExt(c.name, c.data), c.ext) << c.name;
}

TEST(ConverterNames, TrimForLog) {
  EXPECT_EQ(trimForLog("  one\ntwo  "), "one");
  std::string longLine(200, 'x');
  EXPECT_EQ(trimForLog(longLine), std::string(160, 'x') + "…");
  std::string wide;
  // Each "é" is two bytes in UTF-8. The limit counts characters, so 160 of them (320 bytes) stay;
  // a limit in bytes would keep only 80.
  for (int i = 0; i < 170; i++) wide += "é";
  std::string cut;
  for (int i = 0; i < 160; i++) cut += "é";
  EXPECT_EQ(trimForLog(wide), cut + "…");
}

TEST_F(Converters, VideoPartsGoToThePosterStepAsASparseFile) {
  // The pieces cover bytes 0 to 2 and 1000 to 1001 of a 1002-byte file; the gap between them must
  // read as zeros.
  std::vector<filePiece> pieces = {{0, Bytes{1, 2, 3}}, {1000, Bytes{9, 9}}};
  int calls = 0;
  auto step = [&](const sampleReadFn& readAt, int64_t size, int px) -> Result<Bytes> {
    calls++;
    EXPECT_EQ(size, 1002);
    EXPECT_EQ(px, 320);
    // Byte 3 lies in the gap, hence the trailing zero. The read at 999 likewise begins with one
    // gap byte before the two nines.
    auto head = readAt(0, 4);
    EXPECT_TRUE(head && *head == (Bytes{1, 2, 3, 0}));
    auto tail = readAt(999, 3);
    EXPECT_TRUE(tail && *tail == (Bytes{0, 9, 9}));
    // 1000 + 3 = 1003 passes the end at 1002, so the read must fail and not return fewer bytes.
    EXPECT_FALSE(readAt(1000, 3));
    return Bytes{0xFF, 0xD8, 0xFF};
  };
  auto out = decodeVideoParts(1002, pieces, "IMG_7.MOV", 320, step);
  ASSERT_TRUE(out);
  // The checks inside the step count only if it ran, and it must run just once.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Converters, VideoPartsOutsideTheFileOrUndecodableAreNoThumbnail) {
  // With no tools on the path, no outside video decoder can answer in place of the failing step.
  env.set("PATH", dir / "bin");
  int calls = 0;
  auto step = [&](const sampleReadFn&, int64_t, int) -> Result<Bytes> {
    calls++;
    return fail(errNoPosterFrame());
  };
  // The second piece would end at 1003, past the size of 1002, so the parts are refused before the
  // step is called.
  auto past = decodeVideoParts(1002, {{0, Bytes(10)}, {1000, Bytes(3)}}, "IMG_8.MOV", 320, step);
  EXPECT_TRUE(is(past.error(), errNoThumbnail()));
  EXPECT_EQ(calls, 0);
  // This piece fits, so the step runs; its errNoPosterFrame must reach the caller as
  // errNoThumbnail.
  auto undecodable = decodeVideoParts(1002, {{0, Bytes(10)}}, "IMG_8.MOV", 320, step);
  EXPECT_TRUE(is(undecodable.error(), errNoThumbnail()));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(is(decodeVideoParts(0, {{0, Bytes(1)}}, "x.mov", 320, step).error(), errNoThumbnail()));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace lumen
