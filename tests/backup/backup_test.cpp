// The backup run end to end over a folder-backed test device: plans, copies,
// retries, resumes, session losses, free space, cancellation and reruns.
#include "backup/backup.h"

#include <sys/mount.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/console_reporter.h"
#include "backup/copy_file.h"
#include "frame/format.h"
#include "library/backup_order.h"
#include "tests/backup/backup_testutil.h"
#include "tests/backup/folder_device.h"

namespace lumen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The function-local static lives until the process ends, so the pointer that env() stores
// outlives each fixture. Both action callbacks report success without doing anything and the text
// callback drops its input, so no test changes the sleep state of the machine it runs on.
keepAwake& quietAwake() {
  static keepAwake k(std::chrono::seconds(90), systemClock(), [] { return Result<>(); }, [] { return Result<>(); },
                     [](const std::string&) {});
  return k;
}

// Records every hook call.
struct hookLog {
  // Hooks may be called from several task threads at once, so each one takes this lock before it
  // touches the fields below. It is not recursive: count() takes it too and must not be called
  // from code that already holds it. Tests read the fields directly once executeBackup has
  // returned.
  std::mutex mu;
  // One line per event in call order, such as "begin A.JPG 1/4", "success A.JPG 300000", "fail
  // A.MOV: <error text>" or "pause network". Tests compare whole lines or count them by prefix, so
  // a change of format here changes what they match.
  std::vector<std::string> events;
  std::vector<std::string> notes;
  // Filled only while `clock` is set, which fixture::run does. A test that calls executeBackup
  // directly with these hooks gets an empty list unless it sets the clock itself.
  std::vector<TimePoint> beginAt;
  // The number of distinct ids tells how many threads began files, which is how the parallel test
  // sees one task from several.
  std::set<std::thread::id> beginThreads;
  // Sum of all Bytes calls. Resumed reads must report just the newly read part, or this sum would
  // exceed the size of the files.
  int64_t bytes = 0;
  // -1 means that Start was not called, so a test that finds 0 here knows the hook ran and was
  // given an empty plan.
  int startTotal = -1;
  int64_t startBytes = -1;
  Clock* clock = nullptr;

  // The returned lambdas capture `this`, so the log must outlive the run that uses them. Tests
  // that need extra behaviour copy one of these hooks, wrap it and call the copy inside, which
  // keeps the record complete.
  BackupHooks hooks() {
    BackupHooks h;
    h.Start = [this](int total, int64_t b) {
      std::lock_guard lk(mu);
      startTotal = total;
      startBytes = b;
    };
    h.Begin = [this](const planItem& it, int index, int count) {
      std::lock_guard lk(mu);
      events.push_back(fmt::format("begin {} {}/{}", it.File.Name, index, count));
      // The time comes from the test's own clock, so the gaps between attempts are the exact
      // back-off waits and can be compared for equality.
      if (clock) beginAt.push_back(clock->now());
      beginThreads.insert(std::this_thread::get_id());
    };
    h.Bytes = [this](int64_t n) {
      std::lock_guard lk(mu);
      bytes += n;
    };
    h.Skip = [this](const planItem& it) {
      std::lock_guard lk(mu);
      events.push_back("skip " + it.File.Name);
    };
    h.Success = [this](const planItem& it, int64_t w) {
      std::lock_guard lk(mu);
      events.push_back(fmt::format("success {} {}", it.File.Name, w));
    };
    h.Fail = [this](const planItem& it, const Error& e) {
      std::lock_guard lk(mu);
      events.push_back(fmt::format("fail {}: {}", it.File.Name, e.text()));
    };
    h.Note = [this](const std::string& t) {
      std::lock_guard lk(mu);
      notes.push_back(t);
    };
    h.Pause = [this](const std::string& r) {
      std::lock_guard lk(mu);
      events.push_back("pause " + r);
    };
    h.Resume = [this] {
      std::lock_guard lk(mu);
      events.push_back("resume");
    };
    return h;
  }
  // Matches by prefix: "fail " counts the failures of all files, while "begin GONE.JPG 1/1" counts
  // the attempts at one file.
  int count(const std::string& prefix) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.starts_with(prefix); }));
  }
};

// A phone folder tree and a destination, with helpers to run a backup.
struct fixture {
  // Two separate folders: `phone` stands for the device's file tree and `dest` receives the
  // copies. Both vanish with the fixture, so each test starts without a journal or earlier copies.
  tempDir phone, dest;
  jumpClock clock;
  std::shared_ptr<folderDevice> dev;

  // With false the device is the plain kind, for which the run keeps no part files and starts each
  // read at zero. The default kind can continue a read from an offset.
  explicit fixture(bool resumable = true) {
    dev = resumable ? std::shared_ptr<folderDevice>(std::make_shared<resumableFolderDevice>(phone.path))
                    : std::make_shared<folderDevice>(phone.path);
  }
  // Returns the device path so that it can serve as the key of the device's fault tables. Calling
  // it again for the same path replaces the file, which is how a test changes a file between runs.
  // The default time is 2023-07-04 12:00:00 UTC.
  std::string add(const std::string& devPath, size_t size, uint32_t seed, int64_t mtime = 1688472000) {
    makeMediaFile(phone.path + devPath, size, seed, mtime);
    return devPath;
  }
  // The list is a snapshot. Tests that delete or change a phone file afterwards pass the old list
  // on, so the run meets a file that no longer matches its plan.
  std::vector<MediaFile> scan() {
    auto r = dev->Scan(Context::background(), "", Filter{}, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<MediaFile>{};
  }
  // Call this anew for each run: it opens the journal from the destination folder, so a second run
  // sees what the first one saved to disk and not an object left over in memory.
  BackupOptions options(const Layout& layout = layoutFlat, int retry = 0) {
    BackupOptions o;
    o.Dest = dest.path;
    o.Layout = layout;
    o.Retry = retry;
    o.IncludeEdited = true;
    o.Journal = openJournal(dest.path);
    return o;
  }
  backupEnv env() {
    backupEnv e;
    e.clock = &clock;
    e.awake = &quietAwake();
    // 1 << 40 bytes is 1 TiB, far more than any test file needs, so the free space check passes
    // unless a test replaces this function.
    e.freeBytes = [](const std::string&) -> Result<int64_t> { return int64_t(1) << 40; };
    return e;
  }
  // An empty `files` means "scan the phone now", so an empty plan cannot be tested through this
  // helper; that test calls executeBackup itself.
  backupOutcome run(const BackupOptions& o, hookLog& log, std::vector<MediaFile> files = {},
                    const Context& ctx = Context::background(), std::shared_ptr<deviceSession> s = nullptr,
                    backupEnv e = {}) {
    if (files.empty()) files = scan();
    if (!s) s = std::make_shared<deviceSession>(dev);
    // An env without a test clock is replaced by env() and keeps just its markEdited. A test that
    // overrides freeBytes must therefore start from fx.env(), or its override is silently lost
    // here. A bare backupEnv is enough for a test that sets markEdited alone.
    if (!e.clock || e.clock == &systemClock()) {
      auto keep = e.markEdited;
      e = env();
      e.markEdited = keep;
    }
    log.clock = &clock;
    return executeBackup(ctx, s, files, o, log.hooks(), e);
  }
  // Every phone file's copy (through the journal) holds the same bytes.
  void expectCopiesIdentical(const std::vector<MediaFile>& files) {
    // Reads the journal back from disk, so a copy that was made but not recorded fails too. Pass
    // the list that the run was given, since name, size and time all take part in the lookup. A
    // failed ASSERT leaves this helper, not the calling test.
    auto j = openJournal(dest.path);
    for (const auto& f : files) {
      auto hit = j->lookupEntry(f.DevPath, f.Name, f.Size, f.ModTime);
      ASSERT_TRUE(hit) << f.DevPath;
      int st = 0;
      runCommand("cmp -s " + shellQuote(phone.path + f.DevPath) + " " + shellQuote(dest.path + "/" + hit->rel), &st);
      EXPECT_EQ(st, 0) << f.DevPath << " differs from " << hit->rel;
    }
  }
};

TEST(Backup, EmptyPlanStartsNothing) {
  fixture fx;
  hookLog log;
  // Passed straight to executeBackup, because fixture::run would take the empty list as a request
  // to scan.
  std::vector<MediaFile> none;
  auto s = std::make_shared<deviceSession>(fx.dev);
  auto o = fx.options();
  auto r = executeBackup(Context::background(), s, none, o, log.hooks(), fx.env());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.result.Total, 0);
  // Start is still called for an empty plan, with zeros; the log's initial -1 would show a missing
  // call.
  EXPECT_EQ(log.startTotal, 0);
  EXPECT_EQ(log.startBytes, 0);
  EXPECT_EQ(fx.dev->reads, 0);
}

