// The built program's backup into a destination that fights back, against
// the simulated phone: a second run into a destination in use, SIGTERM and
// SIGHUP, FIFOs at the journal and at a partial name, a phone that never ends
// a file, names of the longest legal lengths, a debug log name taken by a
// link, a disk that fills up mid-copy, and kill -9 at many points followed by
// reruns that must end with the phone's files byte for byte and a true journal.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/copy_file.h"
#include "sim_process.h"
#include "tests/backup/backup_testutil.h"
#include "tests/backup/program_run.h"

namespace lumen {
namespace {

using ::testing::HasSubstr;
using lumenbox::sim::SimPhone;

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F72";
constexpr int64_t kMtime = 1688472000;

// One phone serving media/, every AFC request logged as an event, reads
// capped at 64 KiB so a file takes many requests; `extra` adds phone keys.
std::string scenario(const std::string& extra = "") {
  return fmt::format(R"({{"log_afc_requests": true,
                          "phones": [{{"UDID": "{}", "DeviceName": "Gamma", "media_root": "media",
                                       "paired": {{"pair_record_out": "pr.plist"}},
                                       "afc": {{"max_read": 65536}}{}}}]}})",
                     kUDID, extra);
}

std::string roll(const SimPhone& sim) { return sim.path("media/DCIM/100APPLE"); }

void addFile(const SimPhone& sim, const std::string& name, size_t size, uint32_t seed) {
  makeMediaFile(roll(sim) + "/" + name, size, seed, kMtime);
}

// One command on the simulator's control channel (one line of JSON).
void control(const SimPhone& sim, const std::string& cmd, const std::string& rest = "") {
  std::string line = fmt::format(R"({{"cmd": "{}", "udid": "{}"{}}})", cmd, kUDID, rest);
  std::erase(line, '\n');
  std::string reply = sim.control(line);
  EXPECT_EQ(reply.find("error"), std::string::npos) << line << " -> " << reply;
}

void setShaping(const SimPhone& sim, const std::string& shaping) {
  control(sim, "set_shaping", ", \"shaping\": " + shaping);
}

// The FileRead requests the phone saw for files named `name`.
size_t readEvents(const SimPhone& sim, const std::string& name) {
  size_t n = 0;
  for (const auto& e : sim.events("afc.request", "\"op\": \"FileRead\"")) {
    if (e.find(name) != std::string::npos) n++;
  }
  return n;
}

