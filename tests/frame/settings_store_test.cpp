// The settings store: the file's exact form, round trips, lenient reading,
// normalising, the start-up record and the override path.
#include "frame/settings_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::isolateHome;
using testing::scopedEnv;
using testing::tempDir;

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    isolateHome(env, dir);
    // The override variable and the configuration folder both lead to this same path, so a test
    // may blank the override and still expect the file here.
    path = dir / "config/LumenBox/settings.json";
  }
  // Ends logging before the members are destroyed, as the log file lies in the folder that is
  // about to be removed.
  void TearDown() override { StopDebugLog(); }
  // Turns the debug log on into the temporary folder and returns its path.
  std::string startLog() {
    // Tests call this in loops, so a log still running from the previous turn is ended first.
    StopDebugLog();
    std::string log = dir / "debug.log";
    EXPECT_TRUE(StartDebugLog(log));
    return log;
  }
  std::string logText() {
    // Stops the log before reading it; whatever is logged after this call needs a new startLog().
    StopDebugLog();
    auto t = readFileLimited(dir / "debug.log", 1 << 20);
    return t ? *t : "";
  }

  scopedEnv env;
  tempDir dir;
  std::string path;
};

TEST_F(SettingsStore, FileFormAndRoundTrip) {
  Settings s;
  s.Dest = "/photos";
  s.Layout = "media";
  s.Overwrite = true;
  s.Lang = "de";
  s.View = "grid";
  s.SortCol = "date";
  s.SortDesc = true;
  // The second entry has no name, so its name key is missing from the text below, while the first
  // entry has all three keys.
  s.WifiAddrs = {{"00008110-AAAA", "192.168.1.20", "Anna"}, {"00008110-BBBB", "10.0.0.2", ""}};
  s.AutostartDisabled = true;
  storeSettings(s);
  // Compares the whole text, so a change in key order, in the indent of two spaces or in the final
  // newline fails here.
  EXPECT_EQ(*readFileLimited(path, 1 << 20),
            "{\n"
            "  \"dest\": \"/photos\",\n"
            "  \"layout\": \"media\",\n"
            "  \"overwrite\": true,\n"
            "  \"lang\": \"de\",\n"
            "  \"view\": \"grid\",\n"
            "  \"sortCol\": \"date\",\n"
            "  \"sortDesc\": true,\n"
            "  \"wifiAddrs\": [\n"
            "    {\n"
            "      \"udid\": \"00008110-AAAA\",\n"
            "      \"addr\": \"192.168.1.20\",\n"
            "      \"name\": \"Anna\"\n"
            "    },\n"
            "    {\n"
            "      \"udid\": \"00008110-BBBB\",\n"
            "      \"addr\": \"10.0.0.2\"\n"
            "    }\n"
            "  ],\n"
            "  \"autostartDisabled\": true\n"
            "}\n");
  EXPECT_EQ(loadStoredSettings(), s);
}

TEST_F(SettingsStore, PathsThatAreNotUTF8SurviveARoundTrip) {
  Settings s;
  // Neither byte is valid UTF-8 where it stands, yet a Linux path may contain both, and JSON text
  // cannot hold them as they are.
  s.Dest = "/photos/caf\xe9/\xff";
  s.Layout = "flat";
  s.WifiAddrs = {{"00008110-AAAA", "10.0.0.2", "Ann\xe9"}};
  storeSettings(s);
  std::string text = *readFileLimited(path, 1 << 20);
  // With exceptions switched off, broken JSON comes back as a discarded value, so the assertion
  // can print the text.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["dest"], "/photos/caf\uFFFD/\uFFFD");
  // The exact path in hex, two digits a byte: it ends in e9 2f ff, which is the bad byte, the
  // slash and the second bad byte. The readable dest beside it has U+FFFD in their places.
  EXPECT_EQ(parsed["destBytes"], "2f70686f746f732f636166e92fff");
  Settings back = loadStoredSettings();
  EXPECT_EQ(back.Dest, s.Dest);
  // A name is only shown, so its bad byte may become U+FFFD.
  ASSERT_EQ(back.WifiAddrs.size(), 1u);
  EXPECT_EQ(back.WifiAddrs[0].name, "Ann\uFFFD");

  // Raw bytes that no longer match the text beside them are not taken.
  std::ofstream(path, std::ios::trunc) << R"({"dest": "/other", "destBytes": "2fff", "layout": "flat"})";
  // 2fff stands for a slash and the byte ff, which does not match "/other". The readable text
  // wins, so a destination changed by hand in the file is respected.
  EXPECT_EQ(loadStoredSettings().Dest, "/other");
}

