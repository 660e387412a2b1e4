// The built program's backup into a destination that fights back, against
// the simulated phone: a second run into a destination in use, SIGTERM and
// SIGHUP, FIFOs at the journal and at a partial name, a phone that never ends
// a file (listed with its size or as empty), names of the longest legal lengths, a debug log name taken by a
// link, a disk that fills up mid-copy, and kill -9 at many points followed by
// reruns that must end with the phone's files byte for byte and a true journal.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/copy_file.h"
#include "sim_process.h"
#include "tests/backup/backup_testutil.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

// Two files with the same bytes (a difference is not printed: it may be megabytes).
bool sameBytes(const std::string& a, const std::string& b) {
  return fileExists(a) && fileExists(b) && readText(a) == readText(b);
}

using ::testing::HasSubstr;
using lumenbox::sim::SimPhone;
using testing::childProcess;
using testing::processResult;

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

// The program's environment for the simulated phone, its home in the
// simulator's folder.
testing::processOptions simEnv(const SimPhone& sim) {
  testing::processOptions o;
  o.env = {"USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxAddress(), "HOME=" + sim.path("home"),
           "XDG_CONFIG_HOME=" + sim.path("home/.config"), "XDG_CACHE_HOME=" + sim.path("home/.cache"),
           "XDG_STATE_HOME=" + sim.path("home/.state"), "TZ=UTC"};
  return o;
}

// The debug log of a run named `name`, in a folder of its own.
std::string logOf(const SimPhone& sim, const std::string& name) {
  (void)makeDirs(sim.path("runs/" + name));
  return sim.path("runs/" + name + "/debug.log");
}

// Starts the program against `sim` in the background.
std::unique_ptr<childProcess> start(const SimPhone& sim, const std::string& name, std::vector<std::string> args) {
  return std::make_unique<childProcess>(testing::lumenboxCommand(logOf(sim, name), std::move(args)), simEnv(sim));
}

// Runs the program against `sim` to its end.
processResult run(const SimPhone& sim, const std::string& name, std::vector<std::string> args) {
  return testing::runLumenbox(logOf(sim, name), std::move(args), simEnv(sim));
}

std::string outputs(const processResult& r) { return r.out + "\n--- stderr:\n" + r.err; }
std::string outputs(const childProcess& c) { return c.out() + "\n--- stderr:\n" + c.err(); }

// The FileRead requests the phone saw for files named `name`.
size_t readEvents(const SimPhone& sim, const std::string& name) {
  size_t n = 0;
  for (const auto& e : sim.events("afc.request", "\"op\": \"FileRead\"")) {
    if (e.find(name) != std::string::npos) n++;
  }
  return n;
}

// Waits until the phone saw `n` reads of `name`, or `prog` ended first; the
// wait wakes on every write to the simulator's event log.
bool waitForReads(const SimPhone& sim, const std::string& name, size_t n, childProcess* prog = nullptr) {
  return testing::waitUntil([&] { return readEvents(sim, name) >= n || (prog && !prog->running()); },
                            std::chrono::seconds(60), sim.stateDir()) &&
         readEvents(sim, name) >= n;
}

