// The backend hook table and the frame's own slot defaults: the fixed
// answers for platform services this build does not have.
#include "frame/backend_hooks.h"

#include <mutex>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/eventlog.h"

namespace lumen {
namespace {

void fillFrameDefaults(backendHooks& h) {
  h = backendHooks{};
  h.hasOwnMuxd = [] { return false; };
  h.muxPortOpen = [] { return false; };
  h.pickDir = [](const Context&, const std::string&) -> Result<std::string> {
    // The window layer installs the real chooser; without a window there is none.
    return fail(withCode("pickdir_failed", newError("cannot open the system folder picker; type the path instead")));
  };
  h.appleServiceState = [] { return std::string(kAppleServiceUnknown); };
  h.startAppleService = []() -> Result<> { return fail(newError(kStartAppleServiceWindowsOnly)); };
  h.usbDriverProbeAvailable = [] { return false; };
  h.usbDriverProbe = [] { return -1; };
  h.usbPhones = [] { return std::vector<usbPhoneHardware>{}; };
}

backendHooks& table() {
  static backendHooks* t = [] {
    auto* h = new backendHooks;  // never destroyed: tasks may read it during exit
    fillFrameDefaults(*h);
    return h;
  }();
  return *t;
}

std::mutex appleStateMu;
std::string appleStateWord;

}  // namespace

backendHooks& hooks() { return table(); }

void resetBackendHooks() { fillFrameDefaults(table()); }

Error hookMissing(const char* name) { return errorf("backend hook {} is not installed", name); }

std::string noteAppleServiceState() {
  auto& h = hooks();
  std::string now = h.appleServiceState ? h.appleServiceState() : std::string(kAppleServiceUnknown);
  std::string prev;
  {
    std::lock_guard lk(appleStateMu);
    prev = std::exchange(appleStateWord, now);
  }
  if (!prev.empty() && prev != now) Eventf("apple.state", fmt::format("from={} to={}", prev, now));
  return now;
}

}  // namespace lumen
