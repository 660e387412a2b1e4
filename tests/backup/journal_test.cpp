// The destination journal: format, matching, recording, saving and merging.
#include "backup/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/statefile.h"
#include "tests/backup/backup_testutil.h"

namespace lumen {
namespace {

using std::chrono::seconds;

// Device times in these tests are whole seconds since the epoch. WallTime itself is finer, since
// one lookup case below adds 900 milliseconds to such a value.
WallTime at(int64_t secs) { return WallTime(seconds(secs)); }

// An empty journal must not leave a file behind in the destination. Only the save after the first
// record may create it, and that save also clears the dirty flag.
TEST(Journal, EmptyDestinationThenFirstSaveCreatesTheFile) {
  tempDir dir;
  auto j = openJournal(dir.path);
  EXPECT_EQ(j->count(), 0u);
  EXPECT_TRUE(j->records("", 10).empty());
  j->save();  // nothing to write
  EXPECT_FALSE(fileExists(j->path()));
  writeText(dir.path + "/a.jpg", "x");
  // The device path is the key. The full path of the copy and the destination root are passed
  // together, so the entry can hold the copy's place relative to the root.
  j->record("/DCIM/100APPLE/A.JPG", "A.JPG", "afc", 1, at(1700000000), dir.path + "/a.jpg", dir.path);
  j->save();
  // The name is spelled out here instead of taken from path(), so renaming the file on disk, which
  // would orphan existing journals, fails the test.
  EXPECT_TRUE(fileExists(dir.path + "/.drovelin.json"));
  EXPECT_FALSE(j->dirty());
  auto again = openJournal(dir.path);
  EXPECT_EQ(again->count(), 1u);
}

// Recording the same copy again on a later run must not cause a rewrite. A different source alone
// does not count as a change, but a size going from 5 to 6 does.
TEST(Journal, IdenticalRecordsAndASourceChangeLeaveItClean) {
  tempDir dir;
  auto j = openJournal(dir.path);
  j->record("/p", "P.JPG", "afc", 5, at(100), dir.path + "/x/P.JPG", dir.path);
  j->save();
  EXPECT_FALSE(j->dirty());
  j->record("/p", "P.JPG", "afc", 5, at(100), dir.path + "/x/P.JPG", dir.path);
  j->record("/p", "P.JPG", "other", 5, at(100), dir.path + "/x/P.JPG", dir.path);
  EXPECT_FALSE(j->dirty());
  j->record("/p", "P.JPG", "afc", 6, at(100), dir.path + "/x/P.JPG", dir.path);
  EXPECT_TRUE(j->dirty());
}

// An entry's rel must name something below the destination, so record() drops any copy that lies
// elsewhere and leaves the count at 0.
TEST(Journal, CopiesOutsideTheDestinationAreNotRecorded) {
  tempDir dir;
  auto j = openJournal(dir.path + "/dest");
  // The first path starts with the destination as text but resolves to a sibling folder, so a
  // plain prefix check would let it in. The two spellings of the destination itself name no file
  // below it, and a relative path cannot be placed under the root.
  const std::string outside[] = {dir.path + "/dest/../sibling/a.jpg", dir.path + "/other.jpg", dir.path + "/dest",
                                 dir.path + "/dest/.", "relative/a.jpg"};
  for (const auto& p : outside) j->record("/p", "a.jpg", "afc", 1, at(1), p, dir.path + "/dest");
  EXPECT_EQ(j->count(), 0u);
  // Dots are resolved before the path is made relative: dest/./sub/../a.jpg becomes dest/a.jpg,
  // which leaves "a.jpg" as rel.
  j->record("/p", "a.jpg", "afc", 1, at(1), dir.path + "/dest/./sub/../a.jpg", dir.path + "/dest");
  ASSERT_EQ(j->count(), 1u);
  EXPECT_EQ(j->entry("/p")->Rel, "a.jpg");
}

// A lookup tries the device path first, then falls back to name and time, so a file that the phone
// moved to another folder is still known. Size and time must agree in both cases, except where one
// of them is unknown.
TEST(Journal, LookupByPathThenByNameAndTime) {
  tempDir dir;
  auto j = openJournal(dir.path);
  j->record("/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", "afc", 1000, at(1700000000),
            dir.path + "/202311/IMG_0001.JPG", dir.path);
  // This entry has no time. It can be found by its path whatever time is asked for, but not by
  // name alone.
  j->record("/DCIM/100APPLE/NOTIME.JPG", "NOTIME.JPG", "afc", 50, WallTime{}, dir.path + "/u/NOTIME.JPG",
            dir.path);
  struct tc {
    const char* what;
    std::string devPath, name;
    int64_t size;
    WallTime t;
    bool found;
  };
  // Times compare as whole seconds, cut and not rounded: 1700000000.9 still matches 1700000000,
  // while 1700000001 does not. An asked size of 0 means unknown and matches the recorded 1000, but
  // 999 or 7 is refused, even on the same path.
  const tc cases[] = {
      {"same path", "/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", 1000, at(1700000000), true},
      {"moved, same name and time", "/DCIM/105APPLE/IMG_0001.JPG", "IMG_0001.JPG", 1000, at(1700000000), true},
      {"moved, name in other case", "/DCIM/105APPLE/img_0001.jpg", "img_0001.jpg", 1000, at(1700000000), true},
      {"moved, unknown size", "/DCIM/105APPLE/IMG_0001.JPG", "IMG_0001.JPG", 0, at(1700000000), true},
      {"moved, sub-second time", "/x", "IMG_0001.JPG", 1000, at(1700000000) + std::chrono::milliseconds(900), true},
      {"moved, other size", "/DCIM/105APPLE/IMG_0001.JPG", "IMG_0001.JPG", 999, at(1700000000), false},
      {"moved, other time", "/DCIM/105APPLE/IMG_0001.JPG", "IMG_0001.JPG", 1000, at(1700000001), false},
      {"same path, other size", "/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", 7, at(1700000000), false},
      {"same path, asked time zero", "/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", 1000, WallTime{}, true},
      {"entry time zero matches any", "/DCIM/100APPLE/NOTIME.JPG", "NOTIME.JPG", 50, at(123456), true},
      {"no path, no time", "", "NOTIME.JPG", 50, WallTime{}, false},
  };
  for (const auto& c : cases) {
    auto hit = j->lookupEntry(c.devPath, c.name, c.size, c.t);
    EXPECT_EQ(hit.has_value(), c.found) << c.what;
    // The NOTIME entry has its own rel and size, so its hit is left out of the checks written for
    // IMG_0001.
    if (hit && c.found && c.devPath.find("NOTIME") == std::string::npos) {
      EXPECT_EQ(hit->rel, "202311/IMG_0001.JPG") << c.what;
      // The hit carries the recorded size, which matters for the row that asks with size 0.
      EXPECT_EQ(hit->size, 1000) << c.what;
    }
  }
}

// The device paths differ, so only the name-and-time match can succeed. Folding ASCII letters
// alone would leave Ä and ä different and miss it.
TEST(Journal, UnicodeNamesMatchIgnoringCase) {
  tempDir dir;
  auto j = openJournal(dir.path);
  j->record("/a", "ÄRGER.JPG", "afc", 3, at(1600000000), dir.path + "/ÄRGER.JPG", dir.path);
  EXPECT_TRUE(j->lookupEntry("/b", "ärger.jpg", 3, at(1600000000)));
}

// Pins the saved text byte for byte: keys sorted, two-space indent, a final newline. An empty name
// or source is left out, while a zero size or mtime is still written.
TEST(Journal, FileFormatIsExact) {
  tempDir dir;
  auto j = openJournal(dir.path);
  // Recorded first but expected last in the file, which shows that the order comes from the keys
  // and not from the calls.
  j->record("/z", "", "", 0, WallTime{}, dir.path + "/z.mov", dir.path);
  j->record("/a<&>\u2028", "a<&>\u2028\"\\\t.jpg", "afc", 12, at(1700000000), dir.path + "/m/a.jpg", dir.path);
  j->save();
  std::string want =
      "{\n"
      "  \"/a\\u003c\\u0026\\u003e\\u2028\": {\n"
      "    \"size\": 12,\n"
      "    \"mtime\": 1700000000,\n"
      "    \"rel\": \"m/a.jpg\",\n"
      "    \"name\": \"a\\u003c\\u0026\\u003e\\u2028\\\"\\\\\\t.jpg\",\n"
      "    \"source\": \"afc\"\n"
      "  },\n"
      "  \"/z\": {\n"
      "    \"size\": 0,\n"
      "    \"mtime\": 0,\n"
      "    \"rel\": \"z.mov\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(readText(j->path()), want);
  // It reads back as the same entries, and Python's reader agrees.
  auto back = readJournalFile(j->path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("/a<&>\u2028").Name, "a<&>\u2028\"\\\t.jpg");
  // Python's dict keeps the order of the file, so comparing list(d) with sorted(d) checks the key
  // order as another reader sees it.
  EXPECT_EQ(runCommand("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                       "print(sorted(d)==list(d), d[\"/z\"][\"rel\"])' " + shellQuote(j->path())),
            "True z.mov\n");
}

// A phone's file name may be any bytes: a path that is not UTF-8 is found
// again by its path after a save and a fresh read, and the file stays JSON.
TEST(Journal, PathsThatAreNotUTF8SurviveARoundTrip) {
  tempDir dir;
  // Each literal is split after \xfe because a hex escape takes every hex digit that follows, so
  // the "01" would otherwise become part of it.
  const std::string devPath = "/DCIM/100APPLE/IMG_\xff\xfe" "01.JPG", name = "IMG_\xff\xfe" "01.JPG";
  {
    auto j = openJournal(dir.path);
    // The local path holds a raw byte as well, so rel has to survive the round trip just like the
    // key and the name.
    j->record(devPath, name, "afc", 12, at(1700000000), dir.path + "/caf\xe9/IMG.JPG", dir.path);
    j->record("/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", "afc", 5, at(1700000000), dir.path + "/IMG_0001.JPG",
              dir.path);
    j->save();
  }
  auto back = readJournalFile(dir.path + "/" + kJournalFileName);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  ASSERT_TRUE(back->contains(devPath));
  EXPECT_EQ(back->at(devPath).Name, name);
  EXPECT_EQ(back->at(devPath).Rel, "caf\xe9/IMG.JPG");
  EXPECT_FALSE(back->at("/DCIM/100APPLE/IMG_0001.JPG").Rel.empty());
  // Python reads the same file; the UTF-8 entry carries no extra keys.
  EXPECT_EQ(runCommand("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                       "print(sorted(d[\"/DCIM/100APPLE/IMG_0001.JPG\"]), len(d))' " +
                       shellQuote(dir.path + "/" + kJournalFileName)),
            "['mtime', 'name', 'rel', 'size', 'source'] 2\n");

  // A reopened journal finds the copy by its path, and saving again keeps one entry.
  auto j = openJournal(dir.path);
  auto hit = j->lookupEntry(devPath, name, 12, at(1700000000));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rel, "caf\xe9/IMG.JPG");
  // Recording under the same raw path must hit the entry read from disk. If the key had changed on
  // the way, the count below would be 3.
  j->record(devPath, name, "afc", 12, at(1700000000), dir.path + "/caf\xe9/IMG.JPG", dir.path);
  j->save();
  EXPECT_EQ(readJournalFile(dir.path + "/" + kJournalFileName)->size(), 2u);

  // Bytes that no longer match the text beside them (an edit by hand) are not taken.
  writeText(dir.path + "/" + kJournalFileName,
            R"({"/a": {"size": 1, "mtime": 0, "rel": "a", "pathBytes": "2fff", "relBytes": "zz"}})");
  back = readJournalFile(dir.path + "/" + kJournalFileName);
  ASSERT_TRUE(back);
  // The entry itself is kept with its text values. Byte keys that do not fit cost neither this
  // entry nor the rest of the file.
  ASSERT_TRUE(back->contains("/a"));
  EXPECT_EQ(back->at("/a").Rel, "a");
}

// One wrong value makes the whole file count as unreadable, so the journal opens empty instead of
// half filled. Opening still succeeds, and a backup can go on.
TEST(Journal, UnreadableFileIsAFreshJournalAndTheNextSaveReplacesIt) {
  tempDir dir;
  // Numbers no int64 holds are refused like any other wrong value, never converted.
  const std::string bad[] = {"not json",
                             "[1,2]",
                             R"({"/a": 5})",
                             R"({"/a": {"size": "big"}})",
                             R"({"/a": {"rel": "a", "size": 1e300}})",
                             R"({"/a": {"rel": "a", "size": -1e300}})",
                             R"({"/a": {"rel": "a", "size": 18446744073709551615}})",
                             R"({"/a": {"rel": "a", "mtime": 2.5}})"};
  for (const auto& text : bad) {
    writeText(dir.path + "/.drovelin.json", text);
    auto j = openJournal(dir.path);
    EXPECT_EQ(j->count(), 0u) << text;
  }
  // The last bad text is still on disk here. The save must replace it, leaving just the one new
  // entry.
  auto j = openJournal(dir.path);
  j->record("/a", "a", "afc", 1, at(5), dir.path + "/a", dir.path);
  j->save();
  EXPECT_EQ(readJournalFile(j->path())->size(), 1u);
}

// Unknown keys are skipped, missing ones are allowed, and the entries need not be sorted. "Size"
// with a capital is read as size, so key names match without regard to case.
TEST(Journal, ReaderAcceptsUnknownKeysAndAnyOrder) {
  tempDir dir;
  writeText(dir.path + "/.drovelin.json",
            R"({"/b": {"extra": [1], "rel": "b.jpg", "Size": 4, "mtime": 9}, "/a": {"rel": "a.jpg"}})");
  auto j = openJournal(dir.path);
  EXPECT_EQ(j->count(), 2u);
  EXPECT_EQ(j->entry("/b")->Size, 4);
  EXPECT_EQ(j->entry("/b")->MTime, 9);
}

// A rel from the file is not taken on faith: entries that resolve to the destination itself or to
// a place outside it are dropped on loading.
TEST(Journal, EntriesLeadingOutsideTheDestinationAreIgnored) {
  tempDir dir;
  // The file really exists and has the 4 bytes the entries claim, so a refusal can come only from
  // where the path leads.
  writeText(dir.path + "/outside.jpg", "1234");
  writeText(dir.path + "/.drovelin.json", R"({
    "/up": {"size": 4, "mtime": 0, "rel": "../outside.jpg", "name": "outside.jpg"},
    "/abs": {"size": 4, "mtime": 0, "rel": "/etc/hostname"},
    "/sneaky": {"size": 4, "mtime": 0, "rel": "sub/../../outside.jpg"},
    "/self": {"size": 4, "mtime": 0, "rel": "."},
    "/fine": {"size": 4, "mtime": 0, "rel": "sub/in.jpg"}
  })");
  // The trailing slash checks that the root is normalized before entries are compared with it.
  // "sub/../../outside.jpg" goes into sub, back to the root and then one level above it, so it is
  // dropped, and only "/fine" remains.
  auto j = openJournal(dir.path + "/");
  EXPECT_EQ(j->count(), 1u);
  EXPECT_FALSE(j->lookupEntry("/up", "outside.jpg", 4, WallTime{}));
  EXPECT_FALSE(j->lookupEntry("/abs", "", 4, WallTime{}));
  EXPECT_TRUE(j->lookupEntry("/fine", "", 4, WallTime{}));
  for (const auto& r : j->records("", 10)) EXPECT_EQ(r.Rel, "sub/in.jpg");
}

// records() lists the newest first, up to the given limit. Present means that the copy exists on
// disk with the recorded size.
TEST(Journal, RecordsFilterSortAndPresence) {
  tempDir dir;
  auto j = openJournal(dir.path);
  writeText(dir.path + "/a/IMG_0002.HEIC", "12345");
  writeText(dir.path + "/a/IMG_0001.HEIC", "123");  // recorded as 5 bytes: not present
  writeText(dir.path + "/a/empty.mov", "");
  j->record("/1", "IMG_0001.HEIC", "afc", 5, at(100), dir.path + "/a/IMG_0001.HEIC", dir.path);
  j->record("/2", "IMG_0002.HEIC", "afc", 5, at(200), dir.path + "/a/IMG_0002.HEIC", dir.path);
  // Zero bytes recorded and zero on disk agree, so this entry counts as present although it is
  // empty.
  j->record("/3", "", "", 0, WallTime{}, dir.path + "/a/empty.mov", dir.path);
  j->record("/4", "b.jpg", "afc", 1, at(200), dir.path + "/a/b.jpg", dir.path);
  EXPECT_TRUE(j->records("", 0).empty());
  auto all = j->records("", 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Name, "b.jpg");  // same time as IMG_0002: names in lower case decide
  EXPECT_EQ(all[1].Name, "IMG_0002.HEIC");
  EXPECT_EQ(all[2].Name, "IMG_0001.HEIC");
  EXPECT_EQ(all[3].Name, "empty.mov");  // no name: the last part of rel; undated last
  EXPECT_FALSE(all[0].Present);
  EXPECT_TRUE(all[1].Present);
  EXPECT_FALSE(all[2].Present);
  EXPECT_TRUE(all[3].Present);
  EXPECT_EQ(all[1].Dest, dir.path + "/a/IMG_0002.HEIC");
  // The filter is trimmed and ignores case, so " img " fits both IMG files. The limit of 1 then
  // keeps the newer one, which shows that sorting comes before cutting.
  auto img = j->records(" img ", 1);
  ASSERT_EQ(img.size(), 1u);
  EXPECT_EQ(img[0].Name, "IMG_0002.HEIC");
  // ordered_json keeps the order in which keys are added, so the dump pins the field order as well
  // as the values.
  nlohmann::ordered_json row = all[3];
  EXPECT_EQ(row.dump(), R"({"name":"empty.mov","rel":"a/empty.mov","dest":")" + dir.path +
                            R"(/a/empty.mov","size":0,"at":0,"present":true})");
}

// mergeFromDisk() uses the file's size and time to tell whether someone else wrote it. When it
// does merge, entries already in memory win and only unknown keys are added.
TEST(Journal, MergeSkipsOwnWritesAndTakesOthersNewEntries) {
  tempDir dir;
  auto j = openJournal(dir.path);
  j->record("/mine", "m.jpg", "afc", 1, at(10), dir.path + "/m.jpg", dir.path);
  j->save();
  std::string text = readText(j->path());
  struct stat before{};
  ASSERT_EQ(::stat(j->path().c_str(), &before), 0);

  // Same size and time as our own write: the stamp says nothing changed.
  std::string other = text;
  // The new name has the same length, so the size stays equal. Putting the old times back
  // afterwards makes the stamp equal too.
  other.replace(other.find("m.jpg"), 5, "n.jpg");
  writeText(j->path(), other);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, j->path().c_str(), times, 0), 0);
  j->mergeFromDisk();
  EXPECT_EQ(j->entry("/mine")->Rel, "m.jpg");