TEST(Backup, CopiesEveryLayoutWithTimesAndJournal) {
  for (const Layout& layout : {layoutMonth, layoutFlat, layoutMedia, layoutDate}) {
    fixture fx;
    fx.add("/DCIM/100APPLE/IMG_0001.JPG", 300000, 1);
    fx.add("/DCIM/100APPLE/IMG_0002.MOV", 1500000, 2);
    fx.add("/DCIM/101APPLE/IMG_0003.HEIC", 10, 3, 1700000000);
    hookLog log;
    auto files = fx.scan();
    auto out = fx.run(fx.options(layout), log, files);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.result.Copied, 3) << layout.value;
    // 300000 + 1500000 + 10 = 1800010. The log's byte count must give the same figure, so progress
    // adds up to exactly what was copied.
    EXPECT_EQ(out.result.CopiedBytes, 1800010);
    EXPECT_EQ(log.bytes, 1800010);
    EXPECT_EQ(out.result.Failed, 0);
    EXPECT_EQ(out.result.Remaining, 0);
    // The copy carries the phone's modification time.
    auto hit = openJournal(fx.dest.path)->lookupEntry("/DCIM/101APPLE/IMG_0003.HEIC", "IMG_0003.HEIC", 10,
                                                       WallTime(std::chrono::seconds(1700000000)));
    ASSERT_TRUE(hit);
    // The times are checked before the byte comparison below, because cmp reads the copies and
    // reading may move their access time.
    struct stat st{};
    ASSERT_EQ(::stat((fx.dest.path + "/" + hit->rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
    fx.expectCopiesIdentical(files);
    // The pattern matches both "x.part" and "x.part.meta", so neither a partial copy nor its
    // description may be left behind.
    EXPECT_EQ(runCommand("find " + shellQuote(fx.dest.path) + " -name '*.part*'"), "");
  }
}

TEST(Backup, RerunCopiesNothing) {
  fixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.JPG", 5000, 1);
  fx.add("/DCIM/100APPLE/IMG_0002.JPG", 6000, 2);
  hookLog first, second;
  ASSERT_EQ(fx.run(fx.options(layoutMonth), first).result.Copied, 2);
  // Compared after the second run: an unchanged count proves that the skipped files were not even
  // opened on the phone.
  int readsBefore = fx.dev->reads;
  // Even under another layout, the journal finds the earlier copies.
  auto out = fx.run(fx.options(layoutMedia), second);
  EXPECT_EQ(out.result.Copied, 0);
  EXPECT_EQ(out.result.Skipped, 2);
  EXPECT_EQ(out.result.SkippedBytes, 11000);
  EXPECT_EQ(fx.dev->reads, readsBefore);
  EXPECT_EQ(second.count("skip "), 2);
  // Start announces the bytes still to be copied, not the size of the whole list, so a run that
  // skips all its files announces 0.
  EXPECT_EQ(second.startBytes, 0);
}

TEST(Backup, CollidingNamesFromTwoRollsInTheFlatLayout) {
  fixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.JPG", 1000, 1);
  fx.add("/DCIM/101APPLE/IMG_0001.JPG", 2000, 2);
  hookLog log;
  auto files = fx.scan();
  auto out = fx.run(fx.options(layoutFlat), log, files);
  // Both files want the name IMG_0001.JPG in one folder. The second gets "_1" instead of
  // overwriting the first, and the comparison through the journal shows that each phone path leads
  // to its own copy.
  EXPECT_EQ(out.result.Copied, 2);
  EXPECT_TRUE(fileExists(fx.dest.path + "/IMG_0001.JPG"));
  EXPECT_TRUE(fileExists(fx.dest.path + "/IMG_0001_1.JPG"));
  fx.expectCopiesIdentical(files);
}

TEST(Backup, EditedPhotosAndLivePhotos) {
  fixture fx;
  fx.add("/DCIM/100APPLE/IMG_0001.HEIC", 4000, 1, 1690847998);  // 31 July 2023, close to midnight UTC
  // Three seconds after the still, which is already 1 August in UTC. The clip must follow its
  // still and not its own properties: as a video on its own the media layout would put it in
  // Videos/, but it is expected in Photos/.
  fx.add("/DCIM/100APPLE/IMG_0001.MOV", 9000, 2, 1690848001);
  fx.add("/DCIM/100APPLE/.edits/IMG_0001.jpg", 3000, 3);
  fx.add("/DCIM/100APPLE/.edits/IMG_0001.AAE", 300, 4);
  auto files = fx.scan();
  // The edited files must exist on the device so that the run can read them by path, but they are
  // not media items of their own. Any that the scan picked up are removed, which leaves the still
  // and its clip.
  std::erase_if(files, [](const MediaFile& f) { return f.DevPath.find("/.edits/") != std::string::npos; });
  ASSERT_EQ(files.size(), 2u);
  // Left otherwise empty on purpose: fixture::run keeps markEdited from it and takes the clock,
  // the free space and the rest from env().
  backupEnv e;
  // Stands in for the query that finds edits. It fills in the path and size of the edited picture
  // and of its adjustment data, and the run turns each into a further copy: 2 files + 1 edited
  // picture + 1 adjustment file = 4 items.
  e.markEdited = [&](const Context&, Device&, std::vector<MediaFile>& fs) {
    int n = 0;
    for (auto& f : fs) {
      if (f.Kind.isPhoto()) {
        f.EditedID = "/DCIM/100APPLE/.edits/IMG_0001.jpg";
        f.EditedSize = 3000;
        f.AdjustID = "/DCIM/100APPLE/.edits/IMG_0001.AAE";
        f.AdjustSize = 300;
        n++;
      }
    }
    return n;
  };
  hookLog log;
  auto out = fx.run(fx.options(layoutMedia), log, files, Context::background(), nullptr, e);
  EXPECT_EQ(out.result.Copied, 4);
  EXPECT_EQ(out.result.Total, 4);
  EXPECT_THAT(log.notes,
              ElementsAre("1 photo(s) have an edited version on the device; exporting that alongside the original",
                          "1 Live Photo(s): the still frame exports edited, but its short video is the original "
                          "(unedited) — iOS provides no edited video"));
  for (const char* p : {"/Photos/IMG_0001.HEIC", "/Photos/IMG_0001.MOV", "/Photos/IMG_0001_edited.jpg",
                        "/Photos/IMG_0001.AAE"}) {
    EXPECT_TRUE(fileExists(fx.dest.path + p)) << p;
  }
  EXPECT_EQ(readText(fx.dest.path + "/Photos/IMG_0001_edited.jpg"),
            readText(fx.phone.path + "/DCIM/100APPLE/.edits/IMG_0001.jpg"));
  auto j = openJournal(fx.dest.path);
  ASSERT_TRUE(j->entry("/DCIM/100APPLE/IMG_0001.HEIC#edited"));
  // The extra copies belong to the same phone file, so their journal keys are its path with
  // "#edited" or "#aae" added. Without the suffix the three copies would share one key.
  EXPECT_EQ(j->entry("/DCIM/100APPLE/IMG_0001.HEIC#aae")->Rel, "Photos/IMG_0001.AAE");
}

TEST(Backup, AllSkippedNeedsNoRoom) {
  fixture fx;
  fx.add("/DCIM/100APPLE/A.JPG", 10, 1);
  // Same name and same 10 bytes of length but other contents (seed 9 against 1), and no journal
  // entry. The file is still skipped, so without a journal the name and size on disk decide and
  // the bytes are not compared.
  makeMediaFile(fx.dest.path + "/A.JPG", 10, 9);
  hookLog log;
  backupEnv e = fx.env();
  // No free space at all: the run must still succeed, because the requirement, margin included,
  // applies only when there is something to copy.
  e.freeBytes = [](const std::string&) -> Result<int64_t> { return int64_t(0); };
  auto out = fx.run(fx.options(), log, {}, Context::background(), nullptr, e);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result.Skipped, 1);
  EXPECT_EQ(log.count("skip A.JPG"), 1);
}

TEST(Backup, FreeSpaceThreshold) {
  fixture fx;
  fx.add("/DCIM/100APPLE/A.JPG", 1000, 1);
  // The boundary on both sides: free space equal to the 1000 bytes plus the margin is enough, and
  // one byte less is refused.
  for (int64_t extra : {int64_t(0), int64_t(-1)}) {
    hookLog log;
    backupEnv e = fx.env();
    e.freeBytes = [extra](const std::string&) -> Result<int64_t> { return 1000 + kFreeSpaceMargin + extra; };
    auto o = fx.options();
    // The first pass leaves A.JPG in the destination. Without Overwrite the second pass would skip
    // it, need no room and not reach the refusal.
    o.Overwrite = true;
    auto out = fx.run(o, log, {}, Context::background(), nullptr, e);
    // Start has been called in both passes, so a refused run has already announced its plan. The
    // refusal arrives as `err` of the outcome, beside a result that still carries the total.
    EXPECT_EQ(log.startTotal, 1);
    if (extra == 0) {
      EXPECT_FALSE(out.err);
      EXPECT_EQ(out.result.Copied, 1);
    } else {
      ASSERT_TRUE(out.err);
      auto* df = as<diskFullError>(out.err);
      ASSERT_NE(df, nullptr);
      // The error names the two figures that were compared.
      EXPECT_EQ(df->need, 1000 + kFreeSpaceMargin);
      EXPECT_EQ(df->free, 1000 + kFreeSpaceMargin - 1);
      EXPECT_EQ(df->dest, fx.dest.path);
      EXPECT_EQ(classifyError(out.err).code, "disk_full");
      EXPECT_EQ(out.result.Total, 1);
      EXPECT_EQ(out.result.Copied, 0);
    }
  }
  // An unknown free space lets the run go on.
  hookLog log;
  backupEnv e = fx.env();
  e.freeBytes = [](const std::string&) -> Result<int64_t> { return fail(newError("statfs: broken")); };
  auto o = fx.options();
  o.Overwrite = true;
  EXPECT_FALSE(fx.run(o, log, {}, Context::background(), nullptr, e).err);
}

TEST(Backup, ParallelTasks) {
  // 0 must behave like one task; 3 with just two files must use a thread for each of them.
  for (int parallel : {0, 3}) {
    fixture fx;
    fx.add("/DCIM/100APPLE/A.JPG", 1000, 1);
    fx.add("/DCIM/100APPLE/B.JPG", 1000, 2);
    std::mutex mu;
    std::condition_variable begun;
    int started = 0;  // guarded by mu
    // With several tasks, each read waits until the other has begun.
    fx.dev->afterChunk = [&](const std::string&, int64_t) {
      std::unique_lock l(mu);
      started++;
      begun.notify_all();
      // `started` counts chunks, not files. The first reader is blocked in this callback, so the
      // second count can come only from another task. If there is none, the 10 s limit lets the
      // run go on and the thread count below fails instead of the test hanging.
      if (parallel > 1) begun.wait_for(l, std::chrono::seconds(10), [&] { return started >= 2; });
    };
    fx.dev->chunkSize = 100;
    hookLog log;
    auto o = fx.options();
    o.Parallel = parallel;
    auto out = fx.run(o, log);
    EXPECT_EQ(out.result.Copied, 2);
    EXPECT_EQ(log.beginThreads.size(), parallel > 1 ? 2u : 1u) << parallel;
  }
}

TEST(Backup, RetriesWithGrowingWaits) {
  fixture fx;
  fx.add("/DCIM/100APPLE/GONE.JPG", 1000, 1);
  // The scan comes before the file is deleted, so the plan contains a file that can no longer be
  // opened and each attempt fails the same way.
  auto files = fx.scan();
  ::unlink((fx.phone.path + "/DCIM/100APPLE/GONE.JPG").c_str());
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 3), log, files);
  // Retry 3 means one first attempt and three more. The wait before retry n is n times 500 ms, so
  // the gaps are 500, 1000 and 1500 ms.
  ASSERT_EQ(log.beginAt.size(), 4u);
  using std::chrono::milliseconds;
  EXPECT_EQ(log.beginAt[1] - log.beginAt[0], milliseconds(500));
  EXPECT_EQ(log.beginAt[2] - log.beginAt[1], milliseconds(1000));
  EXPECT_EQ(log.beginAt[3] - log.beginAt[2], milliseconds(1500));
  EXPECT_THAT(log.notes, ElementsAre("retry 1/3: GONE.JPG", "retry 2/3: GONE.JPG", "retry 3/3: GONE.JPG"));
  // The Fail hook reports the file once, after the last attempt; the attempts in between show up
  // only as notes.
  EXPECT_EQ(log.count("fail GONE.JPG"), 1);
  EXPECT_EQ(out.result.Failed, 1);
  EXPECT_THAT(out.result.Errors, ElementsAre("GONE.JPG\uff1aAFC open /DCIM/100APPLE/GONE.JPG: object not found"));
  EXPECT_EQ(out.result.Remaining, 1);
  // A retry repeats the file's own position, so it does not advance the "1/1" that the user sees.
  EXPECT_EQ(log.count("begin GONE.JPG 1/1"), 4);
}

