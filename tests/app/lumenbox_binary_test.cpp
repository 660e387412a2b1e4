// The built program run as a user runs it: arguments in, standard output,
// standard error and exit status out, inside a private home so nothing
// reaches the real one.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"

extern char** environ;

namespace lumen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::tempDir;

struct outcome {
  std::string out, err;
  int status = -1;
};

// Runs `binary` with `args` and the environment `env` (added to the current
// one, an empty value removing a variable), collecting both output streams.
outcome runBinary(const std::string& binary, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = binary;
  argv.push_back(prog.data());
  std::vector<std::string> argCopy = args;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outcome r;
  pollfd pfds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(pfds[i].fd);
        pfds[i].fd = -1;
        open--;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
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
  outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
    auto env = baseEnv();
    for (auto& [k, v] : extra) env[k] = v;
    return runBinary(LUMENBOX_BINARY, args, env);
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
  auto r = runBinary(bin, {"-dest", dest, "-muxd"}, env);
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
  r = runBinary(bin, {"-dest", dest, "-muxd"}, env);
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
