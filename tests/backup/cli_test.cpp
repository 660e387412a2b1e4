// The command-line backup end to end over a folder-backed test device.
#include "backup/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/backup/backup_testutil.h"
#include "tests/backup/folder_device.h"

namespace lumen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One instance serves the whole test program. The two callbacks report success without doing
// anything and the last one drops its text, so a test run has no effect on the machine's sleep. It
// is static because run() stores its address in the environment it passes on.
keepAwake& quietAwake() {
  static keepAwake k(std::chrono::seconds(90), systemClock(), [] { return Result<>(); }, [] { return Result<>(); },
                     [](const std::string&) {});
  return k;
}

// The device object lives as long as the fixture, so reads, readLog and the injected faults carry
// over from one run() to the next, while the output is started afresh. Tests that run twice depend
// on this.
struct cliFixture {
  tempDir phone, dest;
  std::shared_ptr<resumableFolderDevice> dev = std::make_shared<resumableFolderDevice>(phone.path);
  std::string output;
  std::string openedWith;
  int opens = 0;

  // The path is appended to the phone folder as it stands, so it must begin with a slash. The
  // shared modification time is midday UTC on 4 July 2023, far enough from the ends of the month
  // that the files land in 202307 in any time zone.
  void add(const std::string& devPath, size_t size, uint32_t seed) {
    makeMediaFile(phone.path + devPath, size, seed, 1688472000);
  }
  // The destination is a subfolder that does not exist yet, so the run has to create it. With no
  // retries, an injected fault shows in the result after the first attempt.
  options opts() {
    options o;
    o.dest = dest.path + "/backup";
    o.retry = 0;
    return o;
  }
  // The callbacks capture the fixture itself, so openedWith, opens and output can be checked once
  // the call has returned. Without a context the run gets the background one, which nothing here
  // cancels; a test that wants to interrupt passes its own.
  Result<> run(const options& o, std::optional<Context> ctx = std::nullopt) {
    output.clear();
    cliEnv env;
    env.openDevice = [this](const Context&, const std::string& filter) -> Result<std::shared_ptr<Device>> {
      opens++;
      openedWith = filter;
      return std::shared_ptr<Device>(dev);
    };
    env.out = [this](const std::string& s) { output += s; };
    env.tty = false;
    env.ctx = ctx ? *ctx : Context::background();
    env.engine.awake = &quietAwake();
    return runCLI(Filter{}, layoutMonth, o, env);
  }
};

TEST(CLI, BacksUpPrintsAndClosesTheDevice) {
  cliFixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.JPG", 2000, 1);
  fx.add("/DCIM/100APPLE/IMG_0002.MOV", 3000, 2);
  auto o = fx.opts();
  o.device = "1";
  auto r = fx.run(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fx.openedWith, "1");
  EXPECT_TRUE(fx.dev->closed);
  std::string dest = fx.dest.path + "/backup";
  EXPECT_THAT(fx.output, StartsWith("LumenBox v1.1.0\n"
                                    "device: Test iPhone (usb)\n"
                                    "model: iPhone15,2\n"
                                    "destination: " + dest + "\n"
                                    "scanning the device…\n"));
  // 2000 + 3000 = 5000 bytes, and 5000 / 1024 gives 4.88 KB.
  EXPECT_THAT(fx.output, HasSubstr("scan finished in 0s: 1 photos, 1 videos, 4.88 KB total\n"));
  // The highest name goes first, so the movie is number 1 although it was added second. The sizes
  // are 3000 / 1024 = 2.93 and 2000 / 1024 = 1.95.
  EXPECT_THAT(fx.output, HasSubstr("[1/2] IMG_0002.MOV (2.93 KB)\n[2/2] IMG_0001.JPG (1.95 KB)\n"));
  EXPECT_THAT(fx.output, HasSubstr("result: 2 copied, 0 skipped, 0 failed\n"));
  // The reporter writes no carriage return when the output is no terminal.
  EXPECT_EQ(fx.output.find('\r', fx.output.find("scan finished")), std::string::npos);
  EXPECT_EQ(readText(dest + "/202307/IMG_0001.JPG"), readText(fx.phone.path + "/DCIM/100APPLE/IMG_0001.JPG"));
  // Both files must be in the journal at the destination before the rerun below, which is expected
  // to skip them.
  EXPECT_EQ(openJournal(dest)->count(), 2u);

  // A rerun copies nothing.
  ASSERT_TRUE(fx.run(o));
  EXPECT_THAT(fx.output, HasSubstr("result: 0 copied, 2 skipped, 0 failed\n"));
}

