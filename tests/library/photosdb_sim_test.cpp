// The Photos library index through the simulated phone: PhotoMeta and the
// flat listing read /PhotoData/Photos.sqlite over AFC, share one load,
// reuse snapshots across sessions, and keep working without a usable
// library (none, one of another schema, one that belongs to other files).
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/stream.h"
#include "library/device_afc.h"
#include "library/photosdb_load.h"
#include "sim_device.h"
#include "sim_process.h"
#include "sqlite_fixture.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;
using testing::runSQLite;

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F71";

struct libraryPhone {
  std::unique_ptr<SimPhone> sim;
  nlohmann::json manifest;
  std::map<std::string, nlohmann::json> files;  // by library key

  explicit libraryPhone(const std::vector<std::string>& buildArgs) {
    SimOptions o;
    o.scenario = fmt::format(
        R"({{"phones": [{{"UDID": "{}", "media_root": "media",
            "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
        kUDID);
    sim = std::make_unique<SimPhone>(std::move(o));
    manifest = nlohmann::json::parse(sim->buildRollHere("media", buildArgs));
    for (const auto& f : manifest["files"]) files[f["path"].get<std::string>()] = f;
    useSimPhone(*sim);
  }
  ~libraryPhone() { setSystemPairRecordDir(""); }

  std::string db() const { return sim->path("media/PhotoData/Photos.sqlite"); }
  std::shared_ptr<afcDevice> open(Clock& clock = systemClock()) { return openSimDevice(clock); }

  std::map<std::string, DirEntry> flatListing(afcDevice& d) {
    std::map<std::string, DirEntry> out;
    auto n = d.ListAllStream(Context::background(), [&](const DirEntry& e, int, int) -> Result<> {
      out[libraryKey(e.Path)] = e;
      return ok();
    });
    EXPECT_TRUE(n) << n.error().text();
    return out;
  }
};

const std::vector<std::string> kArgs = {"--rolls", "2", "--files", "60", "--small", "--no-thumbs", "--live-pairs",
                                        "3", "--edits", "2", "--cloud", "2", "--trashed", "1"};

TEST(PhotosDBSim, PhotoMetaReadsTheLibraryOverAFC) {
  libraryPhone p(kArgs);
  auto d = p.open();
  ASSERT_TRUE(d);
  auto meta = d->PhotoMeta(Context::background());
  ASSERT_TRUE(meta) << meta.error().text();
  const photoMetaIndex& idx = **meta;
  int favourites = 0, withAlbums = 0, adjusted = 0, clips = 0;
  for (const auto& [key, f] : p.files) {
    ASSERT_TRUE(idx.contains(key)) << key;
    const photoDBMeta& m = idx.at(key);
    EXPECT_EQ(m.Size, f["size"].get<int64_t>()) << key;
    if (f.value("favorite", false)) {
      ++favourites;
      EXPECT_TRUE(m.Favorite) << key;
    }
    if (f.contains("albums") && !f["albums"].empty()) {
      ++withAlbums;
      std::vector<std::string> want = f["albums"];
      std::sort(want.begin(), want.end());
      EXPECT_EQ(m.Albums, want) << key;
    }
    if (f.contains("edited")) {
      ++adjusted;
      EXPECT_TRUE(m.Adjusted) << key;
      EXPECT_EQ(m.EditedSize, f["edited"]["size"].get<int64_t>()) << key;
    }
    if (f["kind"] == "video" && f.contains("live_pair")) {
      ++clips;
      EXPECT_EQ(m.DurationMs, 2500) << key;
      EXPECT_EQ(m.Width, 480) << key;
    }
  }
  EXPECT_GT(withAlbums, 0);
  EXPECT_EQ(adjusted, 2);
  EXPECT_EQ(clips, 3);
  (void)favourites;

  // Cloud-only items and the trashed one have no file.
  EXPECT_EQ(d->PhotoMetaMissing(), 3);
  auto cloud = d->PhotoMetaCloud();
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_GE(cloud[0].Taken, cloud[1].Taken);
  for (const auto& c : cloud) {
    EXPECT_TRUE(c.Name.starts_with("iCloud-")) << c.Name;
    EXPECT_TRUE(c.Name.ends_with(".HEIC")) << c.Name;
  }

  // A view forwards to the session and hands out the same shared index.
  auto again = d->mainView()->PhotoMeta(Context::background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), meta->get());
  d->Close();
}

