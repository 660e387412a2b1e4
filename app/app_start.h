// The program's start-up and dispatch: the steps from switching the event
// log on to the exit status, the window-mode test, the debug-log set-up, the
// legacy folder moves, the device-list printout and the choice of run mode.
// `run` reaches each mode through a table of entry points that main.cpp
// fills in, so tests can put fakes in their place; a new mode is one entry
// here and one line in main.cpp.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "discovery/list_printout.h"
#include "frame/options.h"

namespace lumen {

// The entry points of the run modes and the few start-up services that live
// above this layer. An unset mode makes `run` fail with a message naming it;
// an unset service is skipped.
struct runModes {
  // Runs once the debug log is open (or known to be off): process-wide
  // tuning read from the environment, logged as it is read.
  std::function<void()> afterDebugLog;
  // Window mode's single-instance lock: true when this process holds it.
  // The hook only answers; `run` prints the already-running notice.
  std::function<bool()> takeSingleGUILock;
  // The multiplexer-conflict check of the -muxd switch.
  std::function<Result<>()> muxdServiceConflict;
  // Whether a self-hosted multiplexer should start by itself (asked with no
  // forcing), and starting it.
  std::function<bool()> wantOwnMuxd;
  std::function<void()> startAutoMuxd;

  std::function<Result<>(const Context& ctx, const std::string& device, const std::string& target)> runSyslogRelay;
  std::function<Result<>(const options&)> runWifiSync;
  // The device-list mode: the rows of the reachable phones, and the console
  // lines of the no-device diagnosis.
  std::function<Result<std::vector<deviceListRow>>()> listDeviceRows;
  std::function<std::vector<std::string>()> deviceDiagnosisLines;
  std::function<Result<>(const options&)> runPair;
  // Checks the filter mode and extra extensions before a backup or the
  // window starts; the modes build the filter themselves from the options.
  std::function<Result<>(const std::string& mode, const std::string& ext)> newFilter;
  // Window mode and the command-line backup, given the options and the
  // canonical layout name.
  std::function<Result<>(const options&, const std::string& layout)> runUI;
  std::function<Result<>(const options&, const std::string& layout)> runCLI;
};

// The error of the -start-apple-service switch on this platform.
inline constexpr const char* kStartAppleServiceUnsupported =
    "starting Apple's device service is only supported on Windows";
// The error of the -muxd switch on this platform.
inline constexpr const char* kMuxdUnsupported =
    "the self-hosted usbmuxd (-muxd) is Windows-only: macOS and Linux already run usbmuxd as a system service";
// The notice of a second window launch.
inline constexpr const char* kAlreadyRunning = "LumenBox is already running; bringing its window to the front.";

// Window mode: no single-purpose mode is chosen, and either -ui is set or
// -dest is blank.
bool guiMode(const options& o);

// DROVELIN_DEBUG set to 0, no, off or false (any case, blanks trimmed).
bool debugDisabledByEnv();

// Opens the debug log unless -no-debug or DROVELIN_DEBUG switch it off. The
// closer, run at the end of a successful run, is a no-op when nothing was opened.
Result<std::function<void()>> setupDebugLog(const options& o);

// The -autostart option: this platform has no login autostart, so every
// value is an error (the Windows-only one for on/off/status).
Result<> runAutostartCommand(const std::string& value);

// Renames "drovelin" to "LumenBox" inside `base` when only the old folder exists.
void moveLegacyDir(const std::string& base);
// moveLegacyDir for the per-user configuration base and then the cache base.
void migrateLegacyAppDirs();
// Deletes the pair-refusal memory older versions kept ("pair-denied.json" in
// the configuration folder); nothing reads it any more.
void removeLegacyPairRefusal();

// The debug-log line "──────── <label> ────────" that opens a run mode.
void logModeBanner(const std::string& label);

// The device-list mode, printed on standard output.
Result<> printDeviceList(const runModes& m);

// The dispatch: exactly one run mode, first match wins.
Result<> run(const options& o, const runModes& m);

// The whole start-up; returns the process exit status (0, 1 or 2).
int lumenMain(int argc, char** argv, const runModes& m);

}  // namespace lumen
