// DCIM listings of a session against the simulated phone, on a camera roll
// made by build_roll.py (two rolls, a few hundred files, edits and Live
// Photo pairs): the flat listing, ListDir and Scan match the tree and its
// manifest; extra lanes that fail mid-layer lose nothing; the Photos library
// index replaces stats; a roll the phone refuses is left out; the DCIM key
// set, stamps, stream windows and the scan depth limit.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/stream.h"
#include "library/backup_order.h"
#include "library/device_afc.h"
#include "sim_device.h"
#include "sim_process.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";

// One file of the builder's manifest.
struct rollFile {
  std::string path;  // device path
  int64_t size = 0;
  double mtime = 0;
  std::string kind;
  std::string roll;
  std::string edited, adjust;  // device paths, empty when none
  int64_t adjustSize = 0;
  int64_t editedSize = 0;
  std::string livePair;
};

struct phoneRoll {
  std::unique_ptr<SimPhone> sim;
  std::map<std::string, rollFile> files;  // by device path

  // `extra` goes into the phone object of the scenario.
  explicit phoneRoll(const std::vector<std::string>& buildArgs, const std::string& extra = "",
                     std::vector<std::pair<std::string, std::string>> more = {}) {
    SimOptions o;
    o.scenario = fmt::format(
        R"({{"phones": [{{"UDID": "{}", "device_id": 7, "media_root": "media",
            "paired": {{"pair_record_out": "pr.plist"}}{}}}]}})",
        kUDID, extra);
    o.files = std::move(more);
    sim = std::make_unique<SimPhone>(std::move(o));
    if (!buildArgs.empty()) {
      auto manifest = nlohmann::json::parse(sim->buildRollHere("media", buildArgs));
      for (const auto& f : manifest["files"]) {
        rollFile r;
        r.path = "/" + f["path"].get<std::string>();
        r.size = f["size"];
        r.mtime = f["mtime"];
        r.kind = f["kind"];
        r.roll = f["roll"];
        if (f.contains("edited")) {
          r.edited = "/" + f["edited"]["path"].get<std::string>();
          r.editedSize = f["edited"]["size"];
        }
        if (f.contains("adjustments")) {
          r.adjust = "/" + f["adjustments"]["path"].get<std::string>();
          r.adjustSize = f["adjustments"]["size"];
        }
        if (f.contains("live_pair")) r.livePair = "/" + f["live_pair"].get<std::string>();
        files[r.path] = r;
      }
    }
    useSimPhone(*sim);
  }
  ~phoneRoll() { setSystemPairRecordDir(""); }

  std::shared_ptr<afcDevice> open(Clock& clock = systemClock()) {
    return openSimDevice(clock);
  }

  // Requests per AFC operation over every connection that has closed.
  std::map<std::string, int> requests() const {
    std::map<std::string, int> out;
    for (const auto& line : sim->events("afc.disconnect")) {
      auto j = nlohmann::json::parse(line);
      for (auto& [op, n] : j["requests"].items()) out[op] += n.get<int>();
    }
    return out;
  }
};

const std::vector<std::string> kRollArgs = {"--rolls", "2", "--files", "300", "--small", "--edits", "5",
                                            "--live-pairs", "4", "--no-thumbs", "--no-sqlite"};

WallTime wallOfSeconds(double s) {
  return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(s))};
}

// The listed time and the manifest's float time agree to the microsecond.
void expectSameTime(WallTime got, double want, const std::string& what) {
  auto diff = std::chrono::abs(got - wallOfSeconds(want));
  EXPECT_LT(diff, std::chrono::microseconds(2)) << what;
}

// A lane whose peer has already hung up: its first request fails and the
// lane is dead from then on.
afcConn brokenLane() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  return std::make_shared<afcClient>(std::make_shared<SocketStream>(sv[0]));
}

void expectEditFields(const DirEntry& e, const rollFile& f) {
  EXPECT_TRUE(e.editChecked) << e.Path;
  EXPECT_EQ(e.EditedID, f.edited) << e.Path;
  EXPECT_EQ(e.EditedSize, f.editedSize) << e.Path;
  EXPECT_EQ(e.AdjustID, f.adjust) << e.Path;
  EXPECT_EQ(e.AdjustSize, f.adjustSize) << e.Path;
}

