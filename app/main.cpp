// The process entry: installs the device backend's defaults, fills the table
// of run modes with the modes this build has, and hands over to the start-up,
// whose result is the exit status.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/app_start.h"
#include "backup/cli.h"
#include "discovery/device.h"
#include "discovery/diagnosis.h"
#include "discovery/wifisync.h"
#include "frame/console_text.h"
#include "frame/backend_hooks.h"
#include "library/device_afc.h"
#include "library/syslog_mode.h"
#include "library/media.h"
#include "media/media_services.h"
#include "protocol/afc.h"
#include "protocol/heartbeat.h"
#include "protocol/own_muxd.h"
#include "protocol/pairing.h"
#include "service/run_ui.h"
#include "ui/server_window.h"
#include "ui/window_shell.h"

namespace {

// A status line of a mode on standard error; what the phone or its errors
// put into it is shown escaped.
void stderrLine(const std::string& text) {
  const std::string line = lumen::consoleSafeMessage(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

lumen::runModes buildRunModes() {
  using namespace lumen;
  runModes m;
  m.afterDebugLog = [] { initAFCTuning(); };
  m.muxdServiceConflict = [] { return muxdServiceConflict(); };
  m.wantOwnMuxd = [] { return wantOwnMuxd(false); };
  m.startAutoMuxd = [] { startAutoMuxd(); };
  m.runPair = [](const options& o) { return runPair(Context::background(), o, std::cout); };
  m.newFilter = [](const std::string& mode, const std::string& ext) -> Result<> {
    TRY(newFilter(mode, ext));
    return ok();
  };
  m.runSyslogRelay = [](const Context& ctx, const std::string& device, const std::string& target) {
    return runSyslogRelay(ctx, device, target, discoveryFinders(), stderrLine);
  };
  m.listDeviceRows = []() -> Result<std::vector<deviceListRow>> {
    auto& h = hooks();
    if (!h.listDeviceRows) return fail(hookMissing("listDeviceRows"));
    auto rows = TRY(h.listDeviceRows());
    return consoleRows(rows);
  };
  m.deviceDiagnosisLines = [] { return deviceDiagnosisLines(); };
  m.runCLI = [](const options& o, const std::string& layout) { return runCLIMode(o, layout); };
  m.runWifiSync = [](const options& o) { return runWifiSync(o, std::cout); };
  m.runUI = [](const options& o, const std::string& layout) {
    return runUIMode(o, layout, qtWindowParts(), std::cout);
  };
  m.takeSingleGUILock = [] { return takeSingleGUILock(); };
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up must fail the write that follows, not end the
  // process: TLS writes go through the socket without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  // The hook table is complete before any task starts; sessions decode
  // pictures with the media layer.
  lumen::installDiscoveryHooks(lumen::mediaLayerServices());
  // The command-line modes announce a retried opening on standard error.
  lumen::hooks().openDevice = lumen::retryingOpener(stderrLine);
  return lumen::lumenMain(argc, argv, buildRunModes());
}
