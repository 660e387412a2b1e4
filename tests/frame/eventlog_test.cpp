// The event log: line form, the on switch, and rotation at 256 KiB with the
// exact boundary kept.
#include "frame/eventlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <nlohmann/json.hpp>

#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using testing::isolateHome;
using testing::scopedEnv;
using testing::tempDir;

// Runs the event log against real files in a temporary home. Eventf appends a stamped line to
// events.log, and a line that would take the file past kEventLogLimit first moves that file to
// events.1.log. SetUp redirects the environment before it switches the log on, and TearDown
// switches it off again so that the setting does not leak into later tests. The boundary tests
// fill the file to a size worked out with lineLength, so a single byte decides whether it rotates.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    isolateHome(env, dir);
    // The log lives in the folder of the settings file, so this variable decides where both
    // generations go; the two paths below must match it.
    env.set("DROVELIN_SETTINGS", dir / "data/settings.json");
    events = dir / "data/events.log";
    old = dir / "data/events.1.log";
    setEventLogOn(true);
  }
  void TearDown() override { setEventLogOn(false); }
  // An unreadable file reads as "", so a missing log shows up as a text mismatch.
  std::string read(const std::string& p) {
    auto r = readFileLimited(p, 1 << 20);
    return r ? *r : "";
  }
  // The length of one line: "YYYY-MM-DD HH:MM:SS 1.1.0 <name> <details>\n".
  static size_t lineLength(const std::string& name, const std::string& details) {
    // The terms are stamp, space, version, space, name, optional space and details, newline. For
    // "wifi.sync" with the 27-byte details used below this is 19+1+5+1+9+28+1 = 64. The 5 is the
    // length of "1.1.0" and must follow the version string.
    return 19 + 1 + 5 + 1 + name.size() + (details.empty() ? 0 : 1 + details.size()) + 1;
  }
  void fill(size_t bytes) {
    fs::create_directories(dir / "data");
    std::ofstream(events, std::ios::trunc) << std::string(bytes, 'o');
  }

  scopedEnv env;
  tempDir dir;
  std::string events, old;
};

TEST_F(EventLog, LineForm) {
  Eventf("pair.ok", "udid=" + eventDeviceID("00008110-001A2B3C4D5E"));
  Eventf("apple.state");  // no details: no trailing space
  std::string text = read(events);
  std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 1\.1\.0 pair\.ok udid=3C4D5E\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 1\.1\.0 apple\.state\n)");
  // regex_match must cover the whole text, so an extra line or a trailing space fails.
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(EventLog, OffWritesNothing) {
  setEventLogOn(false);
  Eventf("pair.ok", "udid=x");
  EXPECT_FALSE(fs::exists(events));
}

TEST_F(EventLog, ExactlyTheLimitDoesNotRotate) {
  const std::string name = "wifi.sync", details = "value=on ok=1 device=ABCDEF";
  // With a limit of 262144 and a 64-byte line, the file starts at 262080 bytes and ends exactly at
  // the limit, which is still allowed.
  fill(kEventLogLimit - lineLength(name, details));
  Eventf(name, details);
  EXPECT_EQ(fs::file_size(events), static_cast<uintmax_t>(kEventLogLimit));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(EventLog, OneByteOverRotatesAndReplacesTheOlderGeneration) {
  const std::string name = "wifi.sync", details = "value=on ok=1 device=ABCDEF";
  fs::create_directories(dir / "data");
  std::ofstream(old) << "generation zero";
  // One byte more, 262081 + 64 = 262145, is over the limit, so the old file moves away whole and
  // the new one holds just this line.
  fill(kEventLogLimit - lineLength(name, details) + 1);
  Eventf(name, details);
  EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(kEventLogLimit - lineLength(name, details) + 1));
  EXPECT_EQ(fs::file_size(events), lineLength(name, details));
  std::vector<std::string> names;
  // Listing the folder shows that rotation leaves no third generation or temporary file. The names
  // are sorted because directory order is unspecified.
  for (auto& e : fs::directory_iterator(dir / "data")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"events.1.log", "events.log"}));
}

TEST_F(EventLog, UncreatableFolderDropsTheLineSilently) {
  std::ofstream(dir / "blocker") << "x";
  // A regular file stands where the folder should be, so the folder cannot be created.
  env.set("DROVELIN_SETTINGS", dir / "blocker/settings.json");
  Eventf("pair.ok", "udid=x");  // must neither fail nor throw
  EXPECT_EQ(read(dir / "blocker"), "x");
}

TEST(EventDeviceID, LastSixCharactersOfTheTrimmedID) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"00008110-001A2B3C4D5E", "3C4D5E"},
                                         {"  ABCDEFG \n", "BCDEFG"},
                                         {"ABCDEF", "ABCDEF"},
                                         {"abc", "abc"},
                                         {"   ", ""}}) {
    EXPECT_EQ(eventDeviceID(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lumen