TEST(DCIMListing, FlatListingMatchesTheRollAndItsEdits) {
  phoneRoll p(kRollArgs);
  auto d = p.open();
  ASSERT_TRUE(d);
  std::vector<DirEntry> got;
  std::vector<int> indexes;
  auto n = d->ListAllStream(Context::background(), [&](const DirEntry& e, int i, int) -> Result<> {
    got.push_back(e);
    indexes.push_back(i);
    return ok();
  });
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, static_cast<int>(p.files.size()));
  ASSERT_EQ(got.size(), p.files.size());
  for (int i = 0; i < *n; ++i) EXPECT_EQ(indexes[static_cast<size_t>(i)], i);

  int edited = 0;
  for (const auto& e : got) {
    ASSERT_TRUE(p.files.contains(e.Path)) << e.Path;
    const rollFile& f = p.files.at(e.Path);
    EXPECT_EQ(e.ID, e.Path);
    EXPECT_EQ(e.Size, f.size) << e.Path;
    EXPECT_EQ(e.Kind.value, f.kind) << e.Path;
    expectSameTime(e.ModTime, f.mtime, e.Path);
    expectEditFields(e, f);
    if (!e.EditedID.empty()) ++edited;
  }
  EXPECT_EQ(edited, 5);

  // The most recently changed roll first, each roll in listing order.
  const std::string firstRoll = got.front().Path.substr(0, got.front().Path.rfind('/'));
  EXPECT_EQ(firstRoll, "/DCIM/101APPLE");
  auto rollEnd = std::find_if(got.begin(), got.end(), [&](const DirEntry& e) { return !e.Path.starts_with(firstRoll); });
  std::vector<DirEntry> first(got.begin(), rollEnd);
  std::vector<DirEntry> sorted = first;
  sortEntries(sorted);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].Path, sorted[i].Path);

  // The stamp is the newest roll's time, and the key set holds every file.
  WallTime newest{};
  dcimKeys keys;
  for (const auto& [path, f] : p.files) {
    newest = std::max(newest, wallOfSeconds(f.mtime));
    keys.insert(path.substr(1));
  }
  EXPECT_LT(std::chrono::abs(d->FlatStamp() - newest), std::chrono::microseconds(2));
  auto set = d->listings().dcimCachedSet();
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, keys);
  EXPECT_EQ(d->listings().dcimFingerprint(), dcimFingerprintOf(keys));
  // Sizes seen by the listing answer without a request.
  EXPECT_EQ(d->listings().knownSize(got.front().Path), got.front().Size);
  EXPECT_EQ(*d->mainView()->fileSizeAt(got.front().Path), got.front().Size);
  d->Close();
}

