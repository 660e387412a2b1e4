// The -list and -syslog modes of the built program against the simulated
// phone, with their exact console texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_process.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct runOutput {
  int status = -1;
  std::string out, err, log;
};

// The program pointed at the simulator, with a private home.
lumen::testing::processOptions simEnv(const SimPhone& sim) {
  return {.env = {"USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxAddress(), "HOME=" + sim.path("home"),
                  "XDG_CONFIG_HOME=" + sim.path("home/.config"), "XDG_CACHE_HOME=" + sim.path("home/.cache")}};
}

runOutput runProgram(const SimPhone& sim, const std::vector<std::string>& args,
                     lumen::testing::processOptions options) {
  const std::string log = sim.path("debug.log");
  auto r = lumen::testing::runLumenbox(log, args, std::move(options), std::chrono::seconds(60));
  return {r.status, r.out, r.err, slurp(log)};
}

runOutput runProgram(const SimPhone& sim, const std::vector<std::string>& args) {
  return runProgram(sim, args, simEnv(sim));
}

// Starts `lumenbox -syslog <out>`.
std::unique_ptr<lumen::testing::childProcess> startSyslogMode(const SimPhone& sim, const std::string& out) {
  return std::make_unique<lumen::testing::childProcess>(
      lumen::testing::lumenboxCommand(sim.path("debug.log"), {"-syslog", out}), simEnv(sim));
}

// Sends Ctrl-C and returns what the program printed and its exit status.
lumen::testing::processResult interrupt(lumen::testing::childProcess& p) {
  p.signal(SIGINT);
  return p.wait();
}

// Waits (up to 20 s) until the file at `path` inside the simulator's folder
// satisfies `done`, waking on every write in that folder.
template <typename F>
bool waitForFile(const SimPhone& sim, const std::string& path, F done) {
  return lumen::testing::waitUntil([&] { return done(slurp(path)); }, std::chrono::seconds(20), sim.dir());
}

std::string phone(const std::string& udid, const std::string& name, int id, const std::string& extra = "") {
  return fmt::format(R"({{"UDID": "{}", "DeviceName": "{}", "device_id": {}, "media_root": "media",
                        "paired": {{"pair_record_out": "pr{}.plist"}}{}}})",
                     udid, name, id, id, extra);
}

const char* kFooter =
    "\nuse -device <index> to pick a device when backing up, e.g.:\n"
    "  lumenbox.exe -device 1 -dest D:\\Drovelin\n";

TEST(ListMode, NoPhonePrintsTheDiagnosis) {
  SimPhone sim(R"({"phones": []})");
  auto r = runProgram(sim, {"-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            std::string("no device found.\n\n"
                        "  · The data channel is up, but no iPhone was reported.\n"
                        "  · Make sure the iPhone is unlocked (leaving it locked for over an hour puts the USB port "
                        "into a restricted mode and drops the data channel), and that you tapped Trust in the dialog; "
                        "try another cable or USB port.\n"));
}

TEST(ListMode, OnePhone) {
  SimPhone sim(R"({"phones": [)" + phone("00008110-001A2B3C4D5E6F70", "Alpha", 7) + "]}");
  auto r = runProgram(sim, {"-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("found 1 device(s):\n"
                               "  [1] Alpha   ← iPhone / iPad\n"
                               "      driver: Apple iPhone\n"
                               "      model: iPhone14,2\n"
                               "      description: Apple Devices (USB 480 Mb/s)\n"
                               "      vendor: Apple Inc.\n"
                               "      serial: 00008110-001A2B3C4D5E6F70\n"
                               "      instance: usbmux:7\n") +
                       kFooter);
}