TEST(Backup, NegativeRetryIsOneAttempt) {
  fixture fx;
  fx.add("/DCIM/100APPLE/GONE.JPG", 10, 1);
  auto files = fx.scan();
  ::unlink((fx.phone.path + "/DCIM/100APPLE/GONE.JPG").c_str());
  hookLog log;
  // A negative count is taken as no retries: the file is still tried once, not skipped.
  fx.run(fx.options(layoutFlat, -5), log, files);
  EXPECT_EQ(log.beginAt.size(), 1u);
}

TEST(Backup, WaitsForTheSessionToComeBack) {
  fixture fx;
  fx.add("/DCIM/100APPLE/A.JPG", 1000, 1);
  fx.dev->sessionDownAlways = true;
  int waits = 0;
  // The third argument is the wait for a lost session. It returns true although the device stays
  // down, so each next attempt loses the session again. The clock does not move here, so it is the
  // number of waits that ends them and not the time spent.
  auto s = std::make_shared<deviceSession>(fx.dev, nullptr, [&](const Context&, Duration limit) {
    waits++;
    EXPECT_EQ(limit, std::chrono::seconds(60));
    return true;
  });
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 1), log, {}, Context::background(), s);
  // Three waits that do not count, then attempts 1 and 2 (the retry).
  EXPECT_EQ(waits, 3);
  // 3 attempts that were given back after a wait, plus the first counted attempt and its one
  // retry, make 5.
  EXPECT_EQ(log.beginAt.size(), 5u);
  EXPECT_EQ(log.count("pause network"), 3);
  EXPECT_EQ(log.count("resume"), 3);
  EXPECT_EQ(std::count(log.notes.begin(), log.notes.end(), "device session is back; resuming: A.JPG"), 3);
  EXPECT_EQ(out.result.Failed, 1);
}