TEST(CLI, DryRunListsThePlanAndWritesNothing) {
  cliFixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.JPG", 2000, 1);
  fx.add("/DCIM/101APPLE/IMG_0001.JPG", 2000, 2);
  std::string dest = fx.dest.path + "/backup";
  // The file from 101APPLE is planned first and claims the plain name, which this file already
  // holds, so it is skipped. The one from 100APPLE then finds the name claimed and is planned as
  // IMG_0001_1.JPG.
  makeMediaFile(dest + "/202307/IMG_0001.JPG", 2000, 1);  // same size: skipped
  auto o = fx.opts();
  o.dryRun = true;
  ASSERT_TRUE(fx.run(o));
  EXPECT_THAT(fx.output, HasSubstr("\n[dry-run] plan (nothing will be written):\n"
                                   "  [skip] " + dest + "/202307/IMG_0001.JPG\n"
                                   "          ← /DCIM/101APPLE/IMG_0001.JPG\n"
                                   "  [copy] " + dest + "/202307/IMG_0001_1.JPG\n"
                                   "          ← /DCIM/100APPLE/IMG_0001.JPG\n"));
  EXPECT_THAT(fx.output, Not(HasSubstr("result:")));
  // find also lists hidden entries, so a journal, lock or part file left by the dry run would show
  // up here.
  EXPECT_EQ(runCommand("cd " + shellQuote(dest) + " && find . | sort"), ".\n./202307\n./202307/IMG_0001.JPG\n");
  // The plan has to come from the listing alone: no file content was read from the phone.
  EXPECT_EQ(fx.dev->reads, 0);
}

TEST(CLI, NoFilesIsAnErrorWithGuidance) {
  cliFixture fx;
  // The folder exists but is empty, so the scan succeeds and finds nothing. Without a DCIM folder
  // the scan itself fails with a different error, as the next test shows.
  ASSERT_TRUE(makeDirs(fx.phone.path + "/DCIM/100APPLE"));
  auto r = fx.run(fx.opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "no matching photos or videos on the device. Please check:\n"
            "  · whether the iPhone is unlocked and you tapped Trust This Computer in the dialog\n"
            "  · whether -list shows the device\n"
            "  · whether you need to point at a start folder manually, e.g. -root \"/Internal Storage/DCIM\"");
}

TEST(CLI, ScanAndOpenErrors) {
  cliFixture fx;  // no DCIM folder at all
  auto r = fx.run(fx.opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "scanning the device failed: AFC read directory /DCIM: object not found");
  // The fixture's openDevice cannot fail, so the second half builds an environment whose opener
  // does. The error must come back still recognisable by is(), not just as similar text.
  cliEnv env;
  env.openDevice = [](const Context&, const std::string&) -> Result<std::shared_ptr<Device>> {
    return fail(errNoDevice());
  };
  env.out = [](const std::string&) {};
  env.ctx = Context::background();
  auto o = fx.opts();
  auto r2 = runCLI(Filter{}, layoutMonth, o, env);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), errNoDevice()));
}

TEST(CLI, FailedFilesMakeTheRunFail) {
  cliFixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.JPG", 2000, 1);
  fx.add("/DCIM/100APPLE/IMG_0002.JPG", 2000, 2);
  // The device goes on reporting 2000 bytes for this file but delivers 10 fewer, which gives the
  // 1990 in the message below.
  fx.dev->shortBy["/DCIM/100APPLE/IMG_0002.JPG"] = 10;
  auto o = fx.opts();
  // The reports folder does not exist yet; the manifest writer has to create it. It lies beside
  // the backup folder, not inside it.
  o.manifest = fx.dest.path + "/reports/run.csv";
  auto r = fx.run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "1 file(s) could not be copied; run again to retry them");
  EXPECT_THAT(fx.output, HasSubstr("  ✗ IMG_0002.JPG: size mismatch: the device reported 2000 bytes but 1990 were "
                                   "written\n"));
  EXPECT_THAT(fx.output, HasSubstr("result: 1 copied, 0 skipped, 1 failed\n"));
  std::string csv = readText(o.manifest);
  EXPECT_THAT(csv, StartsWith("status,name,size,mod_time,device_path,local_path,error\n"));
  EXPECT_THAT(csv, HasSubstr("failed,IMG_0002.JPG,2000,"));
  EXPECT_THAT(csv, HasSubstr("copied,IMG_0001.JPG,2000,"));
}