TEST(PhotosDBSim, FlatListingTakesSizesAndTimesFromTheLibrary) {
  libraryPhone p(kArgs);
  // Shift every creation time by a day in the library: a listing that shows
  // the shifted time took it from the library, not from a stat.
  runSQLite(p.db(), "UPDATE ZASSET SET ZDATECREATED = ZDATECREATED + 86400;\n");
  auto d = p.open();
  ASSERT_TRUE(d);
  auto listed = p.flatListing(*d);
  ASSERT_EQ(listed.size(), p.files.size());
  for (const auto& [key, e] : listed) {
    const auto& f = p.files.at(key);
    EXPECT_EQ(e.Size, f["size"].get<int64_t>()) << key;
    const bool clip = f["kind"] == "video" && f.contains("live_pair");
    if (!clip) {
      auto want = std::chrono::milliseconds(static_cast<int64_t>((f["mtime"].get<double>() + 86400) * 1000));
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(e.ModTime.time_since_epoch()), want) << key;
    }
    EXPECT_EQ(e.BirthTime, WallTime{}) << key << ": filled from the library, no stat";
    if (f.contains("edited")) EXPECT_EQ(e.EditedSize, f["edited"]["size"].get<int64_t>()) << key;
  }
  // The size cache holds the library's sizes.
  for (const auto& [key, f] : p.files) {
    EXPECT_EQ(d->listings().knownSize("/" + key), f["size"].get<int64_t>()) << key;
  }
  d->Close();
}

// Without a usable library every listing still works from stats.
TEST(PhotosDBSim, ListingsWorkWithoutAUsableLibrary) {
  struct tc {
    const char* name;
    std::function<void(libraryPhone&)> spoil;
    std::string metaError;  // part of PhotoMeta's error
  };
  const std::vector<tc> cases = {
      {"no database", [](libraryPhone& p) { fs::remove(p.db()); }, ""},
      {"not a database", [](libraryPhone& p) { testing::writeAll(p.db(), std::string(8192, 'x')); },
       "not a SQLite 3 database"},
      {"suspect schema",
       [](libraryPhone& p) {
         fs::remove(p.db());
         runSQLite(p.db(), "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR);\n");
       },
       "ZASSET is missing ZDIRECTORY/ZFILENAME (iOS schema changed?)"},
      {"another phone's library",
       [](libraryPhone& p) {
         runSQLite(p.db(), "UPDATE ZASSET SET ZDIRECTORY = 'DCIM/999OTHER';\n");
       },
       "the photo library does not match this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    libraryPhone p({"--rolls", "2", "--files", "30", "--small", "--no-thumbs", "--edits", "2"});
    c.spoil(p);
    auto d = p.open();
    ASSERT_TRUE(d);
    auto listed = p.flatListing(*d);
    ASSERT_EQ(listed.size(), p.files.size());
    for (const auto& [key, e] : listed) {
      const auto& f = p.files.at(key);
      EXPECT_EQ(e.Size, f["size"].get<int64_t>()) << key;
      EXPECT_NE(e.BirthTime, WallTime{}) << key << ": from a stat";
      if (f.contains("edited")) EXPECT_EQ(e.EditedID, "/" + f["edited"]["path"].get<std::string>()) << key;
    }
    auto meta = d->PhotoMeta(Context::background());
    ASSERT_FALSE(meta);
    EXPECT_NE(meta.error().text().find(c.metaError), std::string::npos) << meta.error().text();
    EXPECT_EQ(d->PhotoMetaMissing(), 0);
    EXPECT_TRUE(d->PhotoMetaCloud().empty());
    d->Close();
  }
}

// The DCIM walk reads every name that is not a photo or video as a roll
// folder; when the phone refuses one, only the missing count and the
// cloud list are given up.
TEST(PhotosDBSim, FailedDCIMWalkDropsOnlyTheCloudList) {
  libraryPhone p(kArgs);
  testing::writeAll(p.sim->path("media/DCIM/notes.txt"), "not a folder");
  auto d = p.open();
  ASSERT_TRUE(d);
  auto meta = d->PhotoMeta(Context::background());
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_FALSE((*meta)->empty());
  EXPECT_EQ(d->PhotoMetaMissing(), 0);
  EXPECT_TRUE(d->PhotoMetaCloud().empty());
  EXPECT_FALSE(d->listings().dcimCachedSet());
  d->Close();
}

TEST(PhotosDBSim, RowsOnlyInTheWriteAheadLogAreStatted) {
  libraryPhone p({"--rolls", "1", "--files", "30", "--small", "--no-thumbs", "--live-pairs", "0", "--wal", "4"});
  ASSERT_TRUE(fs::exists(p.db() + "-wal"));
  auto d = p.open();
  ASSERT_TRUE(d);
  auto meta = d->listings().photoDBIndex(Context::background());
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ((*meta)->size(), 26u);  // the main file alone
  auto listed = p.flatListing(*d);
  ASSERT_EQ(listed.size(), 30u);
  int statted = 0;
  for (const auto& [key, e] : listed) {
    EXPECT_EQ(e.Size, p.files.at(key)["size"].get<int64_t>()) << key;
    if ((*meta)->contains(key)) {
      EXPECT_EQ(e.BirthTime, WallTime{}) << key;
    } else {
      ++statted;
      EXPECT_NE(e.BirthTime, WallTime{}) << key;
    }
  }
  EXPECT_EQ(statted, 4);
  EXPECT_TRUE(fs::exists(p.db() + "-wal")) << "the log is never touched";
  d->Close();
}

TEST(PhotosDBSim, ConcurrentCallersShareOneLoad) {
  libraryPhone p({"--rolls", "1", "--files", "40", "--small", "--no-thumbs"});
  auto d = p.open();
  ASSERT_TRUE(d);
  photoMetaIndexPtr a, b;
  {
    std::jthread t1([&] { a = d->listings().photoDBIndex(Context::background()).value_or(nullptr); });
    std::jthread t2([&] { b = d->listings().photoDBIndex(Context::background()).value_or(nullptr); });
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());  // two loads would give two indexes
  d->Close();
}

TEST(PhotosDBSim, SnapshotServesTheNextSessionUntilTheLibraryChanges) {
  libraryPhone p({"--rolls", "1", "--files", "40", "--small", "--no-thumbs"});
  auto d = p.open();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->PhotoMeta(Context::background()));
  const std::string serial = d->Info().SerialNumber;
  ASSERT_FALSE(serial.empty());
  d->Close();
  const std::string snap = photoDBCachePath(serial);
  ASSERT_TRUE(fs::exists(snap)) << snap;
  EXPECT_EQ(fs::path(snap).parent_path(), fs::path(p.sim->path("home/.cache/LumenBox/photosdb")));

  // Mark the snapshot: the next session's index comes from it.
  std::string text = testing::readAll(snap);
  auto j = nlohmann::ordered_json::parse(text);
  const std::string key = p.files.begin()->first;
  j["assets"][key]["w"] = 4321;
  testing::writeAll(snap, j.dump());
  d = p.open();
  ASSERT_TRUE(d);
  auto meta = d->PhotoMeta(Context::background());
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)->at(key).Width, 4321);
  d->Close();

  // A change to the library makes it a miss, and the new read replaces it.
  runSQLite(p.db(), "UPDATE ZASSET SET ZFAVORITE = 1;\n");
  d = p.open();
  ASSERT_TRUE(d);
  meta = d->PhotoMeta(Context::background());
  ASSERT_TRUE(meta);
  EXPECT_NE((*meta)->at(key).Width, 4321);
  EXPECT_TRUE((*meta)->at(key).Favorite);
  d->Close();
}

