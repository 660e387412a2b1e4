// The settings routes and setters: reading and changing, the file they
// write, concurrent changes, the folder picker and the protected-folder check.
#include <gtest/gtest.h>

#include "frame/hex.h"
#include "frame/settings_json.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "frame/backend_hooks.h"
#include "frame/format.h"
#include "frame/utf8.h"
#include "service/window_shell.h"
#include "../frame/scoped_env.h"
#include "service_fixture.h"

namespace lumen {
namespace {

using namespace svctest;

// Sends settings, folder-picker and path requests over HTTP with curl, and calls the Server
// setters directly where threads or file writes matter. The route tests check a change from
// several sides: the reply, settingsCopy() in the running server, and the stored settings.json.
// Each test has its own temporary directory. The route tests point HOME at one before the server
// starts, while the setter tests name the settings file through the environment. startWith gives a
// known destination and layout, so a later difference comes from the request under test.
Settings startWith(const std::string& dest) {
  Settings s;
  s.Dest = dest;
  s.Layout = "month";
  return s;
}

// The requests build on each other: the destination stored by the first POST is the one the blank
// and empty requests must keep, so their order matters.
TEST(SettingsRoutes, ReadChangeAndStore) {
  tempDir home;
  testing::scopedEnv env;
  env.set("HOME", home.path());
  env.set("XDG_CONFIG_HOME", home / "cfg");
  apiServer api({}, startWith("/pics/LumenBox"));
  auto got = curl(api.dir.path(), {api.url("/api/settings")});
  auto j = nlohmann::json::parse(got.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << got.out;
  EXPECT_EQ(j["dest"], "/pics/LumenBox");
  EXPECT_EQ(j["layout"], "month");
  EXPECT_EQ(j["overwrite"], false);
  EXPECT_EQ(j["defaultDest"], defaultDest());
  // back() needs a non-empty string, which the ASSERT on the parsed reply has already ensured.
  EXPECT_EQ(got.out.back(), '\n');

  std::string dest = api.dir / "out";
  auto post = curl(api.dir.path(), {"--data-binary", "{\"dest\":\"" + dest + "\",\"layout\":\"ym\",\"overwrite\":true,\"lang\":\"en\"}",
                                    api.url("/api/settings")});
  j = nlohmann::json::parse(post.out, nullptr, false);
  EXPECT_EQ(j["dest"], dest);
  // The layout was month from the start, so this shows that the alias ym is reported under its
  // full name, not that the layout changed.
  EXPECT_EQ(j["layout"], "month");
  EXPECT_EQ(j["overwrite"], true);
  EXPECT_FALSE(j.contains("lang"));  // only dest, layout and overwrite are taken
  auto file = nlohmann::json::parse(readFile(api.dir / "settings.json"), nullptr, false);
  EXPECT_EQ(file["dest"], dest);
  EXPECT_EQ(file["overwrite"], true);

  // Blank dest keeps the destination; {} turns overwrite off and still stores.
  post = curl(api.dir.path(), {"--data-binary", "{\"dest\":\"   \",\"overwrite\":true}", api.url("/api/settings")});
  EXPECT_EQ(nlohmann::json::parse(post.out, nullptr, false)["dest"], dest);
  post = curl(api.dir.path(), {"--data-binary", "{}", api.url("/api/settings")});
  j = nlohmann::json::parse(post.out, nullptr, false);
  // The request before sent overwrite as true, so this false comes from the missing key. A missing
  // flag counts as false, a missing dest as unchanged.
  EXPECT_EQ(j["overwrite"], false);
  EXPECT_EQ(j["dest"], dest);
  EXPECT_EQ(nlohmann::json::parse(readFile(api.dir / "settings.json"), nullptr, false)["overwrite"], false);

  // A bad layout changes nothing.
  post = curl(api.dir.path(), {"-w", "\n%{http_code}", "--data-binary", "{\"layout\":\"weekly\",\"overwrite\":true}",
                               api.url("/api/settings")});
  // The reply is searched as raw JSON text, so the quotes around weekly still carry their
  // backslashes.
  EXPECT_NE(post.out.find("-layout must be month (ym), flat, media (type) or date (got \\\"weekly\\\")"),
            std::string::npos)
      << post.out;
  EXPECT_EQ(post.out.substr(post.out.size() - 3), "400");
  // overwrite was valid in the same request. It is still false, so the layout is checked before
  // anything is applied.
  EXPECT_FALSE(api.server->settingsCopy().Overwrite);

  // A relative destination is made absolute.
  post = curl(api.dir.path(), {"--data-binary", "{\"dest\":\"rel/dir\"}", api.url("/api/settings")});
  // Only the leading slash and the ending are checked, because the directory the path is resolved
  // against is not fixed here.
  std::string abs = nlohmann::json::parse(post.out, nullptr, false)["dest"];
  EXPECT_EQ(abs.front(), '/');
  EXPECT_TRUE(abs.ends_with("/rel/dir"));
}

// A destination whose path is not UTF-8 is shown with U+FFFD; a client that
// sends that text back (changing only the layout) keeps the real folder.
TEST(SettingsRoutes, ADestinationThatIsNotUTF8SurvivesAClientRoundTrip) {
  tempDir home;
  testing::scopedEnv env;
  env.set("HOME", home.path());
  env.set("XDG_CONFIG_HOME", home / "cfg");
  // Byte E9 opens a multi-byte sequence in UTF-8, but nothing follows it, so the name is invalid
  // and one replacement character stands in for it.
  const std::string real = home / "caf\xe9";
  apiServer api({}, startWith(real));
  auto got = curl(api.dir.path(), {api.url("/api/settings")});
  auto j = nlohmann::json::parse(got.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << got.out;
  const std::string shown = j["dest"];
  EXPECT_EQ(shown, home / "caf\uFFFD");

  // dump() throws on invalid UTF-8, so the body can carry the shown text but could not carry the
  // real path.
  nlohmann::json body = {{"dest", shown}, {"layout", "flat"}};
  auto post = curl(api.dir.path(), {"--data-binary", body.dump(), api.url("/api/settings")});
  ASSERT_FALSE(nlohmann::json::parse(post.out, nullptr, false).is_discarded()) << post.out;
  // The replacement character cannot be turned back into E9. Taken literally, the shown text would
  // name a different folder, so the server has to recognise it as the current destination.
  EXPECT_EQ(api.server->settingsCopy().Dest, real);
  EXPECT_EQ(api.server->settingsCopy().Layout, "flat");
  auto file = nlohmann::json::parse(readFile(api.dir / "settings.json"), nullptr, false);
  // JSON text cannot hold the raw bytes, so the file keeps them exactly in hex.
  EXPECT_EQ(file["destBytes"], hexLower(real));

  // Another folder is still taken as sent.
  body = {{"dest", home / "other"}};
  curl(api.dir.path(), {"--data-binary", body.dump(), api.url("/api/settings")});
  EXPECT_EQ(api.server->settingsCopy().Dest, home / "other");
}

// Eight threads make 25 calls each, two threads per setter, and the four setters change different
// fields. A setter that wrote back an old copy of the whole record would undo another's field.
TEST(SettingsSetters, ConcurrentChangesAreNeverLost) {
  tempDir dir;
  ::setenv("DROVELIN_SETTINGS", (dir / "settings.json").c_str(), 1);
  Server s(kToken, nullptr, Filter{}, startWith(dir / "dest"));
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop changes it while the threads run.
    tasks.emplace_back([&s, i] {
      for (int k = 0; k < 25; k++) {
        switch (i % 4) {
          case 0: s.setLang("lang" + std::to_string(k)); break;
          case 1: s.setView(k % 2 ? "grid" : "list"); break;
          case 2: s.setSort("col" + std::to_string(k), k % 2); break;
          case 3: s.setPrefs(k % 2 ? "flat" : "date", k % 2); break;
        }
      }
    });
  }
  // Destroying a jthread joins it, so every setter call has finished before the settings are read.
  tasks.clear();
  Settings live = s.settingsCopy();
  // Both threads of a pair end with k = 24, so whichever is last leaves the same values: lang24,
  // col24, and, as 24 is even, list and date.
  EXPECT_EQ(live.Lang, "lang24");
  EXPECT_EQ(live.View, "list");
  EXPECT_EQ(live.SortCol, "col24");
  EXPECT_EQ(live.Layout, "date");
  // The file ends with the newest record.
  auto file = nlohmann::ordered_json::parse(readFile(dir / "settings.json"), nullptr, false);
  // Comparing the whole record also catches an older snapshot that reached the disk after a newer
  // one.
  EXPECT_EQ(file, settingsToJSON(live));
  ::unsetenv("DROVELIN_SETTINGS");
}

TEST(SettingsSetters, SortUnchangedDoesNotWrite) {
  tempDir dir;
  ::setenv("DROVELIN_SETTINGS", (dir / "settings.json").c_str(), 1);
  Settings start = startWith(dir / "dest");
  start.SortCol = "name";
  Server s(kToken, nullptr, Filter{}, start);
  s.setSort("name", false);
  struct stat st{};
  // A missing file proves that nothing was written, which also relies on the constructor not
  // writing.
  EXPECT_NE(::stat((dir / "settings.json").c_str(), &st), 0);
  // Changing the direction alone is enough to store the settings.
  s.setSort("name", true);
  EXPECT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  // A blank destination gives no value, while a padded one is trimmed and returned.
  EXPECT_FALSE(s.setDest("   ").has_value());
  EXPECT_EQ(s.setDest("  " + (dir / "d2") + " ").value(), dir / "d2");
  ::unsetenv("DROVELIN_SETTINGS");
}

TEST(PickDir, AnchorTable) {
  tempDir dir;
  ::mkdir((dir / "a").c_str(), 0700);
  writeFile(dir / "a/file.txt", "x");
  struct row {
    std::string in, want;
  };
  // The anchor is the nearest existing directory: a file gives its parent, and a/not/yet/there
  // climbs three levels to a. Blank input stays empty, leaving the choice of a default to the
  // caller.
  for (const row& r : std::vector<row>{{dir / "a", dir / "a"},
                                       {dir / "a/file.txt", dir / "a"},
                                       {dir / "a/not/yet/there", dir / "a"},
                                       {"  " + (dir / "a") + "  ", dir / "a"},
                                       {"", ""},
                                       {"   ", ""}}) {
    EXPECT_EQ(pickDirAnchor(r.in), r.want) << r.in;
  }
}

TEST(PickDir, RouteWithAndWithoutAChooser) {
  tempDir home;
  testing::scopedEnv env;
  env.set("HOME", home.path());
  // The chooser window mode would get from the window; the test swaps it
  // between requests.
  struct chooserBox {
    std::mutex mu;
    folderChooser chooser;
  };
  // The installed hook holds its own reference, so the box lives as long as the hook does.
  auto box = std::make_shared<chooserBox>();
  auto setChooser = [box](folderChooser c) {
    std::lock_guard lk(box->mu);
    box->chooser = std::move(c);
  };
  apiServer api({}, {}, [box](apiServer&) {
    hooks().pickDir = [box](const Context& ctx, const std::string& start) {
      folderChooser now;
      {
        // The chooser is copied under the lock and called after it is released, so an open picker
        // cannot block setChooser.
        std::lock_guard lk(box->mu);
        now = box->chooser;
      }
      return pickDir(ctx, start, now);
    };
  });
  auto r = curl(api.dir.path(), {"-w", "\n%{http_code}", "-X", "POST", api.url("/api/pickdir")});
  // The first newline ends the reply and the second comes from the -w format. With no chooser set,
  // the route fails instead of reporting a cancel.
  EXPECT_EQ(r.out, "{\"error\":\"cannot open the system folder picker; type the path instead\",\"code\":"
                   "\"pickdir_failed\"}\n\n500");

  hookSeen<std::string> seen;
  // seen is captured by reference and must outlive this chooser. An empty optional means the user
  // cancelled, which differs from a failed Result.
  setChooser([&](const Context&, const std::string& anchor) -> Result<std::optional<std::string>> {
    seen.set(anchor);
    if (anchor.ends_with("/a")) return std::optional<std::string>("/chosen");
    return std::optional<std::string>();
  });
  ::mkdir((api.dir / "a").c_str(), 0700);
  r = curl(api.dir.path(), {"--data-binary", "{\"start\":\"" + (api.dir / "a/new") + "\"}", api.url("/api/pickdir")});
  EXPECT_EQ(r.out, "{\"path\":\"/chosen\"}\n");
  EXPECT_EQ(seen.get(), api.dir / "a");
  // Cancelled, with an unreadable body (no start: the default destination's nearest folder).
  r = curl(api.dir.path(), {"--data-binary", "{oops", api.url("/api/pickdir")});
  EXPECT_EQ(r.out, "{\"path\":\"\"}\n");
  // The default destination does not exist under the fresh HOME, so the search climbs to HOME
  // itself.
  EXPECT_EQ(seen.get(), home.path());
  setChooser([](const Context&, const std::string&) -> Result<std::optional<std::string>> {
    return fail(newError("no display"));
  });
  // A chooser that fails gives status 500, whereas a cancel gives an empty path.
  EXPECT_EQ(curlStatus(api.dir.path(), {"-X", "POST", api.url("/api/pickdir")}), 500);
}

TEST(PathInfo, ProtectedFolders) {
  tempDir home;
  testing::scopedEnv env;
  env.set("HOME", home.path());
  apiServer api;
  struct row {
    std::string body, want;
  };
  // None of these folders is created, so the answer depends on the path alone. Desktop/photos and
  // Downloads/x show that subfolders count too, and an unreadable body gets the same empty answer
  // as an unprotected folder.
  for (const row& r : std::vector<row>{{"{\"path\":\"" + (home / "Desktop/photos") + "\"}", "desktop"},
                                       {"{\"path\":\"" + (home / "Documents") + "\"}", "documents"},
                                       {"{\"path\":\"" + (home / "Downloads/x") + "\"}", "downloads"},
                                       {"{\"path\":\"" + (home / "Pictures") + "\"}", ""},
                                       {"{\"path\":\"\"}", ""},
                                       {"not json", ""}}) {
    auto got = curl(api.dir.path(), {"--data-binary", r.body, api.url("/api/pathinfo")});
    EXPECT_EQ(got.out, "{\"protected\":\"" + r.want + "\"}\n") << r.body;
  }
}

}  // namespace
}  // namespace lumen
