// The backup plan: layouts, names, suffixes, journal skips, Live Photos and
// edited companions.
#include "backup/plan.h"

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/backup/backup_testutil.h"

namespace lumen {
namespace {

// Runs buildPlan over media entries made up in memory and checks the destination, skip flag and
// byte total planned for them under a fresh temporary folder. Nothing is copied here, so a test
// that needs an earlier copy writes it to disk itself, and enters it in a journal opened on the
// same folder when the plan should know whose copy it is. Items come back in input order, which is
// why the checks go by index. Times are built in the local zone, with daylight saving left to
// mktime, because the expected month and day folders are local dates.
WallTime localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The name is what follows the last slash; without a slash npos + 1 wraps to 0 and the whole
// string is kept. Kind is derived from the name, so a test that changes Name afterwards keeps the
// old Kind and DevPath. The default date gives the folder 202307.
MediaFile file(const std::string& devPath, int64_t size, WallTime t = localTime(2023, 7, 4, 12, 0, 0)) {
  MediaFile f;
  f.ID = devPath;
  f.DevPath = devPath;
  f.Name = devPath.substr(devPath.find_last_of('/') + 1);
  f.Size = size;
  f.ModTime = t;
  f.Kind = classifyName(f.Name).kind;
  return f;
}

// Cuts the folder and one separator off by length alone, so p must lie under d.path; the prefix
// itself is not compared.
std::string rel(const tempDir& d, const std::string& p) { return p.substr(d.path.size() + 1); }

TEST(Plan, SameNamesFromTwoRollsGetNumbers) {
  tempDir d;
  // With no journal and an empty folder, the number can only come from a target already taken
  // within this plan. The first entry given keeps the plain name, even though its roll number is
  // the higher one.
  auto items = buildPlan({file("/DCIM/101APPLE/IMG_0001.JPG", 10), file("/DCIM/100APPLE/IMG_0001.JPG", 20)}, d.path,
                         layoutFlat, false, nullptr, true);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(rel(d, items[0].Dest), "IMG_0001.JPG");
  EXPECT_EQ(rel(d, items[1].Dest), "IMG_0001_1.JPG");
  EXPECT_FALSE(items[0].Skip);
  EXPECT_FALSE(items[1].Skip);
  EXPECT_EQ(planBytes(items), 30);
}

TEST(Plan, LayoutsPlaceFilesInTheirFolders) {
  tempDir d;
  auto photo = file("/DCIM/100APPLE/IMG_0001.HEIC", 5);
  auto video = file("/DCIM/100APPLE/CLIP.MOV", 5);
  // A 1989 date counts as unknown: the month and date layouts send it to unknown-date, while the
  // media layout ignores dates and still files it under Photos.
  auto old = file("/DCIM/100APPLE/OLD.JPG", 5, localTime(1989, 5, 1, 12, 0, 0));
  auto other = file("/DCIM/100APPLE/notes.aae", 5);
  // Set by hand so that the Others folder is expected whatever classifyName makes of the
  // extension.
  other.Kind = kindOther;
  struct tc {
    Layout layout;
    std::vector<std::string> want;
  };
  const tc cases[] = {
      {layoutMonth, {"202307/IMG_0001.HEIC", "202307/CLIP.MOV", "unknown-date/OLD.JPG", "202307/notes.aae"}},
      {layoutDate, {"2023/2023-07-04/IMG_0001.HEIC", "2023/2023-07-04/CLIP.MOV", "unknown-date/OLD.JPG",
                    "2023/2023-07-04/notes.aae"}},
      {layoutMedia, {"Photos/IMG_0001.HEIC", "Videos/CLIP.MOV", "Photos/OLD.JPG", "Others/notes.aae"}},
      {layoutFlat, {"IMG_0001.HEIC", "CLIP.MOV", "OLD.JPG", "notes.aae"}},
  };
  for (const auto& c : cases) {
    auto items = buildPlan({photo, video, old, other}, d.path, c.layout, false, nullptr, true);
    ASSERT_EQ(items.size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(rel(d, items[i].Dest), c.want[i]) << c.layout.value;
  }
}

TEST(Plan, LocalFilesDecideSkipsAndNumbers) {
  tempDir d;
  auto j = openJournal(d.path);
  writeText(d.path + "/IMG_0001.JPG", "other size");   // 10 bytes
  writeText(d.path + "/IMG_0001_1.JPG", "12345");      // same size as the phone's file
  writeText(d.path + "/IMG_0002.JPG", "123");          // same size: already there
  // The search goes through the numbered names until one is free or holds the same size. For the
  // first file, 5 bytes, IMG_0001.JPG holds 10 and is passed over, then IMG_0001_1.JPG holds 5 and
  // counts as its copy.
  auto items = buildPlan({file("/r/IMG_0001.JPG", 5), file("/r/IMG_0002.JPG", 3), file("/r/IMG_0003.JPG", 4)},
                         d.path, layoutFlat, false, j, true);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(rel(d, items[0].Dest), "IMG_0001_1.JPG");
  EXPECT_TRUE(items[0].Skip);
  EXPECT_EQ(rel(d, items[1].Dest), "IMG_0002.JPG");
  EXPECT_TRUE(items[1].Skip);
  EXPECT_EQ(rel(d, items[2].Dest), "IMG_0003.JPG");
  EXPECT_FALSE(items[2].Skip);
  // Skipped items add nothing to the total: of 5, 3 and 4 bytes only the last is still to be
  // copied.
  EXPECT_EQ(planBytes(items), 4);
  // Copies found in place are entered in the journal at once.
  ASSERT_TRUE(j->entry("/r/IMG_0001.JPG"));
  // Rel is relative to the destination folder and carries the number the copy was found under, not
  // the phone's name.
  EXPECT_EQ(j->entry("/r/IMG_0001.JPG")->Rel, "IMG_0001_1.JPG");
  EXPECT_EQ(j->entry("/r/IMG_0001.JPG")->Source, "afc");
  // A file that is merely planned must not be entered, or a run that stops before copying it would
  // leave a false record.
  EXPECT_FALSE(j->entry("/r/IMG_0003.JPG"));
}

TEST(Plan, JournalFindsCopiesUnderAnEarlierLayout) {
  tempDir d;
  auto j = openJournal(d.path);
  auto f = file("/DCIM/100APPLE/IMG_0001.JPG", 5);
  // Neither the folder nor the number is one the month layout would try first, so only the journal
  // can lead to this copy.
  writeText(d.path + "/Photos/IMG_0001_3.JPG", "12345");
  j->record(f.DevPath, f.Name, "afc", 5, f.ModTime, d.path + "/Photos/IMG_0001_3.JPG", d.path);
  auto items = buildPlan({f}, d.path, layoutMonth, false, j, true);
  EXPECT_EQ(rel(d, items[0].Dest), "Photos/IMG_0001_3.JPG");
  EXPECT_TRUE(items[0].Skip);
  // Overwrite does not ask the journal.
  items = buildPlan({f}, d.path, layoutMonth, true, j, true);
  // The copy in Photos still exists at this point, so the new target shows that the overwrite flag
  // alone made the difference.
  EXPECT_EQ(rel(d, items[0].Dest), "202307/IMG_0001.JPG");
  EXPECT_FALSE(items[0].Skip);
  // The recorded copy was deleted: planned again at the current target.
  ::unlink((d.path + "/Photos/IMG_0001_3.JPG").c_str());
  // The journal entry is still there; a record counts only while its file exists.
  items = buildPlan({f}, d.path, layoutMonth, false, j, true);
  EXPECT_EQ(rel(d, items[0].Dest), "202307/IMG_0001.JPG");
  EXPECT_FALSE(items[0].Skip);
}

TEST(Plan, OverwriteReusesTargetsAndNumbersOnlyRepeats) {
  tempDir d;
  writeText(d.path + "/IMG_0001.JPG", "other size");
  // The 10-byte file on disk does not push the first entry to another name, since overwriting is
  // allowed. The second entry is numbered all the same, otherwise it would overwrite the first
  // one's copy within a single run.
  auto items = buildPlan({file("/a/IMG_0001.JPG", 5), file("/b/IMG_0001.JPG", 5)}, d.path, layoutFlat, true,
                         nullptr, true);
  EXPECT_EQ(rel(d, items[0].Dest), "IMG_0001.JPG");
  EXPECT_EQ(rel(d, items[1].Dest), "IMG_0001_1.JPG");
  EXPECT_FALSE(items[0].Skip);
}

TEST(Plan, SizeZeroNeverReplacesAnotherFile) {
  tempDir d;
  auto j = openJournal(d.path);
  writeText(d.path + "/IMG_0001.MOV", "someone else's movie");
  // A size of 0 from the phone cannot identify a copy by comparison, so a file found under the
  // name is treated as another one and a number is taken.
  auto f = file("/a/IMG_0001.MOV", 0);
  auto items = buildPlan({f}, d.path, layoutFlat, false, j, true);
  EXPECT_EQ(rel(d, items[0].Dest), "IMG_0001_1.MOV");
  EXPECT_FALSE(items[0].Skip);
  // Its own earlier copy (the journal says so, with the bytes written) skips it.
  writeText(d.path + "/IMG_0001_1.MOV", "1234567");
  // The recorded size is the 7 bytes on disk, not the phone's 0; that is what lets the copy be
  // recognised.
  j->record(f.DevPath, f.Name, "afc", 7, f.ModTime, d.path + "/IMG_0001_1.MOV", d.path);
  items = buildPlan({f}, d.path, layoutFlat, false, j, true);
  EXPECT_EQ(rel(d, items[0].Dest), "IMG_0001_1.MOV");
  EXPECT_TRUE(items[0].Skip);
}

TEST(Plan, NamesThatCleanToNothingAreMadeUp) {
  tempDir d;
  MediaFile f = file("/DCIM/100APPLE/x", 1);
  // Only Name changes. The made-up name takes its ending from DevPath, whose first eight letters
  // and digits are DCIM100A.
  f.Name = " .. ";
  auto items = buildPlan({f}, d.path, layoutFlat, false, nullptr, true);
  EXPECT_EQ(rel(d, items[0].Dest), "unnamed_DCIM100A");
  f.Name = "a:b?.jpg";
  items = buildPlan({f}, d.path, layoutFlat, false, nullptr, true);
  // Each forbidden character becomes one underscore and the extension survives.
  EXPECT_EQ(rel(d, items[0].Dest), "a_b_.jpg");
}

TEST(Plan, ShortIDAndWithSuffix) {
  // Slashes and other punctuation are dropped before the cut at eight characters; when nothing is
  // left the result is 0, so a name built from it never ends empty.
  EXPECT_EQ(shortID("/DCIM/100APPLE/IMG_1.JPG"), "DCIM100A");
  EXPECT_EQ(shortID("//--"), "0");
  EXPECT_EQ(shortID("ab"), "ab");
  // The callback says whether a candidate may be used. It refuses a.tar_1.gz here, so the count
  // goes on to 2, and the number goes before the last extension only.
  EXPECT_EQ(withSuffix("/d/a.tar.gz", [](const std::string& p) { return p == "/d/a.tar_2.gz"; }), "/d/a.tar_2.gz");
  // The dot belongs to the folder, so the number goes at the end of the name.
  EXPECT_EQ(withSuffix("/d.x/noext", [](const std::string& p) { return p == "/d.x/noext_1"; }), "/d.x/noext_1");
  int asked = 0;
  EXPECT_EQ(withSuffix("/d/a.jpg",
                       [&](const std::string&) {
                         asked++;
                         return false;
                       }),
            "/d/a.jpg");
  // The search is bounded: after 100000 refusals the path comes back unchanged.
  EXPECT_EQ(asked, 100000);
}

TEST(Plan, LivePhotoVideoFollowsItsStill) {
  tempDir d;
  // The pair straddles midnight at the end of July. By its own date the video would land in
  // 202308, apart from its still.
  auto still = file("/DCIM/100APPLE/IMG_0001.HEIC", 5, localTime(2023, 7, 31, 23, 59, 58));
  auto video = file("/DCIM/100APPLE/IMG_0001.MOV", 5, localTime(2023, 8, 1, 0, 0, 2));
  auto items = buildPlan({still, video}, d.path, layoutMonth, false, nullptr, true);
  EXPECT_EQ(rel(d, items[0].Dest), "202307/IMG_0001.HEIC");
  EXPECT_EQ(rel(d, items[1].Dest), "202307/IMG_0001.MOV");
  // The video comes first this time, so the pairing cannot depend on the still having been planned
  // already.
  items = buildPlan({video, still}, d.path, layoutMedia, false, nullptr, true);
  EXPECT_EQ(rel(d, items[0].Dest), "Photos/IMG_0001.MOV");
  EXPECT_EQ(rel(d, items[1].Dest), "Photos/IMG_0001.HEIC");
}

// The three sizes, 5, 7 and 3, differ so that a mix-up between photo, rendering and adjustment
// file shows in the total of 15.
MediaFile editedPhoto() {
  auto f = file("/DCIM/100APPLE/IMG_0001.HEIC", 5);
  f.EditedID = "/DCIM/100APPLE/.MISC/FullSizeRender.jpg";
  f.EditedSize = 7;
  f.AdjustID = "/DCIM/100APPLE/IMG_0001.AAE";
  f.AdjustSize = 3;
  return f;
}

TEST(Plan, EditedPhotosBringTheirRenderingAndAdjustments) {
  tempDir d;
  auto f = editedPhoto();
  writeText(d.path + "/IMG_0001.HEIC", "other!");  // the photo itself gets a number
  auto items = buildPlan({f}, d.path, layoutFlat, false, nullptr, true);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(rel(d, items[0].Dest), "IMG_0001_1.HEIC");
  // Companions are named after the photo's own name, not its numbered target, and each looks for a
  // free name by itself.
  EXPECT_EQ(rel(d, items[1].Dest), "IMG_0001_edited.jpg");
  EXPECT_EQ(items[1].File.ID, f.EditedID);
  // The marker gives each companion a journal key of its own beside the photo's, while ID stays
  // the path to read from.
  EXPECT_EQ(items[1].File.DevPath, f.DevPath + "#edited");
  EXPECT_EQ(items[1].File.Size, 7);
  EXPECT_EQ(items[1].File.Kind, kindPhoto);
  EXPECT_EQ(rel(d, items[2].Dest), "IMG_0001.AAE");
  EXPECT_EQ(items[2].File.ID, f.AdjustID);
  EXPECT_EQ(items[2].File.DevPath, f.DevPath + "#aae");
  EXPECT_EQ(items[2].File.Kind, kindOther);
  EXPECT_EQ(planBytes(items), 15);
  // The last argument turns companions off, leaving just the photo.
  EXPECT_EQ(buildPlan({f}, d.path, layoutFlat, false, nullptr, false).size(), 1u);
}

TEST(Plan, AdjustmentFileFollowsItsRendering) {
  tempDir d;
  auto j = openJournal(d.path);
  auto f = editedPhoto();
  // The rendering is in place: the adjustment file is planned normally.
  writeText(d.path + "/IMG_0001_edited.jpg", "1234567");
  writeText(d.path + "/IMG_0001.AAE", "abc");
  auto items = buildPlan({f}, d.path, layoutFlat, false, j, true);
  EXPECT_TRUE(items[1].Skip);
  EXPECT_TRUE(items[2].Skip);
  EXPECT_EQ(rel(d, items[2].Dest), "IMG_0001.AAE");

  // A new rendering (another size): a fresh adjustment file is copied. The
  // AAE at the target is not attributed to this photo by the journal, so it
  // stays and the new one takes a free name.
  tempDir d2;
  auto j2 = openJournal(d2.path);
  writeText(d2.path + "/IMG_0001_edited.jpg", "old");
  writeText(d2.path + "/IMG_0001.AAE", "abc");
  // The old rendering has 3 bytes against the expected 7, so the new one is numbered. The AAE
  // matches in size, yet is not skipped: adjustments must belong to the rendering they are copied
  // with.
  items = buildPlan({f}, d2.path, layoutFlat, false, j2, true);
  EXPECT_EQ(rel(d2, items[1].Dest), "IMG_0001_edited_1.jpg");
  EXPECT_FALSE(items[2].Skip);
  EXPECT_EQ(rel(d2, items[2].Dest), "IMG_0001_1.AAE");

  // With the journal naming this photo's earlier adjustment copy, that copy
  // is replaced in place.
  j2->record(f.DevPath + "#aae", "IMG_0001.AAE", "afc", 2, f.ModTime, d2.path + "/IMG_0001.AAE", d2.path);
  items = buildPlan({f}, d2.path, layoutFlat, false, j2, true);
  EXPECT_FALSE(items[2].Skip);
  EXPECT_EQ(rel(d2, items[2].Dest), "IMG_0001.AAE");
}

TEST(Plan, NoJournalFindsAndRecordsNothing) {
  tempDir d;
  writeText(d.path + "/IMG_0001.JPG", "12345");
  auto items = buildPlan({file("/r/IMG_0001.JPG", 5)}, d.path, layoutFlat, false, nullptr, true);
  // Without a journal a matching name and size are still enough to skip, but the plan leaves no
  // journal file behind.
  EXPECT_TRUE(items[0].Skip);
  EXPECT_FALSE(fileExists(d.path + "/.drovelin.json"));
}

}  // namespace
}  // namespace lumen
