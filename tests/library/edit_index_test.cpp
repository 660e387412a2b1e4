// Edited versions and the size cache: the path rules, one photo's edit
// folder read against the simulated phone in every shape it comes in, the
// per-roll edit index and its lifetime, marking entries and backup files
// (and refusing devices that are not the session), the size cache's bounds
// and lifetime, and the command-line backup exporting the edited rendering
// and the adjustments beside the original.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/device_afc.h"
#include "sim_device.h"
#include "tests/support/process.h"
#include "sim_process.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";
constexpr const char* kEdits = "/PhotoData/Mutations/DCIM";

struct simPhone {
  std::unique_ptr<SimPhone> sim;
  explicit simPhone(std::vector<std::pair<std::string, std::string>> files) {
    SimOptions o;
    o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "device_id": 7, "media_root": "media",
                                 "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
                             kUDID);
    o.files = std::move(files);
    sim = std::make_unique<SimPhone>(std::move(o));
    useSimPhone(*sim);
  }
  ~simPhone() { setSystemPairRecordDir(""); }
  std::shared_ptr<afcDevice> open(Clock& clock = systemClock()) {
    return openSimDevice(clock);
  }
};

// Adds an AFC fault on the running phone (the control channel reads one line).
void addFault(const SimPhone& sim, std::string fault) {
  std::replace(fault.begin(), fault.end(), '\n', ' ');
  std::string reply = sim.control(fmt::format(R"({{"cmd": "add_fault", "udid": "{}", "fault": {}}})", kUDID, fault));
  ASSERT_NE(reply.find("\"ok\": true"), std::string::npos) << reply;
}

std::string adj(const std::string& relStem) { return fmt::format("{}/{}/Adjustments", kEdits, relStem); }

// A roll with every shape of edit folder.
std::vector<std::pair<std::string, std::string>> editedRoll() {
  std::string m = "media/PhotoData/Mutations/DCIM/100APPLE";
  return {
      {"media/DCIM/100APPLE/IMG_0001.HEIC", "a"},  // adjustments only
      {m + "/IMG_0001/Adjustments/Adjustments.plist", "<plist/>"},
      {"media/DCIM/100APPLE/IMG_0002.JPG", "b"},  // rendering and adjustments
      {m + "/IMG_0002/Adjustments/FullSizeRender.jpg", std::string(5000, 'r')},
      {m + "/IMG_0002/Adjustments/Adjustments.plist", "<plist/>"},
      {"media/DCIM/100APPLE/IMG_0003.JPG", "c"},  // the rendering name is a folder
      {m + "/IMG_0003/Adjustments/FullSizeRender.jpg/inner", "x"},
      {"media/DCIM/100APPLE/IMG_0004.PNG", "d"},  // no edit folder at all
      {"media/DCIM/100APPLE/IMG_0002.MOV", "v"},  // a video is never searched
      {"media/DCIM/100APPLE/sub/IMG_0005.JPG", "e"},  // not directly in a roll
      {m + "/sub/IMG_0005/Adjustments/FullSizeRender.jpg", "rr"},
  };
}

TEST(EditIndex, PathRules) {
  struct relCase {
    std::string path;
    std::optional<std::string> want;
  };
  const relCase mutations[] = {
      {"/DCIM/100APPLE/IMG_0001.HEIC", "100APPLE/IMG_0001"},
      {"/DCIM/100APPLE/sub/IMG_0001.JPG", "100APPLE/sub/IMG_0001"},
      {"/DCIM/100APPLE/NOEXT", "100APPLE/NOEXT"},
      {"/DCIM/100APPLE.d/IMG", "100APPLE.d/IMG"},
      {"/DCIM/.JPG", std::nullopt},
      {"/DCIM/", std::nullopt},
      {"DCIM/100APPLE/IMG_0001.JPG", std::nullopt},  // not normalised first
      {"/PhotoData/IMG_0001.JPG", std::nullopt},
  };
  for (const auto& c : mutations) EXPECT_EQ(mutationsRel(c.path), c.want) << c.path;
  const relCase rolls[] = {
      {"/DCIM/100APPLE", "100APPLE"}, {"DCIM/100APPLE/", "100APPLE"}, {"/DCIM", std::nullopt},
      {"/DCIM/100APPLE/sub", std::nullopt}, {"/Other/100APPLE", std::nullopt},
  };
  for (const auto& c : rolls) EXPECT_EQ(rollRel(c.path), c.want) << c.path;
}