  // Another process rewrote it with a new entry and a changed one of ours.
  auto otherJ = std::make_shared<backupJournal>(j->path(), dir.path);
  otherJ->record("/mine", "m.jpg", "afc", 99, at(10), dir.path + "/changed.jpg", dir.path);
  otherJ->record("/theirs", "t.jpg", "afc", 2, at(20), dir.path + "/t.jpg", dir.path);
  otherJ->save();
  j->mergeFromDisk();
  EXPECT_EQ(j->count(), 2u);
  // The disk now says changed.jpg with 99 bytes for this key, but the entry held in memory stays.
  EXPECT_EQ(j->entry("/mine")->Rel, "m.jpg");
  EXPECT_EQ(j->entry("/theirs")->Rel, "t.jpg");
  // The merged entry must also be reachable by name and time, so merging has to feed that match as
  // well as the path lookup.
  EXPECT_TRUE(j->lookupEntry("/elsewhere", "T.JPG", 2, at(20)));
}

TEST(Journal, ALargeJournalIsSavedWholeAndFoundByFingerprint) {
  tempDir dir;
  auto j = openJournal(dir.path);
  // Far more text than one write piece holds.
  constexpr int kFiles = 3000;
  // Name, size and time all follow i, so no two files share a fingerprint and each lookup has one
  // right answer. For i = 2999 the size is 52999, the number Python prints below.
  for (int i = 0; i < kFiles; i++) {
    std::string name = fmt::format("IMG_{:05}.HEIC", i);
    j->record("/DCIM/100APPLE/" + name, name, "afc", 50000 + i, at(1700000000 + i), dir.path + "/" + name, dir.path);
  }
  // A file copied again under another name: its entry is replaced, and the
  // name-and-time match follows the new entry.
  j->record("/DCIM/100APPLE/IMG_00007.HEIC", "IMG_00007.HEIC", "afc", 50007, at(1700000007),
            dir.path + "/again/IMG_00007.HEIC", dir.path);
  j->save();
  const std::string text = readText(j->path());
  ASSERT_GT(text.size(), size_t(256) << 10);
  auto back = readJournalFile(j->path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), size_t(kFiles));
  // Serializing the entries read back gives the saved text again, so nothing was lost or reordered
  // where one written piece meets the next.
  EXPECT_EQ(text, serializeJournal(*back) + "\n");
  EXPECT_EQ(runCommand("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                       "print(len(d), d[\"/DCIM/100APPLE/IMG_02999.HEIC\"][\"size\"])' " + shellQuote(j->path())),
            "3000 52999\n");

  auto moved = j->lookupEntry("/DCIM/101APPLE/IMG_00007.HEIC", "IMG_00007.HEIC", 50007, at(1700000007));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->rel, "again/IMG_00007.HEIC");
  // The same from a journal read back from the file.
  auto reread = openJournal(dir.path);
  EXPECT_EQ(reread->count(), size_t(kFiles));
  // Checks the first entry, the replaced one and the last. Folder 109APPLE is not in the journal,
  // so each hit must come from name and time, rebuilt while loading.
  for (int i : {0, 7, kFiles - 1}) {
    std::string name = fmt::format("IMG_{:05}.HEIC", i);
    auto hit = reread->lookupEntry("/DCIM/109APPLE/" + name, name, 50000 + i, at(1700000000 + i));
    ASSERT_TRUE(hit) << name;
    EXPECT_EQ(hit->rel, i == 7 ? "again/" + name : name);
  }
}

// A failed save is not fatal and loses nothing: the entries stay in memory and the dirty flag
// stays set, so a later save can try again.
TEST(Journal, SaveFailureKeepsItDirtyForTheNextSave) {
  tempDir dir;
  // The parent folder does not exist yet, so the file cannot be created. Recording works all the
  // same because it compares paths and does not need the copy on disk.
  auto j = std::make_shared<backupJournal>(dir.path + "/missing/.drovelin.json", dir.path + "/missing");
  j->record("/a", "a", "afc", 1, at(1), dir.path + "/missing/a", dir.path + "/missing");
  j->save();
  EXPECT_TRUE(j->dirty());
  ASSERT_TRUE(makeDirs(dir.path + "/missing"));
  // Nothing is recorded between the two saves, so this one writes only because the failed save
  // left the flag set.
  j->save();
  EXPECT_FALSE(j->dirty());
  EXPECT_TRUE(fileExists(dir.path + "/missing/.drovelin.json"));
}

}  // namespace
}  // namespace lumen
