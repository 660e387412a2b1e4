// The command-line backup of the built program against the simulated phone:
// Ctrl-C in the middle of a file, then a rerun that resumes from the part file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_process.h"
#include "tests/backup/backup_testutil.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

// Each setenv passes 1 as its last argument, so values already set on the machine running the
// tests are replaced. Nothing restores them: the four variables stay pointed into the simulator's
// folders for the rest of this process, and a new test that needs other values must set them
// itself.
void useSim(const SimPhone& sim) {
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
}

// Adds up the bytes_sent figure of the afc.disconnect events seen so far, so a connection still
// open is not in the sum and an event without the figure adds nothing. The sum covers the whole
// life of the simulator; a single run is measured as the difference of two readings.
int64_t afcBytesSent(const SimPhone& sim) {
  int64_t total = 0;
  std::regex re("\"bytes_sent\": ?([0-9]+)");
  for (const auto& line : sim.events("afc.disconnect")) {
    std::smatch m;
    if (std::regex_search(line, m, re)) total += std::stoll(m[1]);
  }
  return total;
}

TEST(CLISim, InterruptThenResumeFromThePartFile) {
  const size_t big = 12 * 1024 * 1024;
  SimOptions o;
  // The bandwidth limit keeps the 12 MiB movie in transit long enough for the signal to land in
  // the middle of it.
  o.scenario = R"({"phones": [{"UDID": "00008110-001A2B3C4D5E6F70", "DeviceName": "Alpha", "device_id": 7,
                   "media_root": "media", "paired": {"pair_record_out": "pr7.plist"},
                   "shaping": {"bandwidth": 3000000, "latency_ms": 1}}]})";
  SimPhone sim(std::move(o));
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0001.MOV"), big, 11, 1688472000);
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0002.JPG"), 200000, 12, 1688472000);
  useSim(sim);
  std::string dest = sim.path("dest");
  std::string runDir = sim.path("run1");
  ASSERT_TRUE(makeDirs(runDir));

  // Backup order is highest name first, so the movie comes second.
  testing::childProcess first(
      testing::lumenboxCommand(runDir + "/debug.log", {"-dest", dest, "-layout", "flat"}));
  std::string part = dest + "/IMG_0001.MOV.part";
  // Every write to the part file wakes the wait.
  ASSERT_TRUE(makeDirs(dest));
  // At least 2 MiB must be on disk before the signal, or there would be nothing worth resuming.
  // The 60 seconds bound the wait if the copy never gets that far.
  bool grew = testing::waitUntil([&] { return fileSize(part) >= 2 * 1024 * 1024; }, std::chrono::seconds(60), dest);
  ASSERT_TRUE(grew) << first.out() << first.err();
  first.signal(SIGINT);
  auto r1 = first.wait();
  EXPECT_EQ(r1.status, 1);
  EXPECT_EQ(r1.err,
            "\nerror: backup interrupted by the user; files already done are untouched, run again to continue\n");
  // The one copied file is the photo, which came first. The movie broken off by the signal counts
  // as neither skipped nor failed.
  EXPECT_NE(r1.out.find("result: 1 copied, 0 skipped, 0 failed"), std::string::npos);
  // Read after wait() has returned, when the first run can no longer add to the part file; the
  // traffic limit at the end is worked out from it.
  int64_t kept = fileSize(part);
  EXPECT_GE(kept, 2 * 1024 * 1024);
  EXPECT_TRUE(fileExists(part + ".meta"));
  EXPECT_FALSE(fileExists(dest + "/IMG_0001.MOV"));

  // The second run does not have to be caught halfway, so the link may be fast now.
  sim.control(R"({"cmd": "set_shaping", "udid": "00008110-001A2B3C4D5E6F70", "shaping": "usb3"})");
  int64_t sentBefore = afcBytesSent(sim);
  std::string run2 = sim.path("run2");
  ASSERT_TRUE(makeDirs(run2));
  auto r2 = testing::runLumenbox(run2 + "/debug.log", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(r2.status, 0) << r2.out << r2.err;
  EXPECT_NE(r2.out.find("result: 1 copied, 1 skipped, 0 failed"), std::string::npos);
  int st = 0;
  runCommand("cmp -s " + shellQuote(sim.path("media/DCIM/100APPLE/IMG_0001.MOV")) + " " +
                 shellQuote(dest + "/IMG_0001.MOV"),
             &st);
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(fileExists(part));
  EXPECT_FALSE(fileExists(part + ".meta"));
  // Only the rest of the movie crossed the link the second time.
  int64_t sent = afcBytesSent(sim) - sentBefore;
  EXPECT_GT(sent, 0);
  // With exactly 2 MiB kept, the limit is 12 - 2 + 1 = 11 MiB. A second run that fetched the whole
  // movie again would send at least 12 MiB and break it; the extra 1 MiB leaves room for traffic
  // other than the movie's bytes.
  EXPECT_LE(sent, static_cast<int64_t>(big) - kept + 1024 * 1024);
}

}  // namespace
}  // namespace lumen
