// Media rules: kinds, the filter, safe names, layouts and device paths.
#include "library/media.h"

#include <gtest/gtest.h>

#include <ctime>

#include "library/entries.h"

namespace lumen {
namespace {

// Builds the time in the machine's own zone, because the dates under test are local ones. July
// 2023 becomes tm_year 123 and tm_mon 6.
WallTime localTime(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applies; 0 would shift summer
  // times by an hour in zones that use it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(MediaKind, LabelNamesOnlyPhotoAndVideo) {
  EXPECT_EQ(MediaKind("photo").Label(), "photo");
  EXPECT_EQ(MediaKind("video").Label(), "video");
  EXPECT_EQ(MediaKind("other").Label(), "other");
  EXPECT_EQ(MediaKind("").Label(), "other");
  // The comparison is exact: a capital letter is enough to make the label "other", as are the
  // empty kind and unknown ones.
  EXPECT_EQ(MediaKind("Photo").Label(), "other");
}

TEST(NameExt, FindsTheLastDotOfTheLastComponent) {
  struct {
    const char* name;
    const char* ext;
    const char* stem;
  } cases[] = {
      {"IMG_0001.JPG", ".JPG", "IMG_0001"},
      {"archive.tar.gz", ".gz", "archive.tar"},
      {"README", "", "README"},
      {"DCIM/a.b/file", "", "DCIM/a.b/file"},
      {"ends.", ".", "ends"},
      {".profile", ".profile", ""},
      {"", "", ""},
  };
  // The extension keeps its dot, so stem and extension together give the name back. A dot in a
  // folder name does not count, and ".profile" is all extension with an empty stem.
  for (const auto& c : cases) {
    EXPECT_EQ(nameExt(c.name), c.ext) << c.name;
    EXPECT_EQ(nameStem(c.name), c.stem) << c.name;
  }
}

TEST(ClassifyName, ByLowerCasedExtension) {
  struct {
    const char* name;
    const char* kind;
    bool media;
  } cases[] = {
      {"IMG_0001.JPG", "photo", true}, {"clip.MOV", "video", true},     {"notes.txt", "other", false},
      {"a.HeIc", "photo", true},       {"raw.SR2", "photo", true},      {"x.m2ts", "video", true},
      {"archive.tar.gz", "other", false}, {"noext", "other", false},   {"DCIM/a.jpg/file", "other", false},
      {".jpg", "photo", true},         {"a.jpeg.txt", "other", false},
  };
  // Only the last extension decides, so "a.jpeg.txt" is no photo. ".jpg" is one, because its whole
  // name is taken as the extension.
  for (const auto& c : cases) {
    kindOf k = classifyName(c.name);
    EXPECT_EQ(k.kind, c.kind) << c.name;
    EXPECT_EQ(k.media, c.media) << c.name;
  }
}

TEST(NewFilter, TrimsLowerCasesAndCollectsExtensions) {
  // The list is split at commas, and each piece is trimmed, lower-cased and given a dot if it has
  // none. Empty pieces are dropped; kept, they could turn into an extension of "." alone.
  auto f = newFilter("  Photo ", "raw, .TXT,, ,");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->mode, "photo");
  EXPECT_EQ(f->extra, (std::set<std::string>{".raw", ".txt"}));

