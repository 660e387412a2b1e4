// Snapshots of the Photos library index: where they live, when they answer,
// and that a library that changed (also through its write-ahead log, which
// leaves the header's change counter alone) is read again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "frame/folders.h"
#include "library/photosdb_load.h"
#include "sqlite_fixture.h"

namespace lumen {
namespace {

using testing::localReader;
using testing::readAll;
using testing::runSQLite;
using testing::scopedEnv;
using testing::tempDir;
using testing::writeAll;

// These tests save a photo index under a private cache folder and ask for it back, first with the
// identity it was saved under and then with one part altered. An identity joins values from the
// database header with the main file's size and time, and a hit needs all of them and the serial
// to agree. The later tests run the whole loader over databases made by sqlite3, where localSource
// supplies both the bytes and the stamp from a local file. They look at fromSnapshot and saved to
// see which way the loader went.
photoDBIdentity someIdentity() { return photoDBIdentity{sqliteIdent{4096, 120, 7}, photoDBFileStamp{491520, 1000}}; }

// One entry has fields set and the other is wholly default, so the equality check after loading
// covers both a filled and an empty record.
photoMetaIndex someIndex() {
  photoMetaIndex idx;
  photoDBMeta m;
  m.Width = 4032;
  m.Albums = {"Family", "Trip"};
  m.Size = 1234;
  idx["DCIM/100APPLE/IMG_0001.HEIC"] = m;
  idx["DCIM/100APPLE/IMG_0002.MOV"] = photoDBMeta{};
  return idx;
}

// gtest builds a new fixture object for each test, so SetUp points the cache at that test's own
// dir before the body runs.
class PhotosDBSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_CACHE_HOME", dir / "cache");
    env.set("DROVELIN_DEBUG", "0");
  }
  scopedEnv env;
  tempDir dir;
};

TEST_F(PhotosDBSnapshot, PathIsTheSerialsSHA1) {
  // The digest is a literal and not computed here, so a change to the hashing or the folder
  // layout, which would orphan saved snapshots, fails the test. The dash is hashed too: 8 + 1 + 16
  // = 25 bytes.
  EXPECT_EQ(photoDBCachePath("00008110-000A1B2C3D4E5F6A"),
            dir / "cache/LumenBox/photosdb/" + std::string("26f163c978b501e9e0b7c35813b388094ab3c696") + ".json")
      << "expected the SHA-1 of the 25 serial bytes";
}

TEST_F(PhotosDBSnapshot, HitAndMissRules) {
  const std::string serial = "SERIAL1";
  const auto id = someIdentity();
  savePhotoDBDiskCache(serial, id, someIndex());
  const std::string path = photoDBCachePath(serial);
  ASSERT_TRUE(std::filesystem::exists(path));

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(photoDBCacheDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = readAll(path);
  // This compares text, so it pins the order of the keys as well as the values 4096, 120 and 7
  // from someIdentity.
  EXPECT_TRUE(text.starts_with(R"({"v":1,"serial":"SERIAL1","page_size":4096,"pages":120,"change":7,)")) << text;
  EXPECT_NE(text.back(), '\n');

  auto hit = loadPhotoDBDiskCache(serial, id);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, someIndex());

  struct tc {
    const char* name;
    std::function<void(photoDBIdentity&, std::string&)> change;
  };
  // Each row changes a single part, so a part left out of the comparison shows up under its own
  // name.
  const std::vector<tc> misses = {
      {"change counter one more", [](photoDBIdentity& i, std::string&) { i.ident.Change++; }},
      {"page count", [](photoDBIdentity& i, std::string&) { i.ident.Pages++; }},
      {"page size", [](photoDBIdentity& i, std::string&) { i.ident.PageSize = 1024; }},
      {"main file size", [](photoDBIdentity& i, std::string&) { i.file.size += 4096; }},
      {"main file time", [](photoDBIdentity& i, std::string&) { i.file.mtimeNs++; }},
      {"other serial", [](photoDBIdentity&, std::string& s) { s = "SERIAL2"; }},
      {"no serial", [](photoDBIdentity&, std::string& s) { s.clear(); }},
  };
  for (const auto& m : misses) {
    // Fresh copies for each row keep the changes from adding up.
    photoDBIdentity other = id;
    std::string s = serial;
    m.change(other, s);
    EXPECT_FALSE(loadPhotoDBDiskCache(s, other)) << m.name;
  }
  // A mismatch is a plain miss and leaves the file in place, unlike the damaged files in the next
  // test.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(PhotosDBSnapshot, DamagedAndNewerFiles) {
  const auto id = someIdentity();
  savePhotoDBDiskCache("S", id, someIndex());
  const std::string path = photoDBCachePath("S");
  std::string good = readAll(path);

  // A newer format is left alone.
  std::string newer = good;
  // Both strings are five characters long and only the version digit differs, so the text stays
  // valid JSON and the version alone causes the miss.
  newer.replace(newer.find("\"v\":1"), 5, "\"v\":2");
  writeAll(path, newer);
  EXPECT_FALSE(loadPhotoDBDiskCache("S", id));
  EXPECT_TRUE(std::filesystem::exists(path));

  // The last text carries the same identity as someIdentity, so its refusal has to come from the
  // string "wide" inside the assets and not from a mismatch.
  for (std::string bad : {std::string("{not json"), good.substr(0, good.size() / 2),
                          std::string(R"({"v":1,"serial":"S","page_size":4096,"pages":-1})"),
                          std::string(R"({"v":1,"serial":"S","page_size":4096,"pages":120,"change":7,)"
                                      R"("file_size":491520,"file_mtime_ns":1000,"assets":{"k":{"w":"wide"}},)"
                                      R"("saved_at":0})")}) {
    // The file is written anew in each round because the round before ended with its removal.
    writeAll(path, bad);
    EXPECT_FALSE(loadPhotoDBDiskCache("S", id)) << bad;
    EXPECT_FALSE(std::filesystem::exists(path)) << "an unreadable snapshot is removed: " << bad;
  }

  // An empty index is never saved.
  savePhotoDBDiskCache("EMPTY", id, photoMetaIndex{});
  EXPECT_FALSE(std::filesystem::exists(photoDBCachePath("EMPTY")));
}

