// Start-up and dispatch: the window-mode test, the order in which run modes
// win, the exit statuses, the legacy folders and the device-list printout.
#include "app/app_start.h"
#include "frame/interrupt_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/flags.h"
#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::isolateHome;
using testing::scopedEnv;
using testing::tempDir;

// Each case changes a fresh set of default options. A blank -dest or -wifi-sync counts as not
// given, but a blank -syslog does not, so the three must not share one trimming rule.
TEST(GuiMode, Table) {
  struct Case {
    std::function<void(options&)> set;
    bool gui;
  };
  std::vector<Case> cases = {
      {[](options&) {}, true},
      {[](options& o) { o.dest = "/backup"; }, false},
      {[](options& o) { o.dest = "  \t "; }, true},
      {[](options& o) {
         // -ui brings the window back even though a destination is set.
         o.dest = "/backup";
         o.ui = true;
       },
       true},
      {[](options& o) { o.list = true; }, false},
      {[](options& o) {
         // -ui does not override a one-shot mode such as pairing.
         o.pair = true;
         o.ui = true;
       },
       false},
      {[](options& o) { o.syslog = "-"; }, false},
      {[](options& o) { o.syslog = " "; }, false},  // any non-empty syslog target is the relay
      {[](options& o) { o.wifiSync = "status"; }, false},
      {[](options& o) { o.wifiSync = "   "; }, true},
      {[](options& o) { o.muxd = true; }, true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    options o;
    cases[i].set(o);
    EXPECT_EQ(guiMode(o), cases[i].gui) << "case " << i;
  }
}

// Fake modes that record which entry point ran and with what.
struct recorder {
  // Holds the hooks in the order they ran, so a test can check both which mode won and what
  // happened before it.
  std::vector<std::string> calls;
  std::string layout;
  // Read when the lock hook runs, not when modes() is called. Setting it to false plays a second
  // instance of the program.
  bool lockGranted = true;

  // The hooks capture `this`, so the recorder must stay alive and in place for as long as the
  // returned runModes is used. Hooks not set here, such as muxdServiceConflict, stay empty, and a
  // test that needs one adds it to the returned value.
  runModes modes() {
    runModes m;
    m.takeSingleGUILock = [this] {
      calls.push_back("lock");
      return lockGranted;
    };
    m.runSyslogRelay = [this](const Context&, const std::string& dev, const std::string& target) {
      calls.push_back("syslog " + dev + " " + target);
      return ok();
    };
    m.runWifiSync = [this](const options& o) {
      calls.push_back("wifi " + o.wifiSync);
      return ok();
    };
    m.listDeviceRows = [this]() -> Result<std::vector<deviceListRow>> {
      calls.push_back("list");
      return std::vector<deviceListRow>{};
    };
    m.runPair = [this](const options&) {
      calls.push_back("pair");
      return ok();
    };
    m.newFilter = [this](const std::string& mode, const std::string&) -> Result<> {
      calls.push_back("filter");
      // Only "bogus" is refused, which lets a test provoke a filter error on purpose; any other
      // mode passes, whatever the real filter would say.
      if (mode == "bogus") return fail(newError("-mode must be all, photo or video"));
      return ok();
    };
    m.runUI = [this](const options&, const std::string& l) {
      calls.push_back("ui");
      layout = l;
      return ok();
    };
    m.runCLI = [this](const options&, const std::string& l) {
      calls.push_back("cli");
      layout = l;
      return ok();
    };
    return m;
  }
};

// The arguments go through the real parser, so the cases cover parsing and dispatch together. They
// fix the precedence: syslog, then wifi-sync, then list, then pair, then the window or the
// command-line backup. The one-shot modes touch neither lock nor filter; the window takes the lock
// before the filter, and the backup takes no lock.
TEST(Run, FirstMatchWins) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  std::vector<Case> cases = {
      {{}, {"lock", "filter", "ui"}},
      {{"-dest", "/b"}, {"filter", "cli"}},
      {{"-dest", "   "}, {"lock", "filter", "ui"}},
      {{"-dest", "/b", "-ui"}, {"lock", "filter", "ui"}},
      {{"-dest", "/b", "-list"}, {"list"}},
      {{"-pair", "-ui"}, {"pair"}},
      {{"-list", "-pair"}, {"list"}},
      {{"-wifi-sync", "on", "-list"}, {"wifi on"}},
      {{"-wifi-sync", "  ", "-dest", "/b"}, {"filter", "cli"}},
      {{"-syslog", "out.txt", "-wifi-sync", "on", "-device", "2"}, {"syslog 2 out.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream sink;
    auto o = parseFlags(c.args, sink);
    ASSERT_TRUE(o);
    recorder rec;
    ::testing::internal::CaptureStdout();
    auto r = run(*o, rec.modes());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text();
    // Comparing the whole list also proves that no second mode ran after the winner.
    EXPECT_EQ(rec.calls, c.calls);
  }
}

// " TYPE " is trimmed, lowercased and mapped from the alias "type" to "media", so the modes
// receive only the canonical name.
TEST(Run, LayoutIsCanonicalAndCheckedAfterTheFilter) {
  recorder rec;
  options o;
  o.dest = "/b";
  o.layout = " TYPE ";
  ASSERT_TRUE(run(o, rec.modes()));
  EXPECT_EQ(rec.layout, "media");

  recorder bad;
  o.layout = "weekly";
  auto r = run(o, bad.modes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "-layout must be month (ym), flat, media (type) or date (got \"weekly\")");
  // The filter ran but "cli" is absent: a bad layout stops the run before the backup starts.
  EXPECT_EQ(bad.calls, (std::vector<std::string>{"filter"}));

  // The filter's error comes first and unchanged.
  recorder badFilter;
  // The layout is still "weekly" here, so both options are wrong and the message shows which check
  // comes first.
  o.mode = "bogus";
  r = run(o, badFilter.modes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "-mode must be all, photo or video");
}

// A refused lock is a normal ending, not an error: the run prints one line and returns success.
// The call list shows that it stops before the filter and the window.
TEST(Run, AnotherInstanceEndsWindowModeSuccessfully) {
  recorder rec;
  rec.lockGranted = false;
  options o;
  ::testing::internal::CaptureStdout();
  auto r = run(o, rec.modes());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "LumenBox is already running; bringing its window to the front.\n");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"lock"}));
}