// A roll the phone refuses to list is left out and the other rolls are
// listed whole, with their edits; no key set is stored, since one without
// that roll would make its library items look cloud-only. When the phone
// refuses every roll, the listing fails with the phone's answer.
TEST(DCIMListing, FlatListingLeavesOutARollThePhoneRefuses) {
  const std::string refuse =
      R"(, "faults": [{"service": "afc", "kind": "status", "request": "ReadDirectory", "path": "/DCIM/101APPLE",
                      "code": 4}])";
  std::vector<std::string> args = kRollArgs;
  args[1] = "3";
  phoneRoll p(args, refuse);
  auto d = p.open();
  ASSERT_TRUE(d);
  std::vector<DirEntry> got;
  auto n = d->ListAllStream(Context::background(), [&](const DirEntry& e, int, int) -> Result<> {
    got.push_back(e);
    return ok();
  });
  ASSERT_TRUE(n) << n.error().text();
  std::set<std::string> want, listed;
  for (const auto& [path, f] : p.files) {
    if (f.roll != "101APPLE") want.insert(path);
  }
  for (const auto& e : got) {
    listed.insert(e.Path);
    if (p.files.contains(e.Path)) expectEditFields(e, p.files.at(e.Path));
  }
  ASSERT_FALSE(want.empty());
  EXPECT_LT(want.size(), p.files.size());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(*n, static_cast<int>(want.size()));
  EXPECT_FALSE(d->listings().dcimCachedSet());
  d->Close();

  phoneRoll all(args, R"(, "faults": [{"service": "afc", "kind": "status", "request": "ReadDirectory",
                                       "path": "/DCIM/1*", "code": 4}])");
  auto d2 = all.open();
  ASSERT_TRUE(d2);
  auto none = d2->ListAllStream(Context::background(), [](const DirEntry&, int, int) -> Result<> { return ok(); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(as<afcStatusError>(none.error())) << none.error().text();
  EXPECT_NE(none.error().text().find("reading the folder /DCIM/1"), std::string::npos) << none.error().text();
  d2->Close();
}

TEST(DCIMListing, ScanMatchesTheTreeWithEditsOrderAndLivePairs) {
  phoneRoll p(kRollArgs);
  auto d = p.open();
  ASSERT_TRUE(d);
  int lastFolders = 0;
  auto files = d->Scan(Context::background(), "", Filter{},
                       [&](int folders, int, const std::string&) { lastFolders = folders; });
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(lastFolders, 3);  // DCIM and its two rolls
  ASSERT_EQ(files->size(), p.files.size());
  for (const auto& f : *files) {
    ASSERT_TRUE(p.files.contains(f.ID)) << f.ID;
    const rollFile& want = p.files.at(f.ID);
    EXPECT_EQ(f.DevPath, f.ID);
    EXPECT_EQ(f.Size, want.size);
    EXPECT_TRUE(f.editChecked) << f.ID;
    EXPECT_EQ(f.EditedID, want.edited);
    EXPECT_EQ(f.EditedSize, want.editedSize);
    EXPECT_EQ(f.AdjustID, want.adjust);
    EXPECT_EQ(f.AdjustSize, want.adjustSize);
  }
  // Every photo was checked by the listing, so marking costs nothing more
  // and counts the edited ones.
  std::vector<MediaFile> copy = *files;
  EXPECT_EQ(markEdited(Context::background(), *d, copy), 5);

  // Shuffled input gives the same backup order.
  auto ordered = orderForBackup(*files, "/DCIM");
  std::vector<MediaFile> shuffled = *files;
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    auto again = orderForBackup(shuffled, "/DCIM");
    ASSERT_EQ(again.size(), ordered.size());
    for (size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i].ID, ordered[i].ID) << i;
  }

  // The builder's Live Photos pair up by name and time, both ways.
  auto pairs = companionGroups(*files);
  int live = 0;
  for (const auto& [path, f] : p.files) {
    if (f.livePair.empty()) continue;
    ++live;
    ASSERT_TRUE(pairs.contains(path)) << path;
    EXPECT_EQ(pairs.at(path), f.livePair);
    EXPECT_EQ(pairs.at(f.livePair), path);
  }
  EXPECT_EQ(live, 8);  // four pairs, each file naming its partner
  d->Close();
}

TEST(DCIMListing, ExtraLaneFailingMidLayerIsRedoneOnTheMainConnection) {
  // Each reply takes 10 ms, so the main connection is still busy with its
  // first block when the broken lane claims the next one, even when starting
  // a task is slow (a sanitizer build on a loaded machine).
  phoneRoll p(kRollArgs, R"(, "shaping": {"latency_ms": 10})");
  auto d = p.open();
  ASSERT_TRUE(d);
  auto ctx = Context::background();
  std::map<std::string, rollFile> roll;
  for (const auto& [path, f] : p.files) {
    if (f.roll == "101APPLE") roll[path] = f;
  }

  // Each part runs on a fresh session with the main connection and the
  // broken lane alone, so the broken lane surely takes part.
  auto broken = brokenLane();
  d->session().addStatLane(broken);
  auto entries = d->ListDir(ctx, "/DCIM/101APPLE");
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_TRUE(broken->dead());
  ASSERT_EQ(entries->size(), roll.size());
  for (const auto& e : *entries) {
    ASSERT_TRUE(roll.contains(e.Path)) << e.Path;
    EXPECT_EQ(e.Size, roll.at(e.Path).size);
    expectEditFields(e, roll.at(e.Path));
  }
  // The dead lane was dropped, so marking the edits found no extra lane
  // and opened the lanes afresh.
  EXPECT_EQ(d->session().laneOpenings(), 1);
  d->Close();

  // Marking on a broken lane: the photo it took is done on the main connection.
  d = p.open();
  ASSERT_TRUE(d);
  std::vector<DirEntry> again = *entries;
  for (auto& e : again) {
    e.editChecked = false;
    e.EditedID.clear();
    e.AdjustID.clear();
    e.EditedSize = 0;
  }
  broken = brokenLane();
  d->session().addStatLane(broken);
  d->listings().markRollEdited(ctx, "/DCIM/101APPLE", again);
  EXPECT_TRUE(broken->dead());
  for (const auto& e : again) expectEditFields(e, roll.at(e.Path));
  d->Close();

  // The flat listing: a roll the broken lane took is read again on the main
  // connection, and so are the stats of a block it failed on.
  d = p.open();
  ASSERT_TRUE(d);
  broken = brokenLane();
  d->session().addStatLane(broken);
  std::map<std::string, DirEntry> flat;
  auto n = d->ListAllStream(ctx, [&](const DirEntry& e, int, int) -> Result<> {
    flat[e.Path] = e;
    return ok();
  });
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_TRUE(broken->dead());
  ASSERT_EQ(flat.size(), p.files.size());
  for (const auto& [path, e] : flat) {
    EXPECT_EQ(e.Size, p.files.at(path).size) << path;
    expectEditFields(e, p.files.at(path));
  }
  d->Close();

  // Stats by name over a broken lane: its block is stat-ed on the main connection.
  d = p.open();
  ASSERT_TRUE(d);
  broken = brokenLane();
  d->session().addStatLane(broken);
  std::vector<std::string> names;
  for (const auto& [path, f] : roll) names.push_back(path.substr(path.rfind('/') + 1));
  std::vector<afcEntry> stats;
  ASSERT_TRUE(d->listings().statNames(ctx, "/DCIM/101APPLE", names, stats));
  EXPECT_TRUE(broken->dead());
  ASSERT_EQ(stats.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(stats[i].Name, names[i]);
    EXPECT_EQ(stats[i].Size, roll.at("/DCIM/101APPLE/" + names[i]).size) << names[i];
  }
  d->Close();
}

