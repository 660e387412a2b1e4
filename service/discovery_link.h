// What window mode needs of the device discovery: the device scanner (its
// watch, a warm-up snapshot and the last device list), the network discovery
// switch and the remembered Wi-Fi addresses. The discovery installs these
// with setDiscoveryLink when it is linked in; until then the session service
// runs without a scanner (no "devices" events) and keeps the remembered
// addresses as stored.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "frame/settings_store.h"

namespace lumen {

class eventBus;

// A queue of one kick: offering never waits, and a kick already waiting
// absorbs the new one, so bursts of device events cost one rescan.
class kickQueue {
 public:
  // True when the kick was queued, false when one was already waiting.
  bool offer();
  // Waits up to `d` for a kick and takes it; false on time-out or context end.
  bool take(const Context& ctx, Duration d);
  // Takes a waiting kick without waiting.
  bool drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;
};

// The session's device scanner, as the service uses it.
class deviceScanPort {
 public:
  virtual ~deviceScanPort() = default;
  // One snapshot, not forced, full scan allowed: the start-up warm-up.
  virtual Result<> warmUp(const Context& ctx) = 0;
  // The watch task: rescans every 30 s while `gate` is open and 250 ms after
  // a kick; returns when the context ends.
  virtual void watch(const Context& ctx, kickQueue& kicks, std::function<bool()> gate) = 0;
  // The last device list as JSON text, when one was ever built.
  virtual std::optional<std::string> cachedJSON() = 0;
};

// What the scanner is made with: the bus for its "devices" events and the
// session's remembered Wi-Fi addresses (read and store).
struct scannerDeps {
  eventBus* bus = nullptr;
  std::function<std::vector<wifiAddress>()> remembered;
  std::function<wifiAddress(const std::string& udid, const std::string& name, const std::string& addr)> remember;
};

struct discoveryLink {
  std::function<std::shared_ptr<deviceScanPort>(scannerDeps)> makeScanner;
  std::function<bool(bool on)> setWifiDiscovery;
  std::function<std::vector<wifiAddress>(std::vector<wifiAddress>)> normalizeWifiAddrs;
  std::function<void(const std::string& udid, const std::string& addr)> rememberWifiAddrGlobal;
  // The remembered list after storing (udid, name, address): an error for an
  // address the input check refuses, none when nothing would change; fills
  // `stored` with the entry as kept. Without it the list is appended to.
  std::function<Result<std::optional<std::vector<wifiAddress>>>(
      const std::vector<wifiAddress>& list, const std::string& udid, const std::string& name, const std::string& addr,
      wifiAddress& stored)>
      rememberInList;
};

// Installed before window mode starts (the executable's start-up).
void setDiscoveryLink(discoveryLink link);
const discoveryLink& currentDiscoveryLink();

// A scanner that never lists a phone: the stand-in while no discovery is linked.
std::shared_ptr<deviceScanPort> idleScanner();

}  // namespace lumen
