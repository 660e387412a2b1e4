// The program's own files in a destination that others can write: links,
// FIFOs and folders planted at the partial names and the journal, names of
// the longest legal length, a phone that never ends a file, and the lock
// that keeps a second backup out of a destination in use.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/copy_file.h"
#include "backup/dest_lock.h"
#include "backup/journal.h"
#include "backup/plan.h"
#include "tests/backup/backup_testutil.h"
#include "tests/backup/folder_device.h"

namespace lumen {
namespace {

// Two files with the same bytes (a difference is not printed: it may be megabytes).
bool sameBytes(const std::string& a, const std::string& b) {
  // The two existence checks come first so that a pair of missing files does not pass as equal.
  return fileExists(a) && fileExists(b) && readText(a) == readText(b);
}

using ::testing::HasSubstr;

// The callbacks succeed without doing anything, so the runs here leave the machine's sleep alone.
// It is static because the environment of each run takes its address.
keepAwake& quietAwake() {
  static keepAwake k(std::chrono::seconds(90), systemClock(), [] { return Result<>(); }, [] { return Result<>(); },
                     [](const std::string&) {});
  return k;
}

// The folder named outside plays the part of everything a backup must not touch; the tests point
// links from the destination into it. The device is kept across runs, so a fault set before one
// run still holds in the next unless the test clears it.
struct destFixture {
  tempDir phone, dest, outside;
  std::shared_ptr<folderDevice> dev;