TEST_F(SettingsStore, EmptyOptionalKeysAreLeftOut) {
  Settings s;
  s.Dest = "/p";
  s.Layout = "month";
  storeSettings(s);
  // overwrite is written even when false, whereas sortDesc and autostartDisabled appear only when
  // true.
  EXPECT_EQ(*readFileLimited(path, 1 << 20),
            "{\n  \"dest\": \"/p\",\n  \"layout\": \"month\",\n  \"overwrite\": false\n}\n");
  EXPECT_EQ(loadStoredSettings(), s);
  // Only the file remains: no temporary names left behind.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dirName(path))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStore, MissingFileIsTheEmptyRecordSilently) {
  std::string log = startLog();
  // The fixture creates no file, so this is the state of a first start: it must give the defaults
  // without a complaint in the log.
  EXPECT_EQ(loadStoredSettings(), Settings{});
  EXPECT_THAT(logText(), ::testing::Not(HasSubstr("settings")));
}

TEST_F(SettingsStore, UnreadableContentsGiveDefaultsAndALogLine) {
  // In turn: broken syntax, an array in place of the object, a wrong type in a plain field, a
  // wrong type in the list, and an empty file. One bad field discards the whole record, not just
  // that field.
  for (std::string body : {"{not json", "[1,2]", "{\"dest\": 5}", "{\"wifiAddrs\": \"x\"}", ""}) {
    SCOPED_TRACE(body);
    fs::create_directories(dirName(path));
    std::ofstream(path, std::ios::trunc) << body;
    startLog();
    EXPECT_EQ(loadStoredSettings(), Settings{});
    EXPECT_THAT(logText(), HasSubstr("cannot read the settings file; using defaults: "));
  }
  // The next change writes a fresh file.
  Settings s;
  s.Dest = "/fresh";
  s.Layout = "flat";
  storeSettings(s);
  EXPECT_EQ(loadStoredSettings(), s);
}

TEST_F(SettingsStore, UnknownKeysAndNullsAreIgnored) {
  fs::create_directories(dirName(path));
  // The unknown key holds an object, to show that nested values are skipped too. A null is treated
  // like a missing key and leaves the default.
  std::ofstream(path) << R"({"dest": "/d", "future": {"x": 1}, "lang": null, "layout": "flat"})";
  Settings want;
  want.Dest = "/d";
  want.Layout = "flat";
  EXPECT_EQ(loadStoredSettings(), want);
}