  auto all = newFilter("", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->mode, "all");
  EXPECT_TRUE(all->extra.empty());
}

TEST(NewFilter, RejectsAnUnknownModeQuotingIt) {
  auto f = newFilter(" Pictures ", "");
  ASSERT_FALSE(f);
  // The message quotes the mode after trimming and lower-casing, so " Pictures " appears as
  // "pictures".
  EXPECT_EQ(f.error().text(), "-mode must be all, photo or video (got \"pictures\")");
}

TEST(FilterMatch, ExtraExtensionsAreKeptAsOther) {
  auto video = *newFilter("video", ".jpg");
  auto photo = *newFilter("photo", "txt");
  // A filter not built by newFilter has no mode set and must act like "all": photos and videos
  // pass, other files do not.
  Filter zero;
  struct {
    const Filter* f;
    const char* name;
    const char* kind;
    bool keep;
  } cases[] = {
      {&video, "IMG_1.JPG", "other", true},  // named in extra: kept, counted as other
      {&video, "clip.mov", "video", true},   {&video, "IMG_1.HEIC", "photo", false},
      {&photo, "notes.txt", "other", true},  {&photo, "clip.MOV", "video", false},
      {&photo, "IMG_1.png", "photo", true},  {&photo, "data.bin", "other", false},
      {&zero, "IMG_1.png", "photo", true},   {&zero, "clip.mp4", "video", true},
      {&zero, "notes.txt", "other", false},
  };
  // The extra list is consulted before the media kinds, so with ".jpg" in it a JPG is "other" even
  // for a video filter. A name that is not kept still reports its real kind.
  for (const auto& c : cases) {
    filterMatch m = c.f->Match(c.name);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    EXPECT_EQ(m.keep, c.keep) << c.name;
  }
}

TEST(ParseLayout, MapsNamesAndFallsBackToMonth) {
  struct {
    const char* text;
    const char* layout;
    bool bad;
  } cases[] = {
      {"", "month", false},      {"YM", "month", false},   {"month", "month", false},
      {"flat", "flat", false},   {" Type ", "media", false}, {"kind", "media", false},
      {"MEDIA", "media", false}, {"date", "date", false},  {"weekly", "month", true},
  };
  // Text is trimmed and lower-cased first, so " Type " means media. An unknown name sets the error
  // and still yields month, leaving the caller a usable layout.
  for (const auto& c : cases) {
    parsedLayout p = parseLayout(c.text);
    EXPECT_EQ(p.layout, c.layout) << c.text;
    EXPECT_EQ(static_cast<bool>(p.err), c.bad) << c.text;
  }
  // Unlike the mode error of newFilter, this message quotes the text as given, leading space
  // included.
  EXPECT_EQ(parseLayout(" weekly").err.text(),
            "-layout must be month (ym), flat, media (type) or date (got \" weekly\")");
}

TEST(LayoutDirFor, FollowsLocalDatesAndKinds) {
  // Half an hour before local midnight: in zones well behind UTC it is already 5 July there, so a
  // folder built from the UTC date would be wrong.
  WallTime july4 = localTime(2023, 7, 4, 23, 30);
  WallTime in1989 = localTime(1989, 12, 31, 12);
  struct {
    Layout layout;
    WallTime t;
    MediaKind kind;
    const char* dir;
  } cases[] = {
      {layoutMonth, july4, kindPhoto, "202307"},
      {layoutDate, july4, kindVideo, "2023/2023-07-04"},
      {layoutMonth, in1989, kindPhoto, "unknown-date"},
      {layoutDate, in1989, kindPhoto, "unknown-date"},
      {layoutMonth, WallTime{}, kindPhoto, "unknown-date"},
      {layoutDate, WallTime{}, kindPhoto, "unknown-date"},
      {layoutMonth, localTime(1990, 1, 1, 0, 0, 0), kindPhoto, "199001"},
      {layoutMedia, july4, kindPhoto, "Photos"},
      {layoutMedia, july4, kindVideo, "Videos"},
      {layoutMedia, WallTime{}, kindOther, "Others"},
      {layoutMedia, july4, MediaKind(""), "Others"},
      {layoutFlat, july4, kindPhoto, ""},
  };
  // Month and date layouts need a time from 1990 on, with local midnight of 1 January 1990 as the
  // first one accepted. The media layout ignores the time, so an unset one still lands in
  // "Others"; flat yields no folder at all.
  for (const auto& c : cases) {
    EXPECT_EQ(c.layout.dirFor(c.t, c.kind), c.dir) << c.layout.value << " " << c.kind.value;
  }
}

TEST(SanitizeName, MakesNamesSafeForEveryFileSystem) {
  struct {
    // std::string and not a C string, because one case holds a zero byte in the middle that would
    // cut a C string short.
    std::string in;
    std::string out;
  } cases[] = {
      {"a:b?.jpg", "a_b_.jpg"},
      {"<>:\"/\\|?*", "_________"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"Lpt9.JPG", "_Lpt9.JPG"},
      {"nul", "_nul"},
      {"COM10.txt", "COM10.txt"},
      {"CON.tar.gz", "CON.tar.gz"},
      {". . ..", ""},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"photo.jpg. . ", "photo.jpg"},
      {"a\tb.jpg", "a_b.jpg"},
      {std::string("a\0b", 3), "a_b"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"\xC2\xA0name.jpg\xE3\x80\x80", "name.jpg"},  // Unicode spaces around the name
      {"caf\xC3\xA9.jpg", "caf\xC3\xA9.jpg"},
      {"bad\xFF.jpg", "bad\xEF\xBF\xBD.jpg"},  // an invalid byte becomes U+FFFD
      {"\x7F.jpg", "\x7F.jpg"},
  };
  // Each forbidden character becomes one underscore. Reserved device names match without regard to
  // case against everything before the last dot, so "con.txt" gets a prefix but "CON.tar.gz", with
  // the stem "CON.tar", does not. Dots and spaces are cut at the end, while leading dots stay. A
  // name made only of those comes out empty, which callers must expect.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeName(c.in), c.out) << c.in;
  }
}

TEST(SanitizeName, NeverYieldsAPathOrADotName) {
  // The result has to work as a single path component. An empty result passes these checks.
  for (std::string s : {"/", "a/b", "..", "...", "./.", " .. ", "\\..\\x"}) {
    std::string out = sanitizeName(s);
    EXPECT_EQ(out.find('/'), std::string::npos) << s;
    EXPECT_EQ(out.find('\\'), std::string::npos) << s;
    EXPECT_NE(out, ".") << s;
    EXPECT_NE(out, "..") << s;
  }
}