bool waitForReads(const SimPhone& sim, const std::string& name, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readEvents(sim, name) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every file in the destination that is not a partial file or the journal
// holds its phone file's bytes exactly; returns what is wrong.
std::string finalFilesTrue(const SimPhone& sim, const std::string& dest) {
  std::string bad;
  std::string list = runCommand("cd " + shellQuote(dest) +
                                " && find . -maxdepth 1 -type f ! -name '.*' ! -name '*.part' ! -name '*.part.meta' "
                                "-printf '%P\\n'");
  size_t start = 0;
  while (start < list.size()) {
    size_t nl = list.find('\n', start);
    std::string name = list.substr(start, nl - start);
    start = nl + 1;
    if (name.empty()) continue;
    if (readText(dest + "/" + name) != readText(roll(sim) + "/" + name)) bad += "corrupt final file " + name + "\n";
  }
  return bad;
}

// Every journal entry names a copy that is in place with the phone's bytes;
// returns what is wrong. A missing journal claims nothing and is true.
std::string journalTrue(const SimPhone& sim, const std::string& dest, size_t* entries = nullptr) {
  const std::string path = dest + "/.drovelin.json";
  if (entries) *entries = 0;
  if (!fileExists(path)) return "";
  auto j = nlohmann::json::parse(readText(path), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "the journal is not a JSON object\n";
  std::string bad;
  for (auto& [devPath, e] : j.items()) {
    const std::string rel = e.value("rel", "");
    const std::string copy = dest + "/" + rel, phone = sim.path("media") + devPath;
    if (!fileExists(copy)) {
      bad += "the journal names a missing copy " + rel + "\n";
    } else if (readText(copy) != readText(phone) || e.value("size", int64_t(-1)) != fileSize(phone)) {
      bad += "the journal names a copy that differs: " + rel + "\n";
    }
    if (entries) (*entries)++;
  }
  return bad;
}

TEST(CLIDestinationSim, ASecondRunIntoADestinationInUseSaysSoAndExits1) {
  // Slow enough that the first run is still copying the movie (30 s of it)
  // however long the second one takes to start; then sped up to finish.
  SimPhone sim(scenario(R"(, "shaping": {"bandwidth": 100000, "latency_ms": 1})"));
  addFile(sim, "IMG_0001.MOV", 3 * 1024 * 1024, 1);
  addFile(sim, "IMG_0002.JPG", 50000, 2);
  const std::string dest = sim.path("dest");

  programRun first = startProgram(sim, "first", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_TRUE(waitForReads(sim, "IMG_0001.MOV", 2)) << first.outputs();
  const size_t connects = sim.events("lockdown.connect").size();
  programRun second = startProgram(sim, "second", {"-dest", dest, "-layout", "flat"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(), "\nerror: another backup is already running into " + dest +
                              "; wait for it to end, or choose another destination\n");
  // The second run never reached the phone.
  EXPECT_EQ(sim.events("lockdown.connect").size(), connects);

  setShaping(sim, "\"usb3\"");
  ASSERT_EQ(first.wait(), 0) << first.outputs();
  EXPECT_EQ(treeDiff(roll(sim), dest), "");
  EXPECT_EQ(journalTrue(sim, dest), "");

  // Once the first run has ended, the destination is free again.
  programRun third = startProgram(sim, "third", {"-dest", dest, "-layout", "flat", "-quiet"});
  EXPECT_EQ(third.wait(), 0) << third.outputs();
  EXPECT_THAT(third.out(), HasSubstr("result: 0 copied, 2 skipped, 0 failed"));
}

TEST(CLIDestinationSim, TermAndHangUpStopTheRunLikeCtrlC) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    SimPhone sim(scenario(R"(, "shaping": {"bandwidth": 1000000, "latency_ms": 1})"));
    addFile(sim, "IMG_0001.MOV", 6 * 1024 * 1024, 1);
    addFile(sim, "IMG_0002.JPG", 150000, 2);
    const std::string dest = sim.path("dest");

    // Backup order is highest name first: the photo is done before the movie starts.
    programRun run = startProgram(sim, "run", {"-dest", dest, "-layout", "flat"});
    ASSERT_TRUE(waitForReads(sim, "IMG_0001.MOV", 16)) << run.outputs();
    run.signal(sig);
    EXPECT_EQ(run.wait(), 1) << run.outputs();
    EXPECT_EQ(run.err(),
              "\nerror: backup interrupted by the user; files already done are untouched, run again to continue\n");
    EXPECT_THAT(run.out(), HasSubstr("result: 1 copied, 0 skipped, 0 failed"));
    EXPECT_THAT(readText(run.dir + "/debug.log"), HasSubstr(fmt::format("interrupted ({}); stopping",
                                                                         sigabbrev_np(sig))));
    // The journal was saved on the way out, and the movie's part file kept.
    size_t entries = 0;
    EXPECT_EQ(journalTrue(sim, dest, &entries), "");
    EXPECT_EQ(entries, 1u);
    EXPECT_GT(fileSize(dest + "/IMG_0001.MOV.part"), 0);

    setShaping(sim, "\"usb3\"");
    programRun again = startProgram(sim, "again", {"-dest", dest, "-layout", "flat", "-quiet"});
    ASSERT_EQ(again.wait(), 0) << again.outputs();
    EXPECT_THAT(again.out(), HasSubstr("result: 1 copied, 1 skipped, 0 failed"));
    EXPECT_EQ(treeDiff(roll(sim), dest), "");
  }
}

TEST(CLIDestinationSim, FIFOsInTheDestinationNeverHangTheRun) {
  SimPhone sim(scenario());
  addFile(sim, "IMG_0001.JPG", 200000, 1);
  addFile(sim, "IMG_0002.MOV", 900000, 2);
  const std::string dest = sim.path("dest");
  ASSERT_TRUE(makeDirs(dest));

  // At the journal: reported, never opened; nothing is copied.
  const std::string journal = dest + "/.drovelin.json";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);
  programRun run = startProgram(sim, "journal-fifo", {"-dest", dest, "-layout", "flat"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err(), "\nerror: the journal " + journal +
                           " is not a regular file (a link, folder, FIFO or device is at its name); move it away and "
                           "run again\n");
  EXPECT_FALSE(fileExists(dest + "/IMG_0001.JPG"));
  ::unlink(journal.c_str());

  // At a partial name: removed, and the file copied afresh.
  const std::string part = dest + "/IMG_0002.MOV.part";
  ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dest + "/IMG_0001.JPG.part.meta").c_str(), 0644), 0);
  run = startProgram(sim, "part-fifo", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(run.wait(), 0) << run.outputs();
  EXPECT_EQ(treeDiff(roll(sim), dest), "");
  EXPECT_FALSE(fileExists(part));
  EXPECT_FALSE(fileExists(dest + "/IMG_0001.JPG.part.meta"));
  EXPECT_EQ(journalTrue(sim, dest), "");
}