TEST(ListMode, TwoPhonesInMultiplexerOrder) {
  SimPhone sim(R"({"phones": [)" + phone("00008110-001A2B3C4D5E6F70", "Alpha", 7) + "," +
               phone("00008030-000B1C2D3E4F5A61", "Beta", 9, R"(, "ProductType": "iPad13,4")") + "]}");
  auto r = runProgram(sim, {"-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("found 2 device(s):\n  [1] Alpha   ← iPhone / iPad\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [2] Beta   ← iPhone / iPad\n      driver: Apple iPhone\n      model: iPad13,4\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("      instance: usbmux:9\n"), std::string::npos) << r.out;
}

// A phone whose lockdown never answers holds the list back for 2 s at most
// and stays in it without details; the read still waiting on it is stopped
// when the list gives up, so the program ends right after printing instead
// of waiting out the read's own time limit.
TEST(ListMode, SilentPhoneIsListedWithoutDetailsAfterTheCap) {
  SimPhone sim(R"({"phones": [)" + phone("00008110-001A2B3C4D5E6F70", "Alpha", 7) + "," +
               phone("00008030-000B1C2D3E4F5A61", "Beta", 9,
                     R"(, "faults": [{"service": "lockdown", "request": "QueryType", "kind": "silence"}])") +
               "]}");
  auto r = runProgram(sim, {"-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  [1] Alpha   ← iPhone / iPad\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [2] Apple iPhone   ← iPhone / iPad\n"
                       "      description: Apple Devices (USB 480 Mb/s)\n"
                       "      vendor: Apple Inc.\n"
                       "      serial: 00008030-000B1C2D3E4F5A61\n"
                       "      instance: usbmux:9\n"),
            std::string::npos)
      << r.out;
  size_t gaveUp = r.log.find("device details: gave up on 1 device(s) after 2s");
  ASSERT_NE(gaveUp, std::string::npos) << r.log;
  EXPECT_NE(r.log.find("reading device details stopped (00008030-000B1C2D3E4F5A61): context canceled", gaveUp),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("reading device details failed (00008030-000B1C2D3E4F5A61)"), std::string::npos) << r.log;
  // The phone saw its lockdown connection end.
  EXPECT_TRUE(sim.waitForEvent("lockdown.disconnect", std::chrono::seconds(10), "00008030-000B1C2D3E4F5A61"));
}

// One frame too many from the phone ends its lockdown connection: the list
// shows the phone without the details it could not read, never one value in
// another's place.
TEST(ListMode, ReplyOutOfStepNeverShiftsTheDetails) {
  for (const char* frame : {"garbage", "unnamed", "other"}) {
    SCOPED_TRACE(frame);
    SimPhone sim(R"({"phones": [)" +
                 phone("00008110-001A2B3C4D5E6F70", "Alpha", 7,
                       fmt::format(R"(, "faults": [{{"service": "lockdown", "kind": "extra_frame", "request": "GetValue",
                                       "key": "DeviceName", "frame": "{}"}}])",
                                   frame)) +
                 "]}");
    auto r = runProgram(sim, {"-list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("found 1 device(s):\n"
                                 "  [1] Apple iPhone   ← iPhone / iPad\n"
                                 "      description: Apple Devices (USB 480 Mb/s)\n"
                                 "      vendor: Apple Inc.\n"
                                 "      serial: 00008110-001A2B3C4D5E6F70\n"
                                 "      instance: usbmux:7\n") +
                         kFooter);
  }
}

// The phone's name is shown escaped: it cannot move the cursor or fake lines.
TEST(ListMode, PhoneNameIsShownEscaped) {
  SimPhone sim(R"({"phones": [)" +
               phone("00008110-001A2B3C4D5E6F70", R"(Al\u001b[2Jpha\nresult: fake)", 7,
                     R"(, "ProductType": "iPhone\u009b14,2", "lockdown": {"plist_format": "binary"})") +
               "]}");
  auto r = runProgram(sim, {"-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  [1] Al\\x1b[2Jpha\\nresult: fake   ← iPhone / iPad\n"
                       "      driver: Apple iPhone\n"
                       "      model: iPhone\\u009b14,2\n"),
            std::string::npos)
      << r.out;
}

