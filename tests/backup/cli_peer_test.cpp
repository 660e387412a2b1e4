// The command-line backup of the built program against a simulated phone
// that misbehaves: folders it refuses to list, names beyond photos and
// videos that -ext asks for.
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_process.h"
#include "tests/backup/backup_testutil.h"
#include "tests/support/process.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";

// Runs the program against the simulator with `args` (and a debug log in
// a folder of its own), with a private home.
testing::processResult runProgram(const SimPhone& sim, const std::string& name, const std::vector<std::string>& args) {
  const std::string dir = sim.path(name);
  EXPECT_TRUE(makeDirs(dir));
  testing::processOptions env{.env = {"USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxAddress(), "HOME=" + sim.path("home"),
                                      "XDG_CONFIG_HOME=" + sim.path("home/.config"),
                                      "XDG_CACHE_HOME=" + sim.path("home/.cache")}};
  return testing::runLumenbox(dir + "/debug.log", args, std::move(env));
}

std::string phoneWith(const std::string& faults) {
  return fmt::format(R"({{"phones": [{{"UDID": "{}", "DeviceName": "Alpha", "device_id": 7, "media_root": "media",
                           "paired": {{"pair_record_out": "pr7.plist"}}, "faults": [{}]}}]}})",
                     kUDID, faults);
}

// The names of the regular files in a destination, the journal left out.
std::set<std::string> copiedNames(const std::string& dest) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
    std::string n = e.path().filename().string();
    if (e.is_regular_file() && n != ".drovelin.json") names.insert(n);
  }
  return names;
}

bool sameBytes(const std::string& a, const std::string& b) {
  int st = 0;
  runCommand("cmp -s " + shellQuote(a) + " " + shellQuote(b), &st);
  return st == 0;
}