TEST(Backup, SessionWaitsEndAfter180Seconds) {
  fixture fx;
  fx.add("/DCIM/100APPLE/A.JPG", 1000, 1);
  fx.dev->sessionDownAlways = true;
  std::vector<Duration> limits;
  auto s = std::make_shared<deviceSession>(fx.dev, nullptr, [&](const Context&, Duration limit) {
    limits.push_back(limit);
    // Each wait uses up 90 s of the test clock. After two of them 180 s are gone, so there is no
    // third wait although three would be allowed by number; the attempt after them is the last
    // one.
    fx.clock.advance(std::chrono::seconds(90));
    return true;
  });
  hookLog log;
  fx.run(fx.options(layoutFlat, 0), log, {}, Context::background(), s);
  ASSERT_EQ(limits.size(), 2u);  // at 0 s and 90 s; at 180 s the budget is spent
  EXPECT_EQ(log.beginAt.size(), 3u);
}

TEST(Backup, ReopenedSessionServesTheRetry) {
  fixture fx;
  fx.add("/DCIM/100APPLE/A.JPG", 1000, 1);
  fx.dev->sessionDownAlways = true;
  // A second, working device over the same folder. The session must swap it in for the broken one,
  // as the last check of s->device() shows.
  auto fresh = std::make_shared<resumableFolderDevice>(fx.phone.path);
  int revived = 0;
  auto s = std::make_shared<deviceSession>(fx.dev, [&]() -> Result<std::shared_ptr<Device>> {
    revived++;
    return std::shared_ptr<Device>(fresh);
  });
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 1), log, {}, Context::background(), s);
  EXPECT_EQ(revived, 1);
  EXPECT_EQ(out.result.Copied, 1);
  // Reopening does not give the attempt back: the copy succeeds on the counted retry 1/1.
  EXPECT_THAT(log.notes, ElementsAre("device session reopened; retrying: A.JPG", "retry 1/1: A.JPG"));
  EXPECT_EQ(s->device(), fresh);
}

TEST(Backup, ThreeSessionLossesInARowStopTheRun) {
  fixture fx;
  for (int i = 1; i <= 5; i++) fx.add(fmt::format("/DCIM/100APPLE/IMG_000{}.JPG", i), 100, i);
  fx.dev->sessionDownAlways = true;
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 0), log);
  const std::string stop =
      "the device session was lost 3 times in a row; this import was stopped. Make sure the phone is unlocked and "
      "the cable is connected (or on the same network over Wi-Fi), then start again — files already exported will "
      "not be copied again";
  EXPECT_TRUE(out.result.Aborted);
  // Files 1 to 3 fail and the third loss stops the run, so 4 and 5 are not begun. The errors are
  // the stop message, placed first, and the three failures: 4 lines. Remaining counts failed and
  // unbegun files alike: 3 + 2 = 5.
  EXPECT_EQ(out.result.Failed, 3);
  ASSERT_EQ(out.result.Errors.size(), 4u);
  EXPECT_EQ(out.result.Errors[0], stop);
  EXPECT_EQ(out.result.Remaining, 5);
  // A stop after lost sessions and a cancel by the user are kept apart, so callers can tell them
  // from each other.
  EXPECT_FALSE(out.result.Cancelled);
  EXPECT_EQ(log.notes.back(), stop);
  EXPECT_EQ(fx.dev->reads, 3);
  // The keys "aborted" and "remaining" appear here because they are set; the test of a plain
  // result below expects JSON without them.
  nlohmann::ordered_json j = out.result;
  EXPECT_EQ(j["aborted"], true);
  EXPECT_EQ(j["remaining"], 5);
}

TEST(Backup, ASuccessResetsTheSessionLossCount) {
  fixture fx;
  for (int i = 5; i >= 1; i--) fx.add(fmt::format("/DCIM/100APPLE/IMG_000{}.JPG", i), 100, i);
  // Backup order is highest first: 5, 4 fail, 3 copies, 2, 1 fail.
  fx.dev->sessionDownFor = {"/DCIM/100APPLE/IMG_0005.JPG", "/DCIM/100APPLE/IMG_0004.JPG",
                            "/DCIM/100APPLE/IMG_0002.JPG", "/DCIM/100APPLE/IMG_0001.JPG"};
  hookLog log;
  // The order matters: with losses on 5 and 4, a success on 3, then losses on 2 and 1, the count
  // goes 1, 2, 0, 1, 2 and stays below three. Without the reset, file 2 would be the third loss
  // and the run would stop with 3 failures instead of 4.
  auto files = orderForBackup(fx.scan(), "/DCIM");
  auto out = fx.run(fx.options(layoutFlat, 0), log, files);
  EXPECT_FALSE(out.result.Aborted);
  EXPECT_EQ(out.result.Failed, 4);
  EXPECT_EQ(out.result.Copied, 1);
}

TEST(Backup, AtMostTwentyFailureLines) {
  fixture fx;
  for (int i = 0; i < 25; i++) fx.add(fmt::format("/DCIM/100APPLE/F{:02}.JPG", i), 10, i);
  auto files = fx.scan();
  runCommand("rm -rf " + shellQuote(fx.phone.path + "/DCIM"));
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 0), log, files);
  // Missing files are not session losses, so 25 failures in a row do not stop the run. Only the
  // list in the result is capped at 20; the counter and the Fail hook still cover all of them.
  EXPECT_EQ(out.result.Failed, 25);
  EXPECT_EQ(out.result.Errors.size(), 20u);
  EXPECT_EQ(log.count("fail "), 25);
}

