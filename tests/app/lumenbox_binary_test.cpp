// The built program run as a user runs it: arguments in, standard output,
// standard error and exit status out, inside a private home so nothing
// reaches the real one.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"
#include "tests/support/process.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::tempDir;

// The environment changes for a run: a variable with an empty value is removed.
testing::processOptions withEnv(const std::map<std::string, std::string>& env) {
  testing::processOptions o;
  for (auto& [k, v] : env) o.env.push_back(v.empty() ? k : k + "=" + v);
  return o;
}

std::string golden() {
  auto g = readFileLimited(std::string(LUMENBOX_SOURCE_DIR) + "/tests/app/usage.golden", 1 << 20);
  return g ? *g : "";
}

std::string slurp(const std::string& path) {
  auto r = readFileLimited(path, 1 << 22);
  return r ? *r : "";
}

class LumenboxBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    dest = dir / "dest";
  }
  // The private home; the debug log off unless a case says otherwise, and
  // the multiplexer socket pointed at nothing.
  std::map<std::string, std::string> baseEnv() const {
    return {
        {"HOME", dir / "home"},
        {"XDG_CONFIG_HOME", dir / "config"},
        {"XDG_CACHE_HOME", dir / "cache"},
        {"XDG_STATE_HOME", dir / "state"},
        {"TMPDIR", dir.path()},
        {"DROVELIN_SETTINGS", dir / "config/LumenBox/settings.json"},
        {"DROVELIN_DEBUG", "0"},
        {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir / "no-usbmuxd.sock")},
    };
  }
  // Runs the program with "-log <dir>/debug.log" unless the case names its own log.
  testing::processResult run(const std::vector<std::string>& args,
                             std::map<std::string, std::string> extra = {}) const {
    auto env = baseEnv();
    for (auto& [k, v] : extra) env[k] = v;
    if (std::find(args.begin(), args.end(), "-log") != args.end()) {
      std::vector<std::string> argv = {LUMENBOX_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      return testing::runProcess(argv, withEnv(env));
    }
    return testing::runLumenbox(dir / "debug.log", args, withEnv(env));
  }

  tempDir dir;
  std::string dest;
};

const std::string kMuxdError =
    "the self-hosted usbmuxd (-muxd) is Windows-only: macOS and Linux already run usbmuxd as a system service";