TEST(DCIMListing, MainConnectionFailingMidLayerFailsTheListing) {
  phoneRoll p(kRollArgs);
  auto d = p.open();
  ASSERT_TRUE(d);
  d->session().addStatLane(brokenLane());
  // Only the main connection reaches the phone, so the fault hits it.
  p.sim->control(fmt::format(
      R"({{"cmd": "add_fault", "udid": "{}", "fault": {{"service": "afc", "kind": "close", "request": "GetFileInfo"}}}})",
      kUDID));
  auto entries = d->ListDir(Context::background(), "/DCIM/100APPLE");
  ASSERT_FALSE(entries);
  EXPECT_TRUE(d->session().mainConn()->dead());
  d->Close();
}

TEST(DCIMListing, WithoutExtraLanesOneReadDirListsAFolder) {
  // The phone refuses every AFC start after the session's own.
  phoneRoll p(kRollArgs, R"(, "faults": [{"service": "lockdown", "kind": "refuse_start_service",
                               "service_name": "com.apple.afc", "after": 1}])");
  auto d = p.open();
  ASSERT_TRUE(d);
  auto entries = d->ListDir(Context::background(), "/DCIM/100APPLE");
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_EQ(d->session().extraLaneCount(), 0u);
  size_t inRoll = 0;
  for (const auto& [path, f] : p.files) inRoll += f.roll == "100APPLE";
  ASSERT_EQ(entries->size(), inRoll);
  // 100APPLE has no mutations folder: every photo is checked, no edit.
  for (const auto& e : *entries) {
    EXPECT_EQ(e.Size, p.files.at(e.Path).size);
    EXPECT_TRUE(e.editChecked);
    EXPECT_TRUE(e.EditedID.empty());
  }
  d->Close();
  ASSERT_TRUE(p.sim->waitForEvent("afc.disconnect", std::chrono::seconds(5)));
  // One folder read of the roll and one of its missing mutations folder.
  EXPECT_EQ(p.requests()["ReadDirectory"], 2);
}

