// The command-line backup of the built program against the simulated phone,
// for what only the real stack shows: every layout over a generated camera
// roll with Live Photos, same-named files of two rolls, the dry run, a link
// dropped in the middle of a file again and again, repeated session losses,
// a rerun with nothing new, the manifest read back by Python's csv, and
// the demonstration script that the README runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/journal.h"
#include "sim_process.h"
#include "tests/backup/backup_testutil.h"
#include "tests/support/process.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F71";

std::string scenario(const std::string& extra = "") {
  return fmt::format(R"({{"phones": [{{"UDID": "{}", "DeviceName": "Beta", "media_root": "media",
                          "paired": {{"pair_record_out": "pr.plist"}}{}}}]}})",
                     kUDID, extra);
}

// Runs the program to its end against `sim`, in a folder of its own.
testing::processResult runProgram(const SimPhone& sim, const std::string& name, const std::vector<std::string>& args) {
  std::string dir = sim.path("runs/" + name);
  EXPECT_TRUE(makeDirs(dir));
  return testing::runLumenbox(dir + "/debug.log", args,
                              {.env = {"USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxAddress(), "HOME=" + sim.path("home"),
                                       "XDG_CONFIG_HOME=" + sim.path("home/.config"),
                                       "XDG_CACHE_HOME=" + sim.path("home/.cache"),
                                       "XDG_STATE_HOME=" + sim.path("home/.state"), "TZ=UTC"}});
}

bool sameBytes(const std::string& a, const std::string& b) {
  int st = 0;
  runCommand("cmp -s " + shellQuote(a) + " " + shellQuote(b), &st);
  return st == 0;
}