TEST_F(SettingsStore, NormaliseLayouts) {
  struct Case {
    std::string stored, want;
    bool logged;
  };
  // Case and surrounding blanks do not matter, and the other names ym and type map to month and
  // media without a log line. The one row that logs stands last: the log file is not deleted
  // between rows, so its line cannot disturb the checks for absence.
  std::vector<Case> cases = {
      {"", "month", false},      {"ym", "month", false},    {"Month", "month", false},
      {"type", "media", false},  {" media ", "media", false}, {"flat", "flat", false},
      {"date", "date", false},   {"weekly", "month", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    startLog();
    Settings s;
    s.Layout = c.stored;
    s.Lang = "fr";
    Settings n = normalizeStoredSettings(s);
    EXPECT_EQ(n.Layout, c.want);
    EXPECT_EQ(n.Lang, "fr");
    // The line quotes the layout as it was stored, before any trimming or change of case.
    std::string line = "stored archive layout \"" + c.stored + "\" is not usable; falling back to the default \"month\"";
    if (c.logged) {
      EXPECT_THAT(logText(), HasSubstr(line));
    } else {
      EXPECT_THAT(logText(), ::testing::Not(HasSubstr("stored archive layout")));
    }
  }
}

TEST_F(SettingsStore, StartupUsesDefaultsUnlessTheStoredRecordNamesADestination) {
  // Nothing is stored yet, so the two arguments supply layout and overwrite, and the layout is
  // normalised as well: type becomes media.
  Settings fresh = startupSettings("type", true);
  EXPECT_THAT(fresh.Dest, ::testing::EndsWith("/LumenBox"));
  EXPECT_EQ(fresh.Layout, "media");
  EXPECT_TRUE(fresh.Overwrite);

  // A stored record with an empty destination is ignored whole.
  Settings noDest;
  noDest.Lang = "ja";
  noDest.View = "grid";
  noDest.Layout = "flat";
  storeSettings(noDest);
  // Were the record merged field by field, the language ja and the layout flat would come through;
  // without a destination none of it does.
  Settings s = startupSettings("month", false);
  EXPECT_EQ(s.Lang, "");
  EXPECT_EQ(s.View, "");
  EXPECT_EQ(s.Layout, "month");

  Settings stored;
  stored.Dest = "/mine";
  stored.Layout = "ym";
  stored.Lang = "ja";
  storeSettings(stored);
  // Here the stored record wins over both arguments: ym becomes month although flat is passed, and
  // the stored false beats the true.
  s = startupSettings("flat", true);
  EXPECT_EQ(s.Dest, "/mine");
  EXPECT_EQ(s.Layout, "month");
  EXPECT_FALSE(s.Overwrite);
  EXPECT_EQ(s.Lang, "ja");
}

TEST_F(SettingsStore, OverridePathMovesTheDataFolder) {
  std::string other = dir / "elsewhere/deep/s.json";
  // Blanks and tabs around the override are trimmed. The data folder and the event log follow the
  // settings file to its new folder.
  env.set("DROVELIN_SETTINGS", "  " + other + " \t");
  EXPECT_EQ(settingsFilePath(), other);
  EXPECT_EQ(dataDir(), dir / "elsewhere/deep");
  EXPECT_EQ(EventsPath(), dir / "elsewhere/deep/events.log");
  Settings s;
  s.Dest = "/x";
  s.Layout = "date";
  storeSettings(s);  // creates the folders
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(loadStoredSettings(), s);

  // A blank override falls back to the configuration folder.
  env.set("DROVELIN_SETTINGS", "   ");
  EXPECT_EQ(settingsFilePath(), path);
}

TEST_F(SettingsStore, UncreatableFolderIsLoggedAndNothingWritten) {
  // A regular file stands where a folder is needed, which fails for every user, whereas a folder
  // without write permission would not stop root.
  std::ofstream(dir / "blocker") << "x";
  env.set("DROVELIN_SETTINGS", dir / "blocker/s.json");
  startLog();
  Settings s;
  s.Dest = "/x";
  storeSettings(s);
  EXPECT_THAT(logText(), HasSubstr("cannot create the settings directory: "));
}

TEST_F(SettingsStore, FailedWriteAndFailedRenameAreLoggedApart) {
  // The settings path is a non-empty folder: the temporary file is written
  // but cannot replace it.
  fs::create_directories(path + "/inside");
  startLog();
  Settings s;
  s.Dest = "/x";
  storeSettings(s);
  std::string text = logText();
  // storeSettings hands back no result here, so the log is where the failed step shows: a rename
  // error means that the write before it went through.
  EXPECT_THAT(text, HasSubstr("settings save failed: rename "));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dirName(path))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});  // no temporary file left

  // A write cut short (here by a file-size limit, in a child process) fails
  // before the rename.
  fs::remove_all(path);
  // Started before the fork, so the child inherits the open log and its line ends up in the file
  // that the parent reads.
  startLog();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The destination of 64 KiB cannot fit in 4096 bytes, and with SIGXFSZ ignored the write
    // returns an error instead of killing the child. The limit holds for the debug log too, which
    // has to stay below it. The hard limit is lowered as well, so this belongs in a process that
    // is about to end.
    rlimit rl{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Settings big;
    big.Dest = std::string(64 * 1024, 'd');
    storeSettings(big);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_THAT(logText(), HasSubstr("cannot write the settings: write "));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsStore, ConcurrentStoresLeaveOneCompleteFile) {
  std::vector<std::jthread> writers;
  for (int i = 0; i < 6; i++) {
    writers.emplace_back([i] {
      for (int k = 0; k < 10; k++) {
        Settings s;
        // Each thread stores a destination of its own. Which one wins is open; the test asks only
        // that the file can be read and is complete.
        s.Dest = "/dest" + std::to_string(i);
        s.Layout = "flat";
        storeSettings(s);
      }
    });
  }
  // Destroying the jthreads joins them, so all 60 stores are finished before the file is read.
  writers.clear();
  Settings got = loadStoredSettings();
  EXPECT_THAT(got.Dest, ::testing::StartsWith("/dest"));
  EXPECT_EQ(got.Layout, "flat");
}

}  // namespace
}  // namespace lumen