TEST(DCIMListing, FlatListingTakesSizesAndTimesFromTheLibraryIndex) {
  phoneRoll p(kRollArgs);
  auto d = p.open();
  ASSERT_TRUE(d);
  // The library knows every file of 100APPLE (with a made-up size and time,
  // so a stat could not have given them) and the edited size of one photo.
  photoMetaIndex index;
  std::string editedKnown;
  for (const auto& [path, f] : p.files) {
    if (f.roll == "100APPLE") {
      photoDBMeta m;
      m.Size = 424242;
      m.TakenMs = 1700000000123;
      index[path.substr(1)] = m;
    }
    if (!f.edited.empty() && editedKnown.empty()) {
      editedKnown = path;
      photoDBMeta m;
      m.EditedSize = 31337;  // no size: the file itself is still stat-ed
      index[path.substr(1)] = m;
    }
  }
  d->listings().adoptPhotoDB(index);
  std::vector<DirEntry> got;
  auto n = d->ListAllStream(Context::background(), [&](const DirEntry& e, int, int) -> Result<> {
    got.push_back(e);
    return ok();
  });
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(got.size(), p.files.size());
  for (const auto& e : got) {
    const rollFile& f = p.files.at(e.Path);
    if (f.roll == "100APPLE") {
      EXPECT_EQ(e.Size, 424242);
      EXPECT_EQ(e.ModTime, WallTime{std::chrono::milliseconds(1700000000123)});
      EXPECT_TRUE(isZeroTime(e.BirthTime)) << e.Path;
    } else {
      EXPECT_EQ(e.Size, f.size);
      expectSameTime(e.ModTime, f.mtime, e.Path);
      EXPECT_FALSE(isZeroTime(e.BirthTime)) << e.Path;
    }
    // The library's edited size is taken as it stands: no stat of the rendering.
    if (e.Path == editedKnown) EXPECT_EQ(e.EditedSize, 31337);
  }
  d->Close();
}

TEST(DCIMListing, SinkFailingOnTheSecondRollStopsAfterTheFirst) {
  phoneRoll p(kRollArgs);
  auto d = p.open();
  ASSERT_TRUE(d);
  size_t firstRoll = 0;
  for (const auto& [path, f] : p.files) firstRoll += f.roll == "101APPLE";
  size_t accepted = 0;
  auto n = d->ListAllStream(Context::background(), [&](const DirEntry& e, int, int) -> Result<> {
    if (e.Path.starts_with("/DCIM/100APPLE/")) return fail(newError("enough"));
    ++accepted;
    return ok();
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "enough");
  EXPECT_EQ(accepted, firstRoll);
  d->Close();
}

// The first entries of a roll reach the sink before the roll's last edited
// versions are read: a sink that stops at the first entry leaves most of the
// edited photos' folders unread, a full listing reads every one of them.
TEST(DCIMListing, FirstEntriesLeaveBeforeTheRollsEditsAreRead) {
  phoneRoll p({"--rolls", "1", "--files", "400", "--small", "--edits", "60", "--live-pairs", "0", "--no-thumbs",
               "--no-sqlite"});
  size_t edited = 0;
  for (const auto& [path, f] : p.files) edited += !f.edited.empty();
  ASSERT_GE(edited, 60u);

  struct stopCase {
    const char* name;
    int stopAt;  // entries the sink takes before it fails; -1: it never fails
  };
  const std::vector<stopCase> cases = {{"first entry", 1}, {"whole listing", -1}};
  for (const auto& c : cases) {
    int before = p.requests()["ReadDirectory"];
    size_t closedBefore = p.sim->events("afc.disconnect").size();
    auto d = p.open();
    ASSERT_TRUE(d) << c.name;
    int taken = 0;
    auto n = d->ListAllStream(Context::background(), [&](const DirEntry&, int, int) -> Result<> {
      if (taken == c.stopAt) return fail(newError("enough"));
      ++taken;
      return ok();
    });
    size_t conns = d->session().extraLaneCount() + 1;
    d->Close();
    // Every connection of the session has closed and counted its requests.
    ASSERT_TRUE(p.sim->waitForEvents("afc.disconnect", closedBefore + conns, std::chrono::seconds(10))) << c.name;
    // A lane that was still opening when the session closed is not among
    // its lanes, yet it may have read: every connection the phone saw ends
    // before the requests are counted.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return p.sim->events("afc.disconnect").size() >= p.sim->events("afc.connect").size(); },
        std::chrono::seconds(10), p.sim->stateDir()))
        << c.name;
    int reads = p.requests()["ReadDirectory"] - before;
    if (c.stopAt < 0) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(static_cast<size_t>(taken), p.files.size());
      EXPECT_GE(static_cast<size_t>(reads), edited) << c.name;
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(taken, c.stopAt);
      // The root, the roll, its edits folder and the first chunk's photos.
      EXPECT_LT(static_cast<size_t>(reads), edited / 2) << c.name;
    }
  }
}