TEST(Backup, DroppedLinkResumesFromThePartFile) {
  fixture fx;
  auto p = fx.add("/DCIM/100APPLE/BIG.MOV", 3000000, 7);
  auto files = fx.scan();
  // One position, so one broken read: the first run has no retry left and fails, and the second
  // run on the same device gets through.
  fx.dev->dropAt[p] = {300000};
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 0), log, files);
  EXPECT_EQ(out.result.Failed, 1);
  std::string part = fx.dest.path + "/BIG.MOV.part";
  EXPECT_EQ(fileSize(part), 300000);
  // The meta file ties the partial bytes to one phone file by path, size and time. The next run
  // compares all three before it continues, since bytes of another file or of an older version
  // would corrupt the copy.
  EXPECT_EQ(readText(part + ".meta"), R"({"devPath":"/DCIM/100APPLE/BIG.MOV","size":3000000,"mtime":1688472000})");
  EXPECT_FALSE(fileExists(fx.dest.path + "/BIG.MOV"));

  hookLog again;
  out = fx.run(fx.options(layoutFlat, 0), again, files);
  EXPECT_EQ(out.result.Copied, 1);
  EXPECT_EQ(out.result.CopiedBytes, 3000000);  // the part file's size when it completed
  // The read log holds the path and start offset of each read; the last one starts at 300000,
  // right after the bytes already on disk.
  EXPECT_EQ(fx.dev->readLog.back(), std::make_pair(p, int64_t(300000)));
  EXPECT_FALSE(fileExists(part));
  EXPECT_FALSE(fileExists(part + ".meta"));
  fx.expectCopiesIdentical(files);
}

// A phone's file name may hold any bytes: the partial copy's meta keeps
// the path exactly, so the next run still resumes after what arrived.
TEST(Backup, DroppedLinkResumesAFileWhoseNameIsNotUTF8) {
  fixture fx;
  // The literal is split because a hex escape takes as many hex digits as follow: "\xff7" would be
  // read as one value that is too large for a char.
  auto p = fx.add("/DCIM/100APPLE/IMG_\xff" "7.MOV", 3000000, 7);
  auto files = fx.scan();
  fx.dev->dropAt[p] = {300000};
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 0), log, files);
  EXPECT_EQ(out.result.Failed, 1);
  // The local name has U+FFFD in place of the invalid byte, so it no longer equals the phone's
  // name. The resume must therefore rest on the exact path kept in the meta file.
  std::string part = fx.dest.path + "/IMG_\uFFFD" "7.MOV.part";
  EXPECT_EQ(fileSize(part), 300000);

  hookLog again;
  out = fx.run(fx.options(layoutFlat, 0), again, files);
  EXPECT_EQ(out.result.Copied, 1);
  EXPECT_EQ(fx.dev->readLog.back(), std::make_pair(p, int64_t(300000)));
  EXPECT_FALSE(fileExists(part));
  fx.expectCopiesIdentical(files);
}

TEST(Backup, LinkDroppedSeveralTimesStillGivesIdenticalCopies) {
  fixture fx;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; i++) paths.push_back(fx.add(fmt::format("/DCIM/10{}APPLE/IMG_{:04}.JPG", i % 2, i), 700000 + i * 12345, i));
  auto files = fx.scan();
  // File 0 is 700000 bytes long and breaks four times: after a single byte, at 250000, one byte
  // later, and one byte before its end. That needs four of the five retries allowed.
  fx.dev->dropAt[paths[0]] = {1, 250000, 250001, 699999};
  // A break at 0 leaves no data at all, so the next attempt has nothing to resume from and must
  // cope with that.
  fx.dev->dropAt[paths[2]] = {0, 400000};
  hookLog log;
  auto out = fx.run(fx.options(layoutMonth, 5), log, files);
  EXPECT_EQ(out.result.Copied, 4);
  EXPECT_EQ(out.result.Failed, 0);
  fx.expectCopiesIdentical(files);
  EXPECT_EQ(runCommand("find " + shellQuote(fx.dest.path) + " -name '*.part*'"), "");
  // Every journal entry names a present copy of its recorded size.
  auto rows = openJournal(fx.dest.path)->records("", 100);
  EXPECT_EQ(rows.size(), 4u);
  for (const auto& r : rows) EXPECT_TRUE(r.Present) << r.Rel;
}

// The console's live line over a real run, where each copy's finish
// overlaps the next download and two files resume after dropped links: the
// figure never passes 100 % and the last redraw shows exactly 100 %.
TEST(Backup, ProgressLineNeverPassesAHundredAndEndsThere) {
  fixture fx;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; i++) paths.push_back(fx.add(fmt::format("/DCIM/100APPLE/IMG_{:04}.JPG", i), 600000 + i * 1000, i));
  auto files = fx.scan();
  fx.dev->dropAt[paths[1]] = {250000};
  // File 3 has 603000 bytes and is read in three parts: 100000, then 300000, then 203000. If each
  // resume reported its offset again, the sum would be 100000 + 400000 + 603000 = 1103000 and the
  // figure would pass 100 %.
  fx.dev->dropAt[paths[3]] = {100000, 400000};
  // Guards `text`, because the reporter's output function may be called from another thread than
  // the one that reads it below.
  std::mutex mu;
  std::string text;
  Reporter rep(
      [&](const std::string& s) {
        std::lock_guard lk(mu);
        text += s;
      },
      true, false, fx.clock);
  auto out = executeBackup(Context::background(), std::make_shared<deviceSession>(fx.dev), files,
                           fx.options(layoutFlat, 3), rep.Hooks(), fx.env());
  ASSERT_EQ(out.result.Copied, 5);
  std::lock_guard lk(mu);
  // Picks the percentage out of the bracketed counter, so from "[2/5  37.5%]" it captures 37.5.
  // Every redraw is kept in `text`, so figures that were overwritten on screen are checked as
  // well.
  std::regex figure(R"(\[\d+/\d+ +([0-9.]+)%\])");
  std::vector<double> seen;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), figure); it != std::sregex_iterator(); ++it) {
    seen.push_back(std::stod((*it)[1]));
  }
  ASSERT_FALSE(seen.empty());
  for (double p : seen) EXPECT_LE(p, 100.0) << text;
  EXPECT_EQ(seen.back(), 100.0) << text;
}

TEST(Backup, ChangedPhoneFileRestartsFromZero) {
  fixture fx;
  auto p = fx.add("/DCIM/100APPLE/A.MOV", 1000000, 1);
  auto files = fx.scan();
  fx.dev->dropAt[p] = {500000};
  hookLog log;
  fx.run(fx.options(layoutFlat, 0), log, files);
  // Makes sure that there is a part file to reject; without it the read from zero below would
  // prove nothing.
  ASSERT_EQ(fileSize(fx.dest.path + "/A.MOV.part"), 500000);
  fx.add(p, 1200000, 2);  // the phone's file changed size
  files = fx.scan();
  hookLog again;
  auto out = fx.run(fx.options(layoutFlat, 0), again, files);
  EXPECT_EQ(out.result.Copied, 1);
  // The new file has the same path and time, so the size alone (1200000 against the recorded
  // 1000000) must discard the old part file. Continuing at 500000 would join bytes of two
  // different files.
  EXPECT_EQ(fx.dev->readLog.back().second, 0);
  fx.expectCopiesIdentical(files);
}

