// JSON forms of listed entries, media files, device rows and library facts.
#include "library/entries.h"

#include <gtest/gtest.h>

#include <regex>
#include <nlohmann/json.hpp>

#include "library/device_info.h"
#include "library/photo_meta.h"

namespace lumen {
namespace {

using nlohmann::ordered_json;

// Walks the object by iterator, so the keys come back in the order they were written. This needs
// ordered_json, which keeps insertion order; plain nlohmann::json sorts its keys and would hide a
// change of order.
std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(DirEntryJSON, WritesFixedKeysAndLeavesOutEmptyOnes) {
  DirEntry e;
  e.ID = e.Path = "/DCIM/100APPLE/IMG_0001.HEIC";
  e.Name = "IMG_0001.HEIC";
  e.Kind = kindPhoto;
  // These two fields get non-default values so that the exact key list below also proves neither
  // of them reaches the JSON.
  e.dbEditedSize = 5;
  e.editChecked = true;
  ordered_json j = e;
  // "size", "mtime" and "birthTime" are present although the size is 0 and both times are unset.
  // Optional keys such as "nlink" and "pairId" vanish at their defaults.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "name", "path", "isDir", "size", "mtime", "birthTime", "kind"}));
  EXPECT_EQ(j["mtime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["isDir"], false);
}

TEST(DirEntryJSON, WritesEveryKeyInOrderWhenSet) {
  DirEntry e;
  e.ID = e.Path = "/DCIM/100APPLE/IMG_0001.HEIC";
  e.Name = "IMG_0001.HEIC";
  // Too large for 32 bits, so any narrowing on the way into the JSON would show in the size check
  // below.
  e.Size = 1234567890123;
  e.ModTime = std::chrono::system_clock::from_time_t(1700000000);
  e.BirthTime = e.ModTime;
  e.Nlink = 1;
  e.Kind = kindPhoto;
  e.CloudOnly = true;
  e.PairID = "/DCIM/100APPLE/IMG_0001.MOV";
  e.EditedID = "/DCIM/100APPLE/IMG_E0001.HEIC";
  e.EditedSize = 10;
  e.AdjustID = "/PhotoData/x.AAE";
  e.AdjustSize = 3;
  ordered_json j = e;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "name", "path", "isDir", "size", "mtime", "birthTime", "nlink",
                                                 "kind", "cloudOnly", "pairId", "editedId", "editedSize", "adjustId",
                                                 "adjustSize"}));
  EXPECT_EQ(j["size"], 1234567890123);

  // The text is parsed into plain json, which re-sorts the keys, so the reader has to find fields
  // by name and not by position.
  auto back = dirEntryFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ModTime, e.ModTime);
  EXPECT_EQ(back->PairID, e.PairID);
  EXPECT_EQ(back->AdjustSize, 3);
  EXPECT_TRUE(back->CloudOnly);
  EXPECT_FALSE(back->editChecked);
}

TEST(MediaFileJSON, KeysInOrderAndRoundTrip) {
  MediaFile f;
  f.ID = "/DCIM/100APPLE/IMG_0002.MOV";
  f.Name = "IMG_0002.MOV";
  f.Kind = kindVideo;
  // DevPath gets a real value here, so finding it empty after the round trip shows that it was
  // dropped, not that it was never set.
  f.DevPath = f.ID;
  ordered_json plain = f;
  EXPECT_EQ(keysOf(plain), (std::vector<std::string>{"id", "name", "size", "mtime", "kind"}));

  f.PairID = "/DCIM/100APPLE/IMG_0002.HEIC";
  f.EditedID = "e";
  f.EditedSize = 1;
  f.AdjustID = "a";
  f.AdjustSize = 2;
  f.LiveVideoOriginal = true;
  f.BackedUp = true;
  // The extra 250 ms forces a fraction into the written time. A writer or reader limited to whole
  // seconds would fail the ModTime comparison below.
  f.ModTime = std::chrono::system_clock::from_time_t(1600000000) + std::chrono::milliseconds(250);
  ordered_json j = f;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "name", "size", "mtime", "kind", "pairId", "editedId",
                                                 "editedSize", "adjustId", "adjustSize", "liveVideoOriginal",
                                                 "backedUp"}));
  auto back = mediaFileFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ModTime, f.ModTime);
  EXPECT_EQ(back->Kind, kindVideo);
  EXPECT_TRUE(back->LiveVideoOriginal);
  EXPECT_TRUE(back->DevPath.empty());  // not part of the JSON form
}

TEST(MediaFileJSON, WrongTypesAreErrorsNotExceptions) {
  struct {
    const char* text;
    const char* key;
  } cases[] = {
      {R"({"id": 5})", "\"id\""},
      {R"({"size": "big"})", "\"size\""},
      {R"({"mtime": "yesterday"})", "\"mtime\""},
      {R"({"backedUp": 1})", "\"backedUp\""},
  };
  // Each text is valid JSON, so parse() succeeds and only the conversion can fail. "yesterday" is
  // a string as expected but not a time, and 1 is not taken as true. The error must name the key
  // in quotes.
  for (const auto& c : cases) {
    auto r = mediaFileFromJSON(nlohmann::json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.key), std::string::npos) << r.error().text();
  }
  // A root that is not an object is refused in the same way, as a failed result.
  EXPECT_FALSE(mediaFileFromJSON(nlohmann::json::parse("[1]")));
}