// Every regular file below `root`, relative to it, hidden ones left out.
std::set<std::string> treeFiles(const std::string& root) {
  std::set<std::string> out;
  std::string list = runCommand("cd " + shellQuote(root) + " && find . -type f ! -name '.*' -printf '%P\\n'");
  size_t start = 0;
  while (start < list.size()) {
    size_t nl = list.find('\n', start);
    if (nl == std::string::npos) nl = list.size();
    if (nl > start) out.insert(list.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string utcFolder(double mtime, const char* fmtText) {
  std::time_t t = static_cast<std::time_t>(mtime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmtText, &tm);
  return buf;
}

std::string baseName(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

struct rollFile {
  std::string path;  // below the media root
  int64_t size = 0;
  double mtime = 0;
  std::string kind;
  std::string livePair;
  std::string edited, adjustments;  // the phone's edited rendering and its edit data
};

std::vector<rollFile> rollFiles(const std::string& manifest) {
  auto j = nlohmann::json::parse(manifest);
  std::vector<rollFile> out;
  for (const auto& f : j["files"]) {
    rollFile r;
    r.path = f["path"];
    r.size = f["size"];
    r.mtime = f["mtime"];
    r.kind = f["kind"];
    if (f.contains("live_pair")) r.livePair = f["live_pair"];
    if (f.contains("edited")) r.edited = f["edited"]["path"];
    if (f.contains("adjustments")) r.adjustments = f["adjustments"]["path"];
    out.push_back(r);
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The journal names exactly the files of the tree, each with its size.
void expectJournalMatches(const std::string& dest, size_t files) {
  auto j = readJournalFile(dest + "/" + kJournalFileName);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->size(), files);
  for (const auto& [devPath, e] : *j) {
    EXPECT_EQ(fileSize(dest + "/" + e.Rel), e.Size) << devPath << " -> " << e.Rel;
  }
}

TEST(BackupSim, EveryLayoutCopiesTheRollByteForByteAndAgainCopiesNothing) {
  SimPhone sim(scenario(R"(, "afc": {"log_requests": true})"));
  auto roll = rollFiles(
      sim.buildRollHere("media", {"--files", "10", "--live-pairs", "2", "--edits", "2", "--no-media-tools"}));
  ASSERT_EQ(roll.size(), 12u);
  int edited = 0;
  for (const auto& f : roll) edited += f.edited.empty() ? 0 : 1;
  ASSERT_EQ(edited, 2);
  const int copies = 12 + 2 * edited;
  std::map<std::string, const rollFile*> byPath;
  for (const auto& f : roll) byPath[f.path] = &f;

  // Where each layout puts a file; a Live Photo's clip goes beside its still.
  auto folderFor = [&](const std::string& layout, const rollFile& f) -> std::string {
    const rollFile& anchor = (f.kind == "video" && !f.livePair.empty()) ? *byPath.at(f.livePair) : f;
    if (layout == "flat") return "";
    if (layout == "media") return anchor.kind == "photo" ? "Photos/" : "Videos/";
    if (layout == "date") return utcFolder(anchor.mtime, "%Y/%Y-%m-%d/");
    return utcFolder(anchor.mtime, "%Y%m/");
  };

  for (std::string layout : {"month", "flat", "media", "date"}) {
    SCOPED_TRACE(layout);
    std::string dest = sim.path("dest-" + layout);
    auto r = runProgram(sim, layout, {"-dest", dest, "-layout", layout});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, fmt::format("result: {} copied, 0 skipped, 0 failed", copies))) << r.out;
    EXPECT_TRUE(contains(r.out, "  2 photo(s) have an edited version on the device; exporting that alongside the "
                                "original\n"))
        << r.out;
    std::set<std::string> want;
    for (const auto& f : roll) {
      std::string rel = folderFor(layout, f) + baseName(f.path);
      want.insert(rel);
      if (!f.edited.empty()) {
        // The edited rendering and the edit data sit beside the original.
        std::string stem = rel.substr(0, rel.rfind('.'));
        want.insert(stem + "_edited.jpg");
        want.insert(stem + ".AAE");
        EXPECT_TRUE(sameBytes(sim.path("media/" + f.edited), dest + "/" + stem + "_edited.jpg")) << rel;
        EXPECT_TRUE(sameBytes(sim.path("media/" + f.adjustments), dest + "/" + stem + ".AAE")) << rel;
      }
      EXPECT_TRUE(sameBytes(sim.path("media/" + f.path), dest + "/" + rel)) << rel;
      struct stat st{};
      ASSERT_EQ(::stat((dest + "/" + rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_mtime, static_cast<time_t>(f.mtime)) << rel;
    }
    EXPECT_EQ(treeFiles(dest), want);
    expectJournalMatches(dest, static_cast<size_t>(copies));

    auto again = runProgram(sim, layout + "-again", {"-dest", dest, "-layout", layout});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, fmt::format("result: 0 copied, {} skipped, 0 failed", copies))) << again.out;
    EXPECT_EQ(treeFiles(dest), want);

    // Without the journal every copy, the adjustment files included, is
    // recognised on disk by its size: nothing is copied a second time.
    ASSERT_EQ(::unlink((dest + "/.drovelin.json").c_str()), 0);
    auto noJournal = runProgram(sim, layout + "-no-journal", {"-dest", dest, "-layout", layout});
    ASSERT_EQ(noJournal.status, 0) << noJournal.out << noJournal.err;
    EXPECT_TRUE(contains(noJournal.out, fmt::format("result: 0 copied, {} skipped, 0 failed", copies)))
        << noJournal.out;
    EXPECT_EQ(treeFiles(dest), want);
  }
  // The reruns opened no photo or video on the phone: each file was opened
  // once per layout.
  std::map<std::string, int> opens;
  std::regex openRe("\"op\": ?\"FileOpen\".*\"path\": ?\"(/?DCIM/[^\"]+)\"");
  for (const auto& line : sim.events("afc.request")) {
    std::smatch m;
    if (std::regex_search(line, m, openRe)) opens[m[1]]++;
  }
  ASSERT_EQ(opens.size(), roll.size());
  for (const auto& [path, n] : opens) EXPECT_EQ(n, 4) << path;
}

// A phone's file name may be any bytes. Its copy takes a cleaned name, and
// the journal keeps the phone's own path: the next run finds the copy by it
// and the journal still holds one entry for the file.
TEST(BackupSim, ANameThatIsNotUTF8IsFoundAgainByItsPhonePath) {
  SimPhone sim(scenario());
  const std::string name = "IMG_\xff" "01.JPG";
  makeMediaFile(sim.path("media/DCIM/100APPLE/" + name), 70000, 1, 1688472000);
  std::string dest = sim.path("dest");
  auto r = runProgram(sim, "first", {"-dest", dest, "-layout", "flat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "result: 1 copied, 0 skipped, 0 failed")) << r.out;
  EXPECT_EQ(treeFiles(dest), (std::set<std::string>{"IMG_\uFFFD" "01.JPG"}));
  auto j = readJournalFile(dest + "/" + kJournalFileName);
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ(j->begin()->first, "/DCIM/100APPLE/" + name);
  EXPECT_EQ(j->begin()->second.Name, name);

  auto again = runProgram(sim, "again", {"-dest", dest, "-layout", "flat"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "result: 0 copied, 1 skipped, 0 failed")) << again.out;
  EXPECT_EQ(treeFiles(dest).size(), 1u);
  // One key in the file, counted as Python reads it, repeats included.
  EXPECT_EQ(runCommand("/usr/bin/python3 -c 'import json,sys; "
                       "print(len(json.load(open(sys.argv[1]), object_pairs_hook=list)))' " +
                       shellQuote(dest + "/" + kJournalFileName)),
            "1\n");
  expectJournalMatches(dest, 1);
}

TEST(BackupSim, SameNamesFromTwoRollsGetNumberedInTheFlatLayout) {
  SimPhone sim(scenario());
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0001.JPG"), 70000, 1, 1688472000);
  makeMediaFile(sim.path("media/DCIM/101APPLE/IMG_0001.JPG"), 80000, 2, 1688472100);
  makeMediaFile(sim.path("media/DCIM/102APPLE/IMG_0001.JPG"), 90000, 3, 1688472200);
  std::string dest = sim.path("dest");
  auto r = runProgram(sim, "first", {"-dest", dest, "-layout", "flat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(treeFiles(dest), (std::set<std::string>{"IMG_0001.JPG", "IMG_0001_1.JPG", "IMG_0001_2.JPG"}));
  // Each phone file has its own copy: the three copies are the three sources.
  std::set<std::string> matched;
  for (std::string roll : {"100APPLE", "101APPLE", "102APPLE"}) {
    for (std::string local : {"IMG_0001.JPG", "IMG_0001_1.JPG", "IMG_0001_2.JPG"}) {
      if (sameBytes(sim.path("media/DCIM/" + roll + "/IMG_0001.JPG"), dest + "/" + local)) matched.insert(roll);
    }
  }
  EXPECT_EQ(matched.size(), 3u);
  expectJournalMatches(dest, 3);

  // The journal tells the numbered copies apart on the next run.
  auto again = runProgram(sim, "again", {"-dest", dest, "-layout", "flat"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "result: 0 copied, 3 skipped, 0 failed")) << again.out;
  EXPECT_EQ(treeFiles(dest).size(), 3u);
}

TEST(BackupSim, DryRunPrintsThePlanAndWritesNothing) {
  SimPhone sim(scenario());
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0001.HEIC"), 50000, 1, 1688472000);
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0002.MOV"), 60000, 2, 1688472000);
  std::string dest = sim.path("dest");
  auto r = runProgram(sim, "dry", {"-dest", dest, "-layout", "flat", "-dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "\n[dry-run] plan (nothing will be written):\n")) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("  [copy] {}/IMG_0001.HEIC\n          ← /DCIM/100APPLE/IMG_0001.HEIC\n",
                                          dest)))
      << r.out;
  EXPECT_FALSE(contains(r.out, "result:")) << r.out;
  EXPECT_EQ(runCommand("ls -A " + shellQuote(dest)), "");
}

TEST(BackupSim, LinkDroppedMidFileSeveralTimesResumesToAnIdenticalCopy) {
  // Each opened read of the movie breaks after 1.5 MiB, three times over:
  // every attempt keeps what arrived and the next one resumes after it.
  SimPhone sim(scenario(R"(, "faults": [{"service": "afc", "kind": "drop_read_after_bytes",
                                          "path": "IMG_0002.MOV", "bytes": 1572864, "times": 3}])"));
  const int64_t movie = 6 * 1024 * 1024 + 12345;
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0001.JPG"), 300000, 1, 1688472000);
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0002.MOV"), movie, 2, 1688472060);
  makeMediaFile(sim.path("media/DCIM/100APPLE/IMG_0003.HEIC"), 400000, 3, 1688472120);
  std::string dest = sim.path("dest");
  auto r = runProgram(sim, "drops", {"-dest", dest, "-layout", "flat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "result: 3 copied, 0 skipped, 0 failed")) << r.out;
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(contains(r.out, fmt::format("retry {}/3: IMG_0002.MOV", i))) << r.out;
  EXPECT_EQ(sim.events("afc.dropped").size(), 3u);
  for (std::string name : {"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.HEIC"}) {
    EXPECT_TRUE(sameBytes(sim.path("media/DCIM/100APPLE/" + name), dest + "/" + name)) << name;
  }
  EXPECT_FALSE(fileExists(dest + "/IMG_0002.MOV.part"));
  EXPECT_FALSE(fileExists(dest + "/IMG_0002.MOV.part.meta"));
  expectJournalMatches(dest, 3);

  // Every attempt resumed exactly where the bytes of the one before ended:
  // the phone saw the reads start at 0, 1.5 MiB and 3 MiB.
  std::vector<std::string> offsets;
  std::regex offsetRe("\"offset\": ?([0-9]+)");
  for (const auto& line : sim.events("afc.dropped")) {
    std::smatch m;
    if (std::regex_search(line, m, offsetRe)) offsets.push_back(m[1]);
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "1572864", "3145728"}));
  // The first connection and one new one after each break.
  EXPECT_GE(sim.events("afc.connect").size(), 4u);
}

TEST(BackupSim, ThreeSessionLossesInARowStopTheRun) {
  // Every file open kills the connection it was asked on.
  SimPhone sim(scenario(R"(, "faults": [{"service": "afc", "kind": "close", "request": "FileOpen"}])"));
  for (int i = 1; i <= 5; i++) {
    makeMediaFile(sim.path(fmt::format("media/DCIM/100APPLE/IMG_000{}.JPG", i)), 20000 + i, i, 1688472000 + i);
  }
  std::string dest = sim.path("dest");
  auto r = runProgram(sim, "losses", {"-dest", dest, "-layout", "flat", "-retry", "0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(
      r.out,
      "  the device session was lost 3 times in a row; this import was stopped. Make sure the phone is unlocked and "
      "the cable is connected (or on the same network over Wi-Fi), then start again — files already exported will "
      "not be copied again\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "result: 0 copied, 0 skipped, 3 failed\n")) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "aborted: the device session was lost. Make sure the phone is unlocked and connected, then run "
                       "again (files already exported are not copied twice)"))
      << r.out;
  EXPECT_EQ(r.err,
            "\nerror: the backup was stopped after repeated losses of the device session; 5 file(s) not copied\n");
  // No copy was completed; what arrived stays only as part files.
  for (const auto& f : treeFiles(dest)) EXPECT_TRUE(f.ends_with(".part") || f.ends_with(".part.meta")) << f;
}

TEST(BackupSim, ManifestWithAwkwardNamesReadsBackThroughPythonsCSV) {
  SimPhone sim(scenario());
  const std::vector<std::string> names = {"IMG,0001.JPG", "IMG \"q\" 2.JPG", " lead space.JPG", "line\nbreak.JPG",
                                          "照片 3.HEIC"};
  for (size_t i = 0; i < names.size(); i++) {
    makeMediaFile(sim.path("media/DCIM/100APPLE/" + names[i]), 1000 + static_cast<int64_t>(i), static_cast<int>(i),
                  1688472000);
  }
  std::string dest = sim.path("dest");
  std::string manifest = sim.path("out/sub/manifest.csv");
  auto r = runProgram(sim, "manifest", {"-dest", dest, "-layout", "flat", "-manifest", manifest});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Python's csv reads it back as records of name, size, device path and a
  // local path that exists with that size.
  std::string script = sim.path("read.py");
  writeText(script, R"PY(
import csv, json, os, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
print(json.dumps(rows))
)PY");
  int st = 0;
  std::string text = runCommand("/usr/bin/python3 " + shellQuote(script) + " " + shellQuote(manifest), &st);
  ASSERT_EQ(st, 0) << text;
  auto rows = nlohmann::json::parse(text);
  ASSERT_EQ(rows.size(), names.size() + 1);
  EXPECT_EQ(rows[0], nlohmann::json({"status", "name", "size", "mod_time", "device_path", "local_path", "error"}));
  std::set<std::string> seen;
  for (size_t i = 1; i < rows.size(); i++) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 7u);
    std::string name = row[1];
    seen.insert(name);
    EXPECT_EQ(row[0], "copied");
    EXPECT_EQ(row[4], "/DCIM/100APPLE/" + name);
    EXPECT_EQ(row[3], "2023-07-04T12:00:00Z");  // RFC 3339 writes the UTC offset as Z
    EXPECT_EQ(row[6], "");
    std::string local = row[5];
    EXPECT_EQ(std::to_string(fileSize(local)), row[2].get<std::string>()) << local;
    EXPECT_TRUE(sameBytes(sim.path("media/DCIM/100APPLE/" + name), local)) << name;
  }
  EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
}

// The README's main job: the demonstration script backs up a simulated
// phone, then finds nothing new on the second run.
TEST(BackupSim, DemoScriptBacksUpTheSimulatedPhoneTwice) {
  int st = 0;
  std::string out = runCommand("LUMENBOX_DEMO_FILES=6 LUMENBOX_DEMO_LARGE_MB=1 " + std::string(LUMENBOX_SOURCE_DIR) +
                                   "/scripts/demo.sh " + shellQuote(LUMENBOX_BINARY) + " 2>&1",
                               &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_TRUE(contains(out, "$ lumenbox -list\nfound 1 device(s):\n  [1] Demo iPhone")) << out;
  std::smatch first, second;
  ASSERT_TRUE(std::regex_search(out, first, std::regex("result: ([0-9]+) copied, 0 skipped, 0 failed"))) << out;
  EXPECT_GE(std::stoi(first[1]), 6);
  ASSERT_TRUE(std::regex_search(out, second, std::regex("result: 0 copied, ([0-9]+) skipped, 0 failed"))) << out;
  EXPECT_EQ(first[1], second[1]);
  // Its temporary folder is gone.
  std::smatch work;
  ASSERT_TRUE(std::regex_search(out, work, std::regex("(/[^ \n]*/lumenbox-demo-[A-Za-z0-9]+)"))) << out;
  EXPECT_FALSE(fileExists(work[1]));
}

}  // namespace
}  // namespace lumen