TEST(Backup, ResumeOffsetRules) {
  tempDir d;
  std::string part = d.path + "/x.part", meta = part + ".meta";
  MediaFile f;
  f.DevPath = "/DCIM/A.JPG";
  f.Size = 100;
  f.ModTime = WallTime(std::chrono::seconds(50));
  struct tc {
    const char* what;
    size_t partSize;
    std::string meta;
    int64_t want;
    // Whether the part file is still there after the call. Where the meta does not fit,
    // resumeOffset deletes the part file as well as returning 0, so stale bytes cannot be picked
    // up later.
    bool kept;
  };
  // A zero size or time in the meta means unknown and matches anything. Values such as 1e300 are
  // valid JSON numbers but do not fit an int64, so they must be refused and not converted. An
  // empty part file with fitting meta gives offset 0 and is kept.
  const tc cases[] = {
      {"matching", 40, R"({"devPath":"/DCIM/A.JPG","size":100,"mtime":50})", 40, true},
      {"unknown size and time", 40, R"({"devPath":"/DCIM/A.JPG","size":0,"mtime":0})", 40, true},
      {"other path", 40, R"({"devPath":"/DCIM/B.JPG","size":100,"mtime":50})", 0, false},
      {"other size", 40, R"({"devPath":"/DCIM/A.JPG","size":99,"mtime":50})", 0, false},
      {"other time", 40, R"({"devPath":"/DCIM/A.JPG","size":100,"mtime":51})", 0, false},
      {"part longer than file", 101, R"({"devPath":"/DCIM/A.JPG","size":100,"mtime":50})", 0, false},
      {"no meta", 40, "", 0, false},
      {"broken meta", 40, "{", 0, false},
      {"size past int64", 40, R"({"devPath":"/DCIM/A.JPG","size":1e300,"mtime":50})", 0, false},
      {"time past int64", 40, R"({"devPath":"/DCIM/A.JPG","size":100,"mtime":-1e300})", 0, false},
      {"empty part", 0, R"({"devPath":"/DCIM/A.JPG","size":100,"mtime":50})", 0, true},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, because a refused case deletes it. The old meta file goes too,
    // so that "no meta" really runs without one.
    makeMediaFile(part, c.partSize, 1);
    ::unlink(meta.c_str());
    if (!c.meta.empty()) writeText(meta, c.meta);
    EXPECT_EQ(resumeOffset(part, meta, f), c.want) << c.what;
    EXPECT_EQ(fileExists(part), c.kept) << c.what;
  }
}

TEST(Backup, PlainDeviceNeverKeepsPartialFiles) {
  fixture fx(false);
  auto p = fx.add("/DCIM/100APPLE/A.MOV", 1000000, 1);
  auto files = fx.scan();
  // The first position breaks the first run and the second one breaks the first attempt of the
  // rerun. The rerun's retry must then start from zero as well, not just the rerun itself.
  fx.dev->dropAt[p] = {500000, 10};
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 0), log, files);
  EXPECT_EQ(out.result.Failed, 1);
  EXPECT_FALSE(fileExists(fx.dest.path + "/A.MOV.part"));
  EXPECT_FALSE(fileExists(fx.dest.path + "/A.MOV.part.meta"));
  hookLog again;
  out = fx.run(fx.options(layoutFlat, 1), again, files);
  EXPECT_EQ(out.result.Copied, 1);
  EXPECT_EQ(fx.dev->readLog.back().second, 0);
  EXPECT_FALSE(fileExists(fx.dest.path + "/A.MOV.part.meta"));
  fx.expectCopiesIdentical(files);
}

TEST(Backup, SizeZeroFromThePhoneRecordsTheBytesWritten) {
  fixture fx;
  fx.add("/DCIM/100APPLE/A.MOV", 12345, 1);
  auto files = fx.scan();
  // Zero stands for a size that the phone did not give. There is nothing to compare the written
  // length with, so the run must take the 12345 bytes it wrote as the size for the journal and the
  // totals.
  files[0].Size = 0;
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 0), log, files);
  EXPECT_EQ(out.result.Copied, 1);
  EXPECT_EQ(out.result.CopiedBytes, 12345);
  EXPECT_EQ(openJournal(fx.dest.path)->entry("/DCIM/100APPLE/A.MOV")->Size, 12345);
}

TEST(Backup, ShortReadIsASizeMismatchAndResumes) {
  fixture fx;
  auto p = fx.add("/DCIM/100APPLE/A.MOV", 10000, 1);
  auto files = fx.scan();
  // The read ends 4000 bytes early without an error, so only the comparison of sizes at the finish
  // can notice it: 10000 - 4000 = 6000 written.
  fx.dev->shortBy[p] = 4000;
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 0), log, files);
  EXPECT_THAT(out.result.Errors,
              ElementsAre("A.MOV\uff1asize mismatch: the device reported 10000 bytes but 6000 were written"));
  // The part file is kept after a mismatch, since the bytes that did arrive are usable: once the
  // fault is removed, the next run continues at 6000.
  EXPECT_EQ(fileSize(fx.dest.path + "/A.MOV.part"), 6000);
  fx.dev->shortBy.clear();
  hookLog again;
  out = fx.run(fx.options(layoutFlat, 0), again, files);
  EXPECT_EQ(out.result.Copied, 1);
  EXPECT_EQ(fx.dev->readLog.back().second, 6000);
  fx.expectCopiesIdentical(files);
}

TEST(Backup, OneTaskReportsEachFileDurablyInPlaceBeforeTheNextBegins) {
  fixture fx;
  std::vector<std::string> names = {"A.JPG", "B.MOV", "C.HEIC", "D.JPG"};
  size_t sizes[] = {300000, 2500000, 10, 70000};
  for (size_t i = 0; i < names.size(); i++) fx.add("/DCIM/100APPLE/" + names[i], sizes[i], static_cast<uint32_t>(i));
  fx.dev->chunkSize = 64 * 1024;
  auto files = fx.scan();
  // The expected events depend on the order of the list, so it is fixed by name here and not left
  // to the scan.
  std::sort(files.begin(), files.end(), [](const MediaFile& x, const MediaFile& y) { return x.Name < y.Name; });
  hookLog log;
  auto hooks = log.hooks();
  // The log's own hook is kept and called from the replacement, so the successes still appear in
  // the event list.
  auto inner = hooks.Success;
  std::vector<std::string> notInPlace;
  hooks.Success = [&](const planItem& it, int64_t n) {
    // Reported only once the copy has its final name and no part file is left.
    if (!fileExists(it.Dest) || fileExists(it.Dest + ".part") || fileSize(it.Dest) != it.File.Size) {
      notInPlace.push_back(it.File.Name);
    }
    inner(it, n);
  };
  auto r = executeBackup(Context::background(), std::make_shared<deviceSession>(fx.dev), files,
                         fx.options(layoutFlat, 0), hooks, fx.env());
  EXPECT_EQ(r.result.Copied, 4);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(notInPlace.empty()) << notInPlace.front();
  EXPECT_THAT(log.events, ElementsAre("begin A.JPG 1/4", "success A.JPG 300000", "begin B.MOV 2/4",
                                      "success B.MOV 2500000", "begin C.HEIC 3/4", "success C.HEIC 10",
                                      "begin D.JPG 4/4", "success D.JPG 70000"));
  EXPECT_EQ(log.bytes, 300000 + 2500000 + 10 + 70000);
  EXPECT_EQ(openJournal(fx.dest.path)->count(), 4u);
  fx.expectCopiesIdentical(files);
}