// Every file in the destination that is not a partial file or the journal
// holds its phone file's bytes exactly; returns what is wrong.
std::string finalFilesTrue(const SimPhone& sim, const std::string& dest) {
  std::string bad;
  for (const auto& e : std::filesystem::directory_iterator(dest)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.starts_with(".") || name.ends_with(".part") || name.ends_with(".part.meta")) {
      continue;
    }
    if (readText(e.path().string()) != readText(roll(sim) + "/" + name)) bad += "corrupt final file " + name + "\n";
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

  auto first = start(sim, "first", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_TRUE(waitForReads(sim, "IMG_0001.MOV", 2, first.get())) << outputs(*first);
  const size_t connects = sim.events("lockdown.connect").size();
  processResult second = run(sim, "second", {"-dest", dest, "-layout", "flat"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "\nerror: another backup is already running into " + dest +
                            "; wait for it to end, or choose another destination\n");
  // The second run never reached the phone.
  EXPECT_EQ(sim.events("lockdown.connect").size(), connects);

  setShaping(sim, "\"usb3\"");
  processResult done = first->wait();
  ASSERT_EQ(done.status, 0) << outputs(done);
  EXPECT_EQ(treeDiff(roll(sim), dest), "");
  EXPECT_EQ(journalTrue(sim, dest), "");

  // Once the first run has ended, the destination is free again.
  processResult third = run(sim, "third", {"-dest", dest, "-layout", "flat", "-quiet"});
  EXPECT_EQ(third.status, 0) << outputs(third);
  EXPECT_THAT(third.out, HasSubstr("result: 0 copied, 2 skipped, 0 failed"));
}

TEST(CLIDestinationSim, TermAndHangUpStopTheRunLikeCtrlC) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    SimPhone sim(scenario(R"(, "shaping": {"bandwidth": 1000000, "latency_ms": 1})"));
    addFile(sim, "IMG_0001.MOV", 6 * 1024 * 1024, 1);
    addFile(sim, "IMG_0002.JPG", 150000, 2);
    const std::string dest = sim.path("dest");

    // Backup order is highest name first: the photo is done before the movie starts.
    auto prog = start(sim, "run", {"-dest", dest, "-layout", "flat"});
    ASSERT_TRUE(waitForReads(sim, "IMG_0001.MOV", 16, prog.get())) << outputs(*prog);
    prog->signal(sig);
    processResult r = prog->wait();
    EXPECT_EQ(r.status, 1) << outputs(r);
    EXPECT_EQ(r.err,
              "\nerror: backup interrupted by the user; files already done are untouched, run again to continue\n");
    EXPECT_THAT(r.out, HasSubstr("result: 1 copied, 0 skipped, 0 failed"));
    EXPECT_THAT(readText(logOf(sim, "run")), HasSubstr(fmt::format("interrupted ({}); stopping", sigabbrev_np(sig))));
    // The journal was saved on the way out, and the movie's part file kept.
    size_t entries = 0;
    EXPECT_EQ(journalTrue(sim, dest, &entries), "");
    EXPECT_EQ(entries, 1u);
    EXPECT_GT(fileSize(dest + "/IMG_0001.MOV.part"), 0);

    setShaping(sim, "\"usb3\"");
    processResult again = run(sim, "again", {"-dest", dest, "-layout", "flat", "-quiet"});
    ASSERT_EQ(again.status, 0) << outputs(again);
    EXPECT_THAT(again.out, HasSubstr("result: 1 copied, 1 skipped, 0 failed"));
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
  processResult r = run(sim, "journal-fifo", {"-dest", dest, "-layout", "flat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nerror: the journal " + journal +
                       " is not a regular file (a link, folder, FIFO or device is at its name); move it away and "
                       "run again\n");
  EXPECT_FALSE(fileExists(dest + "/IMG_0001.JPG"));
  ::unlink(journal.c_str());

  // At a partial name: removed, and the file copied afresh.
  const std::string part = dest + "/IMG_0002.MOV.part";
  ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dest + "/IMG_0001.JPG.part.meta").c_str(), 0644), 0);
  r = run(sim, "part-fifo", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(r.status, 0) << outputs(r);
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

  processResult r = run(sim, "run", {"-dest", dest, "-layout", "flat", "-retry", "1"});
  EXPECT_EQ(r.status, 1) << outputs(r);
  EXPECT_EQ(r.err, "\nerror: 1 file(s) could not be copied; run again to retry them\n");
  EXPECT_THAT(r.out, HasSubstr("the device sent more than the 1500000 bytes it reported for this file"));
  EXPECT_FALSE(fileExists(dest + "/IMG_0002.JPG"));
  // Nothing past the reported size was written, and what was kept is the phone's.
  EXPECT_TRUE(sameBytes(dest + "/IMG_0002.JPG.part", roll(sim) + "/IMG_0002.JPG"));
  EXPECT_TRUE(sameBytes(dest + "/IMG_0001.JPG", roll(sim) + "/IMG_0001.JPG"));
  EXPECT_TRUE(sameBytes(dest + "/IMG_0003.MOV", roll(sim) + "/IMG_0003.MOV"));
  size_t entries = 0;
  EXPECT_EQ(journalTrue(sim, dest, &entries), "");
  EXPECT_EQ(entries, 2u);
}

