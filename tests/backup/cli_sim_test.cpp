// The command-line backup of the built program against the simulated phone:
// Ctrl-C in the middle of a file, then a rerun that resumes from the part file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_process.h"
#include "tests/backup/backup_testutil.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

void useSim(const SimPhone& sim) {
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
}

// Starts the program with `args`, its output in files under `dir`.
pid_t startProgram(const std::string& dir, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(LUMENBOX_BINARY));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(LUMENBOX_BINARY, argv.data());
    ::_exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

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
  pid_t pid = startProgram(runDir, {"-dest", dest, "-layout", "flat", "-log", runDir + "/debug.log"});
  std::string part = dest + "/IMG_0001.MOV.part";
  bool grew = false;
  for (int i = 0; i < 60000 && !grew; i++) {
    grew = fileSize(part) >= 2 * 1024 * 1024;
    if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(grew) << readText(runDir + "/out.txt") << readText(runDir + "/err.txt");
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitExit(pid), 1);
  EXPECT_EQ(readText(runDir + "/err.txt"),
            "\nerror: backup interrupted by the user; files already done are untouched, run again to continue\n");
  EXPECT_NE(readText(runDir + "/out.txt").find("result: 1 copied, 0 skipped, 0 failed"), std::string::npos);
  int64_t kept = fileSize(part);
  EXPECT_GE(kept, 2 * 1024 * 1024);
  EXPECT_TRUE(fileExists(part + ".meta"));
  EXPECT_FALSE(fileExists(dest + "/IMG_0001.MOV"));

  sim.control(R"({"cmd": "set_shaping", "udid": "00008110-001A2B3C4D5E6F70", "shaping": "usb3"})");
  int64_t sentBefore = afcBytesSent(sim);
  std::string run2 = sim.path("run2");
  ASSERT_TRUE(makeDirs(run2));
  pid = startProgram(run2, {"-dest", dest, "-layout", "flat", "-quiet", "-log", run2 + "/debug.log"});
  ASSERT_EQ(waitExit(pid), 0) << readText(run2 + "/out.txt") << readText(run2 + "/err.txt");
  EXPECT_NE(readText(run2 + "/out.txt").find("result: 1 copied, 1 skipped, 0 failed"), std::string::npos);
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
  EXPECT_LE(sent, static_cast<int64_t>(big) - kept + 1024 * 1024);
}

}  // namespace
}  // namespace lumen
