// Address hints from the multiplexer's network events: the map, the
// background probes and the rows they give.
#include "discovery/wifi_hints.h"

#include <atomic>
#include <map>
#include <mutex>

#include "discovery/device.h"
#include "frame/task_group.h"
#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/format.h"
#include "protocol/usbmux_select.h"

namespace lumen {
namespace {

// Turns network events into device rows in three steps that share hintMap under hintMu.
// noteWifiAddrHint stores the announced address, verifyWifiHint probes it without holding the lock
// and keeps the device if its UDID matches the serial, and wifiHintDevices hands out copies of the
// confirmed ones. That last call also drops expired hints and starts due probes, so upkeep happens
// only when a list is asked for.
std::mutex hintMu;
std::map<std::string, wifiAddrHint> hintMap;
// Not owned: a clock set here must outlive its use. Null selects the system clock.
std::atomic<Clock*> hintClock{nullptr};
std::atomic<bool> probesInline{false};

Clock& clk() {
  Clock* c = hintClock.load();
  return c ? *c : systemClock();
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// Call without hintMu held: an inline probe locks it on this same thread.
void startProbe(const std::string& serial, const std::string& addr) {
  if (probesInline.load()) {
    verifyWifiHint(serial, addr);
    return;
  }
  processTasks().spawn("wifi hint probe", [serial, addr] { verifyWifiHint(serial, addr); });
}

}  // namespace

void setWifiHintClock(Clock* clock) { hintClock.store(clock); }
void setWifiHintProbesInline(bool v) { probesInline.store(v); }

bool wifiHintFor(const std::string& serial, wifiAddrHint& out) {
  std::lock_guard lk(hintMu);
  auto it = hintMap.find(serial);
  if (it == hintMap.end()) return false;
  out = it->second;
  return true;
}

void resetWifiHints() {
  std::lock_guard lk(hintMu);
  hintMap.clear();
}

void noteWifiAddrHint(const usbmuxEvent& ev) {
  std::string serial = trimSpace(ev.serial);
  if (serial.empty() || (ev.kind != "Attached" && ev.kind != "Detached")) return;
  if (ev.kind == "Detached") {
    std::lock_guard lk(hintMu);
    hintMap.erase(serial);
    return;
  }
  std::string addr = trimSpace(ev.addr);
  if (addr.empty() || !equalFold(ev.connectionType, "Network")) return;
  {
    std::lock_guard lk(hintMu);
    wifiAddrHint& h = hintMap[serial];
    bool moved = h.Addr != addr;
    h.Addr = addr;
    h.Iface = ev.interfaceIndex;
    h.At = clk().now();
    // A new entry has an empty Addr, so its first event counts as a move. Clearing Dev also lifts
    // the 15 s skip in verifyWifiHint, which needs a UDID, so the new address is probed at once. A
    // repeat of the same address keeps the device and only renews At and Iface.
    if (moved) {
      h.Dev = usbmuxDevice{};
      h.probing = false;
      h.gen++;
    }
  }
  Debugf("wifi hint: {} says {} is at {} (ifIndex {}); verifying in the background", serial, ev.connectionType, addr,
         ev.interfaceIndex);
  startProbe(serial, addr);
}

void verifyWifiHint(const std::string& serial, const std::string& addr) {
  uint64_t gen = 0;
  {
    std::lock_guard lk(hintMu);
    auto it = hintMap.find(serial);
    if (it == hintMap.end() || it->second.Addr != addr || it->second.probing) return;
    wifiAddrHint& h = it->second;
    if (h.probedAt != TimePoint{} && clk().now() - h.probedAt < kHintRecentlyVerified && !h.Dev.UDID.empty()) return;
    h.probing = true;
    h.probedAt = clk().now();
    gen = h.gen;
  }
  auto& hk = hooks();
  std::optional<usbmuxDevice> found;
  if (hk.probeWifiAddr) {
    auto r = hk.probeWifiAddr(addr);
    // Stays empty when no hook is set, the probe fails or it finds no phone.
    if (r && *r) found = **r;
  }
  std::lock_guard lk(hintMu);
  auto it = hintMap.find(serial);
  if (it == hintMap.end() || it->second.gen != gen) return;  // the address moved (or the hint went) meanwhile
  wifiAddrHint& h = it->second;
  h.probing = false;
  h.probedAt = clk().now();
  h.probedWall = std::chrono::system_clock::now();
  std::string udid = found ? trimSpace(found->UDID) : "";
  if (!udid.empty() && equalFold(udid, serial)) {
    h.Dev = *found;
    // Only a match renews At here. After a failed probe Dev and At stay as they were, so a phone
    // confirmed earlier remains listed until kHintLife runs out.
    h.At = clk().now();
    Debugf("wifi hint: verified {} at {} ({})", udid, addr, found->FriendlyName);
  } else if (!udid.empty()) {
    // Another phone answers at the address the event named: the hint is not
    // confirmed, and that phone is not listed under this serial.
    Debugf("wifi hint: {} answered as {} at {}, not as the announced {}; not using it", addr, quote(udid), addr,
           quote(serial));
  } else {
    Debugf("wifi hint: {} did not answer at {}; falling back to Bonjour", serial, addr);
  }
}

bool shouldReprobeHint(const wifiAddrHint& h, TimePoint now) {
  // A hint without any probe yet is left to the one noteWifiAddrHint starts. Otherwise, 50 s after
  // the last probe an unverified hint is due (over 45) and a verified one is not (needs over 60).
  if (h.probing || h.probedAt == TimePoint{}) return false;
  Duration age = now - h.probedAt;
  return h.Dev.UDID.empty() ? age > kHintReprobeUnverified : age > kHintReprobeVerified;
}

std::vector<usbmuxDevice> wifiHintDevices(const std::vector<usbmuxDevice>& list) {
  std::vector<std::string> direct;
  for (const auto& d : list) {
    if (d.direct() && !d.UDID.empty()) direct.push_back(d.UDID);
  }
  std::vector<usbmuxDevice> out;
  // Collected under the lock and started after it. Their results therefore show up in a later
  // call, even with inline probes.
  std::vector<std::pair<std::string, std::string>> reprobe;
  {
    std::lock_guard lk(hintMu);
    TimePoint now = clk().now();
    for (auto it = hintMap.begin(); it != hintMap.end();) {
      wifiAddrHint& h = it->second;
      if (now - h.At > kHintLife) {
        it = hintMap.erase(it);
        continue;
      }
      if (shouldReprobeHint(h, now)) reprobe.emplace_back(it->first, h.Addr);
      // A phone the list already reaches directly gets no second row.
      if (!h.Dev.UDID.empty() && std::find(direct.begin(), direct.end(), it->first) == direct.end()) {
        usbmuxDevice d = h.Dev;
        d.WifiLastSeen = h.probedWall;
        out.push_back(std::move(d));
      }
      ++it;
    }
  }
  for (const auto& [serial, addr] : reprobe) startProbe(serial, addr);
  return out;
}

std::vector<usbmuxDevice> mergeWifiHints(std::vector<usbmuxDevice> list) {
  auto hints = wifiHintDevices(list);
  // Without hints the list returns as it came, not passed through preferUSB.
  if (hints.empty()) return list;
  auto left = dropWifiDuplicates(list, hints);
  list.insert(list.end(), left.begin(), left.end());
  return preferUSB(list);
}

void forgetWifiHint(const std::string& idIn) {
  std::string id = trimSpace(idIn);
  if (id.empty()) return;
  std::lock_guard lk(hintMu);
  // Walks the whole map because its keys keep the case of the event's serial, which may differ
  // from the caller's.
  for (auto it = hintMap.begin(); it != hintMap.end();) {
    it = equalFold(it->first, id) ? hintMap.erase(it) : std::next(it);
  }
}

}  // namespace lumen