TEST(DCIMListing, StreamWindows) {
  std::vector<std::pair<std::string, std::string>> more;
  for (int i = 0; i < 12; ++i) more.emplace_back(fmt::format("media/DCIM/100APPLE/IMG_{:04}.JPG", i), "x");
  phoneRoll p({}, "", more);
  auto d = p.open();
  ASSERT_TRUE(d);
  struct windowCase {
    int offset, limit;
    std::vector<int> want;
  };
  const windowCase cases[] = {
      {10, 5, {10, 11}}, {10, 0, {10, 11}}, {-3, 2, {0, 1}}, {20, 5, {}}, {0, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {11, 2147483647, {11}},
  };
  for (const auto& c : cases) {
    std::vector<int> seen;
    auto total = d->ListDirStream(Context::background(), "/DCIM/100APPLE", c.offset, c.limit,
                                  [&](const DirEntry&, int i, int t) -> Result<> {
                                    EXPECT_EQ(t, 12);
                                    seen.push_back(i);
                                    return ok();
                                  });
    ASSERT_TRUE(total) << total.error().text();
    EXPECT_EQ(*total, 12);
    EXPECT_EQ(seen, c.want) << c.offset << "," << c.limit;
  }
  int calls = 0;
  auto stopped = d->ListDirStream(Context::background(), "/DCIM/100APPLE", 0, 0,
                                  [&](const DirEntry&, int, int) -> Result<> {
                                    ++calls;
                                    return fail(newError("stop"));
                                  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(calls, 1);
  d->Close();
}

TEST(DCIMListing, ScanReadsThirtyTwoLevelsBelowItsStart) {
  std::string deep = "media/DCIM";
  std::vector<std::pair<std::string, std::string>> more;
  for (int level = 1; level <= 33; ++level) {
    deep += fmt::format("/d{}", level);
    // The folder at level 32 is read; the one at level 33 is not.
    if (level >= 32) more.emplace_back(deep + fmt::format("/L{}.JPG", level), "x");
  }
  phoneRoll p({}, "", more);
  auto d = p.open();
  ASSERT_TRUE(d);
  auto files = d->Scan(Context::background(), "/DCIM", Filter{}, nullptr);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Name, "L32.JPG");
  d->Close();
}

TEST(DCIMListing, RootStampFollowsANewPhotoWithoutStatingFiles) {
  phoneRoll p(kRollArgs);
  auto d = p.open();
  ASSERT_TRUE(d);
  auto ctx = Context::background();
  auto before = d->DirStamp(ctx, "");
  ASSERT_TRUE(before) << before.error().text();
  fs::path roll = p.sim->path("media/DCIM/100APPLE");
  EXPECT_EQ(*before, std::max(fs::file_time_type::clock::to_sys(fs::last_write_time(roll)),
                              fs::file_time_type::clock::to_sys(
                                  fs::last_write_time(p.sim->path("media/DCIM/101APPLE")))));
  { std::ofstream(roll / "IMG_9999.JPG") << "new"; }  // the folder's time becomes now
  auto after = d->DirStamp(ctx, "");
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);
  EXPECT_EQ(*after, fs::file_time_type::clock::to_sys(fs::last_write_time(roll)));
  // Any other folder: its own time.
  auto rollStamp = d->DirStamp(ctx, "/DCIM/101APPLE");
  ASSERT_TRUE(rollStamp);
  EXPECT_EQ(*rollStamp, fs::file_time_type::clock::to_sys(fs::last_write_time(p.sim->path("media/DCIM/101APPLE"))));
  d->Close();
}

TEST(DCIMListing, KeySetLivesFiveMinutesAndDecidesIndexReuse) {
  phoneRoll p({}, "", {{"media/DCIM/100APPLE/IMG_0001.JPG", "x"}});
  fakeClock clock;
  auto d = p.open(clock);
  ASSERT_TRUE(d);
  auto ctx = Context::background();
  EXPECT_EQ(d->listings().dcimFingerprint(), 0u);
  EXPECT_FALSE(d->listings().dcimCachedSet());
  d->listings().storeDCIMSet({"DCIM/100APPLE/IMG_0001.JPG"});
  uint64_t first = d->listings().dcimFingerprint();
  EXPECT_NE(first, 0u);

  // An index adopted now is reused while the set stays the same.
  d->listings().adoptPhotoDB(photoMetaIndex{{"DCIM/100APPLE/IMG_0001.JPG", photoDBMeta{}}});
  ASSERT_TRUE(d->listings().photoDBIndex(ctx));
  d->listings().storeDCIMSet({});  // an empty listing keeps the earlier set
  EXPECT_EQ(d->listings().dcimFingerprint(), first);
  ASSERT_TRUE(d->listings().photoDBIndex(ctx));
  d->listings().storeDCIMSet({"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002.JPG"});
  EXPECT_NE(d->listings().dcimFingerprint(), first);
  EXPECT_FALSE(d->listings().photoDBIndex(ctx));  // built against another set: loaded again (this phone has no library)

  d->listings().adoptPhotoDB(photoMetaIndex{});
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(d->listings().dcimCachedSet());
  EXPECT_TRUE(d->listings().photoDBIndex(ctx));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(d->listings().dcimCachedSet());
  EXPECT_FALSE(d->listings().photoDBIndex(ctx));
  d->Close();
}

TEST(DCIMListing, FlatPlanOrdersRollsAndEstimates) {
  // Times from 2023 on: listing order puts undated entries (before 1990) last.
  auto at = [](int64_t s) { return afcTime{std::chrono::seconds(1700000000 + s)}; };
  auto dir = [&](std::string name, int64_t nlink, int64_t t, bool link = false) {
    afcEntry e;
    e.Name = std::move(name);
    e.IsDir = true;
    e.IsLink = link;
    e.Nlink = nlink;
    e.ModTime = at(t);
    return e;
  };
  afcEntry file;
  file.Name = "IMG_0001.JPG";
  file.Nlink = 1;
  file.ModTime = at(900);
  struct planCase {
    std::string name;
    std::vector<afcEntry> top;
    std::vector<std::string> rolls;
    int estimate;
  };
  const planCase cases[] = {
      {"newest roll first, hidden, links and files left out",
       {dir("100APPLE", 12, 100), dir("101APPLE", 5, 300), dir(".MISC", 40, 500), dir("LINK", 9, 600, true), file},
       {"/DCIM/101APPLE", "/DCIM/100APPLE"},
       13},
      {"one roll of unknown size makes the estimate unknown", {dir("100APPLE", 1, 100)}, {"/DCIM/100APPLE"}, 0},
      {"unknown among known", {dir("100APPLE", 30, 100), dir("101APPLE", 1, 200)},
       {"/DCIM/101APPLE", "/DCIM/100APPLE"}, 0},
      {"same time: by name", {dir("101APPLE", 2, 100), dir("100APPLE", 4, 100)},
       {"/DCIM/100APPLE", "/DCIM/101APPLE"}, 2},
      {"no rolls", {file}, {}, 0},
  };
  for (const auto& c : cases) {
    rollPlan plan = afcFlatPlan("/DCIM", c.top);
    EXPECT_EQ(plan.rolls, c.rolls) << c.name;
    EXPECT_EQ(plan.estimate, c.estimate) << c.name;
  }
}

// The fingerprint decides whether a library index built for one camera roll
// still serves: the same set of keys gives the same value whatever the
// order, any added, removed or renamed key another one, and no keys the
// "nothing recorded" zero.
TEST(DCIMListing, FingerprintTellsKeySetsApart) {
  EXPECT_EQ(dcimFingerprintOf({}), 0u);
  const std::vector<std::string> keys = {"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0002.MOV",
                                         "DCIM/101APPLE/IMG_0101.JPG"};
  const uint64_t print = dcimFingerprintOf(dcimKeys(keys.begin(), keys.end()));
  EXPECT_NE(print, 0u);
  EXPECT_EQ(dcimFingerprintOf(dcimKeys(keys.rbegin(), keys.rend())), print);
  std::set<uint64_t> seen = {print};
  const dcimKeys variants[] = {
      {"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0002.MOV"},
      {"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0002.MOV", "DCIM/101APPLE/IMG_0101.JPG",
       "DCIM/101APPLE/IMG_0102.JPG"},
      {"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0002.MOV", "DCIM/101APPLE/IMG_0103.JPG"},
      {"DCIM/100APPLE/IMG_0001.heic", "DCIM/100APPLE/IMG_0002.MOV", "DCIM/101APPLE/IMG_0101.JPG"},
      {"DCIM/100APPLE/IMG_0001.HEIC"},
  };
  for (const auto& v : variants) EXPECT_TRUE(seen.insert(dcimFingerprintOf(v)).second) << v.size();
  EXPECT_EQ(libraryKey("/DCIM/100APPLE/IMG_0001.HEIC"), "DCIM/100APPLE/IMG_0001.HEIC");
}

}  // namespace
}  // namespace lumen