// With no destination these options mean window mode, so the lock is taken before -muxd is
// refused. Neither the filter nor the window is reached.
TEST(Run, MuxdTakesTheWindowLockFirstThenFails) {
  recorder rec;
  options o;
  o.muxd = true;
  auto r = run(o, rec.modes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the self-hosted usbmuxd (-muxd) is Windows-only: macOS and Linux already run usbmuxd as a system service");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"lock"}));

  // The multiplexer-conflict check speaks first when it has something to say.
  runModes m = rec.modes();
  // When this hook returns an error, its text replaces the general Windows-only message. The
  // destination set below moves the second run to the command-line path, so the check is shown to
  // apply there too.
  m.muxdServiceConflict = [] { return Result<>(fail(newError("port 27015 is taken"))); };
  o.dest = "/b";
  r = run(o, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "port 27015 is taken");
}

// All hooks are empty here. Calling an empty std::function would throw std::bad_function_call, so
// run has to notice the gap and return a message naming the mode. The window case also passes
// through with no lock or filter hook set.
TEST(Run, MissingModesNameThemselves) {
  struct Case {
    std::function<void(options&)> set;
    std::string msg;
  };
  std::vector<Case> cases = {
      {[](options&) {}, "the window is not available in this build yet"},
      {[](options& o) { o.dest = "/b"; }, "the command-line backup is not available in this build yet"},
      {[](options& o) { o.list = true; }, "the device list is not available in this build yet"},
      {[](options& o) { o.pair = true; }, "pairing is not available in this build yet"},
      {[](options& o) { o.wifiSync = "on"; }, "the Wi-Fi sync switch is not available in this build yet"},
      {[](options& o) { o.syslog = "-"; }, "the syslog relay is not available in this build yet"},
  };
  for (const auto& c : cases) {
    options o;
    c.set(o);
    auto r = run(o, runModes{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.msg);
  }
}

// The fake relay raises SIGINT from inside the mode, when run must already have its interrupt
// watch in place. Without the watch the default action would kill the whole test process.
TEST(Run, SyslogRelayEndsOnInterrupt) {
  runModes m;
  bool cancelled = false;
  m.runSyslogRelay = [&](const Context& ctx, const std::string&, const std::string&) -> Result<> {
    ::raise(SIGINT);
    // Bounded so a broken watch fails the test instead of hanging it.
    cancelled = ctx.waitFor(std::chrono::seconds(60));
    // Returns the context's own error, so the check on errCanceled below also shows that run
    // passes it through recognisably.
    return fail(ctx.err());
  };
  options o;
  o.syslog = "-";
  auto r = run(o, m);
  EXPECT_TRUE(cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled()));
  // The watch is gone: the default action is back.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  // The null new action above makes sigaction a pure query, so this check does not itself change
  // the handler.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(InterruptWatch, EndsWithItsParentWithoutAnInterrupt) {
  Context parent = Context::withCancel(Context::background());
  interruptWatch w(parent);
  EXPECT_FALSE(w.context().done());
  parent.cancel();
  // There is no wait between cancel() and this check, so the parent's cancellation must be visible
  // through the watch's context at once.
  EXPECT_TRUE(w.context().done());
}

// The bullet is added once per entry, not once per line. The second entry contains a line break
// and brings its own indent and bullet for the line after it.
TEST(DeviceList, NoDevicePrintsTheDiagnosis) {
  EXPECT_EQ(formatDeviceList({}, {"The data channel is up, but no iPhone was reported.", "first\n  · second"}),
            "no device found.\n"
            "\n"
            "  · The data channel is up, but no iPhone was reported.\n"
            "  · first\n  · second\n");
}

// The first row fills each detail and the second almost none, which shows what is optional. Empty
// model, serial and instance lines disappear, while description and vendor are printed even when
// empty. The expected text is compared whole, so a change of spacing or wording fails here.
TEST(DeviceList, RowsWithEveryDetail) {
  deviceListRow a;
  a.Index = 1;
  a.DisplayName = "Anna's iPhone";
  a.apple = true;
  a.Name = "Apple Mobile Device USB Driver";
  // Differs from Name, which is what makes the driver line appear for this row.
  a.FriendlyName = "Apple iPhone";
  a.Model = "iPhone15,2";
  a.Description = "usb";
  a.Manufacturer = "Apple Inc.";
  a.SerialNumber = "00008110-000A";
  a.PnPID = "usb:1";
  // With both addresses known the warning quotes them; the second row has the flag alone and gets
  // the general wording.
  a.PrivateWifi = true;
  a.WifiMAC = "aa:bb:cc:dd:ee:ff";
  a.PairMAC = "11:22:33:44:55:66";
  deviceListRow b;
  b.Index = 2;
  b.DisplayName = "Camera";
  b.Name = "Cam";
  b.FriendlyName = "Cam";  // same as Name: no driver line
  b.PrivateWifi = true;    // no MACs: the general line
  // The diagnosis line passed in must not show up, because it belongs only to the empty list.
  EXPECT_EQ(formatDeviceList({a, b}, {"unused"}),
            "found 2 device(s):\n"
            "  [1] Anna's iPhone   ← iPhone / iPad\n"
            "      driver: Apple Mobile Device USB Driver\n"
            "      model: iPhone15,2\n"
            "      description: usb\n"
            "      vendor: Apple Inc.\n"
            "      serial: 00008110-000A\n"
            "      instance: usb:1\n"
            "      private Wi-Fi address: ON — it broadcasts aa:bb:cc:dd:ee:ff, its pair record says "
            "11:22:33:44:55:66\n"
            "        so Apple's Wi-Fi bridge does not recognise this computer and file access is refused\n"
            "        → turn it off: iPhone Settings → Wi-Fi → ⓘ next to this network → Private Wi-Fi Address\n"
            "  [2] Camera\n"
            "      description: \n"
            "      vendor: \n"
            "      private Wi-Fi address: ON — it broadcasts a MAC that differs from its pair record\n"
            "        so Apple's Wi-Fi bridge does not recognise this computer and file access is refused\n"
            "        → turn it off: iPhone Settings → Wi-Fi → ⓘ next to this network → Private Wi-Fi Address\n"
            "\n"
            "use -device <index> to pick a device when backing up, e.g.:\n"
            "  lumenbox.exe -device 1 -dest D:\\Drovelin\n");
}

TEST(DeviceList, ListingErrorIsReturnedUnchanged) {
  runModes m;
  Error down = withCode("no_device", errNoDevice());
  m.listDeviceRows = [&]() -> Result<std::vector<deviceListRow>> { return fail(down); };
  auto r = printDeviceList(m);
  ASSERT_FALSE(r);
  // Compares the error itself rather than its text, so wrapping it on the way out would be
  // noticed.
  EXPECT_EQ(r.error(), down);
}

// An empty list is a success, unlike a failed listing: the run returns ok and prints what the
// diagnosis hook supplies.
TEST(DeviceList, EmptyListSucceedsAndAsksForTheDiagnosis) {
  runModes m;
  m.listDeviceRows = []() -> Result<std::vector<deviceListRow>> { return std::vector<deviceListRow>{}; };
  m.deviceDiagnosisLines = [] { return std::vector<std::string>{"unlock it"}; };
  ::testing::internal::CaptureStdout();
  auto r = printDeviceList(m);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "no device found.\n\n  · unlock it\n");
}

