// deviceScanPort over the discovery's deviceScanner.
#include "service/discovery_scan_port.h"

#include "discovery/devicescan.h"
#include "discovery/wifi_addrs.h"
#include "service/discovery_link.h"
#include "service/event_bus.h"

namespace lumen {
namespace {

// The start-up warm-up waits at most this long for a first device list.
constexpr Duration kWarmUpLimit = std::chrono::seconds(3);

// Adapts three things: snapshots become JSON events, the scanner's waiting is mapped onto the kick
// queue, and its cached list becomes text.
class scannerPort final : public deviceScanPort {
 public:
  explicit scannerPort(scannerDeps deps) {
    eventBus* bus = deps.bus;
    auto remember = std::move(deps.remember);
    scanner_ = std::make_unique<deviceScanner>(
        [bus](const std::string& topic, const deviceSnapshot& snap) {
          // Without a bus the scanner still works and its snapshots are simply not announced.
          if (!bus) return;
          nlohmann::ordered_json j = snap;
          bus->publish(topic, j);
        },
        std::move(deps.remembered),
        [remember](const std::string& udid, const std::string& name, const std::string& addr) {
          // The stored entry that `remember` returns is dropped, as the scanner's callback has no
          // use for it.
          if (remember) remember(udid, name, addr);
        });
  }

  Result<> warmUp(const Context& ctx) override {
    // Derived from the caller's context, so the warm-up ends at whichever comes first, the
    // caller's end or the limit.
    Context limit = Context::withTimeout(ctx, kWarmUpLimit);
    auto r = scanner_->Snapshot(limit);
    limit.cancel();
    if (!r) return fail(r.error());
    return ok();
  }

  void watch(const Context& ctx, kickQueue& kicks, std::function<bool()> gate) override {
    Clock& clock = scanner_->clock();
    scanner_->Watch(
        ctx,
        [&](const Context& c, TimePoint until) {
          // The scanner gives its deadline in its own clock's time, while the kick queue waits in
          // real time, so the remaining wait is converted first. Capturing `kicks` and `clock` by
          // reference is fine because the callbacks serve the Watch call running here.
          return kicks.take(c, std::chrono::duration_cast<Duration>(clock.realWait(until)));
        },
        [&] { kicks.drain(); }, gate);
  }

  std::optional<std::string> cachedJSON() override {
    auto [snap, built] = scanner_->Cached();
    // `built` tells "no list yet" apart from a list that was built and is empty; the latter is
    // returned as JSON.
    if (!built) return std::nullopt;
    nlohmann::ordered_json j = snap;
    return encodeJSON(j);
  }

 private:
  std::unique_ptr<deviceScanner> scanner_;
};

}  // namespace

void installDiscoveryLink() {
  discoveryLink link;
  link.makeScanner = [](scannerDeps deps) -> std::shared_ptr<deviceScanPort> {
    return std::make_shared<scannerPort>(std::move(deps));
  };
  link.setWifiDiscovery = setWifiDiscovery;
  link.normalizeWifiAddrs = [](std::vector<wifiAddress> list) { return normalizeWifiAddrs(list); };
  link.rememberWifiAddrGlobal = rememberWifiAddrGlobal;
  link.rememberInList = rememberInList;
  // The link is filled in completely before it is handed over, so a reader can't find it half set.
  setDiscoveryLink(std::move(link));
}

}  // namespace lumen