TEST(ListMode, UnreachableMultiplexerIsAnError) {
  SimPhone sim(R"({"phones": []})");
  auto options = simEnv(sim);
  options.env.push_back("USBMUXD_SOCKET_ADDRESS=UNIX:" + sim.path("no-such-socket"));
  auto r = runProgram(sim, {"-list"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nerror: "), std::string::npos) << r.err;
}

// The relay writes stamped chunks to the file until Ctrl-C, then ends
// without error.
TEST(SyslogMode, WritesStampedLinesUntilInterrupted) {
  SimPhone sim(R"({"phones": [)" + phone("00008110-001A2B3C4D5E6F70", "Alpha", 7) + "]}");
  std::string outFile = sim.path("syslog.txt");
  {
    std::ofstream old(outFile);
    old << "old content that must go\n";
  }
  auto p = startSyslogMode(sim, outFile);
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(waitForFile(sim, outFile, [](const std::string& t) {
    return t.find("simulated syslog line 3") != std::string::npos;
  })) << p->err();
  auto r = interrupt(*p);
  EXPECT_EQ(r.status, 0);
  std::string text = slurp(outFile);
  EXPECT_EQ(text.find("old content"), std::string::npos);
  ASSERT_NE(text.find("simulated syslog line 1"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} ")));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(r.err.find("subscribing to the device syslog (port "), std::string::npos);
}

TEST(SyslogMode, NoPhoneIsReportedAndRetriedUntilInterrupted) {
  SimPhone sim(R"({"phones": []})");
  auto p = startSyslogMode(sim, "-");
  ASSERT_TRUE(p->waitForError("syslog: ", std::chrono::seconds(20))) << p->err();
  auto r = interrupt(*p);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("syslog: No usable iPhone found"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The command-line backup copies every photo and video of the simulated
// phone, byte for byte, through a session opened by the backend hook.
TEST(BackupMode, CopiesThePhoneEndToEnd) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) {
    std::string body(static_cast<size_t>(1000 + i * 70'000), static_cast<char>('a' + i));
    files.emplace_back(fmt::format("media/DCIM/10{}APPLE/IMG_{:04}.JPG", i % 3, i), body);
  }
  files.emplace_back("media/DCIM/100APPLE/IMG_9000.MOV", std::string(5'000'000, 'v'));
  SimOptions o;
  o.scenario = R"({"phones": [)" + phone("00008110-001A2B3C4D5E6F70", "Alpha", 7) + "]}";
  o.files = files;
  SimPhone sim(std::move(o));
  std::string dest = sim.path("dest");
  auto r = runProgram(sim, {"-dest", dest, "-quiet"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, std::string> copied;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
    if (e.is_regular_file() && e.path().filename().string().starts_with("IMG_")) {
      copied[e.path().filename().string()] = e.path().string();
    }
  }
  ASSERT_EQ(copied.size(), files.size());
  for (const auto& [rel, body] : files) {
    std::string name = std::filesystem::path(rel).filename().string();
    ASSERT_TRUE(copied.count(name)) << name;
    EXPECT_EQ(lumen::testing::runProcess({"cmp", "-s", sim.path(rel), copied[name]}).status, 0) << name;
  }
}

}  // namespace

namespace {

// A relay over TLS that the phone closes after its lines: the mode reports
// the end of the stream and subscribes again, appending to the same file.
TEST(SyslogMode, ClosedTLSRelayIsSubscribedAgain) {
  SimPhone sim(R"({"phones": [)" +
               phone("00008110-001A2B3C4D5E6F70", "Alpha", 7,
                     R"(, "services": {"com.apple.syslog_relay": {"ssl": true}}, "syslog": {"close_after": true})") +
               "]}");
  std::string outFile = sim.path("syslog.txt");
  auto p = startSyslogMode(sim, outFile);
  // Twice means the second subscription's lines arrived too.
  auto twice = [](const std::string& s, const char* what) {
    size_t first = s.find(what);
    return first != std::string::npos && s.find(what, first + 1) != std::string::npos;
  };
  ASSERT_TRUE(waitForFile(sim, outFile, [&](const std::string& t) { return twice(t, "simulated syslog line 1"); }))
      << p->err();
  auto r = interrupt(*p);
  EXPECT_EQ(r.status, 0);
  const std::string& err = r.err;
  EXPECT_TRUE(twice(err, "subscribing to the device syslog")) << err;
  EXPECT_NE(err.find("syslog: EOF\n"), std::string::npos) << err;
  std::string text = slurp(outFile);
  size_t first = text.find("simulated syslog line 1");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("simulated syslog line 1", first + 1), std::string::npos) << text;
}

}  // namespace
