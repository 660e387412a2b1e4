// Backup order, natural comparison and Live Photo pairing.
#include "library/backup_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace lumen {
namespace {

// Files built without a time of their own all share this one (12:00 UTC that day), so they lie
// zero seconds apart. A pairing case that sets no times therefore turns on folders, stems and
// kinds alone.
const WallTime kBase = std::chrono::system_clock::from_time_t(1688472000);  // 2023-07-04

// ID and DevPath get the same path, so a result can be compared by path through ids(). The kind
// follows from the name unless the caller passes one.
MediaFile file(const std::string& path, WallTime t = kBase, MediaKind kind = MediaKind()) {
  MediaFile f;
  f.ID = f.DevPath = path;
  // With no slash in the path, rfind returns npos, and npos + 1 wraps to 0, so the whole path
  // becomes the name.
  f.Name = path.substr(path.rfind('/') + 1);
  f.ModTime = t;
  f.Kind = kind.empty() ? classifyName(f.Name).kind : kind;
  return f;
}

std::vector<std::string> ids(const std::vector<MediaFile>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.ID);
  return out;
}

// Digit runs compare as numbers and leading zeros do not count: a010 and a10 both hold 10, giving
// 0. Other bytes compare by value, so "Ab" comes before "aa" because 'A' is 65 and 'a' is 97. A
// string that is a prefix of the other is the smaller one. The last row needs unsigned bytes: 0xC3
// is 195, above 'e' at 101, while as a signed char it would be negative and flip the answer.
TEST(NaturalCompare, Table) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"a10", "a9", 1},   {"a9", "a10", -1}, {"a010", "a10", 0}, {"007", "7", 0},   {"abc", "abd", -1},
      {"ABC", "abc", -1}, {"Ab", "aa", -1},  {"abc", "abcd", -1}, {"abcd", "abc", 1}, {"", "", 0},
      {"", "a", -1},      {"a", "", 1},      {"IMG_0100", "IMG_0099", 1}, {"x2y10", "x2y9", 1},
      {"a00", "a0", 0},   {"\xC3\xA9", "e", 1},
  };
  for (const auto& c : cases) {
    // The match is exact, so the function has to return -1, 0 or 1 and not just a value of the
    // right sign.
    EXPECT_EQ(naturalCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(OrderForBackup, HighestRollAndNumberFirst) {
  std::vector<MediaFile> in{
      file("/DCIM/100APPLE/IMG_0099.HEIC"), file("/DCIM/101APPLE/IMG_0001.HEIC"),
      file("/DCIM/100APPLE/IMG_0100.HEIC"), file("/DCIM/100APPLE/IMG_9.JPG"),
      file("/DCIM/100APPLE/IMG_10.JPG"),    file("/DCIM/root.jpg"),
      file("/DCIM/100APPLE/IMG_7.JPG"),     file("/DCIM/100APPLE/IMG_007.JPG"),
  };
  auto out = orderForBackup(in, "/DCIM");
  // Numbers run downwards, folder before file name: 101APPLE leads 100APPLE although its file is
  // only number 1, then come 100, 99, 10, 9 and 7. A file directly in the root precedes the
  // folders. The tie between 007 and 7 runs upwards instead, since byte '0' is below '7'.
  EXPECT_EQ(ids(out), (std::vector<std::string>{
                          "/DCIM/root.jpg",
                          "/DCIM/101APPLE/IMG_0001.HEIC",
                          "/DCIM/100APPLE/IMG_0100.HEIC",
                          "/DCIM/100APPLE/IMG_0099.HEIC",
                          "/DCIM/100APPLE/IMG_10.JPG",
                          "/DCIM/100APPLE/IMG_9.JPG",
                          "/DCIM/100APPLE/IMG_007.JPG",  // equal as numbers: byte order of the paths
                          "/DCIM/100APPLE/IMG_7.JPG",
                      }));
}

TEST(OrderForBackup, ShortListsComeBackUnchanged) {
  EXPECT_TRUE(orderForBackup({}, "/DCIM").empty());
  auto one = orderForBackup({file("/DCIM/x/IMG_1.JPG")}, "/DCIM");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ID, "/DCIM/x/IMG_1.JPG");
}

TEST(OrderForBackup, FileWithoutDevicePathPlacedByIDAndName) {
  MediaFile loose;
  loose.ID = "/DCIM/102APPLE/whatever-id";
  loose.Name = "IMG_0005.JPG";
  MediaFile bare;
  bare.ID = "noslash";
  bare.Name = "IMG_0001.JPG";
  // The root is spelled with backslashes and a trailing separator, which must not disturb the
  // order.
  auto out = orderForBackup({file("/DCIM/101APPLE/IMG_0009.JPG"), loose, bare}, "\\DCIM\\");
  // bare sits at the top ("/" + name), loose in 102APPLE before 101APPLE.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"noslash", "/DCIM/102APPLE/whatever-id", "/DCIM/101APPLE/IMG_0009.JPG"}));
}

TEST(OrderForBackup, RootOutsideThePathsCutsOneSlash) {
  auto out = orderForBackup({file("/PhotoData/a/IMG_1.JPG"), file("/PhotoData/b/IMG_1.JPG")}, "/DCIM");
  // With the leading slash gone both paths start with PhotoData, so the folders b and a decide,
  // the higher one first.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"/PhotoData/b/IMG_1.JPG", "/PhotoData/a/IMG_1.JPG"}));
}

// Folder parts equal as numbers but not as bytes ("07" and "7") must not
// make two items equal while a third tells them apart: the order has to be
// the same whatever the input order.
TEST(OrderForBackup, ShuffledInputGivesTheSameOrder) {
  std::vector<MediaFile> in;
  const char* folders[] = {"100APPLE", "101APPLE", "0101APPLE", "7", "07", "007", "a0", "a00", "Roll", "roll", "x"};
  const char* names[] = {"IMG_1.JPG", "IMG_01.JPG", "IMG_10.JPG", "img_2.heic", "IMG_2.HEIC", "b.mov"};
  for (const char* f : folders) {
    for (const char* n : names) in.push_back(file(std::string("/DCIM/") + f + "/" + n));
    // A second numeric folder level gives paths such as /DCIM/7/07/IMG_3.JPG and
    // /DCIM/07/7/IMG_3.JPG, which are equal as numbers in each part, so only a final tie-break can
    // separate them.
    in.push_back(file(std::string("/DCIM/") + f + "/7/IMG_3.JPG"));
    in.push_back(file(std::string("/DCIM/") + f + "/07/IMG_3.JPG"));
  }
  in.push_back(file("/DCIM/top.jpg"));
  const auto want = ids(orderForBackup(in, "/DCIM"));
  // The fixed seed lets a failing round be repeated with the same standard library.
  std::mt19937 rng(20230704);
  for (int round = 0; round < 50; round++) {
    std::shuffle(in.begin(), in.end(), rng);
    ASSERT_EQ(ids(orderForBackup(in, "/DCIM")), want) << "round " << round;
  }
  // Spot checks of the agreed order.
  EXPECT_EQ(want.front(), "/DCIM/top.jpg");
  // An id that is not in the list yields want.size(), behind every real position, so the checks
  // below must use paths added above.
  auto pos = [&](const std::string& id) { return std::find(want.begin(), want.end(), id) - want.begin(); };
  // The folder outweighs the file number: IMG_1 in roll 101 goes before IMG_10 in roll 100.
  EXPECT_LT(pos("/DCIM/101APPLE/IMG_1.JPG"), pos("/DCIM/100APPLE/IMG_10.JPG"));
  EXPECT_LT(pos("/DCIM/100APPLE/IMG_10.JPG"), pos("/DCIM/100APPLE/IMG_2.HEIC"));
  EXPECT_LT(pos("/DCIM/100APPLE/img_2.heic"), pos("/DCIM/100APPLE/IMG_2.HEIC"));  // same letter: upper case is smaller, so later
}

// A pair needs the same folder, the same stem regardless of case, exactly one photo and one video,
// and times at most 10 s apart in either direction. The limit is inclusive but not rounded:
// cutting 10.5 s to whole seconds would wrongly pair that case. The zero and 1985 times are close
// together yet must not pair, so nearness alone is not enough.
TEST(CompanionGroups, PairsOnePhotoAndOneVideoWithin10s) {
  struct {
    const char* name;
    std::vector<MediaFile> files;
    bool paired;
  } cases[] = {
      {"3 s apart",
       {file("/DCIM/100APPLE/IMG_0001.HEIC"), file("/DCIM/100APPLE/IMG_0001.MOV", kBase + std::chrono::seconds(3))},
       true},
      {"exactly 10 s",
       {file("/DCIM/100APPLE/IMG_0001.HEIC"), file("/DCIM/100APPLE/IMG_0001.MOV", kBase - std::chrono::seconds(10))},
       true},
      {"10.5 s",
       {file("/DCIM/100APPLE/IMG_0001.HEIC"), file("/DCIM/100APPLE/IMG_0001.MOV", kBase + std::chrono::milliseconds(10500))},
       false},
      {"10 s and 1 ns",
       {file("/DCIM/100APPLE/IMG_0001.HEIC"),
        file("/DCIM/100APPLE/IMG_0001.MOV", kBase + std::chrono::seconds(10) + std::chrono::nanoseconds(1))},
       false},
      {"stems differ in case",
       {file("/DCIM/100APPLE/img_0001.heic"), file("/DCIM/100APPLE/IMG_0001.MOV")},
       true},
      {"two folders",
       {file("/DCIM/100APPLE/IMG_0001.HEIC"), file("/DCIM/101APPLE/IMG_0001.MOV")},
       false},
      {"zero time", {file("/DCIM/100APPLE/IMG_0001.HEIC", WallTime{}), file("/DCIM/100APPLE/IMG_0001.MOV", WallTime{})}, false},
      {"1985",
       {file("/DCIM/100APPLE/IMG_0001.HEIC", std::chrono::system_clock::from_time_t(489024000)),
        file("/DCIM/100APPLE/IMG_0001.MOV", std::chrono::system_clock::from_time_t(489024001))},
       false},
      {"two stills", {file("/DCIM/a/IMG_1.HEIC"), file("/DCIM/a/IMG_1.JPG"), file("/DCIM/a/IMG_1.MOV")}, false},
      {"two videos", {file("/DCIM/a/IMG_1.HEIC"), file("/DCIM/a/IMG_1.MOV"), file("/DCIM/a/IMG_1.MP4")}, false},
      {"other kinds ignored", {file("/DCIM/a/IMG_1.HEIC"), file("/DCIM/a/IMG_1.AAE", kBase, kindOther), file("/DCIM/a/IMG_1.MOV")}, true},
  };
  // The cases are taken by non-const reference because each file list is reversed in place for the
  // second check.
  for (auto& c : cases) {
    pairMap p = companionGroups(c.files);
    EXPECT_EQ(!p.empty(), c.paired) << c.name;
    if (c.paired) {
      // One pair takes two entries, photo to video and video to photo.
      EXPECT_EQ(p.size(), 2u) << c.name;
      for (const auto& [id, partner] : p) EXPECT_EQ(p.at(partner), id) << c.name;
    }
    // The same answer whatever the arrival order.
    std::reverse(c.files.begin(), c.files.end());
    EXPECT_EQ(!companionGroups(c.files).empty(), c.paired) << c.name << " reversed";
  }
}

TEST(CompanionState, LaterSecondStillUndoesThePairForGood) {
  companionState st;
  st.add({file("/DCIM/a/IMG_1.HEIC"), file("/DCIM/a/IMG_1.MOV")});
  EXPECT_EQ(st.pairs().size(), 2u);
  // The group now holds two photos and one video, so the pair found by the earlier call has to go.
  st.add({file("/DCIM/a/IMG_1.JPG")});
  EXPECT_TRUE(st.pairs().empty());
  st.add({file("/DCIM/a/IMG_1.HEIC"), file("/DCIM/a/IMG_1.MOV")});  // repeats: ignored
  EXPECT_TRUE(st.pairs().empty());
}

TEST(CompanionState, RepeatsAndNamelessFilesAreSkipped) {
  companionState st;
  MediaFile nameless = file("/DCIM/a/IMG_1.MOV");
  // The ID stays set, so if this file were recorded as seen, its named version below would be
  // dropped as a repeat.
  nameless.Name.clear();
  st.add({file("/DCIM/a/IMG_1.HEIC"), nameless});
  EXPECT_TRUE(st.pairs().empty());
  // The nameless file was not taken in, so it may come again with its name.
  st.add({file("/DCIM/a/IMG_1.MOV"), file("/DCIM/a/IMG_1.HEIC")});
  // The photo arrived twice by now. Counting it again would make two stills in the group and leave
  // no pair.
  EXPECT_EQ(st.pairs().size(), 2u);
}

TEST(CompanionState, DevicePairsLieOverFoundOnes) {
  companionState st;
  st.add({file("/DCIM/a/IMG_1.HEIC"), file("/DCIM/a/IMG_1.MOV")});
  // A device pair is stored in the given direction only, and shows up in merged(), not in pairs().
  st.addDevicePair("/DCIM/a/IMG_1.HEIC", "/DCIM/a/other.MOV");
  st.addDevicePair("/DCIM/b/X.HEIC", "/DCIM/b/Y.MOV");
  pairMap m = st.merged();
  EXPECT_EQ(m.at("/DCIM/a/IMG_1.HEIC"), "/DCIM/a/other.MOV");
  // The clip still points to its photo although the photo now points elsewhere, so code using the
  // merged map cannot assume that following a partner twice leads back to the start.
  EXPECT_EQ(m.at("/DCIM/a/IMG_1.MOV"), "/DCIM/a/IMG_1.HEIC");
  EXPECT_EQ(m.at("/DCIM/b/X.HEIC"), "/DCIM/b/Y.MOV");
  EXPECT_FALSE(m.contains("/DCIM/b/Y.MOV"));
  EXPECT_EQ(st.pairs().size(), 2u);  // the found pairs stay as they were
}

TEST(WithCompanions, AppendsMissingPartnersOnce) {
  MediaFile a = file("/a.HEIC"), av = file("/a.MOV"), b = file("/b.HEIC"), bv = file("/b.MOV"), c = file("/c.HEIC");
  // The last entry names a partner that the lookup below does not know.
  pairMap pairs{{a.ID, av.ID}, {av.ID, a.ID}, {b.ID, bv.ID}, {bv.ID, b.ID}, {c.ID, "/unknown.MOV"}};
  std::map<std::string, MediaFile> all{{a.ID, a}, {av.ID, av}, {b.ID, b}, {bv.ID, bv}, {c.ID, c}};
  mediaLookup lookup = [&](const std::string& id) -> std::optional<MediaFile> {
    auto it = all.find(id);
    if (it == all.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(ids(withCompanions({b, a, c}, {}, lookup)), (std::vector<std::string>{"/b.HEIC", "/a.HEIC", "/c.HEIC"}));
  // Partners go behind the whole list, in the order of the files that brought them in: b comes
  // before a, so its clip does too. The partner of c is not found and is left out without an
  // error.
  EXPECT_EQ(ids(withCompanions({b, a, c}, pairs, lookup)),
            (std::vector<std::string>{"/b.HEIC", "/a.HEIC", "/c.HEIC", "/b.MOV", "/a.MOV"}));
  // The clip is already listed, so it is not appended a second time.
  EXPECT_EQ(ids(withCompanions({a, av}, pairs, lookup)), (std::vector<std::string>{"/a.HEIC", "/a.MOV"}));
}

TEST(CompanionDir, VideoTakesItsStillsTimeAndKind) {
  MediaFile still = file("/DCIM/a/IMG_1.HEIC", kBase);
  MediaFile clip = file("/DCIM/a/IMG_1.MOV", kBase + std::chrono::seconds(2));
  MediaFile lone = file("/DCIM/a/IMG_2.JPG");
  pairMap pairs = companionGroups({still, clip});

  // The clip stands before its still here, so the still has to be found wherever it is in the
  // list.
  auto times = companionDirTimes({clip, still, lone}, pairs);
  ASSERT_TRUE(times);
  // Only the two paired files get an entry; the lone photo has none, so a caller must allow for a
  // missing ID.
  EXPECT_EQ(times->size(), 2u);
  // The clip was made 2 s later but gets the time of its still.
  EXPECT_EQ(times->at(clip.ID), kBase);
  EXPECT_EQ(times->at(still.ID), kBase);
  auto kinds = companionDirKinds({clip, still, lone}, pairs);
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->at(clip.ID), kindPhoto);

  // Without a complete pair in the list the result itself is empty, not a map with no entries, so
  // it must be tested before it is dereferenced.
  EXPECT_FALSE(companionDirTimes({still, lone}, pairs));  // the video is not in the list
  EXPECT_FALSE(companionDirKinds({still, lone}, pairs));
  EXPECT_FALSE(companionDirTimes({still, clip}, {}));
}

}  // namespace
}  // namespace lumen