TEST(EditIndex, EditFolderShapes) {
  simPhone p(editedRoll());
  auto d = p.open();
  ASSERT_TRUE(d);
  afcClient& c = *d->session().mainConn();
  struct shapeCase {
    std::string path;
    int64_t libSize;
    std::string edited;
    int64_t editedSize;
    std::string adjust;
  };
  const shapeCase cases[] = {
      {"/DCIM/100APPLE/IMG_0001.HEIC", 0, "", 0, adj("100APPLE/IMG_0001") + "/Adjustments.plist"},
      // The library's size is taken as it stands, without a stat.
      {"/DCIM/100APPLE/IMG_0002.JPG", 777, adj("100APPLE/IMG_0002") + "/FullSizeRender.jpg", 777,
       adj("100APPLE/IMG_0002") + "/Adjustments.plist"},
      {"/DCIM/100APPLE/IMG_0002.JPG", 0, adj("100APPLE/IMG_0002") + "/FullSizeRender.jpg", 5000,
       adj("100APPLE/IMG_0002") + "/Adjustments.plist"},
      {"/DCIM/100APPLE/IMG_0003.JPG", 0, "", 0, ""},
      {"/DCIM/100APPLE/IMG_0004.PNG", 0, "", 0, ""},
      {"/DCIM/100APPLE/sub/IMG_0005.JPG", 0, adj("100APPLE/sub/IMG_0005") + "/FullSizeRender.jpg", 2, ""},
      {"/Other/IMG_0001.JPG", 0, "", 0, ""},
  };
  for (const auto& k : cases) {
    auto r = editFlagsOn(c, k.path, k.libSize);
    EXPECT_FALSE(r.err) << k.path << ": " << r.err.text();
    EXPECT_EQ(r.flags.editedID, k.edited) << k.path;
    EXPECT_EQ(r.flags.editedSize, k.editedSize) << k.path;
    EXPECT_EQ(r.flags.adjustID, k.adjust) << k.path;
    // The adjustments file is "<plist/>": its size is always looked up.
    EXPECT_EQ(r.flags.adjustSize, k.adjust.empty() ? 0 : 8) << k.path;
  }

  // The rendering vanished between the folder read and the stat: no edit, no error.
  addFault(*p.sim, R"({"service": "afc", "kind": "status", "code": 8, "request": "GetFileInfo",
                       "path": "FullSizeRender.jpg", "times": 1})");
  auto gone = editFlagsOn(c, "/DCIM/100APPLE/IMG_0002.JPG", 0);
  EXPECT_FALSE(gone.err);
  EXPECT_EQ(gone.flags.editedID, "");
  EXPECT_EQ(gone.flags.adjustID, adj("100APPLE/IMG_0002") + "/Adjustments.plist");

  // A broken link is an error, with what was found so far.
  addFault(*p.sim, R"({"service": "afc", "kind": "close", "request": "GetFileInfo", "path": "FullSizeRender.jpg",
                       "times": 1})");
  auto broken = editFlagsOn(c, "/DCIM/100APPLE/IMG_0002.JPG", 0);
  EXPECT_TRUE(broken.err);
  EXPECT_EQ(broken.flags.adjustID, adj("100APPLE/IMG_0002") + "/Adjustments.plist");
  d->Close();
}