  explicit destFixture(bool resumable = true) {
    // The cast gives both branches the same type, which the conditional expression needs. Tests
    // work through the base type and so set faults the same way on either kind of device.
    dev = resumable ? std::shared_ptr<folderDevice>(std::make_shared<resumableFolderDevice>(phone.path))
                    : std::make_shared<folderDevice>(phone.path);
  }
  // It returns a value, and the ASSERT macros work only in functions that return void, hence
  // EXPECT. After a failed scan the list is empty and the run that follows copies nothing.
  std::vector<MediaFile> scan() {
    auto r = dev->Scan(Context::background(), "", Filter{}, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<MediaFile>{};
  }
  // Each call scans again and opens the journal from disk, so a second run knows only what the
  // first left in the destination, as a new process would. With the default of no retries, one
  // injected fault makes the file fail.
  BackupResult run(int retry = 0, const Layout& layout = layoutFlat) {
    BackupOptions o;
    o.Dest = dest.path;
    o.Layout = layout;
    o.Retry = retry;
    o.Journal = openJournal(dest.path);
    backupEnv e;
    e.awake = &quietAwake();
    // Reports 1 TiB free, so the result does not depend on the disk of the machine running the
    // tests.
    e.freeBytes = [](const std::string&) -> Result<int64_t> { return int64_t(1) << 40; };
    return executeBackup(Context::background(), std::make_shared<deviceSession>(dev), scan(), o, BackupHooks{}, e)
        .result;
  }
  bool sameAsPhone(const std::string& devPath, const std::string& destName) {
    return sameBytes(phone.path + devPath, dest.path + "/" + destName);
  }
};

// What a backup finds planted at the partial names of a file it copies.
enum class planted { linkToVictim, linkToNowhere, fifo, metaLinkToVictim, metaFifo };

TEST(DestinationSafety, ThingsPlantedAtThePartialNamesAreRemovedNeverWrittenThrough) {
  struct tc {
    const char* what;
    planted kind;
    bool resumable;
  };
  const tc cases[] = {
      {"part links to a file outside, resumable", planted::linkToVictim, true},
      {"part links to a file outside, plain device", planted::linkToVictim, false},
      {"part links to a missing file outside", planted::linkToNowhere, true},
      {"part links to a missing file outside, plain device", planted::linkToNowhere, false},
      {"part is a FIFO", planted::fifo, true},
      {"part is a FIFO, plain device", planted::fifo, false},
      {"meta links to a file outside", planted::metaLinkToVictim, true},
      {"meta is a FIFO", planted::metaFifo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    destFixture fx(c.resumable);
    makeMediaFile(fx.phone.path + "/DCIM/100APPLE/IMG_0001.JPG", 300000, 3, 1688472000);
    const std::string part = fx.dest.path + "/IMG_0001.JPG.part", meta = part + ".meta";
    const std::string victim = fx.outside.path + "/victim", nowhere = fx.outside.path + "/created";
    writeText(victim, "precious");
    switch (c.kind) {
      case planted::linkToVictim: ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0); break;
      // Opening a dangling link with O_CREAT creates the file it points to. This case catches
      // that: the missing file must still be missing after the run.
      case planted::linkToNowhere: ASSERT_EQ(::symlink(nowhere.c_str(), part.c_str()), 0); break;
      // Opening a FIFO for writing normally blocks until a reader comes, so a copy that opened it
      // would hang here instead of failing.
      case planted::fifo: ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0); break;
      case planted::metaLinkToVictim: ASSERT_EQ(::symlink(victim.c_str(), meta.c_str()), 0); break;
      case planted::metaFifo: ASSERT_EQ(::mkfifo(meta.c_str(), 0644), 0); break;
    }
    BackupResult r = fx.run();
    EXPECT_EQ(r.Copied, 1) << (r.Errors.empty() ? "" : r.Errors[0]);
    EXPECT_TRUE(fx.sameAsPhone("/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG"));
    // Compared inside EXPECT_TRUE so that a failure does not print the content, which could then
    // be all 300000 bytes of the photo.
    EXPECT_TRUE(readText(victim) == "precious") << "the file outside the destination was written";
    EXPECT_FALSE(fileExists(nowhere));
    EXPECT_FALSE(fileExists(part));
    // The planted name must be free again after the copy, whether it held a link or a FIFO.
    EXPECT_FALSE(fileExists(meta));
  }
}

TEST(DestinationSafety, AFolderAtThePartNameFailsTheFileNamingThePathAndTheRestIsCopied) {
  destFixture fx;
  makeMediaFile(fx.phone.path + "/DCIM/100APPLE/IMG_0001.JPG", 1000, 1, 1688472000);
  makeMediaFile(fx.phone.path + "/DCIM/100APPLE/IMG_0002.JPG", 2000, 2, 1688472000);
  const std::string part = fx.dest.path + "/IMG_0001.JPG.part";
  // The folder has something in it, and the check further down wants it still there: a folder in
  // the way is reported, never cleared out.
  ASSERT_TRUE(makeDirs(part + "/inside"));
  BackupResult r = fx.run();
  EXPECT_EQ(r.Copied, 1);
  EXPECT_EQ(r.Failed, 1);
  ASSERT_EQ(r.Errors.size(), 1u);
  // The character between the name and the message is the full-width colon U+FF1A, not an ASCII
  // one.
  EXPECT_EQ(r.Errors[0], "IMG_0001.JPG\uff1a" + part + " is a folder, not a regular file");
  EXPECT_TRUE(fileExists(part + "/inside"));
  EXPECT_TRUE(fx.sameAsPhone("/DCIM/100APPLE/IMG_0002.JPG", "IMG_0002.JPG"));
}

TEST(DestinationSafety, APartialFileThatIsALinkIsNeverResumed) {
  // A link to a file that looks exactly like a resumable part of this copy:
  // following it would append the phone's bytes to the file outside.
  destFixture fx;
  const std::string dp = "/DCIM/100APPLE/IMG_0001.MOV";
  makeMediaFile(fx.phone.path + dp, 500000, 4, 1688472000);
  auto files = fx.scan();
  const std::string outsidePart = fx.outside.path + "/looks-like-a-part";
  // These are the true first 1000 bytes of the phone's file, and the meta file below matches it as
  // well. Nothing but the link itself is left as a reason to refuse the resume.
  writeText(outsidePart, readText(fx.phone.path + dp).substr(0, 1000));
  const std::string part = fx.dest.path + "/IMG_0001.MOV.part";
  ASSERT_EQ(::symlink(outsidePart.c_str(), part.c_str()), 0);
  writeText(part + ".meta", partialMetaJSON(metaFor(files[0])));
  // The refusal also removes the link, while the file it points to keeps its 1000 bytes. That is
  // why the link is planted a second time before the full run.
  EXPECT_EQ(resumeOffset(part, part + ".meta", files[0]), 0);
  EXPECT_FALSE(fileExists(part));
  EXPECT_EQ(fileSize(outsidePart), 1000);
  ASSERT_EQ(::symlink(outsidePart.c_str(), part.c_str()), 0);
  BackupResult r = fx.run();
  EXPECT_EQ(r.Copied, 1);
  EXPECT_EQ(fileSize(outsidePart), 1000);
  // The copy started from byte 0, so nothing of the outside file was taken over.
  EXPECT_EQ(fx.dev->readLog.back().second, 0);
  EXPECT_TRUE(fx.sameAsPhone(dp, "IMG_0001.MOV"));
}

// Builds a name of exactly n bytes: whole copies of fill while they fit, then the letter b. For
// 255 bytes with .JPG and a three-byte fill, the stem is 251 bytes, made of 83 copies (249) and
// two b's. n must not be smaller than the extension, because the subtraction is unsigned and would
// wrap.
std::string nameOfLength(size_t n, const std::string& ext, const std::string& fill = "a") {
  std::string stem;
  while (stem.size() + fill.size() <= n - ext.size()) stem += fill;
  while (stem.size() < n - ext.size()) stem += 'b';
  return stem + ext;
}

TEST(DestinationSafety, EveryLegalNameGetsAPartialNameThatFits) {
  struct tc {
    std::string name;
    bool unchanged;  // name + ".part"
  };
  // The suffixes .part and .meta take 10 bytes together. A name of 245 bytes just fits in 255 with
  // both, so it is kept whole; from 246 on it has to be shortened.
  const tc cases[] = {
      {"IMG_0001.JPG", true},
      {nameOfLength(245, ".JPG"), true},
      {nameOfLength(246, ".JPG"), false},
      {nameOfLength(251, ".JPG"), false},
      {nameOfLength(255, ".HEIC"), false},
      {nameOfLength(255, ".JPG", "\xe5\x86\x99"), false},  // a three-byte character repeated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    std::string dest = "/dest/2023-07/" + c.name;
    std::string part = partialPath(dest);
    ASSERT_TRUE(part.starts_with("/dest/2023-07/"));
    std::string base = part.substr(std::string("/dest/2023-07/").size());
    // The meta file's name is the part name plus .meta, so that longer name is the one that must
    // stay within the limit.
    EXPECT_LE(base.size() + std::string(".meta").size(), kNameMax);
    EXPECT_TRUE(base.ends_with(".part"));
    EXPECT_EQ(part == dest + ".part", c.unchanged);
    EXPECT_EQ(partialPath(dest), part);  // the same copy finds the same part file
    // Never a broken character at the cut.
    EXPECT_EQ(runCommand("printf '%s' " + shellQuote(base) + " | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; echo $?"),
              "0\n");
  }
  // Two long names that differ only past the cut get different part files.
  std::string a = nameOfLength(255, ".JPG"), b = a;
  // Index 250 is the last byte before .JPG, past the 245 bytes a part name has room for. Plain
  // shortening would give both files the same part file, and one copy could resume from the
  // other's bytes.
  b[250] = 'z';
  EXPECT_NE(partialPath("/d/" + a), partialPath("/d/" + b));
}

TEST(DestinationSafety, NamesOfTheLongestLegalLengthsAreCopiedAndResumed) {
  destFixture fx;
  std::vector<std::string> names;
  // All five lengths are above 245, so each copy uses a shortened part name. The names differ in
  // length and the files in size and seed, so a mix-up would show in the comparison.
  for (size_t n : {251, 252, 253, 254, 255}) names.push_back(nameOfLength(n, n % 2 ? ".JPG" : ".MOV"));
  for (size_t i = 0; i < names.size(); i++) {
    makeMediaFile(fx.phone.path + "/DCIM/100APPLE/" + names[i], 200000 + i * 1000, static_cast<uint32_t>(i),
                  1688472000);
  }
  // The link drops once in the middle of the longest name.
  const std::string longest = "/DCIM/100APPLE/" + names.back();
  // The longest name's file has 204000 bytes and the link drops at 100000. With no retries in this
  // run the file fails and its part file stays behind.
  fx.dev->dropAt[longest] = {100000};
  BackupResult r = fx.run();
  EXPECT_EQ(r.Copied, 4);
  EXPECT_EQ(r.Failed, 1);
  const std::string part = partialPath(fx.dest.path + "/" + names.back());
  EXPECT_EQ(fileSize(part), 100000);
  EXPECT_TRUE(fileExists(part + ".meta"));

  // The new run has to work out the same shortened part name from the destination path, or it
  // could not find the bytes kept by the first.
  r = fx.run();
  EXPECT_EQ(r.Copied, 1);
  // The read starts at byte 100000 and is the last one logged, so only the remaining 104000 bytes
  // were asked for.
  EXPECT_EQ(fx.dev->readLog.back(), std::make_pair(longest, int64_t(100000)));
  for (const auto& n : names) EXPECT_TRUE(fx.sameAsPhone("/DCIM/100APPLE/" + n, n)) << n.size();
  EXPECT_FALSE(fileExists(part));
  EXPECT_FALSE(fileExists(part + ".meta"));
}

TEST(DestinationSafety, LongNamesStillFitWithANumberOrAnEditedSuffix) {
  const std::string longName = nameOfLength(255, ".HEIC");
  MediaFile a;
  a.ID = a.DevPath = "/DCIM/100APPLE/" + longName;
  a.Name = longName;
  a.Size = 1000;
  a.Kind = kindPhoto;
  a.EditedID = "/PhotoData/Mutations/x/FullSizeRender.jpg";
  a.EditedSize = 500;
  a.AdjustID = "/PhotoData/Mutations/x/Adjustments.plist";
  a.AdjustSize = 100;
  // The copy has the same name in another folder but no edited version or adjustments. The plan
  // should hold three items for a and one for b, four in all.
  MediaFile b = a;
  b.ID = b.DevPath = "/DCIM/101APPLE/" + longName;
  b.EditedID = b.AdjustID = "";
  tempDir dest;
  auto items = buildPlan({a, b}, dest.path, layoutFlat, false, nullptr, true);
  ASSERT_EQ(items.size(), 4u);
  std::set<std::string> names;
  for (const auto& it : items) {
    // With the flat layout everything after the destination and one slash is the file name.
    std::string base = it.Dest.substr(dest.path.size() + 1);
    EXPECT_LE(base.size(), kNameMax) << base;
    names.insert(base);
  }
  // The set drops duplicates, so four entries mean that no two items would write to the same file.
  EXPECT_EQ(names.size(), 4u);
  // The original fits as it is and keeps all 255 bytes. The other three need room for _edited,
  // .AAE or _1, so their stem has to give way while the suffix stays whole.
  EXPECT_EQ(items[0].Dest, dest.path + "/" + longName);
  EXPECT_TRUE(items[1].Dest.ends_with("_edited.jpg"));
  EXPECT_TRUE(items[2].Dest.ends_with(".AAE"));
  EXPECT_TRUE(items[3].Dest.ends_with("_1.HEIC"));
  // The start of the name is kept.
  for (const auto& it : items) EXPECT_TRUE(it.Dest.starts_with(dest.path + "/" + longName.substr(0, 200)));

  // Two rolls with the same longest name, copied into one flat folder.
  destFixture fx;
  makeMediaFile(fx.phone.path + a.DevPath, 3000, 1, 1688472000);
  makeMediaFile(fx.phone.path + b.DevPath, 4000, 2, 1688472000);
  BackupResult r = fx.run();
  EXPECT_EQ(r.Copied, 2) << (r.Errors.empty() ? "" : r.Errors[0]);
  // One of the two files was renamed on the way, so the test asks the journal where each one went.
  // Its entries are found by device path, which differs even though the names are equal.
  auto j = openJournal(fx.dest.path);
  for (const auto& f : {a, b}) {
    auto e = j->entry(f.DevPath);
    ASSERT_TRUE(e);
    EXPECT_TRUE(sameBytes(fx.dest.path + "/" + e->Rel, fx.phone.path + f.DevPath));
  }
}

TEST(DestinationSafety, ALayoutFolderTheUserLinkedElsewhereIsStillFollowed) {
  destFixture fx;
  makeMediaFile(fx.phone.path + "/DCIM/100APPLE/IMG_0001.JPG", 5000, 1, 1688472000);
  const std::string elsewhere = fx.outside.path + "/photos-on-another-disk";
  ASSERT_TRUE(makeDirs(elsewhere));
  // Photos is the folder this layout puts pictures in. Links are refused only at the names of the
  // program's own files; a folder the user has moved to another disk must go on working.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (fx.dest.path + "/Photos").c_str()), 0);
  BackupResult r = fx.run(0, layoutMedia);
  EXPECT_EQ(r.Copied, 1);
  EXPECT_TRUE(sameBytes(elsewhere + "/IMG_0001.JPG", fx.phone.path + "/DCIM/100APPLE/IMG_0001.JPG"));
  // The journal records the path as seen from the destination, through the link, and not the place
  // it leads to.
  EXPECT_EQ(openJournal(fx.dest.path)->entry("/DCIM/100APPLE/IMG_0001.JPG")->Rel, "Photos/IMG_0001.JPG");
}

TEST(DestinationSafety, APhoneThatNeverEndsAFileFailsItWithoutWritingTheExcess) {
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "resumable" : "plain device");
    destFixture fx(resumable);
    // The highest name is copied first, so the file that never ends comes before the good one, and
    // the run has to get past it.
    const std::string bad = "/DCIM/100APPLE/IMG_0002.JPG";
    makeMediaFile(fx.phone.path + bad, 1500000, 1, 1688472000);
    makeMediaFile(fx.phone.path + "/DCIM/100APPLE/IMG_0001.JPG", 300000, 2, 1688472000);
    fx.dev->endless.insert(bad);
    // One retry is allowed, and the file must still count as a single failure with a single error.
    BackupResult r = fx.run(1);
    EXPECT_EQ(r.Copied, 1);
    EXPECT_EQ(r.Failed, 1);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0], "IMG_0002.JPG\uff1athe device sent more than the 1500000 bytes it reported for this file");
    EXPECT_FALSE(fileExists(fx.dest.path + "/IMG_0002.JPG"));
    // The part file holds at most what the phone reported, and only its bytes.
    const std::string part = fx.dest.path + "/IMG_0002.JPG.part";
    if (resumable) {
      // The part file is exactly the 1500000 reported bytes: what came after them was not written.
      // With the plain device no part file is kept at all.
      EXPECT_TRUE(sameBytes(part, fx.phone.path + bad));
    } else {
      EXPECT_FALSE(fileExists(part));
    }
    EXPECT_TRUE(fx.sameAsPhone("/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG"));
    // Only the good file may be in the journal; an entry for the failed one could make the next
    // run skip it.
    EXPECT_EQ(openJournal(fx.dest.path)->count(), 1u);

    // Once the phone ends the file, the copy completes from what was kept.
    fx.dev->endless.clear();
    // The journal from the first run makes this one skip the good file, so the one file copied is
    // the one that failed before.
    r = fx.run();
    EXPECT_EQ(r.Copied, 1);
    EXPECT_TRUE(fx.sameAsPhone(bad, "IMG_0002.JPG"));
  }
}