// B's download waits after its first chunk until its context ends: only a
// run that breaks it off for A's retry goes on at once (the cap is for a
// broken build, which then fails on the order of the reads).
// Only the first read of the file is held: a read made again later goes on.
void holdAfterFirstChunk(folderDevice& dev, const std::string& path) {
  // Shared ownership, because the callback outlives this function and may be copied. The flag is
  // atomic since chunks can arrive on a download thread.
  auto held = std::make_shared<std::atomic<bool>>(false);
  dev.afterChunkIn = [&dev, path, held](const Context& ctx, const std::string& p, int64_t pos) {
    // `pos` equals the chunk size only after the first chunk of a read that started at zero. The
    // exchange stands last, so other files and later chunks do not use up the single hold.
    if (p == path && pos == static_cast<int64_t>(dev.chunkSize) && !held->exchange(true)) {
      ctx.waitFor(std::chrono::seconds(30));
    }
  };
}

TEST(Backup, FailedFinishIsRetriedAtItsBackOffBeforeTheNextFileGoesOn) {
  fixture fx;
  auto a = fx.add("/DCIM/100APPLE/A.MOV", 10000, 1);
  auto b = fx.add("/DCIM/100APPLE/B.JPG", 10000, 2);
  fx.dev->chunkSize = 4096;
  auto files = fx.scan();
  std::sort(files.begin(), files.end(), [](const MediaFile& x, const MediaFile& y) { return x.Name < y.Name; });
  // A short read shows when the copy is finished, while B already downloads.
  fx.dev->shortBy[a] = 4000;
  // B's first read waits after its first chunk until A's retry is under way
  // or B's download is broken off: a run that made A's retry wait for B's
  // whole download would wait here until the 30 s cap.
  std::mutex goMu;
  // `goOn` is set by whichever comes first, the note of A's retry or the end of B's context, and
  // it stays set, so a wake that comes before the wait is not lost.
  std::condition_variable goCv;
  bool goOn = false;
  auto wake = [&] {
    {
      // Setting the flag under the lock keeps the waiter from missing the signal between testing
      // its condition and going to sleep.
      std::lock_guard lk(goMu);
      goOn = true;
    }
    goCv.notify_all();
  };
  auto held = std::make_shared<std::atomic<bool>>(false);
  fx.dev->afterChunkIn = [&, held](const Context& ctx, const std::string& p, int64_t pos) {
    if (p != b || pos != static_cast<int64_t>(fx.dev->chunkSize) || held->exchange(true)) return;
    // Registered before goMu is taken, because `wake` locks goMu itself and would deadlock if it
    // ran on this thread while the lock was held. The lock is also released before the token goes
    // out of scope.
    auto token = ctx.onCancel(wake);
    std::unique_lock lk(goMu);
    goCv.wait_for(lk, std::chrono::seconds(30), [&] { return goOn; });
  };
  hookLog log;
  auto hooks = log.hooks();
  auto note = hooks.Note;
  hooks.Note = [&, note](const std::string& t) {
    note(t);
    // The note marks the moment when A's retry starts, which lets B's held read go on if it was
    // not broken off.
    if (t == "retry 1/1: A.MOV") wake();
  };
  auto out = executeBackup(Context::background(), std::make_shared<deviceSession>(fx.dev), files,
                           fx.options(layoutFlat, 1), hooks, fx.env());
  // B may already be downloading while A is finished, but its "begin" is reported only after A has
  // been settled. The user thus sees one file at a time, in order.
  EXPECT_THAT(log.events, ElementsAre("begin A.MOV 1/2", "begin A.MOV 1/2",
                                      "fail A.MOV: size mismatch: the device reported 10000 bytes but 6000 were "
                                      "written",
                                      "begin B.JPG 2/2", "success B.JPG 10000"));
  EXPECT_THAT(log.notes, ElementsAre("retry 1/1: A.MOV"));
  EXPECT_EQ(out.result.Failed, 1);
  EXPECT_EQ(out.result.Copied, 1);
  // A adds 6000 once, since its retry starts at 6000 and gets no further. B adds 10000 even if its
  // first read was broken off and taken up again, so no byte counts twice.
  EXPECT_EQ(log.bytes, 6000 + 10000);
  // A's retry resumed from its part file before B's download was through:
  // either it broke B's first read off (B then went on from its part file, or
  // from the start when no chunk had reached it), or A's finish had failed
  // before B began.
  std::lock_guard lk(fx.dev->mu);
  const auto& reads = fx.dev->readLog;
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads.front(), std::make_pair(a, int64_t(0)));
  auto retry = std::find(reads.begin(), reads.end(), std::make_pair(a, int64_t(6000)));
  ASSERT_NE(retry, reads.end());
  EXPECT_EQ(reads.back().first, b);
  EXPECT_TRUE(retry < reads.end() - 1);
  EXPECT_EQ(fileSize(fx.dest.path + "/A.MOV.part"), 6000);
  EXPECT_FALSE(openJournal(fx.dest.path)->entry(a));
  // Only B is compared: A failed, so it has no journal entry and the helper would stop at it.
  fx.expectCopiesIdentical({files[1]});
}

TEST(Backup, AStopLeavesTheNextDownloadUnfinished) {
  fixture fx;
  fx.add("/DCIM/100APPLE/A1.JPG", 1000, 1);
  fx.add("/DCIM/100APPLE/A2.JPG", 1000, 2);
  auto a3 = fx.add("/DCIM/100APPLE/A3.MOV", 10000, 3);
  auto b = fx.add("/DCIM/100APPLE/B.JPG", 10000, 4);
  fx.dev->chunkSize = 4096;
  auto files = fx.scan();
  std::sort(files.begin(), files.end(), [](const MediaFile& x, const MediaFile& y) { return x.Name < y.Name; });
  // Two session losses, then A3 downloads but fails its finish, and its
  // retry is the third loss in a row: the run stops while B downloads.
  fx.dev->sessionDownFor = {"/DCIM/100APPLE/A1.JPG", "/DCIM/100APPLE/A2.JPG"};
  fx.dev->shortBy[a3] = 4000;
  holdAfterFirstChunk(*fx.dev, b);
  auto hold = fx.dev->afterChunkIn;
  fx.dev->afterChunkIn = [&, hold](const Context& ctx, const std::string& p, int64_t pos) {
    if (p == a3) {
      std::lock_guard lk(fx.dev->mu);
      // The set is changed after A3's first chunk, when its read is already open, so that read
      // runs to its short end and it is the retry that meets the lost session. The lock is needed
      // because the device may be in use on another thread.
      fx.dev->sessionDownFor.insert(a3);
    }
    hold(ctx, p, pos);
  };
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 1), log, files);
  EXPECT_TRUE(out.result.Aborted);
  EXPECT_EQ(out.result.Failed, 3);
  EXPECT_EQ(out.result.Copied, 0);
  EXPECT_EQ(out.result.Remaining, 4);  // the three failed and B
  EXPECT_EQ(log.count("success"), 0);
  // A download in progress at the stop must not look finished: it has neither its final name nor a
  // journal entry, so the next run takes it up again.
  EXPECT_FALSE(fileExists(fx.dest.path + "/B.JPG"));
  EXPECT_FALSE(openJournal(fx.dest.path)->entry(b));
}