TEST(JSONTime, FractionsOnlyAsFarAsNonZero) {
  auto base = std::chrono::system_clock::from_time_t(1688468400);
  // A fraction may be absent, but if present it must end in 1 to 9, so ".500" or ".0" fails. Both
  // Z and a numeric offset are accepted, which keeps the test independent of the machine's time
  // zone.
  std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?(Z|[+-]\d{2}:\d{2}))");
  struct {
    std::chrono::nanoseconds add;
    const char* frac;
  } cases[] = {
      {std::chrono::nanoseconds(0), ""},
      {std::chrono::milliseconds(500), ".5"},
      {std::chrono::nanoseconds(120000000), ".12"},
      {std::chrono::nanoseconds(1), ".000000001"},
  };
  for (const auto& c : cases) {
    // The cast brings nanoseconds to the clock's own tick, without which the sum would not convert
    // to WallTime on a coarser clock.
    WallTime t = base + std::chrono::duration_cast<WallTime::duration>(c.add);
    std::string s = jsonTime(t);
    EXPECT_TRUE(std::regex_match(s, form)) << s;
    // Date and time up to the seconds, as in "2023-07-04T11:00:00", take 19 characters, so a
    // fraction starts at index 19.
    EXPECT_EQ(s.substr(19, std::string(c.frac).size()), c.frac) << s;
    auto back = parseJSONTime(s);
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, t) << s;
  }
}

TEST(JSONTime, ReadsOffsetsAndTheUnsetTime) {
  // The year 1 text is the written form of an unset time and must read back as WallTime{}, not as
  // a date far in the past.
  EXPECT_EQ(*parseJSONTime("0001-01-01T00:00:00Z"), WallTime{});
  EXPECT_EQ(*parseJSONTime("2023-07-04T12:00:00Z"), std::chrono::system_clock::from_time_t(1688472000));
  // 14:00 at +02:00 and, below, 07:30 at -04:30 are both 12:00 UTC, so all three spellings give
  // 1688472000.
  EXPECT_EQ(*parseJSONTime("2023-07-04T14:00:00+02:00"), std::chrono::system_clock::from_time_t(1688472000));
  EXPECT_EQ(*parseJSONTime("2023-07-04T07:30:00-04:30"), std::chrono::system_clock::from_time_t(1688472000));
  // These lack a time or a zone, name month 13 or 30 February, have a dot without digits, or a
  // one-digit offset hour. Year 500 is well formed but refused too; a 64-bit nanosecond count from
  // 1970 reaches back only to 1677.
  for (const char* bad : {"", "2023-07-04", "2023-07-04T12:00:00", "2023-13-04T12:00:00Z", "2023-02-30T12:00:00Z",
                          "2023-07-04T12:00:00.Z", "2023-07-04T12:00:00+2:00", "0500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseJSONTime(bad)) << bad;
  }
}

TEST(DeviceInfoJSON, AlwaysWritesLastSeenAndOmitsEmptyKeys) {
  DeviceInfo d;
  d.Index = 1;
  d.Name = "Apple iPhone";
  d.Description = "USB";
  d.Manufacturer = "Apple Inc.";
  ordered_json j = d;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"index", "name", "description", "manufacturer", "wifiLastSeen"}));
  EXPECT_EQ(j["wifiLastSeen"], "0001-01-01T00:00:00Z");
  d.PnPID = "usbmux:3";
  d.Dual = true;
  d.Status = "needs_pairing";
  // Assignment replaces the whole value, so no key of the first conversion lingers. "pnpId"
  // appears before "wifiLastSeen" because the writer fixes the order, whichever fields are set.
  j = d;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"index", "name", "description", "manufacturer", "pnpId",
                                                 "wifiLastSeen", "dual", "status"}));
}

TEST(DeviceInfo, DisplayNameAndStorage) {
  DeviceInfo d;
  d.Index = 4;
  // With both names empty the index is used. Name then takes over, and FriendlyName beats Name;
  // each is trimmed at the ends.
  EXPECT_EQ(d.DisplayName(), "Device 4");
  d.Name = " Apple iPhone ";
  EXPECT_EQ(d.DisplayName(), "Apple iPhone");
  d.FriendlyName = "  Anna's iPhone ";
  EXPECT_EQ(d.DisplayName(), "Anna's iPhone");
  EXPECT_FALSE(d.StorageKnown());
  EXPECT_EQ(d.UsedBytes(), 0);
  d.CapacityBytes = 100;
  // A negative free count is treated as 0, giving 100 used and not 105. Free space above the
  // capacity, 300 of 100 below, gives 0 and not -200.
  d.FreeBytes = -5;
  EXPECT_EQ(d.UsedBytes(), 100);
  d.FreeBytes = 30;
  EXPECT_EQ(d.UsedBytes(), 70);
  d.FreeBytes = 300;
  EXPECT_EQ(d.UsedBytes(), 0);
}

TEST(PhotoMetaJSON, ShortKeysOnlyWhenSet) {
  photoDBMeta m;
  EXPECT_EQ(ordered_json(m).dump(), "{}");
  m.Width = 4032;
  m.Height = 3024;
  m.TakenMs = 1688472000123;
  m.Favorite = true;
  m.KindSubtype = 2;
  m.Albums = {"Trips"};
  m.Size = 2000000;
  ordered_json j = m;
  // Comparing the whole text fixes key names, order and number format at once.
  EXPECT_EQ(j.dump(), R"({"w":4032,"h":3024,"taken":1688472000123,"fav":true,"sub":2,"albums":["Trips"],"bytes":2000000})");
  auto back = photoDBMetaFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_FALSE(photoDBMetaFromJSON(nlohmann::json::parse(R"({"w":"wide"})")));

  cloudAsset a;
  a.ID = "/DCIM/100APPLE/IMG_9.HEIC";
  a.Name = "IMG_9.HEIC";
  a.Kind = kindPhoto;
  EXPECT_EQ(ordered_json(a).dump(), R"({"id":"/DCIM/100APPLE/IMG_9.HEIC","name":"IMG_9.HEIC","kind":"photo"})");
}

}  // namespace
}  // namespace lumen