TEST_F(LumenboxBinary, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const std::string usage = golden();
  ASSERT_FALSE(usage.empty());
  auto badArgs = [&](const std::string& msg) { return msg + "\n" + usage + "invalid arguments: " + msg + "\n"; };
  std::vector<Case> cases = {
      {{"-help"}, "", usage, 0},
      {{"-h"}, "", usage, 0},
      {{"--help"}, "", usage, 0},
      {{"-list", "--h"}, "", usage, 0},
      {{"-bogus"}, "", badArgs("flag provided but not defined: -bogus"), 2},
      {{"-retry"}, "", badArgs("flag needs an argument: -retry"), 2},
      {{"-retry", "many"}, "", badArgs("invalid value \"many\" for flag -retry: parse error"), 2},
      {{"-edited=nah"}, "", badArgs("invalid boolean value \"nah\" for -edited: parse error"), 2},
      {{"---dest"}, "", badArgs("bad flag syntax: ---dest"), 2},
      {{"-start-apple-service"}, "", "error: starting Apple's device service is only supported on Windows\n", 1},
      // Only the first of the two refusals is reported.
      {{"-hold-mux-event", "-start-apple-service"},
       "",
       "error: starting Apple's device service is only supported on Windows\n",
       1},
      {{"-hold-mux-event"}, "", "error: autostart and -hold-mux-event are only supported on Windows\n", 1},
      {{"-autostart", "on"}, "", "error: autostart and -hold-mux-event are only supported on Windows\n", 1},
      {{"-autostart=Sometimes"}, "", "error: unknown -autostart value \"Sometimes\" (on | off | status)\n", 1},
      // A blank autostart value is ignored: the run goes on to the dispatch.
      {{"-autostart", "   ", "-dest", "/b", "-muxd"}, "", "\nerror: " + kMuxdError + "\n", 1},
      {{"-dest", "/b", "-muxd"}, "", "\nerror: " + kMuxdError + "\n", 1},
      // Parsing stops at the first non-option and at "--".
      {{"-dest", "/b", "-muxd", "stray", "-bogus"}, "", "\nerror: " + kMuxdError + "\n", 1},
      {{"--dest=/b", "--muxd", "--", "-bogus"}, "", "\nerror: " + kMuxdError + "\n", 1},
      {{"-dest", "/b", "-layout", "weekly"},
       "",
       "\nerror: -layout must be month (ym), flat, media (type) or date (got \"weekly\")\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LumenboxBinary, AnyModeErrorIsStatusOneAfterABlankLine) {
  // Whatever each mode can do in this environment (no multiplexer behind
  // the socket path), a failing mode ends with a blank line, "error: " and
  // status 1. (The syslog relay is left out: it waits for a phone until
  // interrupted.)
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-dest", "/b", "-mode", "weird"}, {"-dest", dest}, {"-list"}, {"-pair"}, {"-wifi-sync", "status"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("\nerror: "));
  }
}

TEST_F(LumenboxBinary, DebugLogHeadBannerAndExitLine) {
  std::string log = dir / "logs/run.log";
  fs::create_directories(dir / "logs");
  auto r = run({"-log", log, "-dest", dest, "-muxd"}, {{"DROVELIN_DEBUG", ""}});
  EXPECT_EQ(r.status, 1);
  std::string text = slurp(log);
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_THAT(text, HasSubstr("================ Drovelin debug log ================\n"));
  EXPECT_THAT(text, HasSubstr(std::string(", system linux/") + u.machine + "\n"));
  EXPECT_THAT(text, HasSubstr("args [" + std::string(LUMENBOX_BINARY) + " -log " + log + " -dest " + dest));
  EXPECT_THAT(text, HasSubstr("debug log enabled: " + log + "\n"));
  EXPECT_THAT(text, HasSubstr("──────── self-hosted usbmuxd ────────\n"));
  EXPECT_THAT(text, HasSubstr("exited with error: " + kMuxdError + "\n"));
}

TEST_F(LumenboxBinary, DebugLogSwitchedOff) {
  std::string log = dir / "off.log";
  for (auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"-no-debug", "-log", log, "-dest", dest, "-muxd"}, {{"DROVELIN_DEBUG", ""}}},
           {{"-log", log, "-dest", dest, "-muxd"}, {{"DROVELIN_DEBUG", " Off "}}},
       }) {
    auto r = run(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(log));
  }
  // -debug alone changes nothing: the log is on by default.
  auto r = run({"-debug", "-log", log, "-dest", dest, "-muxd"}, {{"DROVELIN_DEBUG", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(LumenboxBinary, UnwritableDebugLogWarnsAndGoesOn) {
  std::string log = dir / "missing/dir/d.log";
  auto r = run({"-log", log, "-dest", dest, "-muxd"}, {{"DROVELIN_DEBUG", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "warning: cannot write the debug log " + log + ": open " + log +
                       ": no such file or directory\n\nerror: " + kMuxdError + "\n");
}

// When the program's own folder cannot take the log, it goes to the per-user
// state folder, private and never through a symbolic link.
TEST_F(LumenboxBinary, DefaultDebugLogFallsBackToThePrivateStateFolder) {
  fs::create_directories(dir / "bin/drovelin-debug.log");  // a folder: not appendable
  std::string bin = dir / "bin/lumenbox";
  fs::copy_file(LUMENBOX_BINARY, bin);
  fs::permissions(bin, fs::perms::owner_all);
  auto env = baseEnv();
  env["DROVELIN_DEBUG"] = "";
  // No -log: where the log goes by default is what this case checks.
  auto r = testing::runProcess({bin, "-dest", dest, "-muxd"}, withEnv(env));
  EXPECT_EQ(r.status, 1);
  std::string log = dir / "state/LumenBox/drovelin-debug.log";
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0) << r.err;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(slurp(log), HasSubstr("debug log enabled: " + log + "\n"));

  // A symbolic link planted at the fallback path is refused, its target untouched.
  fs::remove(log);
  std::string target = dir / "target.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, log);
  r = testing::runProcess({bin, "-dest", dest, "-muxd"}, withEnv(env));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("warning: cannot write the debug log " + log));
  EXPECT_EQ(slurp(target), "keep");
}

TEST_F(LumenboxBinary, LegacyFoldersMoveAndThePairRefusalGoes) {
  fs::create_directories(dir / "config/drovelin/lockdown");
  fs::create_directories(dir / "cache/drovelin");
  std::ofstream(dir / "config/drovelin/pair-denied.json") << "{}";
  std::ofstream(dir / "config/drovelin/lockdown/X.plist") << "x";
  std::ofstream(dir / "cache/drovelin/c") << "x";
  auto r = run({"-dest", dest, "-muxd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir / "config/drovelin"));
  EXPECT_TRUE(fs::exists(dir / "config/LumenBox/lockdown/X.plist"));
  EXPECT_FALSE(fs::exists(dir / "config/LumenBox/pair-denied.json"));
  EXPECT_TRUE(fs::exists(dir / "cache/LumenBox/c"));
}

TEST_F(LumenboxBinary, OptionsOfAnotherPlatformTouchNothing) {
  fs::create_directories(dir / "config/drovelin");
  auto r = run({"-start-apple-service"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(dir / "config/drovelin"));  // refused before the folder move
}

}  // namespace
}  // namespace lumen