TEST(DestinationSafety, JournalNameHoldingSomethingElseIsReportedNeverOpened) {
  struct tc {
    const char* what;
    // The ASSERT inside a plant function ends only that function, not the test, so a failed plant
    // shows up as a failure while the checks below still run.
    std::function<void(const std::string& path, const std::string& victim)> plant;
  };
  const tc cases[] = {
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to a journal elsewhere",
       [](const std::string& p, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), p.c_str()), 0); }},
      {"a folder", [](const std::string& p, const std::string&) { ASSERT_TRUE(makeDirs(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tempDir dest, outside;
    const std::string path = dest.path + "/" + kJournalFileName, victim = outside.path + "/j.json";
    // The target is a valid journal with one entry. If the link were followed, the count below
    // would be 1 instead of 0.
    writeText(victim, R"({"/DCIM/A.JPG": {"size": 1, "mtime": 1, "rel": "A.JPG"}})" "\n");
    c.plant(path, victim);
    auto check = checkJournalName(dest.path);
    ASSERT_FALSE(check);
    EXPECT_THAT(check.error().text(), HasSubstr("the journal " + path + " is not a regular file"));
    // The window's reader treats it as an empty journal and does not block.
    EXPECT_FALSE(readJournalFile(path));
    EXPECT_EQ(openJournal(dest.path)->count(), 0u);
  }
  // A destination without a journal passes, as it must for a first backup, and so does one with a
  // regular file.
  tempDir fine;
  EXPECT_TRUE(checkJournalName(fine.path));
  writeText(fine.path + "/" + kJournalFileName, "{}\n");
  EXPECT_TRUE(checkJournalName(fine.path));
}

TEST(DestinationSafety, OneRunAtATimeOwnsADestinationUntilItsProcessEnds) {
  tempDir dest;
  {
    // The lock lasts as long as this object. The closing brace of the block releases it, which
    // lets the attempt right after the block succeed.
    auto first = lockDestination(dest.path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->held());
    // This attempt comes from the process that already holds the lock, so the refusal has to work
    // within one process as well as between two.
    auto second = lockDestination(dest.path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(is(second.error(), errDestinationBusy()));
    EXPECT_EQ(second.error().text(), "another backup is already running into " + dest.path +
                                         "; wait for it to end, or choose another destination");
    // A link to the same folder meets the same lock.
    const std::string link = dest.path + "-link";
    // The path is different but the folder is the same, so the lock must depend on the folder
    // itself and not on how its path is written.
    ASSERT_EQ(::symlink(dest.path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(lockDestination(link));
    ::unlink(link.c_str());
  }
  EXPECT_TRUE(lockDestination(dest.path));

  // A holder killed outright leaves nothing behind: the kernel releases it.
  int ready[2];
  // The pipe tells the parent when the child has tried for the lock. Without it the parent could
  // check too early and find the destination still free.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child sends 1 if it got the lock, then sleeps with the lock held until it is killed. _exit
  // keeps it from ever returning into the test code or running the parent's exit handlers.
  if (child == 0) {
    auto l = lockDestination(dest.path);
    char b = l ? 1 : 0;
    (void)::write(ready[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  // Blocks until the child has reported. If the child ended without writing, read would return 0
  // and the test would stop here.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(lockDestination(dest.path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has returned by now, so the child is gone and its descriptors are closed. No stale
  // lock may keep the next backup out.
  EXPECT_TRUE(lockDestination(dest.path));
}

}  // namespace
}  // namespace lumen
