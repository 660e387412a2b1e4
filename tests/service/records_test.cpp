// Backup records and marks through the API: the folder a record is shown in,
// the limits of the records and marks routes, and marks that follow the
// local copies (present, missing, resized) and the destination.
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "frame/format.h"
#include "service/records.h"
#include "service_fixture.h"
#include "tests/frame/scoped_env.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

using namespace svctest;
namespace fs = std::filesystem;

// Exceptions are turned off for the parse, so a reply that is not JSON comes back as a discarded
// value; the later lookups on it are then what throws.
nlohmann::json jsonOf(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// A destination with a few backed-up copies entered in its journal, and the
// phone files they came from registered as a listing would.
struct recordsWorld {
  // The steps build on each other: copies and journal entries are written and saved first, then
  // Dest is pointed at them, and only then does refreshBacked(true) run, so the refresh has
  // finished data to work from.
  explicit recordsWorld(apiServer& api) : api(api) {
    dest = api.dir / "dest";
    fs::create_directories(dest + "/2026/03");
    auto journal = openJournal(dest);
    WallTime t = WallTime(std::chrono::seconds(1770000000));
    for (int i = 1; i <= 3; i++) {
      MediaFile f;
      f.Name = "IMG_000" + std::to_string(i) + ".JPG";
      // The id and the device path are the same string, so an id sent to the marks route is also
      // the path the journal entry was made under.
      f.ID = f.DevPath = "/DCIM/100APPLE/" + f.Name;
      // Sizes are 100, 200 and 300 bytes, and each copy is written with exactly the recorded
      // length. The marks test relies on that match when it later makes one copy a single byte
      // longer.
      f.Size = 100 * i;
      f.ModTime = t + std::chrono::seconds(i);
      writeFile(dest + "/2026/03/" + f.Name, std::string(f.Size, 'x'));
      journal->record(f.DevPath, f.Name, "afc", f.Size, f.ModTime, dest + "/2026/03/" + f.Name, dest);
      files.push_back(f);
    }
    journal->save();
    api.server->updateSettings([&](Settings& s) {
      s.Dest = dest;
      return true;
    });
    api.server->refreshBacked(true);
    // The listing is shared with the server, so it is filled under its mutex, which stays held
    // until the constructor returns.
    std::unique_lock l(api.server->mu);
    for (const auto& f : files) api.server->listing.byID[f.ID] = f;
  }

  // Only the body is returned, not the HTTP status, so callers judge the answer by its fields.
  nlohmann::json marks(const std::vector<std::string>& ids) {
    nlohmann::json body = {{"ids", ids}};
    auto r = curl(api.dir.path(), {"-X", "POST", "-d", body.dump(), api.url("/api/marks")});
    return jsonOf(r.out);
  }

  // Held by reference: a world has to be declared after its server, as the tests here do, so that
  // it is destroyed first.
  apiServer& api;
  std::string dest;
  std::vector<MediaFile> files;
};

TEST(RecordFolder, EachRelativePathFindsItsFolder) {
  apiServer api;
  recordsWorld world(api);
  // This folder is left empty, so the "gone" row has a real parent to climb to: 2026/04/gone is
  // missing, 2026/04 exists, and the climb ends there.
  fs::create_directories(world.dest + "/2026/04");
  struct rowCase {
    const char* rel;
    std::string want;  // the folder, or the error text
    bool ok;
  };
  // The climb never leaves the destination: with no 1999 folder, 1999/01/IMG_9.JPG ends at the
  // destination itself. Two dots are refused even inside a name, as in a..b.JPG. An empty string
  // gets the relative-path error, while "." and "./" reduce to nothing and get "missing rel".
  const std::vector<rowCase> cases = {
      {"2026/03/IMG_0001.JPG", world.dest + "/2026/03", true},
      {" 2026/03/IMG_0001.JPG ", world.dest + "/2026/03", true},
      {"2026/04/gone/IMG_9.JPG", world.dest + "/2026/04", true},     // nearest existing parent
      {"1999/01/IMG_9.JPG", world.dest, true},                      // nothing of it exists
      {"IMG_0001.JPG", world.dest, true},
      {"./2026//03/./IMG_0001.JPG", world.dest + "/2026/03", true},
      {"../outside.JPG", "rel must be a relative path inside the destination folder", false},
      {"2026/../../etc/passwd", "rel must be a relative path inside the destination folder", false},
      {"2026/a..b.JPG", "rel must be a relative path inside the destination folder", false},
      {"/etc/passwd", "rel must be a relative path inside the destination folder", false},
      {"", "rel must be a relative path inside the destination folder", false},
      {"./", "missing rel", false},
      {".", "missing rel", false},
  };
  for (const auto& c : cases) {
    auto got = resolveRecordDir(*api.server, c.rel);
    if (c.ok) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().text(), c.want) << c.rel;
    }
  }
}