TEST(EditIndex, ListingMarksTheRollAndLeavesDeeperFoldersToMarkEntryEdited) {
  simPhone p(editedRoll());
  fakeClock clock;
  auto d = p.open(clock);
  ASSERT_TRUE(d);
  auto ctx = Context::background();
  auto entries = d->ListDir(ctx, "/DCIM/100APPLE");
  ASSERT_TRUE(entries) << entries.error().text();
  std::map<std::string, DirEntry> byName;
  for (const auto& e : *entries) byName[e.Name] = e;
  ASSERT_EQ(byName.size(), 6u);  // five files and the folder "sub"
  for (const auto& e : *entries) EXPECT_TRUE(e.editChecked) << e.Name;
  EXPECT_EQ(byName["IMG_0001.HEIC"].AdjustID, adj("100APPLE/IMG_0001") + "/Adjustments.plist");
  EXPECT_EQ(byName["IMG_0001.HEIC"].EditedID, "");
  EXPECT_EQ(byName["IMG_0002.JPG"].EditedSize, 5000);
  EXPECT_EQ(byName["IMG_0002.MOV"].EditedID, "");  // the video shares the stem but is never searched
  EXPECT_EQ(byName["IMG_0003.JPG"].EditedID, "");
  EXPECT_EQ(byName["IMG_0004.PNG"].EditedID, "");

  // The roll's index lives five minutes.
  EXPECT_TRUE(d->listings().editIndexCached("/DCIM/100APPLE"));
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(d->listings().editIndexCached("/DCIM/100APPLE"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(d->listings().editIndexCached("/DCIM/100APPLE"));

  // A folder below a roll has no index: its photos stay unchecked ...
  auto deeper = d->ListDir(ctx, "/DCIM/100APPLE/sub");
  ASSERT_TRUE(deeper);
  ASSERT_EQ(deeper->size(), 1u);
  DirEntry e = (*deeper)[0];
  EXPECT_FALSE(e.editChecked);
  // ... a view may not use the main connection and changes nothing ...
  markEntryEdited(*d->mainView(), e);
  EXPECT_FALSE(e.editChecked);
  // ... and the session checks them one at a time.
  markEntryEdited(*d, e);
  EXPECT_TRUE(e.editChecked);
  EXPECT_EQ(e.EditedID, adj("100APPLE/sub/IMG_0005") + "/FullSizeRender.jpg");
  EXPECT_EQ(e.EditedSize, 2);
  d->Close();
}

TEST(EditIndex, MarkEditedOnlyOnTheSessionItself) {
  simPhone p(editedRoll());
  auto d = p.open();
  ASSERT_TRUE(d);
  auto file = [](std::string path, MediaKind kind, bool checked = false) {
    MediaFile f;
    f.ID = f.DevPath = std::move(path);
    f.Name = f.ID.substr(f.ID.rfind('/') + 1);
    f.Kind = std::move(kind);
    f.editChecked = checked;
    return f;
  };
  const std::vector<MediaFile> files = {
      file("/DCIM/100APPLE/IMG_0001.HEIC", kindPhoto), file("/DCIM/100APPLE/IMG_0002.JPG", kindPhoto),
      file("/DCIM/100APPLE/IMG_0002.MOV", kindVideo), file("/DCIM/100APPLE/sub/IMG_0005.JPG", kindPhoto, true),
      file("/DCIM/100APPLE/IMG_0004.PNG", kindPhoto)};

  std::vector<MediaFile> viaView = files;
  EXPECT_EQ(markEdited(Context::background(), *d->mainView(), viaView), 0);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(viaView[i].editChecked, files[i].editChecked);

  std::vector<MediaFile> marked = files;
  EXPECT_EQ(markEdited(Context::background(), *d, marked), 1);
  EXPECT_EQ(marked[0].AdjustID, adj("100APPLE/IMG_0001") + "/Adjustments.plist");
  EXPECT_EQ(marked[1].EditedID, adj("100APPLE/IMG_0002") + "/FullSizeRender.jpg");
  EXPECT_EQ(marked[1].EditedSize, 5000);
  EXPECT_FALSE(marked[2].editChecked);  // videos are left alone
  EXPECT_EQ(marked[3].EditedID, "");     // checked before: not looked at again
  EXPECT_TRUE(marked[4].editChecked);
  // Counted again, the photos checked earlier still count.
  EXPECT_EQ(markEdited(Context::background(), *d, marked), 1);
  d->Close();
}

TEST(SizeCache, RemembersFilesForFiveMinutes) {
  fakeClock clock;
  sizeCache cache(clock);
  auto entry = [](std::string id, int64_t size, bool dir = false) {
    DirEntry e;
    e.ID = e.Path = std::move(id);
    e.Size = size;
    e.IsDir = dir;
    return e;
  };
  cache.remember({entry("/DCIM/a.JPG", 10), entry("/DCIM/zero.JPG", 0), entry("/DCIM/sub", 4096, true),
                  entry("", 5)});
  EXPECT_EQ(cache.known("/DCIM/a.JPG"), 10);
  EXPECT_EQ(cache.known("/DCIM/zero.JPG"), std::nullopt);
  EXPECT_EQ(cache.known("/DCIM/sub"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(cache.known("/DCIM/a.JPG"), 10);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.known("/DCIM/a.JPG"), std::nullopt);
}

TEST(SizeCache, ABatchPastTheBoundStartsAFreshCache) {
  fakeClock clock;
  sizeCache cache(clock);
  std::vector<DirEntry> batch;
  for (size_t i = 0; i < kSizeCacheMax - 1; ++i) {
    DirEntry e;
    e.ID = fmt::format("/DCIM/100APPLE/IMG_{}.JPG", i);
    e.Size = 1;
    batch.push_back(e);
  }
  cache.remember(batch);
  EXPECT_EQ(cache.size(), kSizeCacheMax - 1);
  // Two more entries, one a folder: every entry counts toward the bound.
  DirEntry file, dir;
  file.ID = "/DCIM/101APPLE/new.JPG";
  file.Size = 7;
  dir.ID = "/DCIM/101APPLE/sub";
  dir.IsDir = true;
  cache.remember({file, dir});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.known("/DCIM/101APPLE/new.JPG"), 7);
  EXPECT_EQ(cache.known("/DCIM/100APPLE/IMG_0.JPG"), std::nullopt);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EditedExport, CommandLineBackupWritesTheRenderingAndTheAdjustments) {
  simPhone p({});
  auto manifest = nlohmann::json::parse(p.sim->buildRollHere(
      "media", {"--rolls", "1", "--files", "12", "--small", "--edits", "2", "--live-pairs", "0", "--no-thumbs",
                "--no-sqlite"}));
  std::vector<nlohmann::json> edited;
  for (const auto& f : manifest["files"]) {
    if (f.contains("edited")) edited.push_back(f);
  }
  ASSERT_EQ(edited.size(), 2u);

  std::string dest = p.sim->path("dest");
  auto r = testing::runLumenbox(p.sim->path("debug.log"), {"-dest", dest, "-layout", "flat"});
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out << r.err;
  EXPECT_NE(out.find("2 photo(s) have an edited version on the device"), std::string::npos) << out;
  for (const auto& f : edited) {
    std::string path = f["path"];
    std::string name = path.substr(path.rfind('/') + 1);
    std::string stem = name.substr(0, name.rfind('.'));
    EXPECT_EQ(readFile(dest + "/" + stem + "_edited.jpg"),
              readFile(p.sim->path("media/" + f["edited"]["path"].get<std::string>())))
        << stem;
    EXPECT_EQ(readFile(dest + "/" + stem + ".AAE"),
              readFile(p.sim->path("media/" + f["adjustments"]["path"].get<std::string>())))
        << stem;
  }

  // Originals only when asked.
  std::string plain = p.sim->path("plain");
  auto r2 = testing::runLumenbox(p.sim->path("debug2.log"), {"-dest", plain, "-layout", "flat", "-edited=false"});
  ASSERT_EQ(r2.status, 0) << r2.out << r2.err;
  for (const auto& f : edited) {
    std::string path = f["path"];
    std::string stem = path.substr(path.rfind('/') + 1);
    stem = stem.substr(0, stem.rfind('.'));
    EXPECT_FALSE(std::ifstream(plain + "/" + stem + "_edited.jpg").good()) << stem;
    EXPECT_FALSE(std::ifstream(plain + "/" + stem + ".AAE").good()) << stem;
  }
}

}  // namespace
}  // namespace lumen