TEST(CLIDestinationSim, APhoneThatNeverEndsAFileFailsThatFileAndTheRestIsCopied) {
  SimPhone sim(scenario(R"(, "faults": [{"service": "afc", "kind": "endless_read", "path": "IMG_0002.JPG"}])"));
  addFile(sim, "IMG_0001.JPG", 300000, 1);
  addFile(sim, "IMG_0002.JPG", 1500000, 2);
  addFile(sim, "IMG_0003.MOV", 400000, 3);
  const std::string dest = sim.path("dest");

  programRun run = startProgram(sim, "run", {"-dest", dest, "-layout", "flat", "-retry", "1"});
  EXPECT_EQ(run.wait(), 1) << run.outputs();
  EXPECT_EQ(run.err(), "\nerror: 1 file(s) could not be copied; run again to retry them\n");
  EXPECT_THAT(run.out(), HasSubstr("the device sent more than the 1500000 bytes it reported for this file"));
  EXPECT_FALSE(fileExists(dest + "/IMG_0002.JPG"));
  // Nothing past the reported size was written, and what was kept is the phone's.
  EXPECT_EQ(readText(dest + "/IMG_0002.JPG.part"), readText(roll(sim) + "/IMG_0002.JPG"));
  EXPECT_EQ(readText(dest + "/IMG_0001.JPG"), readText(roll(sim) + "/IMG_0001.JPG"));
  EXPECT_EQ(readText(dest + "/IMG_0003.MOV"), readText(roll(sim) + "/IMG_0003.MOV"));
  size_t entries = 0;
  EXPECT_EQ(journalTrue(sim, dest, &entries), "");
  EXPECT_EQ(entries, 2u);
}