// A file the phone lists as empty has no listed size to stop at: it is read
// only up to the size the phone gives for it, so an empty file is copied as
// such (also over a part file left at its name), and one that never ends
// fails without a byte written.
TEST(CLIDestinationSim, AFileListedAsEmptyIsReadOnlyToTheSizeThePhoneGives) {
  const std::string endless = R"(, "faults": [{"service": "afc", "kind": "endless_read", "path": "IMG_0002.JPG"}])";
  struct row {
    const char* name;
    std::string faults;
    bool stalePart;
    int status;
  } rows[] = {
      {"plain", "", false, 0},
      {"stale part", "", true, 0},
      {"endless", endless, false, 1},
      {"endless over a stale part", endless, true, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SimPhone sim(scenario(r.faults));
    addFile(sim, "IMG_0001.JPG", 300000, 1);
    addFile(sim, "IMG_0002.JPG", 0, 2);
    addFile(sim, "IMG_0003.MOV", 400000, 3);
    const std::string dest = sim.path("dest");
    if (r.stalePart) {
      // What an earlier attempt could have left, with a meta naming the file.
      makeMediaFile(dest + "/IMG_0002.JPG.part", 5000, 9);
      writeText(dest + "/IMG_0002.JPG.part.meta", R"({"devPath":"/DCIM/100APPLE/IMG_0002.JPG","size":0,"mtime":0})");
    }

    processResult run1 = run(sim, "run", {"-dest", dest, "-layout", "flat", "-retry", "1"});
    EXPECT_EQ(run1.status, r.status) << outputs(run1);
    EXPECT_TRUE(sameBytes(dest + "/IMG_0001.JPG", roll(sim) + "/IMG_0001.JPG"));
    EXPECT_TRUE(sameBytes(dest + "/IMG_0003.MOV", roll(sim) + "/IMG_0003.MOV"));
    if (r.status == 0) {
      EXPECT_EQ(treeDiff(roll(sim), dest), "");
      EXPECT_EQ(fileSize(dest + "/IMG_0002.JPG"), 0);
      EXPECT_FALSE(fileExists(dest + "/IMG_0002.JPG.part.meta"));
      continue;
    }
    EXPECT_THAT(run1.out, HasSubstr("the device sent more than the 0 bytes it reported for this file"));
    EXPECT_FALSE(fileExists(dest + "/IMG_0002.JPG"));
    EXPECT_LE(fileSize(dest + "/IMG_0002.JPG.part"), 0);
    size_t entries = 0;
    EXPECT_EQ(journalTrue(sim, dest, &entries), "");
    EXPECT_EQ(entries, 2u);
  }
}

TEST(CLIDestinationSim, NamesOfTheLongestLegalLengthsAreCopiedAndResumed) {
  auto longName = [](size_t n, const std::string& ext) { return std::string(n - ext.size(), 'L') + ext; };
  std::vector<std::string> names;
  for (size_t n : {251, 252, 253, 254, 255}) names.push_back(longName(n, n == 255 ? ".MOV" : ".JPG"));
  const std::string longest = names.back();
  SimPhone sim(scenario(R"(, "faults": [{"service": "afc", "kind": "drop_read_after_bytes", "path": "*.MOV",
                                         "bytes": 300000, "times": 1}])"));
  for (size_t i = 0; i < names.size(); i++) addFile(sim, names[i], 100000 + 500000 * (i == 4), uint32_t(i));
  const std::string dest = sim.path("dest");

  processResult r = run(sim, "first", {"-dest", dest, "-layout", "flat", "-retry", "0", "-quiet"});
  EXPECT_EQ(r.status, 1) << outputs(r);
  EXPECT_THAT(r.out, HasSubstr("result: 4 copied, 0 skipped, 1 failed"));
  const std::string part = partialPath(dest + "/" + longest);
  EXPECT_NE(part, dest + "/" + longest + ".part");
  EXPECT_GT(fileSize(part), 0);
  EXPECT_TRUE(fileExists(part + ".meta"));

  r = run(sim, "again", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(r.status, 0) << outputs(r);
  EXPECT_THAT(r.out, HasSubstr("result: 1 copied, 4 skipped, 0 failed"));
  EXPECT_EQ(treeDiff(roll(sim), dest), "");
  EXPECT_FALSE(fileExists(part));
  // The rerun read the movie from where the part file ended, not from 0.
  bool seeked = false;
  for (const auto& e : sim.events("afc.request", "\"op\": \"FileSeek\"")) seeked |= e.find(longest) != std::string::npos;
  EXPECT_TRUE(seeked);
  EXPECT_EQ(journalTrue(sim, dest), "");
}

// The default debug log beside the program: a link planted at its name is
// never written through (the log goes to the user's state folder instead), and
// a new log is private. This test runs a copy of the program without -log,
// since the default place is what it is about.
TEST(CLIDestinationSim, DefaultDebugLogIsPrivateAndNeverWrittenThroughALink) {
  SimPhone sim(scenario());
  addFile(sim, "IMG_0001.JPG", 1000, 1);
  const std::string bin = sim.path("bin");
  std::filesystem::create_directories(bin);
  const std::string program = bin + "/lumenbox";
  std::filesystem::copy_file(testing::lumenboxCommand("unused", {})[0], program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string victim = sim.path("victim.txt"), beside = bin + "/drovelin-debug.log";
  writeText(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), beside.c_str()), 0);
  const testing::processOptions opts = simEnv(sim);
  processResult r = testing::runProcess({program, "-list"}, opts);
  EXPECT_EQ(r.status, 0) << outputs(r);
  EXPECT_TRUE(readText(victim) == "keep") << "the file the link points at was written";
  EXPECT_NE(testing::readWholeFile(sim.path("home/.state/LumenBox/drovelin-debug.log")).find("Drovelin debug log"), std::string::npos);

  ASSERT_EQ(::unlink(beside.c_str()), 0);
  r = testing::runProcess({program, "-list"}, opts);
  EXPECT_EQ(r.status, 0) << outputs(r);
  struct stat st{};
  ASSERT_EQ(::lstat(beside.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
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
  auto prog = start(sim, "full", {"-dest", dest, "-layout", "flat", "-retry", "0"});
  ASSERT_TRUE(waitForReads(sim, "IMG_0002.MOV", 4, prog.get())) << outputs(*prog);
  // dd ends when the disk is full, with a failure of its own.
  (void)testing::runProcess({"dd", "if=/dev/zero", "of=" + filler, "bs=64k"});
  setShaping(sim, "\"usb3\"");
  processResult r = prog->wait();
  EXPECT_EQ(r.status, 1) << outputs(r);
  EXPECT_THAT(r.err, HasSubstr(" file(s) could not be copied; run again to retry them\n"));
  EXPECT_THAT(r.out, HasSubstr("no space left on device"));
  EXPECT_FALSE(fileExists(dest + "/IMG_0002.MOV"));
  EXPECT_EQ(finalFilesTrue(sim, dest), "");
  EXPECT_EQ(journalTrue(sim, dest), "");

  ::unlink(filler.c_str());
  r = run(sim, "rerun", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(r.status, 0) << outputs(r);
  EXPECT_EQ(treeDiff(roll(sim), dest), "");
  size_t entries = 0;
  EXPECT_EQ(journalTrue(sim, dest, &entries), "");
  EXPECT_EQ(entries, 3u);
}

TEST(CLIDestinationSim, KilledAtManyPointsThenRerunGivesThePhonesFilesAndATrueJournal) {
  SimPhone sim(scenario(R"(, "shaping": {"bandwidth": 4000000, "latency_ms": 1})"));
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
    // Small steps, so that every round still finds something to copy.
    const size_t k = std::uniform_int_distribution<size_t>(1, reads / 8)(rng);
    SCOPED_TRACE(fmt::format("round {}, {} at read {}", round, hold ? "held" : "running", k));
    const size_t stallsBefore = sim.events("fault", "\"kind\": \"stall\"").size();
    const size_t readsBefore = readEvents(sim, "IMG_");
    if (hold) {
      control(sim, "add_fault",
              fmt::format(R"(, "fault": {{"service": "afc", "kind": "stall", "request": "FileRead", "after": {},
                                        "times": 1}})",
                          k - 1));
    }
    auto prog = start(sim, fmt::format("kill{}", round), {"-dest", dest, "-layout", "flat", "-quiet"});
    auto there = [&] {
      return hold ? sim.events("fault", "\"kind\": \"stall\"").size() > stallsBefore
                  : readEvents(sim, "IMG_") >= readsBefore + k;
    };
    testing::waitUntil([&] { return there() || !prog->running(); }, std::chrono::seconds(60), sim.stateDir());
    const bool reached = there();
    prog->signal(SIGKILL);
    processResult r = prog->wait();
    control(sim, "clear_faults");
    if (!reached) {
      // The run ended before that point: everything left was copied.
      EXPECT_EQ(r.status, 0) << outputs(r);
      break;
    }
    kills++;
    EXPECT_EQ(finalFilesTrue(sim, dest), "");
    EXPECT_EQ(journalTrue(sim, dest), "");
  }

  EXPECT_GE(kills, 4);
  processResult last = run(sim, "last", {"-dest", dest, "-layout", "flat", "-quiet"});
  ASSERT_EQ(last.status, 0) << outputs(last);
  // A kill in the middle of a journal save may leave its temporary file.
  EXPECT_EQ(testing::runProcess({"diff", "-r", "-x", ".drovelin.json", "-x", ".drovelin.json.tmp-*", roll(sim), dest})
                .out,
            "");
  size_t entries = 0;
  EXPECT_EQ(journalTrue(sim, dest, &entries), "");
  EXPECT_EQ(entries, std::size(sizes));
  for (const auto& e : std::filesystem::directory_iterator(dest)) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

}  // namespace
}  // namespace lumen