// A lane whose peer has hung up: its first request fails.
afcConn brokenLane() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  return std::make_shared<afcClient>(std::make_shared<SocketStream>(sv[0]));
}

TEST(PhotosDBSim, PageBatchOverLanes) {
  libraryPhone p({"--rolls", "1", "--files", "1500", "--small", "--no-thumbs"});
  auto d = p.open();
  ASSERT_TRUE(d);
  const std::string local = testing::readAll(p.db());
  const int ps = 4096;
  ASSERT_GE(local.size(), 50u * ps);
  std::vector<uint32_t> pages;
  for (uint32_t i = 1; i <= 50; ++i) pages.push_back(i);
  auto lanes = d->session().statLanes();
  ASSERT_GE(lanes.size(), 3u);
  lanes.resize(3);
  auto got = dbPageBatch(Context::background(), lanes, kPhotosDBPath, pages, ps);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 50u);
  for (uint32_t pg : pages) EXPECT_EQ(got->at(pg), local.substr((pg - 1) * ps, ps)) << pg;

  // One failing lane fails the whole batch, even when the others finished.
  lanes.push_back(brokenLane());
  auto bad = dbPageBatch(Context::background(), lanes, kPhotosDBPath, pages, ps);
  EXPECT_FALSE(bad);
  // A cancelled context ends it with the context's error.
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  lanes.pop_back();
  bad = dbPageBatch(ctx, lanes, kPhotosDBPath, pages, ps);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), errCanceled()));
  EXPECT_TRUE(dbPageBatch(Context::background(), lanes, kPhotosDBPath, {}, ps)->empty());
  d->Close();
}

}  // namespace
}  // namespace lumen