TEST(DevPath, NormalisesAndTakesApart) {
  struct {
    const char* in;
    const char* norm;
    const char* parent;
    const char* base;
  } cases[] = {
      {" \\DCIM\\100APPLE\\ ", "/DCIM/100APPLE", "/DCIM", "100APPLE"},
      {"/", "", "", ""},
      {"", "", "", ""},
      {"DCIM", "/DCIM", "", "DCIM"},
      {"/DCIM/", "/DCIM", "", "DCIM"},
      {"//DCIM//a//", "/DCIM//a", "/DCIM/", "a"},
      {"/DCIM/100APPLE/IMG_1.HEIC", "/DCIM/100APPLE/IMG_1.HEIC", "/DCIM/100APPLE", "IMG_1.HEIC"},
      {"/a/./..", "/a/./..", "/a/.", ".."},
  };
  // Outer spaces and slashes go, backslashes turn into slashes and one leading slash is set; the
  // root becomes empty. Doubled slashes and dot parts inside stay. Except for the root, parent +
  // "/" + base gives the normal form again: "/DCIM/" + "/" + "a" is "/DCIM//a".
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeDevPath(c.in), c.norm) << c.in;
    EXPECT_EQ(parentDevPath(c.in), c.parent) << c.in;
    EXPECT_EQ(baseDevName(c.in), c.base) << c.in;
  }
}

TEST(HasModTime, NeedsASetTimeFrom1990On) {
  EXPECT_FALSE(hasModTime(WallTime{}));
  // One second before the limit. Both sides are given in local time, so the boundary holds in
  // whatever zone the test runs.
  EXPECT_FALSE(hasModTime(localTime(1989, 12, 31, 23, 59, 59)));
  EXPECT_TRUE(hasModTime(localTime(1990, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(hasModTime(localTime(2023, 7, 4)));
}

TEST(LessEntryName, CaseInsensitiveThenBytes) {
  // Digits compare as characters, not as numbers: "1" sorts before "2", so 10 comes before 2.
  EXPECT_TRUE(lessEntryName("IMG_10", "img_2"));
  // Equal once case is folded, so the bytes decide, and "I" comes before "i". This tie-break gives
  // differently spelled names a fixed order.
  EXPECT_TRUE(lessEntryName("IMG_1", "img_1"));
  EXPECT_FALSE(lessEntryName("img_1", "IMG_1"));
  // A name must not be less than itself; the standard sort algorithms require this of a
  // comparison.
  EXPECT_FALSE(lessEntryName("a", "a"));
  EXPECT_TRUE(lessEntryName("\xC3\x84pfel", "\xC3\xA4rger"));  // Ä folds to ä
}

TEST(SortEntries, FoldersThenNewestThenUndatedByName) {
  auto e = [](std::string name, bool dir, WallTime t) {
    DirEntry d;
    // Assignment runs from right to left: the name is moved into Path and then copied to ID and
    // Name, so all three are filled.
    d.Name = d.ID = d.Path = std::move(name);
    d.IsDir = dir;
    d.ModTime = t;
    return d;
  };
  std::vector<DirEntry> v{
      e("img_2", false, WallTime{}),
      e("f2021", false, localTime(2021, 5, 1)),
      e("IMG_10", false, WallTime{}),
      e("old", false, localTime(1985, 1, 1)),
      e("f2023", false, localTime(2023, 5, 1)),
      e("img_1", false, WallTime{}),
      e("IMG_1", false, WallTime{}),
      e("folder1970", true, localTime(1970, 1, 2)),
      e("twin", false, localTime(2022, 1, 1)),
      e("Twin", false, localTime(2022, 1, 1)),
  };
  // The folder leads despite its 1970 date. Dated files follow, newest first, and the two from
  // 2022 fall back to the name order. "old" is from 1985, before the 1990 limit, so it sorts by
  // name among the undated files.
  sortEntries(v);
  std::vector<std::string> names;
  for (const auto& d : v) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"folder1970", "f2023", "Twin", "twin", "f2021", "IMG_1", "img_1",
                                             "IMG_10", "img_2", "old"}));
}

TEST(SortEntries, KeepsListedOrderOfEqualEntries) {
  std::vector<DirEntry> v(3);
  for (int i = 0; i < 3; i++) {
    v[i].Name = "same";
    // Only the ID differs, and it plays no part in the order. The three entries are therefore
    // equal, and the sort has to be stable to keep them as listed.
    v[i].ID = std::to_string(i);
  }
  sortEntries(v);
  EXPECT_EQ(v[0].ID, "0");
  EXPECT_EQ(v[1].ID, "1");
  EXPECT_EQ(v[2].ID, "2");
}

}  // namespace
}  // namespace lumen
