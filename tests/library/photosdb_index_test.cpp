// The Photos library index read from databases made by the sqlite3 program
// (small ones written here, and the simulated phone's own library from the
// roll builder), and its comparison with the files under /DCIM.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/eventlog.h"
#include "library/photosdbindex.h"
#include "sqlite_fixture.h"

namespace lumen {
namespace {

using testing::localReader;
using testing::readAll;
using testing::runSQLite;
using testing::tempDir;

constexpr const char* kSchema = R"(
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZFAVORITE INTEGER, ZHASADJUSTMENTS INTEGER,
  ZHEIGHT INTEGER, ZKINDSUBTYPE INTEGER, ZPLAYBACKSTYLE INTEGER, ZVIDEOCPDURATIONVALUE INTEGER, ZWIDTH INTEGER,
  ZDATECREATED TIMESTAMP, ZDURATION FLOAT, ZTRASHEDDATE TIMESTAMP, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR);
CREATE TABLE ZGENERICALBUM (Z_PK INTEGER PRIMARY KEY, ZKIND INTEGER, ZTITLE VARCHAR);
CREATE TABLE Z_28ASSETS (Z_28ALBUMS INTEGER, Z_3ASSETS INTEGER, Z_FOK_3ASSETS INTEGER, PRIMARY KEY (Z_28ALBUMS, Z_3ASSETS));
)";

constexpr const char* kResources = R"(
CREATE TABLE ZINTERNALRESOURCE (Z_PK INTEGER PRIMARY KEY, ZDATASTORESUBTYPE INTEGER, ZRESOURCETYPE INTEGER,
  ZUNORIENTEDHEIGHT INTEGER, ZUNORIENTEDWIDTH INTEGER, ZVERSION INTEGER, ZASSET INTEGER, ZDATALENGTH INTEGER);
)";

// One library of edge cases:
//   1 IMG_0001.HEIC  taken 100.5 s after 2001, 4032x3024, favourite, edited, in Trip and Family
//   2 IMG_0002.JPG   Live still with a 2.5 s clip; three clip rows (subtypes 1, 18, 18)
//   3 IMG_0003.MOV   duration stored as the integer 3, width stored as a float
//   4 IMG_0004.PNG   created at 0: no time; in an album of kind 1000 only
//   5 UUID.heic      cloud only, created 2023-06-01 12:00:00 UTC
//   6 UUID2.heic     cloud only, no creation time
//   7 IMG_0007.JPG   trashed, no file
//   8 row without a file name
constexpr const char* kRows = R"(
INSERT INTO ZASSET (Z_PK, ZFAVORITE, ZHASADJUSTMENTS, ZHEIGHT, ZKINDSUBTYPE, ZPLAYBACKSTYLE, ZVIDEOCPDURATIONVALUE,
  ZWIDTH, ZDATECREATED, ZDURATION, ZTRASHEDDATE, ZDIRECTORY, ZFILENAME) VALUES
  (1, 1, 1, 3024, 0, 1, 0, 4032, 100.5004, 0, NULL, 'DCIM/100APPLE', 'IMG_0001.HEIC'),
  (2, 0, 0, 768, 2, 3, 2500000000, 1024, 200, 0, NULL, 'DCIM/100APPLE', 'IMG_0002.JPG'),
  (3, 0, 0, 270, 0, 4, 0, 480.5, -5, 3, NULL, 'DCIM/100APPLE', 'IMG_0003.MOV'),
  (4, 0, 0, 1334, 10, 1, 0, 750, 0, 0, NULL, 'DCIM/101APPLE', 'IMG_0004.PNG'),
  (5, 0, 0, 3024, 0, 1, 0, 4032, 707313600, 0, NULL, 'DCIM/100APPLE', '0A1B2C3D-0000-4000-8000-00000000000A.heic'),
  (6, 0, 0, 3024, 0, 1, 0, 4032, NULL, 0, NULL, 'DCIM/100APPLE', '0A1B2C3D-0000-4000-8000-00000000000B.heic'),
  (7, 0, 0, 10, 0, 1, 0, 10, 300, 0, 400, 'DCIM/100APPLE', 'IMG_0007.JPG'),
  (8, 0, 0, 10, 0, 1, 0, 10, 300, 0, NULL, 'DCIM/100APPLE', '');
INSERT INTO ZGENERICALBUM VALUES (1, 2, 'Trip'), (2, 2, 'Family'), (3, 1000, 'Recently Deleted'), (4, 2, '');
INSERT INTO Z_28ASSETS VALUES (1, 1, 0), (2, 1, 0), (3, 4, 0), (4, 4, 0);
)";