TEST(RecordFolder, NoDestinationIsCoded) {
  apiServer api;
  // The path sent is a well-formed relative one, so the refusal can only come from the destination
  // not being set. The -w option appends the status on a line of its own after the body, which
  // lets one string be checked for both.
  auto r = curl(api.dir.path(), {"-X", "POST", "-d", R"({"rel":"a/b.jpg"})", "-w", "\n%{http_code}",
                                 api.url("/api/records/open")});
  EXPECT_NE(r.out.find(R"("code":"no_dest")"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("400")) << r.out;
}

TEST(RecordFolder, OpenHandsTheFolderToTheFileManager) {
  // Declared before the server because the hook keeps a reference to it; locals are destroyed in
  // reverse order, so it outlives the server.
  hookSeen<std::string> shown;
  apiServer api({}, {}, [&](apiServer& a) {
    a.server->openDir = [&](const std::string& d) -> Result<> {
      shown.set(d);
      return ok();
    };
  });
  recordsWorld world(api);
  auto r = curl(api.dir.path(), {"-X", "POST", "-d", R"({"rel":"2026/03/IMG_0002.JPG"})", api.url("/api/records/open")});
  auto j = jsonOf(r.out);
  EXPECT_EQ(j.value("dir", ""), world.dest + "/2026/03") << r.out;
  EXPECT_EQ(shown.get(), world.dest + "/2026/03");
}

// Without an opener set by the window, the routes that show a folder or an
// address hand it to the desktop's default opener: a stand-in xdg-open on
// the search path writes down what it was given.
TEST(SystemOpenerFallback, RoutesWithoutAnOpenerUseTheDesktop) {
  // The search path is changed before the server's threads start, since
  // they read the environment.
  lumen::testing::scopedEnv env;
  // Its value depends on the server's directory, so the setup callback fills it in.
  std::string opened;
  apiServer api({}, {}, [&](apiServer& a) {
    const std::string bin = a.dir / "bin";
    opened = a.dir / "opened";
    fs::create_directories(bin);
    // The script writes to a .tmp name and then renames it, so the final name appears only with
    // its content complete; the wait below tests for nothing but existence. The unnamed stream
    // closes at the end of this statement, before the script can be run.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened << ".tmp' && mv '" << opened
                                     << ".tmp' '" << opened << "'\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env.set("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    env.unset("DBUS_SESSION_BUS_ADDRESS");
  });
  recordsWorld world(api);
  // Checks the premise: with either hook set, the route would not need the desktop fallback.
  ASSERT_FALSE(api.server->openDir);
  ASSERT_FALSE(api.server->openURL);

  struct openCase {
    const char* route;
    const char* body;
    std::string want;  // what the desktop is given; "http" matches any address
  };
  const std::vector<openCase> cases = {
      {"/api/records/open", R"({"rel":"2026/03/IMG_0002.JPG"})", world.dest + "/2026/03"},
      {"/api/open-download", R"({"what":"driver"})", "http"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's result, which would otherwise end the next wait at once. On the
    // first row there is nothing to remove, and that is not an error.
    fs::remove(opened);
    auto r = curl(api.dir.path(), {"-X", "POST", "-d", c.body, "-w", "\n%{http_code}", api.url(c.route)});
    EXPECT_TRUE(r.out.ends_with("\n200")) << c.route << ": " << r.out;
    // The reply can arrive before the script has finished, so the test waits for the file instead
    // of reading it straight away.
    ASSERT_TRUE(lumen::testing::waitUntil([&] { return fs::exists(opened); }, std::chrono::seconds(20), api.dir.path()))
        << c.route;
    std::ifstream in(opened);
    std::string line;
    std::getline(in, line);
    EXPECT_TRUE(line.starts_with(c.want)) << c.route << ": " << line;
  }
}

TEST(RecordsLimit, EachLimitTextIsReadOrRefused) {
  struct limitCase {
    const char* text;
    // Zero can stand for refusal because a limit of 0 is itself refused.
    int want;  // 0: refused
  };
  // Blank text gives the default of 200, and anything above 1000 is cut to 1000, including a
  // number too large for an integer type. A plus sign is refused although the number after it
  // would be valid.
  const std::vector<limitCase> cases = {
      {"", 200}, {"  ", 200}, {"1", 1}, {" 7 ", 7}, {"1000", 1000}, {"5000", 1000},
      {"99999999999999999999999", 1000}, {"0", 0}, {"-3", 0}, {"ten", 0}, {"1.5", 0}, {"+4", 0},
  };
  for (const auto& c : cases) {
    auto got = parseRecordsLimit(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.text;
      // The message quotes the text after trimming, not as it was sent.
      EXPECT_EQ(got.error().text(), "limit must be a positive number, got \"" + trimSpace(c.text) + "\"");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(Records, ListCountsTheWholeJournalAndFilters) {
  apiServer api;
  recordsWorld world(api);
  auto all = jsonOf(curl(api.dir.path(), {api.url("/api/records")}).out);
  EXPECT_EQ(all.value("dest", ""), world.dest);
  EXPECT_EQ(all.value("total", 0), 3);
  ASSERT_EQ(all["records"].size(), 3u);
  EXPECT_EQ(all["records"][0].value("name", ""), "IMG_0003.JPG");  // newest first
  EXPECT_TRUE(all["records"][0].value("present", false));
  auto one = jsonOf(curl(api.dir.path(), {api.url("/api/records?q=0002&limit=5")}).out);
  // The total ignores the filter: one record matches 0002, yet the count is still the journal's 3.
  EXPECT_EQ(one.value("total", 0), 3);
  ASSERT_EQ(one["records"].size(), 1u);
  EXPECT_EQ(one["records"][0].value("rel", ""), "2026/03/IMG_0002.JPG");
  auto none = jsonOf(curl(api.dir.path(), {api.url("/api/records?q=nothing")}).out);
  EXPECT_EQ(none.value("total", 0), 3);
  // An empty array is required explicitly, since a JSON null would also count as empty.
  EXPECT_TRUE(none["records"].is_array() && none["records"].empty());
  EXPECT_EQ(curlStatus(api.dir.path(), {api.url("/api/records?limit=0")}), 400);
  auto cut = jsonOf(curl(api.dir.path(), {api.url("/api/records?limit=2")}).out);
  EXPECT_EQ(cut["records"].size(), 2u);
}

TEST(Records, NoDestinationAnswersEmpty) {
  apiServer api;
  auto j = jsonOf(curl(api.dir.path(), {api.url("/api/records")}).out);
  // The fallbacks "x" and -1 differ from the expected values, so a missing field fails the test
  // instead of passing as empty.
  EXPECT_EQ(j.value("dest", "x"), "");
  EXPECT_EQ(j.value("total", -1), 0);
  EXPECT_TRUE(j["records"].is_array() && j["records"].empty());
}

TEST(Marks, FollowTheLocalCopies) {
  apiServer api;
  recordsWorld world(api);
  const auto& f = world.files;
  // The unknown id sits between known ones to show that it is dropped without disturbing the
  // others: four ids go in, three are known and three are backed.
  auto j = world.marks({f[0].ID, "/DCIM/unknown.JPG", f[1].ID, f[2].ID});
  EXPECT_EQ(j["backed"], nlohmann::json({f[0].ID, f[1].ID, f[2].ID}));
  EXPECT_EQ(j.value("known", 0), 3);

  // One copy deleted, one resized: only the intact one stays marked.
  fs::remove(world.dest + "/2026/03/" + f[1].Name);
  // The journal says 300 bytes and the copy now has 301. No refresh is called after this, so the
  // marks request has to notice both changes by itself.
  writeFile(world.dest + "/2026/03/" + f[2].Name, std::string(f[2].Size + 1, 'x'));
  j = world.marks({f[2].ID, f[1].ID, f[0].ID});
  EXPECT_EQ(j["backed"], nlohmann::json({f[0].ID}));
  // Known counts ids found in the listing, so it stays at 3 although only one copy is still
  // intact.
  EXPECT_EQ(j.value("known", 0), 3);

  // A destination without a journal marks nothing, even for files marked before.
  api.server->updateSettings([&](Settings& s) {
    s.Dest = api.dir / "elsewhere";
    return true;
  });
  api.server->refreshBacked(true);
  j = world.marks({f[0].ID});
  EXPECT_TRUE(j["backed"].is_array() && j["backed"].empty());
  // Changing the destination leaves the phone listing alone, so the id is still known while
  // nothing is backed.
  EXPECT_EQ(j.value("known", 0), 1);
}

TEST(Marks, IdLimits) {
  apiServer api;
  struct idCase {
    size_t count;
    int status;
  };
  // The two sides of the limit, plus an empty list, which is accepted. The ids are all the same
  // string, so the limit counts entries and not distinct ids.
  for (const auto& c : std::vector<idCase>{{0, 200}, {5000, 200}, {5001, 400}}) {
    std::vector<std::string> ids(c.count, "/DCIM/x.JPG");
    std::string bodyPath = api.dir / "ids.json";
    // The largest body is about 70 KB, so curl reads it from a file instead of taking it as an
    // argument.
    writeFile(bodyPath, nlohmann::json({{"ids", ids}}).dump());
    auto r = curl(api.dir.path(), {"-X", "POST", "--data-binary", "@" + bodyPath, "-w", "\n%{http_code}",
                                   api.url("/api/marks")});
    EXPECT_TRUE(r.out.ends_with(std::to_string(c.status))) << c.count << ": " << r.out;
    if (c.status == 400) EXPECT_NE(r.out.find("too many ids: 5001 (max 5000 per request)"), std::string::npos);
  }
  // A body that is cut-off JSON is refused with the same status as too many ids.
  EXPECT_EQ(curlStatus(api.dir.path(), {"-X", "POST", "-d", "{", api.url("/api/marks")}), 400);
}

}  // namespace
}  // namespace lumen