// A roll folder the phone refuses to list is named with the phone's answer;
// every other folder is still backed up, and the run is not complete.
TEST(CLIPeer, UnreadableFolderIsNamedAndTheRestIsCopied) {
  struct row {
    int code;
    std::string phoneSays;
  } rows[] = {
      {4, "AFC op 0x3 failed with error code 4"},
      {10, "the device refused access (AFC op 0x3): iOS does not allow reading this location"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    SimOptions o;
    o.scenario = phoneWith(fmt::format(
        R"({{"service": "afc", "kind": "status", "request": "ReadDirectory", "path": "/DCIM/101APPLE", "code": {}}})",
        r.code));
    SimPhone sim(std::move(o));
    const std::map<std::string, std::string> files = {
        {"IMG_0001.JPG", "100APPLE"}, {"IMG_0002.JPG", "100APPLE"}, {"IMG_0101.JPG", "101APPLE"},
        {"IMG_0201.MOV", "102APPLE"}};
    uint32_t seed = 1;
    for (const auto& [name, roll] : files) {
      makeMediaFile(sim.path("media/DCIM/" + roll + "/" + name), 20000 + seed * 1000, seed, 1688472000);
      seed++;
    }
    std::string dest = sim.path("dest");
    auto run = runProgram(sim, "run", {"-dest", dest, "-layout", "flat"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("  ✗ reading the folder /DCIM/101APPLE: " + r.phoneSays + "\nscan finished in "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("result: 3 copied, 0 skipped, 0 failed\n"
                           "incomplete: 1 folder(s) on the device could not be read; the files in them were not "
                           "backed up\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "\nerror: 1 folder(s) on the device could not be read, so the backup is not complete\n");
    EXPECT_EQ(copiedNames(dest), (std::set<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0201.MOV"}));
    for (const auto& [name, roll] : files) {
      if (roll != "101APPLE") EXPECT_TRUE(sameBytes(sim.path("media/DCIM/" + roll + "/" + name), dest + "/" + name));
    }
  }
}

// A lockdown reply out of step while the session opens ends that connection;
// the opening is tried again on a fresh one, and the phone's details are its
// own. (The first two reads of the name are hit: the device list's and the
// session's.)
TEST(CLIPeer, LockdownReplyOutOfStepIsRetriedOnAFreshConnection) {
  SimOptions o;
  o.scenario = phoneWith(R"({"service": "lockdown", "kind": "extra_frame", "request": "GetValue",
                            "key": "DeviceName", "frame": "other", "times": 2})");
  SimPhone sim(std::move(o));
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0001.JPG"), 5000, 1);
  std::string dest = sim.path("dest");
  auto run = runProgram(sim, "run", {"-dest", dest, "-layout", "flat"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("the lockdown reply to GetValue answers \"QueryType\" instead; closing the connection"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("retrying 1/3"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("device: Alpha (Apple Devices (USB 480 Mb/s))\nmodel: iPhone14,2\n"), std::string::npos)
      << run.out;
  EXPECT_TRUE(sameBytes(sim.path("media/DCIM/100APPLE/IMG_0001.JPG"), dest + "/IMG_0001.JPG"));
}

// A file the phone refuses to open or to read fails with the phone's answer,
// naming the file's path on the phone; the other files are copied.
TEST(CLIPeer, RefusedFileNamesItsPath) {
  struct row {
    const char* request;
    int code;
    std::string shown;
  } rows[] = {
      {"FileOpen", 8, "opening /DCIM/100APPLE/IMG_0002.JPG: no such path on the device (AFC op 0xd)"},
      {"FileRead", 10,
       "reading /DCIM/100APPLE/IMG_0002.JPG: the device refused access (AFC op 0xf): iOS does not allow reading this "
       "location"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    SimOptions o;
    o.scenario = phoneWith(fmt::format(
        R"({{"service": "afc", "kind": "status", "request": "{}", "path": "IMG_0002.JPG", "code": {}}})", r.request,
        r.code));
    SimPhone sim(std::move(o));
    makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0001.JPG"), 4000, 1);
    makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0002.JPG"), 5000, 2);
    std::string dest = sim.path("dest");
    auto run = runProgram(sim, "run", {"-dest", dest, "-layout", "flat", "-retry", "0"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("  ✗ IMG_0002.JPG: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(r.shown + "\n"), std::string::npos) << run.out;
    auto names = copiedNames(dest);
    EXPECT_TRUE(names.contains("IMG_0001.JPG"));
    EXPECT_FALSE(names.contains("IMG_0002.JPG"));
  }
}

// A refused start folder leaves nothing to back up: the scan fails, naming it.
TEST(CLIPeer, UnreadableStartFolderFailsTheScanNamingIt) {
  SimOptions o;
  o.scenario = phoneWith(R"({"service": "afc", "kind": "status", "request": "ReadDirectory", "path": "/DCIM",
                            "code": 4})");
  SimPhone sim(std::move(o));
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0001.JPG"), 5000, 1);
  auto run = runProgram(sim, "run", {"-dest", sim.path("dest")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "\nerror: scanning the device failed: reading the folder /DCIM: AFC op 0x3 failed with error code 4\n");
}

// Extensions that -ext adds are listed and copied like photos and videos,
// whatever -mode keeps of those.
TEST(CLIPeer, ExtraExtensionsAreListedAndCopied) {
  struct row {
    std::vector<std::string> args;
    std::set<std::string> copied;
  } rows[] = {
      {{}, {"IMG_0001.JPG", "IMG_0002.MOV"}},
      {{"-ext", "aae"}, {"IMG_0001.JPG", "IMG_0001.AAE", "IMG_0002.MOV"}},
      {{"-ext", ".AAE, txt"}, {"IMG_0001.JPG", "IMG_0001.AAE", "IMG_0002.MOV", "notes.txt"}},
      {{"-mode", "video", "-ext", "aae"}, {"IMG_0001.AAE", "IMG_0002.MOV"}},
  };
  SimOptions o;
  o.scenario = phoneWith("");
  SimPhone sim(std::move(o));
  const char* names[] = {"IMG_0001.JPG", "IMG_0001.AAE", "IMG_0002.MOV", "notes.txt"};
  uint32_t seed = 1;
  for (const char* n : names) makeMediaFile(sim.path(std::string("media/DCIM/100APPLE/") + n), 3000 * seed, seed++);
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("row {}", i));
    std::string dest = sim.path(fmt::format("dest{}", i));
    std::vector<std::string> args = {"-dest", dest, "-layout", "flat", "-quiet"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto run = runProgram(sim, fmt::format("run{}", i++), args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(copiedNames(dest), r.copied);
    for (const auto& n : r.copied) EXPECT_TRUE(sameBytes(sim.path("media/DCIM/100APPLE/" + n), dest + "/" + n)) << n;
  }
}

// What the phone says (its name, its file names) reaches the terminal only
// escaped, in every line, the final error included; the manifest and the
// journal keep the real names.
TEST(CLIPeer, PhoneTextIsShownEscapedAndKeptRealInFiles) {
  const std::string evilName = "IMG_0001\x1b[2K\x07\rresult: 9 copied, 0 skipped, 0 failed\n\xc2\x9b.JPG";
  const std::string shownName = "IMG_0001\\x1b[2K\\x07\\rresult: 9 copied, 0 skipped, 0 failed\\n\\u009b.JPG";
  SimOptions o;
  o.scenario = fmt::format(
      R"({{"phones": [{{"UDID": "{}", "DeviceName": "Evil\u001b]0;owned\u0007\nresult: 9 copied, 0 skipped, 0 failed",
            "device_id": 7, "media_root": "media", "paired": {{"pair_record_out": "pr7.plist"}},
            "lockdown": {{"plist_format": "binary"}},
            "faults": [{{"service": "afc", "kind": "status", "request": "ReadDirectory", "path": "/DCIM/\u001bX",
                         "code": 4}}]}}]}})",
      kUDID);
  SimPhone sim(std::move(o));
  makeMediaFile(sim.path("media/DCIM/100APPLE/" + evilName), 5000, 1, 1688472000);
  ASSERT_TRUE(makeDirs(sim.path("media/DCIM/\x1bX")));
  std::string dest = sim.path("dest");
  std::string manifest = sim.path("manifest.csv");
  auto run = runProgram(sim, "run", {"-dest", dest, "-root", "/DCIM/100APPLE", "-manifest", manifest});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto noControls = [](const std::string& text) {
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      // The scan's progress line is redrawn with carriage returns of its own.
      if ((u < 0x20 && c != '\n' && c != '\r') || u == 0x7f) return false;
    }
    return text.find("\xc2\x9b") == std::string::npos;
  };
  EXPECT_TRUE(noControls(run.out)) << run.out;
  EXPECT_NE(run.out.find("device: Evil\\x1b]0;owned\\x07\\nresult: 9 copied, 0 skipped, 0 failed ("),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[1/1] " + shownName + " ("), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\nresult: 9"), std::string::npos);
  EXPECT_NE(run.out.find("\nresult: 1 copied, 0 skipped, 0 failed\n"), std::string::npos);

  // The manifest and the journal hold the name as the phone gave it.
  std::string py =
      "import csv,json,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8',errors='surrogateescape')))\n"
      "j=json.load(open(sys.argv[2],encoding='utf-8',errors='surrogateescape'))\n"
      "names=[e.get('name','') for e in j.values()]\n"
      "sys.stdout.buffer.write((rows[1][1]+'|'+names[0]).encode('utf-8','surrogateescape'))\n";
  writeText(sim.path("read.py"), py);
  EXPECT_EQ(runCommand("/usr/bin/python3 " + shellQuote(sim.path("read.py")) + " " + shellQuote(manifest) + " " +
                       shellQuote(dest + "/.drovelin.json")),
            evilName + "|" + evilName);

  // An error naming a path the phone chose is shown escaped too.
  auto bad = runProgram(sim, "bad", {"-dest", dest, "-root", "/DCIM/\x1bX"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "\nerror: scanning the device failed: reading the folder /DCIM/\\x1bX: AFC op 0x3 failed with error code "
            "4\n");
}

}  // namespace
}  // namespace lumen
