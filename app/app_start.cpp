// Start-up in its fixed order (event log, options, other platforms' options,
// legacy folders, debug log, autostart), the dispatch to one run mode, and
// the exit statuses: 0 success or help, 1 a mode's error, 2 bad arguments.
#include "app/app_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "frame/console_text.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/eventlog.h"
#include "frame/flags.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/layout_name.h"
#include "frame/interrupt_watch.h"

namespace lumen {
namespace {

Error notInThisBuild(const std::string& what) { return errorf("{} is not available in this build yet", what); }

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool guiMode(const options& o) {
  return !o.list && !o.pair && o.syslog.empty() && trimSpace(o.wifiSync).empty() &&
         (o.ui || trimSpace(o.dest).empty());
}

bool debugDisabledByEnv() {
  const char* v = std::getenv("DROVELIN_DEBUG");
  if (!v) return false;
  std::string t = toLower(trimSpace(v));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

Result<std::function<void()>> setupDebugLog(const options& o) {
  std::function<void()> none = [] {};
  if (o.noDebug || debugDisabledByEnv()) return none;
  TRY(StartDebugLog(o.logPath));
  Debugf("debug log enabled: {}", DebugPath());
  return std::function<void()>([] { StopDebugLog(); });
}

Result<> runAutostartCommand(const std::string& value) {
  std::string v = toLower(trimSpace(value));
  if (v == "on" || v == "off" || v == "status") return fail(errWindowsOnly());
  return fail(errorf("unknown -autostart value {} (on | off | status)", quote(value)));
}

void moveLegacyDir(const std::string& base) {
  if (base.empty()) return;
  std::string oldDir = joinPath(base, "drovelin");
  std::string newDir = joinPath(base, "LumenBox");
  struct stat st{};
  if (::lstat(newDir.c_str(), &st) == 0 || errno != ENOENT) return;
  // Only a folder is moved: a stray file of that name must not take the
  // place where the program's folder belongs.
  if (!isDir(oldDir)) return;
  // A failed move is harmless: the program starts with a fresh folder.
  (void)::rename(oldDir.c_str(), newDir.c_str());
}

void migrateLegacyAppDirs() {
  for (const std::string& dir : {appConfigDir(), appCacheDir()}) {
    if (!dir.empty()) moveLegacyDir(dirName(dir));
  }
}

void removeLegacyPairRefusal() {
  std::string dir = appConfigDir();
  if (dir.empty()) return;
  std::string path = joinPath(dir, "pair-denied.json");
  if (::unlink(path.c_str()) == 0) Debugf("removed the legacy pair record refusal memory: {}", path);
}

void logModeBanner(const std::string& label) { Debugf("──────── {} ────────", label); }

Result<> printDeviceList(const runModes& m) {
  if (!m.listDeviceRows) return fail(notInThisBuild("the device list"));
  auto rows = TRY(m.listDeviceRows());
  std::vector<std::string> diagnosis;
  if (rows.empty() && m.deviceDiagnosisLines) diagnosis = m.deviceDiagnosisLines();
  std::string text = formatDeviceList(rows, diagnosis);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ok();
}

Result<> run(const options& o, const runModes& m) {
  const bool gui = guiMode(o);
  if (gui && m.takeSingleGUILock && !m.takeSingleGUILock()) {
    fmt::print(stdout, "{}\n", kAlreadyRunning);
    std::fflush(stdout);
    Debugf("another instance owns the single-instance lock; exiting");
    return ok();
  }
  if (o.muxd) {
    logModeBanner("self-hosted usbmuxd");
    if (m.muxdServiceConflict) TRY(m.muxdServiceConflict());
    return fail(newError(kMuxdUnsupported));
  }
  if (m.wantOwnMuxd && m.wantOwnMuxd() && m.startAutoMuxd) m.startAutoMuxd();

  if (!o.syslog.empty()) {
    logModeBanner("device syslog");
    if (!m.runSyslogRelay) return fail(notInThisBuild("the syslog relay"));
    interruptWatch interrupt(Context::background());
    return m.runSyslogRelay(interrupt.context(), o.device, o.syslog);
  }
  if (!trimSpace(o.wifiSync).empty()) {
    logModeBanner("wi-fi sync");
    if (!m.runWifiSync) return fail(notInThisBuild("the Wi-Fi sync switch"));
    return m.runWifiSync(o);
  }
  if (o.list) {
    logModeBanner("list devices");
    return printDeviceList(m);
  }
  if (o.pair) {
    logModeBanner("pair device");
    if (!m.runPair) return fail(notInThisBuild("pairing"));
    return m.runPair(o);
  }

  if (m.newFilter) TRY(m.newFilter(o.mode, o.ext));
  layoutName layout = parseLayoutName(o.layout);
  if (layout.err) return fail(layout.err);

  if (gui) {
    Debugf("starting the GUI");
    if (!m.runUI) return fail(notInThisBuild("the window"));
    return m.runUI(o, layout.name);
  }
  if (!m.runCLI) return fail(notInThisBuild("the command-line backup"));
  return m.runCLI(o, layout.name);
}

namespace {

// The start-up after the event log: options, other platforms' options,
// legacy folders, debug log, tuning, autostart, then the run mode; returns the
// exit status.
int startAndRun(const std::vector<std::string>& args, const runModes& m) {
  auto parsed = parseFlags(args, std::cerr);
  if (!parsed) {
    if (is(parsed.error(), errHelp())) return 0;
    fmt::print(stderr, "invalid arguments: {}\n", consoleSafeMessage(parsed.error().text()));
    return 2;
  }
  const options o = *parsed;

  // Options of another platform end the run before anything is touched.
  if (o.startAppleService) {
    fmt::print(stderr, "error: {}\n", kStartAppleServiceUnsupported);
    return 1;
  }
  if (o.holdMuxEvent) {
    fmt::print(stderr, "error: {}\n", errWindowsOnly());
    return 1;
  }

  migrateLegacyAppDirs();
  removeLegacyPairRefusal();

  std::function<void()> closeLog = [] {};
  if (auto c = setupDebugLog(o); !c) {
    fmt::print(stderr, "warning: {}\n", consoleSafeMessage(c.error().text()));
  } else {
    closeLog = *c;
  }
  // Tuning that logs what it read belongs after the log is open.
  if (m.afterDebugLog) m.afterDebugLog();

  if (!trimSpace(o.autostart).empty()) {
    if (auto r = runAutostartCommand(o.autostart); !r) {
      Debugf("autostart: {}", r.error());
      fmt::print(stderr, "error: {}\n", consoleSafeMessage(r.error().text()));
      return 1;
    }
    closeLog();
    return 0;
  }

  if (auto r = run(o, m); !r) {
    Debugf("exited with error: {}", r.error());
    std::fflush(stdout);
    // Error texts name files and what the phone said: shown escaped.
    fmt::print(stderr, "\nerror: {}\n", consoleSafeMessage(r.error().text()));
    return 1;
  }
  Debugf("exited normally");
  closeLog();
  return 0;
}

}  // namespace

int lumenMain(int argc, char** argv, const runModes& m) {
  setEventLogOn(true);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  int status = 1;
  bool clean = RecoverPanic("main", [&] { status = startAndRun(args, m); });
  if (!clean) {
    // A fault caught by the guard is a failure, never a success.
    std::fflush(stdout);
    std::string where = DebugPath();
    fmt::print(stderr, "\nerror: an internal fault stopped the program{}\n",
               where.empty() ? "" : " (details in the debug log " + where + ")");
    return 1;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace lumen