constexpr const char* kResourceRows = R"(
INSERT INTO ZINTERNALRESOURCE (ZDATASTORESUBTYPE, ZRESOURCETYPE, ZUNORIENTEDHEIGHT, ZUNORIENTEDWIDTH, ZVERSION,
  ZASSET, ZDATALENGTH) VALUES
  (1, 0, NULL, NULL, 0, 1, 1000), (1, 0, NULL, NULL, 0, 1, 1500), (2, 0, NULL, NULL, 2, 1, 900),
  (1, 1, NULL, NULL, 0, 3, 7000),
  (1, 3, 100, 200, 0, 2, 111), (18, 3, 270, 480, 0, 2, 222), (18, 3, 1, 1, 0, 2, 333),
  (18, 3, 1, 1, 1, 2, 444);
)";

Result<photoDBAssets> loadLocal(const std::string& db) {
  return loadPhotoDBAssets(Context::background(), localReader(db), nullptr);
}

TEST(PhotosDBIndex, ReadsEveryFactOfTheLibrary) {
  tempDir dir;
  std::string db = dir / "Photos.sqlite";
  runSQLite(db, std::string(kSchema) + kResources + kRows + kResourceRows);
  auto a = loadLocal(db);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->rows, 8);
  EXPECT_EQ(a->adjusted, 1);
  EXPECT_EQ(a->liveStills, 1);
  EXPECT_EQ(a->albums, 1);
  EXPECT_EQ(a->meta.size(), 7u);  // the row without a file name is left out
  EXPECT_EQ(a->ident.PageSize, 4096);

  const photoDBMeta& one = a->meta.at("DCIM/100APPLE/IMG_0001.HEIC");
  EXPECT_EQ(one.TakenMs, 978307300500);  // half a second kept, fractions of a millisecond dropped
  EXPECT_EQ(one.Width, 4032);
  EXPECT_EQ(one.Height, 3024);
  EXPECT_TRUE(one.Favorite);
  EXPECT_TRUE(one.Adjusted);
  EXPECT_EQ(one.Albums, (std::vector<std::string>{"Family", "Trip"}));
  EXPECT_EQ(one.Size, 1500);
  EXPECT_EQ(one.EditedSize, 900);

  const photoDBMeta& mov = a->meta.at("DCIM/100APPLE/IMG_0003.MOV");
  EXPECT_EQ(mov.DurationMs, 3000);
  EXPECT_EQ(mov.Width, 0);  // stored as a float
  EXPECT_EQ(mov.TakenMs, 0);  // negative creation time
  EXPECT_EQ(mov.Size, 7000);

  const photoDBMeta& png = a->meta.at("DCIM/101APPLE/IMG_0004.PNG");
  EXPECT_EQ(png.TakenMs, 0);
  EXPECT_TRUE(png.Albums.empty());  // only in an album of kind 1000 and one without a title
  EXPECT_TRUE(a->meta.at("DCIM/100APPLE/IMG_0007.JPG").Trashed);

  ASSERT_TRUE(a->liveVideos);
  ASSERT_EQ(a->liveVideos->size(), 1u);
  const photoDBMeta& clip = a->liveVideos->at("DCIM/100APPLE/IMG_0002.MOV");
  EXPECT_EQ(clip.Size, 222);  // the first subtype-18 row replaced the subtype-1 row, and no later one won
  EXPECT_EQ(clip.Width, 480);
  EXPECT_EQ(clip.Height, 270);
  EXPECT_EQ(clip.DurationMs, 2500);
  EXPECT_EQ(clip.TakenMs, a->meta.at("DCIM/100APPLE/IMG_0002.JPG").TakenMs);
  EXPECT_EQ(a->index().size(), 8u);
}

TEST(PhotosDBIndex, OptionalStepsDegrade) {
  tempDir dir;
  // No ZVERSION column: no edited size; no album tables: no albums.
  std::string db = dir / "Photos.sqlite";
  runSQLite(db, R"(
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZKINDSUBTYPE INTEGER, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR);
CREATE TABLE ZINTERNALRESOURCE (Z_PK INTEGER PRIMARY KEY, ZDATASTORESUBTYPE INTEGER, ZRESOURCETYPE INTEGER,
  ZASSET INTEGER, ZDATALENGTH INTEGER);
INSERT INTO ZASSET VALUES (1, 0, 'DCIM/100APPLE', 'IMG_0001.HEIC'), (2, 2, 'DCIM/100APPLE', 'IMG_0002');
INSERT INTO ZINTERNALRESOURCE (ZDATASTORESUBTYPE, ZRESOURCETYPE, ZASSET, ZDATALENGTH) VALUES
  (1, 0, 1, 1000), (2, 0, 1, 900), (18, 3, 2, 50);
)");
  auto a = loadLocal(db);
  ASSERT_TRUE(a) << a.error().text();
  const photoDBMeta& one = a->meta.at("DCIM/100APPLE/IMG_0001.HEIC");
  EXPECT_EQ(one.Size, 1000);
  EXPECT_EQ(one.EditedSize, 0);
  EXPECT_EQ(a->albums, 0);
  EXPECT_FALSE(a->liveVideos);  // the still has no extension, so no clip key

  std::string noKey = dir / "nokey.sqlite";
  runSQLite(noKey, "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZFILENAME VARCHAR);\n");
  auto bad = loadLocal(noKey);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ZASSET is missing ZDIRECTORY/ZFILENAME (iOS schema changed?)");

  std::string noTable = dir / "notable.sqlite";
  runSQLite(noTable, "CREATE TABLE other (a);\n");
  bad = loadLocal(noTable);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Photos.sqlite has no ZASSET table");
}