// Known values are matched without regard to case or surrounding blanks, so " OFF " gets the
// platform message. An unknown value is quoted exactly as typed, and " Maybe " keeps its blanks in
// the error.
TEST(Autostart, EveryValueFailsOnThisPlatform) {
  struct Case {
    std::string value;
    std::string msg;
  };
  std::vector<Case> cases = {
      {"on", "autostart and -hold-mux-event are only supported on Windows"},
      {" OFF ", "autostart and -hold-mux-event are only supported on Windows"},
      {"Status", "autostart and -hold-mux-event are only supported on Windows"},
      {" Maybe ", "unknown -autostart value \" Maybe \" (on | off | status)"},
  };
  for (const auto& c : cases) {
    auto r = runAutostartCommand(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.msg);
  }
  // Callers can test for the Windows-only error by identity, so the same text in a new error would
  // not be enough.
  EXPECT_TRUE(is(runAutostartCommand("on").error(), errWindowsOnly()));
}

// Values are trimmed and lowercased, then compared whole: "nope" begins with "no" yet leaves the
// log on. An empty value acts like an unset variable.
TEST(DebugLogSwitch, EnvironmentValues) {
  scopedEnv env;
  for (std::string v : {"0", "no", " OFF ", "False", "\tfalse\n"}) {
    env.set("DROVELIN_DEBUG", v);
    EXPECT_TRUE(debugDisabledByEnv()) << v;
  }
  for (std::string v : {"", "1", "yes", "debug", "nope"}) {
    env.set("DROVELIN_DEBUG", v);
    EXPECT_FALSE(debugDisabledByEnv()) << v;
  }
  env.unset("DROVELIN_DEBUG");
  EXPECT_FALSE(debugDisabledByEnv());
}

