// Fixed answers of the self-hosted multiplexer switches on this platform.
#include "protocol/own_muxd.h"

#include <cstdlib>

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/eventlog.h"
#include "frame/format.h"

namespace lumen {

// Decides from environment switches, platform hooks and the vendor service's state whether a
// self-hosted multiplexer may run. The start itself is only a logged failure here, while the
// conflict check does refuse when that service is running. An unset variable counts as off, as
// does a value like "0"; " TRUE " counts as on.
bool envSwitchOn(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s = toLower(trimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool wantOwnMuxd(bool forced) {
  if (forced) return true;
  auto& h = hooks();
  // A hook may be unset, and calling an empty std::function throws, so it is tested first.
  if (!h.hasOwnMuxd || !h.hasOwnMuxd()) return false;
  if (envSwitchOn("DROVELIN_NO_AUTO_MUXD")) return false;
  return noteAppleServiceState() == "absent";
}

void startAutoMuxd() {
  if (debugLogOn()) Debugf("──────── {} ────────", "self-hosted usbmuxd (auto)");
  Eventf("muxd.auto_failed", std::string("err=") + kOwnMuxdWindowsOnly);
  Debugf("automatic self-hosted usbmuxd failed, falling back to the system one: {}", kOwnMuxdWindowsOnly);
}

Result<> muxdServiceConflict() {
  std::string state = noteAppleServiceState();
  auto& h = hooks();
  bool portOpen = h.muxPortOpen && h.muxPortOpen();
  if (envSwitchOn("DROVELIN_FORCE_MUXD")) {
    Eventf("muxd.forced", fmt::format("state={} port27015={}", state, portOpen ? "1" : "0"));
    Debugf("{} is set: forcing our own usbmuxd (apple service state={}, 27015 open={}). Apple's service may need a "
           "restart afterwards.",
           "DROVELIN_FORCE_MUXD", quote(state), portOpen);
    return ok();
  }
  // Only "running" blocks; the port's state is logged but does not decide.
  if (state == "running") {
    return fail(newError("Apple's device service is running; stop it before using -muxd (or set DROVELIN_FORCE_MUXD=1)"));
  }
  Debugf("-muxd allowed: apple service state={}, 27015 open={}", quote(state), portOpen);
  return ok();
}

std::string waitAppleServiceRunning(Duration limit, Clock& clock) {
  auto& h = hooks();
  TimePoint end = clock.now() + limit;
  std::string state;
  for (;;) {
    state = h.appleServiceState ? h.appleServiceState() : std::string(kAppleServiceUnknown);
    // The state is read before the time, so even a zero limit gets one probe. Callers must compare
    // the result, since a timeout returns the last state seen.
    if (state == "running" || clock.now() >= end) return state;
    sleepFor(clock, std::chrono::milliseconds(300));
  }
}

}  // namespace lumen