TEST(CLIDestinationSim, NamesOfTheLongestLegalLengthsAreCopiedAndResumed) {
  auto longName = [](size_t n, const std::string& ext) { return std::string(n - ext.size(), 'L') + ext; };
  std::vector<std::string> names;
  for (size_t n : {251, 252, 253, 254, 255}) names.push_back(longName(n, n == 255 ? ".MOV" : ".JPG"));
  const std::string longest = names.back();
  SimPhone sim(scenario(fmt::format(
      R"(, "faults": [{{"service": "afc", "kind": "drop_read_after_bytes", "path": "*.MOV", "bytes": 300000,
                        "times": 1}}])")));
  for (size_t i = 0; i < names.size(); i++) addFile(sim, names[i], 100000 + 500000 * (i == 4), uint32_t(i));
  const std::string dest = sim.path("dest");

  programRun run = startProgram(sim, "first", {"-dest", dest, "-layout", "flat", "-retry", "0", "-quiet"});
  EXPECT_EQ(run.wait(), 1) << run.outputs();
  EXPECT_THAT(run.out(), HasSubstr("result: 4 copied, 0 skipped, 1 failed"));
  const std::string part = partialPath(dest + "/" + longest);
  EXPECT_NE(part, dest + "/" + longest + ".part");
  EXPECT_GT(fileSize(part), 0);
  EXPECT_TRUE(fileExists(part + ".meta"));

  run = startProgram(sim, "again", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(run.wait(), 0) << run.outputs();
  EXPECT_THAT(run.out(), HasSubstr("result: 1 copied, 4 skipped, 0 failed"));
  EXPECT_EQ(treeDiff(roll(sim), dest), "");
  EXPECT_FALSE(fileExists(part));
  // The rerun read the movie from where the part file ended, not from 0.
  bool seeked = false;
  for (const auto& e : sim.events("afc.request", "\"op\": \"FileSeek\"")) seeked |= e.find(longest) != std::string::npos;
  EXPECT_TRUE(seeked);
  EXPECT_EQ(journalTrue(sim, dest), "");
}