// Live Photos the library describes in a way this reader does not expect
// are reported as a suspect enum, in the debug log and the event log.
TEST(PhotosDBIndex, SuspectEnumsWriteEvents) {
  tempDir dir;
  testing::scopedEnv env;
  testing::isolateHome(env, dir);
  env.set("DROVELIN_SETTINGS", dir / "data/settings.json");
  setEventLogOn(true);
  struct tc {
    const char* name;
    std::string sql;
    std::string event;
  };
  const std::vector<tc> cases = {
      {"live by playback style only",
       std::string(kSchema) + kResources +
           "INSERT INTO ZASSET (Z_PK, ZKINDSUBTYPE, ZPLAYBACKSTYLE, ZDIRECTORY, ZFILENAME) VALUES "
           "(1, 0, 3, 'DCIM/100APPLE', 'IMG_0001.HEIC'), (2, 0, 5, 'DCIM/100APPLE', 'IMG_0002.HEIC');\n",
       "photosdb.enum_suspect playback_live=2 subtype_matched=0 subtype=2"},
      {"stills without clips",
       std::string(kSchema) + kResources +
           "INSERT INTO ZASSET (Z_PK, ZKINDSUBTYPE, ZDIRECTORY, ZFILENAME) VALUES "
           "(1, 2, 'DCIM/100APPLE', 'IMG_0001.HEIC');\n"
           "INSERT INTO ZINTERNALRESOURCE (ZRESOURCETYPE, ZVERSION, ZASSET, ZDATALENGTH) VALUES (3, 1, 1, 10);\n",
       "photosdb.enum_suspect stills=1 matched=0 type3_rows=1 type3_version0=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = dir / (std::string(c.name) + ".sqlite");
    runSQLite(db, c.sql);
    auto a = loadLocal(db);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE(a->liveVideos);
    EXPECT_NE(readAll(dir / "data/events.log").find(c.event), std::string::npos) << readAll(dir / "data/events.log");
  }
  setEventLogOn(false);
}

TEST(PhotosDBIndex, LiveVideoKeys) {
  EXPECT_EQ(liveVideoKey("DCIM/100APPLE/IMG_0002.JPG"), "DCIM/100APPLE/IMG_0002.MOV");
  EXPECT_EQ(liveVideoKey("DCIM/100APPLE/img_0002.heic"), "DCIM/100APPLE/img_0002.MOV");
  EXPECT_EQ(liveVideoKey("DCIM/100.APPLE/IMG_0002"), "");
}

TEST(PhotosDBIndex, CloudNames) {
  testing::scopedEnv env;
  env.set("TZ", "UTC");
  ::tzset();
  photoDBMeta m;
  m.TakenMs = int64_t{1685620800} * 1000;  // 2023-06-01 12:00:00 UTC
  auto a = cloudAssetFrom("DCIM/100APPLE/0A1B2C3D-0000-4000-8000-00000000000A.heic", m);
  EXPECT_EQ(a.Name, "iCloud-20230601-120000.heic");
  EXPECT_EQ(a.ID, "/DCIM/100APPLE/0A1B2C3D-0000-4000-8000-00000000000A.heic");
  EXPECT_EQ(a.Kind, kindPhoto);
  a = cloudAssetFrom("DCIM/100APPLE/0A1B2C3D-0000-4000-8000-00000000000A.heic", photoDBMeta{});
  EXPECT_EQ(a.Name, "iCloud.heic");
  a = cloudAssetFrom("DCIM/100APPLE/IMG_0009.Mov", photoDBMeta{});
  EXPECT_EQ(a.Name, "IMG_0009.Mov");
  EXPECT_EQ(a.Kind, kindVideo);
  EXPECT_TRUE(isUUIDFileName("0a1b2c3d-0000-4000-8000-00000000000a"));
  EXPECT_FALSE(isUUIDFileName("0A1B2C3D-0000-4000-8000-00000000000G.heic"));
  EXPECT_FALSE(isUUIDFileName("0A1B2C3D00000-4000-8000-00000000000A.heic"));
}

TEST(PhotosDBIndex, MissingCountCloudListAndGuard) {
  photoMetaIndex index;
  photoDBMeta trashed;
  trashed.Trashed = true;
  index["DCIM/100APPLE/IMG_0001.HEIC"] = {};
  index["DCIM/100APPLE/IMG_0007.JPG"] = trashed;
  photoDBMeta older, newer;
  older.TakenMs = 1000;
  newer.TakenMs = 2000;
  index["DCIM/100APPLE/B.heic"] = older;
  index["DCIM/100APPLE/A.heic"] = older;
  index["DCIM/100APPLE/C.heic"] = newer;
  auto c = checkAgainstDCIM(index, dcimKeys{"DCIM/100APPLE/IMG_0001.HEIC"});
  EXPECT_EQ(c.missing, 4);
  ASSERT_EQ(c.cloud.size(), 3u);  // the trashed item is missing but not in the cloud
  EXPECT_EQ(c.cloud[0].Name, "C.heic");
  EXPECT_EQ(c.cloud[1].Name, "A.heic");
  EXPECT_EQ(c.cloud[2].Name, "B.heic");
  EXPECT_FALSE(c.guard);

  // Guard: F files, of which `matched` are in an index of `matched` + `extra` entries.
  struct tc {
    int files, matched, extra;
    bool fails;
  };
  for (auto t : {tc{150, 10, 0, false}, tc{300, 140, 0, true}, tc{0, 0, 5, false}, tc{1, 0, 5, true},
                 tc{300, 150, 1000, false}}) {
    photoMetaIndex idx;
    dcimKeys files;
    for (int i = 0; i < t.files; ++i) files.insert("DCIM/100APPLE/F" + std::to_string(i));
    for (int i = 0; i < t.matched; ++i) idx["DCIM/100APPLE/F" + std::to_string(i)] = {};
    for (int i = 0; i < t.extra; ++i) idx["DCIM/100APPLE/X" + std::to_string(i)] = {};
    auto r = checkAgainstDCIM(idx, files);
    EXPECT_EQ(static_cast<bool>(r.guard), t.fails) << t.files << " files, " << t.matched << " matched";
    if (t.fails) {
      EXPECT_EQ(r.guard.text(), fmt::format("the photo library does not match this device: {} assets in the "
                                            "library for {} files on disk",
                                            t.matched + t.extra, t.files));
    }
  }
}

// The roll builder's library matches the roll it describes.
TEST(PhotosDBIndex, SimulatedRollLibraryMatchesItsFiles) {
  tempDir dir;
  std::string cmd = std::string("/usr/bin/python3 ") + LUMENBOX_SOURCE_DIR +
                    "/tests/sim/build_roll.py --small --no-thumbs --files 40 --live-pairs 3 --edits 2 --cloud 2 "
                    "--trashed 1 --out '" + dir.path() + "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto manifest = nlohmann::json::parse(readAll(dir / ".roll.json"), nullptr, false);
  ASSERT_FALSE(manifest.is_discarded());
  auto a = loadLocal(dir / "PhotoData/Photos.sqlite");
  ASSERT_TRUE(a) << a.error().text();
  auto index = a->index();
  int stills = 0;
  for (const auto& f : manifest["files"]) {
    std::string key = f["path"];
    ASSERT_TRUE(index.contains(key)) << key;
    const photoDBMeta& m = index.at(key);
    EXPECT_EQ(m.Size, f["size"].get<int64_t>()) << key;
    // A Live Photo clip is written just after its still and takes the still's time.
    const bool clipOfStill = f["kind"] == "video" && f.contains("live_pair");
    if (!clipOfStill) {
      EXPECT_EQ(m.TakenMs / 1000, static_cast<int64_t>(f["mtime"].get<double>())) << key;
    }
    if (f.contains("edited")) {
      EXPECT_EQ(m.EditedSize, f["edited"]["size"].get<int64_t>()) << key;
    }
    if (f["kind"] == "photo" && f.contains("live_pair")) {
      ++stills;
      EXPECT_EQ(m.KindSubtype, 2) << key;
      const photoDBMeta& clip = index.at(f["live_pair"].get<std::string>());
      EXPECT_EQ(clip.DurationMs, 2500);
    }
    if (f.contains("albums") && !f["albums"].empty()) {
      std::vector<std::string> want = f["albums"];
      std::sort(want.begin(), want.end());
      EXPECT_EQ(m.Albums, want) << key;
    }
  }
  EXPECT_EQ(stills, 3);
  EXPECT_EQ(a->liveStills, 3);
  dcimKeys files;
  for (const auto& f : manifest["files"]) files.insert(f["path"].get<std::string>());
  auto c = checkAgainstDCIM(index, files);
  EXPECT_EQ(c.missing, 3);
  EXPECT_EQ(c.cloud.size(), 2u);
  EXPECT_FALSE(c.guard);
}

}  // namespace
}  // namespace lumen