TEST(Backup, CancelMidFileThenRerunResumes) {
  fixture fx;
  auto p = fx.add("/DCIM/100APPLE/BIG.MOV", 2000000, 3);
  fx.add("/DCIM/100APPLE/SMALL.JPG", 1000, 4);
  auto files = orderForBackup(fx.scan(), "/DCIM");
  Context ctx = Context::withCancel(Context::background());
  // Cancels from inside the read, once at least 512 KiB of the large file have arrived, so the
  // cancel hits the middle of that file and not the gap between two files.
  fx.dev->afterChunk = [&](const std::string& path, int64_t pos) {
    if (path == p && pos >= 512 * 1024) ctx.cancel();
  };
  hookLog log;
  auto out = fx.run(fx.options(layoutFlat, 3), log, files, ctx);
  EXPECT_TRUE(out.result.Cancelled);
  // A file broken off by a cancel is not a failure, so it is neither counted nor reported as one.
  EXPECT_EQ(out.result.Failed, 0);
  EXPECT_TRUE(log.notes.empty());  // no retries after a cancel
  // The exact length depends on the device's chunks, so it is read from the disk and looked for as
  // a start offset in the second run.
  int64_t kept = fileSize(fx.dest.path + "/BIG.MOV.part");
  EXPECT_GE(kept, 512 * 1024);
  fx.dev->afterChunk = nullptr;
  hookLog again;
  out = fx.run(fx.options(layoutFlat, 0), again, files);
  EXPECT_FALSE(out.result.Cancelled);
  // Whether the small file was already copied before the cancel is left open, so only the sum of
  // copied and skipped is fixed.
  EXPECT_EQ(out.result.Copied + out.result.Skipped, 2);
  bool resumed = false;
  for (auto& [path, off] : fx.dev->readLog) resumed |= path == p && off == kept;
  EXPECT_TRUE(resumed);
  fx.expectCopiesIdentical(files);
}

TEST(Backup, JournalIsSavedAtTheEndNotPerFile) {
  fixture fx;
  for (int i = 0; i < 5; i++) fx.add(fmt::format("/DCIM/100APPLE/F{}.JPG", i), 100, i);
  hookLog log;
  bool sawJournalMidRun = false;
  auto o = fx.options();
  auto hooks = log.hooks();
  auto inner = hooks.Success;
  hooks.Success = [&](const planItem& it, int64_t n) {
    // The test clock does not advance by itself here, so the interval between timed saves does not
    // pass and the journal file may appear only after the last file.
    sawJournalMidRun |= fileExists(fx.dest.path + "/.drovelin.json");
    inner(it, n);
  };
  auto r = executeBackup(Context::background(), std::make_shared<deviceSession>(fx.dev), fx.scan(), o, hooks, fx.env());
  EXPECT_EQ(r.result.Copied, 5);
  EXPECT_FALSE(sawJournalMidRun);
  EXPECT_EQ(openJournal(fx.dest.path)->count(), 5u);
}

TEST(Backup, JournalIsSavedEveryFiveSeconds) {
  fixture fx;
  for (int i = 0; i < 3; i++) fx.add(fmt::format("/DCIM/100APPLE/F{}.JPG", i), 100, i);
  hookLog log;
  std::vector<size_t> seen;
  auto hooks = log.hooks();
  hooks.Begin = [&](const planItem&, int, int) {
    // Opens the journal from disk at the start of each file, which shows what a crash at this
    // moment would leave behind.
    seen.push_back(openJournal(fx.dest.path)->count());
    // Five seconds pass while each file is copied, so a save is due after each one: the second
    // file sees 1 entry and the third sees 2.
    fx.clock.advance(std::chrono::seconds(5));
  };
  executeBackup(Context::background(), std::make_shared<deviceSession>(fx.dev), fx.scan(), fx.options(), hooks,
                fx.env());
  EXPECT_THAT(seen, ElementsAre(0u, 1u, 2u));
}

TEST(Backup, DiskFullGivesAClearErrorAndNoFinishedLookingFile) {
  fixture fx;
  std::string small = fx.dest.path + "/small";
  ASSERT_TRUE(makeDirs(small));
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "mounting a tmpfs is not permitted";
  // Declared after the fixture and so destroyed before it: the tmpfs is gone when the temporary
  // folder is removed, even if a failed ASSERT leaves the test early. MNT_DETACH lets the unmount
  // succeed while a file there is still open.
  struct unmount {
    std::string p;
    ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } um{small};
  // 3 MiB against a file system of 2 MiB, so the copy cannot fit even without the margin.
  fx.add("/DCIM/100APPLE/BIG.MOV", 3 * 1024 * 1024, 1);
  auto files = fx.scan();
  // The pre-check refuses the run with the real free space.
  {
    hookLog log;
    BackupOptions o = fx.options();
    o.Dest = small;
    o.Journal = openJournal(small);
    backupEnv e = fx.env();
    // Without a replacement the run asks the file system itself, so this part covers the real
    // measurement.
    e.freeBytes = nullptr;
    auto out = executeBackup(Context::background(), std::make_shared<deviceSession>(fx.dev), files, o, log.hooks(), e);
    ASSERT_TRUE(out.err);
    EXPECT_THAT(out.err.text(), HasSubstr("not enough"));
    EXPECT_EQ(classifyError(out.err).code, "disk_full");
    // The message names the figures compared: the files plus the margin
    // against the free space, so what it says is needed exceeds what is free.
    auto* df = as<diskFullError>(out.err);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(df->need, 3 * 1024 * 1024 + kFreeSpaceMargin);
    EXPECT_LT(df->free, df->need);
    EXPECT_THAT(out.err.text(), HasSubstr("needs about " + humanBytes(df->need) + ", but only " +
                                          humanBytes(df->free) + " is free"));
  }
  // Past the pre-check (as when another writer fills the disk meanwhile),
  // the write fails with the file system's own error.
  hookLog log;
  // This time fx.env() claims 1 TiB free, so the check passes and the write itself runs out of
  // room.
  BackupOptions o = fx.options();
  o.Dest = small;
  o.Journal = openJournal(small);
  auto out = executeBackup(Context::background(), std::make_shared<deviceSession>(fx.dev), files, o, log.hooks(),
                           fx.env());
  EXPECT_EQ(out.result.Failed, 1);
  ASSERT_EQ(out.result.Errors.size(), 1u);
  EXPECT_THAT(out.result.Errors[0], HasSubstr("no space left on device"));
  // What was written before the disk filled up must not carry the final name, and the journal must
  // not list it, or a later run would skip an incomplete file.
  EXPECT_FALSE(fileExists(small + "/BIG.MOV"));
  EXPECT_EQ(openJournal(small)->count(), 0u);
}

TEST(Backup, ResultJSON) {
  BackupResult r;
  r.Total = 3;
  r.Copied = 2;
  r.Skipped = 1;
  r.CopiedBytes = 10;
  // ordered_json keeps the keys in the order they were added, so the text can be compared as a
  // whole. Fields still at their defaults, such as the abort flag and the remaining count, are
  // left out, while zero counters and "cancelled" are written.
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"total":3,"copied":2,"skipped":1,"failed":0,"copiedBytes":10,"skippedBytes":0,"cancelled":false})");
}

}  // namespace
}  // namespace lumen