TEST(CLIDestinationSim, DebugLogIsPrivateAndNeverWrittenThroughALink) {
  SimPhone sim(scenario());
  addFile(sim, "IMG_0001.JPG", 1000, 1);
  const std::string victim = sim.path("victim.txt"), link = sim.path("link.log");
  writeText(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  programRun run = startProgram(sim, "link", {"-list", "-log", link}, false);
  EXPECT_EQ(run.wait(), 0) << run.outputs();
  EXPECT_THAT(run.err(), HasSubstr("warning: cannot write the debug log " + link + ": " + link +
                                   " is a symbolic link, not a regular file"));
  EXPECT_EQ(readText(victim), "keep");

  programRun fresh = startProgram(sim, "fresh", {"-list"});
  EXPECT_EQ(fresh.wait(), 0) << fresh.outputs();
  struct stat st{};
  ASSERT_EQ(::stat((fresh.dir + "/debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A tmpfs of `size` mounted at `dir` for the life of this object; `ok` false
// when mounting is not permitted here.
struct smallDisk {
  std::string dir;
  bool ok = false;
  smallDisk(std::string d, const std::string& size) : dir(std::move(d)) {
    (void)makeDirs(dir);
    ok = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~smallDisk() {
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// Fills the file system of `dir` up to the last byte with one file.
void fillUp(const std::string& file) {
  runCommand("dd if=/dev/zero of=" + shellQuote(file) + " bs=64k 2>/dev/null");
}

TEST(CLIDestinationSim, ADiskThatFillsUpMidCopyFailsClearlyAndARerunCompletes) {
  SimPhone sim(scenario(R"(, "shaping": {"bandwidth": 1000000, "latency_ms": 1})"));
  smallDisk disk(sim.path("small"), "80m");
  if (!disk.ok) GTEST_SKIP() << "mounting a tmpfs is not permitted here (needs root)";
  addFile(sim, "IMG_0003.JPG", 500000, 3);
  addFile(sim, "IMG_0002.MOV", 5 * 1024 * 1024, 2);
  addFile(sim, "IMG_0001.JPG", 600000, 1);
  const std::string dest = disk.dir + "/dest", filler = disk.dir + "/filler";

  // The room check passes; another writer takes the rest of the disk while
  // the movie is being copied.
  programRun run = startProgram(sim, "full", {"-dest", dest, "-layout", "flat", "-retry", "0"});
  ASSERT_TRUE(waitForReads(sim, "IMG_0002.MOV", 4)) << run.outputs();
  fillUp(filler);
  setShaping(sim, "\"usb3\"");
  EXPECT_EQ(run.wait(), 1) << run.outputs();
  EXPECT_THAT(run.err(), HasSubstr(" file(s) could not be copied; run again to retry them\n"));
  EXPECT_THAT(run.out(), HasSubstr("no space left on device"));
  EXPECT_FALSE(fileExists(dest + "/IMG_0002.MOV"));
  EXPECT_EQ(finalFilesTrue(sim, dest), "");
  EXPECT_EQ(journalTrue(sim, dest), "");

  ::unlink(filler.c_str());
  run = startProgram(sim, "rerun", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(run.wait(), 0) << run.outputs();
  EXPECT_EQ(treeDiff(roll(sim), dest), "");
  size_t entries = 0;
  EXPECT_EQ(journalTrue(sim, dest, &entries), "");
  EXPECT_EQ(entries, 3u);
}

TEST(CLIDestinationSim, KilledAtManyPointsThenRerunGivesThePhonesFilesAndATrueJournal) {
  SimPhone sim(scenario(R"(, "shaping": {"bandwidth": 8000000, "latency_ms": 1})"));
  const size_t sizes[] = {120000, 1500000, 40000, 900000, 2200000, 300000};
  size_t reads = 0;
  for (size_t i = 0; i < std::size(sizes); i++) {
    addFile(sim, fmt::format("IMG_{:04}.{}", i + 1, i % 2 ? "MOV" : "JPG"), sizes[i], uint32_t(i + 1));
    reads += sizes[i] / 65536 + 1;
  }
  const std::string dest = sim.path("dest");
  std::mt19937 rng(12);  // fixed, so a failing point can be replayed
  int kills = 0;

  for (int round = 0; round < 6; round++) {
    // Even rounds hold the phone at one read and kill the run there; odd
    // rounds kill it as soon as the phone has seen some reads, wherever the
    // run then is (writing, renaming, saving the journal).
    const bool hold = round % 2 == 0;
    const size_t k = std::uniform_int_distribution<size_t>(1, reads / 2)(rng);
    SCOPED_TRACE(fmt::format("round {}, {} at read {}", round, hold ? "held" : "running", k));
    const size_t stallsBefore = sim.events("fault", "\"kind\": \"stall\"").size();
    const size_t readsBefore = sim.events("afc.request", "\"op\": \"FileRead\"").size();
    if (hold) {
      control(sim, "add_fault",
              fmt::format(R"(, "fault": {{"service": "afc", "kind": "stall", "request": "FileRead", "after": {},
                                        "times": 1}})",
                          k - 1));
    }
    programRun run = startProgram(sim, fmt::format("kill{}", round), {"-dest", dest, "-layout", "flat", "-quiet"});
    bool reached = hold ? waitForEvents(sim, "fault", "\"kind\": \"stall\"", stallsBefore + 1, &run)
                        : waitForEvents(sim, "afc.request", "\"op\": \"FileRead\"", readsBefore + k, &run);
    run.signal(SIGKILL);
    const int status = run.wait();
    control(sim, "clear_faults");
    if (!reached) {
      // The run ended before that point: everything left was copied.
      EXPECT_EQ(status, 0) << run.outputs();
      break;
    }
    kills++;
    EXPECT_EQ(finalFilesTrue(sim, dest), "");
    EXPECT_EQ(journalTrue(sim, dest), "");
  }

  EXPECT_GE(kills, 4);
  programRun last = startProgram(sim, "last", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(last.wait(), 0) << last.outputs();
  // A kill in the middle of a journal save may leave its temporary file.
  EXPECT_EQ(runCommand("diff -r -x .drovelin.json -x '.drovelin.json.tmp-*' " + shellQuote(roll(sim)) + " " +
                       shellQuote(dest) + " 2>&1"),
            "");
  size_t entries = 0;
  EXPECT_EQ(journalTrue(sim, dest, &entries), "");
  EXPECT_EQ(entries, std::size(sizes));
  EXPECT_EQ(runCommand("find " + shellQuote(dest) + " -name '*.part'"), "");
}

}  // namespace
}  // namespace lumen