TEST(CLI, RepeatedSessionLossesAbortTheRun) {
  cliFixture fx;
  // Four files against a limit of three losses in a row: the error must count all four as not
  // copied, since the session is down for every one of them.
  for (int i = 1; i <= 4; i++) fx.add(fmt::format("/DCIM/100APPLE/IMG_000{}.JPG", i), 100, i);
  fx.dev->sessionDownAlways = true;
  auto r = fx.run(fx.opts());
  ASSERT_FALSE(r);
  EXPECT_THAT(fx.output, HasSubstr("  the device session was lost 3 times in a row; this import was stopped."));
  EXPECT_THAT(fx.output, HasSubstr("aborted: the device session was lost. Make sure the phone is unlocked and "
                                   "connected, then run again (files already exported are not copied twice)\n"));
  EXPECT_THAT(r.error().text(), HasSubstr("stopped after repeated losses of the device session; 4 file(s) not copied"));
}

TEST(CLI, InterruptedRunResumesOnTheNextRun) {
  cliFixture fx;
  fx.add("/DCIM/100APPLE/BIG.MOV", 3 * 1024 * 1024, 1);
  Context ctx = Context::withCancel(Context::background());
  // The hook cancels from inside the copy, once 1 MiB of the 3 MiB has arrived. It cancels the
  // local ctx while the run works with a copy of it, so the test relies on copies sharing their
  // cancelled state.
  fx.dev->afterChunk = [&](const std::string&, int64_t pos) {
    if (pos >= 1024 * 1024) ctx.cancel();
  };
  auto r = fx.run(fx.opts(), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kInterruptedByUser);
  // A file broken off by the user is neither copied nor failed, so all three counts stay at zero.
  EXPECT_THAT(fx.output, HasSubstr("result: 0 copied, 0 skipped, 0 failed\n"));
  std::string part = fx.dest.path + "/backup/202307/BIG.MOV.part";
  // Only a lower bound is checked, because the cancel comes after a whole chunk and the chunk that
  // passes 1 MiB may end beyond it.
  int64_t kept = fileSize(part);
  EXPECT_GE(kept, 1024 * 1024);
  fx.dev->afterChunk = nullptr;
  ASSERT_TRUE(fx.run(fx.opts()));
  // The second half of a readLog entry is the offset the read started from. When it equals the
  // size of the part file, none of the kept bytes were fetched again.
  EXPECT_EQ(fx.dev->readLog.back().second, kept);
  EXPECT_EQ(readText(fx.dest.path + "/backup/202307/BIG.MOV"), readText(fx.phone.path + "/DCIM/100APPLE/BIG.MOV"));
}

TEST(CLI, QuietPrintsNoProgress) {
  cliFixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.JPG", 2000, 1);
  auto o = fx.opts();
  o.quiet = true;
  ASSERT_TRUE(fx.run(o));
  EXPECT_THAT(fx.output, Not(HasSubstr("scanned ")));
  EXPECT_THAT(fx.output, Not(HasSubstr("[1/1]")));
  EXPECT_THAT(fx.output, HasSubstr("result: 1 copied, 0 skipped, 0 failed\n"));
}

TEST(CLI, ScanProgressIsBlankedAfterwards) {
  cliFixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.JPG", 2000, 1);
  ASSERT_TRUE(fx.run(fx.opts()));
  // The two folders are DCIM and 100APPLE. The line takes 29 columns plus 10 trailing blanks, so
  // the 56 blanks that follow cover it fully and the last carriage return leaves the cursor at the
  // left edge for the next text. This happens with tty set to false as well.
  EXPECT_THAT(fx.output, HasSubstr("\r  scanned 2 folders, 1 files…          \r" + std::string(56, ' ') + "\r"));
}

}  // namespace
}  // namespace lumen