TEST_F(PhotosDBSnapshot, PrivateFolderWithoutACacheFolder) {
  env.set("TMPDIR", dir.path());
  const std::string user = dir / ("LumenBox-" + std::to_string(::geteuid()));
  EXPECT_EQ(photoDBCacheDirFor(""), user + "/photosdb");
  auto made = makePhotoDBCacheDir("");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, user + "/photosdb");
  for (const std::string& d : {user, *made}) {
    struct stat st{};
    // lstat describes the entry itself, so a link to a private folder could not pass for one.
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // Others' access to an existing folder is taken away.
  ASSERT_EQ(::chmod(user.c_str(), 0755), 0);
  ASSERT_TRUE(makePhotoDBCacheDir(""));
  struct stat st{};
  ASSERT_EQ(::lstat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted where the per-user folder goes is refused.
  std::filesystem::remove_all(user);
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", user);
  made = makePhotoDBCacheDir("");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("is not a folder"), std::string::npos) << made.error().text();
  // The target must stay empty: the refusal has to come before photosdb is created through the
  // link.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// The loader over a local file: its size and time stand for the phone's file info.
photoDBSource localSource(const std::string& db, std::string serial = "LOCAL") {
  photoDBSource s;
  s.serial = std::move(serial);
  s.readAt = localReader(db);
  // The path is captured by value because the lambda outlives this function's parameters.
  s.stamp = [db]() -> Result<photoDBFileStamp> {
    struct stat st{};
    if (::stat(db.c_str(), &st) != 0) return fail(newError("no file"));
    // The cast comes before the multiplication so that the product is 64 bits wide: 2 s and 5 ns
    // give 2000000005.
    return photoDBFileStamp{st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  };
  return s;
}

// Row 5 becomes DCIM/100APPLE/IMG_0005.JPG once folder and name are joined, which is the key
// looked up below. All 200 rows start with width 100.
constexpr const char* kLibrary = R"(
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZWIDTH INTEGER, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200)
INSERT INTO ZASSET SELECT x, 100, 'DCIM/100APPLE', printf('IMG_%04d.JPG', x) FROM n;
)";

sqliteIdent headerOf(const std::string& db) {
  sqliteIdent id;
  // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(readSQLiteIdent(localReader(db), id));
  return id;
}

TEST_F(PhotosDBSnapshot, ChangeThroughTheLogWithTheSameCounterIsAMiss) {
  std::string db = dir / "Photos.sqlite";
  runSQLite(db, std::string("PRAGMA journal_mode=WAL;\n") + kLibrary);
  auto first = loadPhotoDB(Context::background(), localSource(db));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->fromSnapshot);
  EXPECT_TRUE(first->saved);
  // This hit on the unchanged file shows that the later miss is due to the edit.
  auto again = loadPhotoDB(Context::background(), localSource(db));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->fromSnapshot);

  // The phone edits through its write-ahead log and checkpoints: the
  // header's change counter and page count stay as they were.
  const sqliteIdent before = headerOf(db);
  // The checkpoint moves the edit into the main file, the only one localReader opens. Without it
  // the new width could stay in the log.
  runSQLite(db, "UPDATE ZASSET SET ZWIDTH = 200 WHERE Z_PK = 5;\nPRAGMA wal_checkpoint(TRUNCATE);\n");
  ASSERT_EQ(headerOf(db), before) << "the fixture must keep the header identity";
  auto after = loadPhotoDB(Context::background(), localSource(db));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->fromSnapshot);
  EXPECT_EQ(after->index->at("DCIM/100APPLE/IMG_0005.JPG").Width, 200);
}

TEST_F(PhotosDBSnapshot, LibraryChangedDuringTheReadIsUsedButNotSaved) {
  std::string db = dir / "Photos.sqlite";
  runSQLite(db, kLibrary);
  photoDBSource src = localSource(db);
  // The original reader is kept because src.readAt is replaced next; calling src.readAt from
  // inside the replacement would recurse.
  auto plain = src.readAt;
  int reads = 0;
  // After the identity read, the library is written to by another program.
  src.readAt = [&](int64_t off, int len) -> Result<std::string> {
    // Testing for exactly 2 runs the insert once. A repeat would violate the primary key on 999
    // and fail the test.
    if (++reads == 2) runSQLite(db, "INSERT INTO ZASSET VALUES (999, 1, 'DCIM/100APPLE', 'IMG_0999.JPG');\n");
    return plain(off, len);
  };
  auto r = loadPhotoDB(Context::background(), src);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->fromSnapshot);
  EXPECT_FALSE(r->saved);
  // LOCAL is the default serial of localSource, so this is the path a save would have used.
  EXPECT_FALSE(std::filesystem::exists(photoDBCachePath("LOCAL")));
  EXPECT_FALSE(r->index->empty());
}

TEST_F(PhotosDBSnapshot, NoLibraryFailsTheLoad) {
  // Both the stamp and the read function fail here, as sqlite3 was never run to create the file.
  auto r = loadPhotoDB(Context::background(), localSource(dir / "absent.sqlite"));
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace lumen