// The log can be turned off by the option or by the environment, and each is tried alone. Even
// when off, setup succeeds and returns a closer that can be called.
TEST(SetupDebugLog, OffLeavesNoLogAndOnWritesTheEnabledLine) {
  tempDir dir;
  scopedEnv env;
  // The debug log is shared by the whole process, so one left open by an earlier test would spoil
  // the debugLogOn checks.
  StopDebugLog();
  options o;
  o.logPath = dir / "d.log";
  o.noDebug = true;
  auto c = setupDebugLog(o);
  ASSERT_TRUE(c);
  (*c)();
  EXPECT_FALSE(debugLogOn());
  EXPECT_FALSE(fs::exists(dir / "d.log"));

  o.noDebug = false;
  env.set("DROVELIN_DEBUG", "off");
  ASSERT_TRUE(setupDebugLog(o));
  EXPECT_FALSE(fs::exists(dir / "d.log"));

  env.unset("DROVELIN_DEBUG");
  o.debug = true;  // changes nothing
  c = setupDebugLog(o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(debugLogOn());
  (*c)();
  EXPECT_FALSE(debugLogOn());
  // Read only after the closer has run, so the text is complete on disk.
  auto text = readFileLimited(dir / "d.log", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("debug log enabled: " + (dir / "d.log") + "\n"));
}

TEST(LegacyDirs, MoveOnlyWhenTheNewFolderIsMissing) {
  tempDir dir;
  // Old only: moved with its contents.
  fs::create_directories(dir / "a/drovelin");
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // the folder moves.
  std::ofstream(dir / "a/drovelin/settings.json") << "{}";
  moveLegacyDir(dir / "a");
  EXPECT_FALSE(fs::exists(dir / "a/drovelin"));
  EXPECT_TRUE(fs::exists(dir / "a/LumenBox/settings.json"));

  // Both: nothing moves.
  fs::create_directories(dir / "b/drovelin");
  fs::create_directories(dir / "b/LumenBox");
  moveLegacyDir(dir / "b");
  // An existing new folder wins and the old one is left alone, so neither set of files can
  // overwrite the other.
  EXPECT_TRUE(fs::exists(dir / "b/drovelin"));

  // A file of the old name is not a folder to move.
  fs::create_directories(dir / "c");
  std::ofstream(dir / "c/drovelin") << "x";
  moveLegacyDir(dir / "c");
  EXPECT_FALSE(fs::exists(dir / "c/LumenBox"));

  // Neither, or no base: nothing happens.
  moveLegacyDir(dir / "d");
  // An empty base must not be taken as the current directory.
  moveLegacyDir("");
  EXPECT_FALSE(fs::exists(dir / "d"));
}

TEST(LegacyDirs, ConfigAndCacheBasesAndThePairRefusalFile) {
  tempDir dir;
  scopedEnv env;
  // migrateLegacyAppDirs takes no argument and finds its folders through the environment, so this
  // must come first or the test would work on the real home.
  isolateHome(env, dir);
  fs::create_directories(dir / "config/drovelin");
  fs::create_directories(dir / "cache/drovelin");
  std::ofstream(dir / "config/drovelin/pair-denied.json") << "{}";
  // A neighbour that must survive, showing that only the refusal file is deleted and not the
  // folder around it.
  std::ofstream(dir / "config/drovelin/host.pem") << "x";
  migrateLegacyAppDirs();
  EXPECT_TRUE(fs::is_directory(dir / "config/LumenBox"));
  EXPECT_TRUE(fs::is_directory(dir / "cache/LumenBox"));
  // Runs after the migration because by then the file lies under LumenBox.
  removeLegacyPairRefusal();
  EXPECT_FALSE(fs::exists(dir / "config/LumenBox/pair-denied.json"));
  EXPECT_TRUE(fs::exists(dir / "config/LumenBox/host.pem"));
  removeLegacyPairRefusal();  // missing: silent
}

// lumenMain end to end with fake modes: statuses 0, 1 and 2.
struct mainRun {
  int status;
  std::string out, err;
};

// Builds a C-style argv from strings. Taking `args` by value gives writable buffers that live
// until lumenMain returns, and the pointers refer straight into them. For {"-dest", "/b"} the
// array holds four pointers, the last one null, and the count passed is 3.
mainRun runMain(std::vector<std::string> args, const runModes& m) {
  std::vector<char*> argv;
  std::string prog = "lumenbox";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = lumenMain(static_cast<int>(args.size() + 1), argv.data(), m);
  mainRun r{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

// Status 0 covers success and help, 1 a run that failed, and 2 arguments that could not be parsed.
TEST(LumenMain, StatusesAndFinalLines) {
  tempDir dir;
  scopedEnv env;
  isolateHome(env, dir);
  recorder rec;
  runModes m = rec.modes();

  auto r = runMain({"-dest", "/b"}, m);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  r = runMain({"-nope"}, m);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::EndsWith("\ninvalid arguments: flag provided but not defined: -nope\n"));

  r = runMain({"--help"}, m);
  EXPECT_EQ(r.status, 0);

  // A failing mode gets a blank line before "error:", which sets it apart from any output the mode
  // wrote.
  m.runCLI = [](const options&, const std::string&) { return Result<>(fail(newError("disk on fire"))); };
  r = runMain({"-dest", "/b"}, m);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nerror: disk on fire\n");

  // Both options are refused on this platform, but only one refusal is printed. It comes before
  // the dispatch and has no blank line in front.
  r = runMain({"-start-apple-service", "-hold-mux-event"}, m);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: starting Apple's device service is only supported on Windows\n");
}

// An exception thrown by a mode must end as status 1 with a message, not escape from lumenMain and
// terminate the process.
TEST(LumenMain, AFaultInsideTheGuardIsAFailure) {
  tempDir dir;
  scopedEnv env;
  isolateHome(env, dir);
  runModes m;
  m.runCLI = [](const options&, const std::string&) -> Result<> { throw std::runtime_error("boom"); };
  auto r = runMain({"-dest", "/b"}, m);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("error: an internal fault stopped the program"));
}

}  // namespace
}  // namespace lumen
