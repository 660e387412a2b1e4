// Device rows, the multiplexer's list with lockdown details, the one-shot
// discovery and the list operations of the backend hooks.
#include "discovery/device.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "discovery/devicescan.h"
#include "discovery/wifi_hints.h"
#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"
#include "frame/console_text.h"
#include "frame/context.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "frame/task.h"
#include "protocol/usbmux_events.h"
#include "protocol/usbmux_select.h"

namespace lumen {

// Turns the multiplexer's phone records into the rows that the -list mode and the device scanner
// use. The records are first completed with details read from each phone, put USB first and merged
// with what the network browse or the Wi-Fi hints know; rows are built only as the last step. In
// the discoveries that include the network, a failed multiplexer listing is not final: the network
// stage then starts from an empty list, and the multiplexer's error is returned only if the result
// is still empty.
std::vector<DeviceInfo> deviceInfos(const std::vector<usbmuxDevice>& list) {
  std::vector<DeviceInfo> rows;
  rows.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    DeviceInfo r;
    r.Name = "Apple iPhone";
    r.Manufacturer = "Apple Inc.";
    r.Index = static_cast<int>(i + 1);
    r.Description = describeUsbmuxConn(d);
    r.FriendlyName = d.FriendlyName;
    r.Model = d.Model;
    r.PrivateWifi = d.PrivateWifi;
    r.WifiMAC = d.WifiMAC;
    r.PairMAC = d.PairMAC;
    r.Status = d.Status;
    // Until the details read has filled in a UDID, the multiplexer's own serial stands in for it.
    r.SerialNumber = d.UDID.empty() ? d.Serial : d.UDID;
    // The prefix tells later code how to reach the phone: DeviceID 7 gives "usbmux:7", a direct
    // record gives "wifi:" plus its address. The scanner's addRememberedWifi tests for "wifi:".
    r.PnPID = d.direct() ? "wifi:" + d.Addr : fmt::format("usbmux:{}", d.DeviceID);
    r.Wifi = d.wireless();
    r.WifiAddr = d.Addr;
    // Cut to the whole minute, so 10:42:37 becomes 10:42:00 and two sightings within one minute
    // give the same value. A zero time stays zero.
    r.WifiLastSeen = isZeroTime(d.WifiLastSeen) ? WallTime{}
                                                : std::chrono::floor<std::chrono::minutes>(d.WifiLastSeen);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Empty texts in the summary keep what the record already had, while WifiSyncOn and Status are
// overwritten each time, even by a phone that did not respond.
void applyDeviceSummary(usbmuxDevice& d, const deviceSummary& s) {
  if (!s.Name.empty()) d.FriendlyName = s.Name;
  if (!s.Model.empty()) d.Model = s.Model;
  if (!s.UDID.empty()) d.UDID = s.UDID;
  d.WifiSyncOn = s.WifiSyncOn;
  // Not responding wins over needing pairing; an empty status means neither applies.
  d.Status = !s.Responded ? "not_responding" : s.NeedsPairing ? "needs_pairing" : "";
  Debugf("device details: {} ({}) UDID={} wifiSync={} status={}", d.FriendlyName, d.Model, d.UDID, d.WifiSyncOn,
         quote(d.Status));
}

// Each reader works on its own copy of an entry and sends back its position with the answer. Only
// the calling thread writes to the list, so the list needs no lock and a late reader cannot touch
// it.
void fillDeviceDetails(std::vector<usbmuxDevice>& list, Clock& clock, taskGroup& readers) {
  std::vector<size_t> missing;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].UDID.empty()) missing.push_back(i);
  }
  if (missing.empty()) return;
  auto& h = hooks();
  if (!h.readDeviceSummary) return;

  // The answers queue is shared with the readers, so a reader that answers
  // after we gave up finds it alive and never blocks.
  struct answers {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<size_t, deviceSummary>> q;
  };
  auto box = std::make_shared<answers>();
  // Ends the reads still waiting on a phone once we stop waiting for them,
  // so none of them outlives the list by its own read time limit.
  Context reads = Context::withCancel(Context::background());
  // Cancels on both ways out, the timeout and the normal end. It refers to reads, which is
  // declared earlier and so is destroyed later.
  struct cancelOnReturn {
    const Context& ctx;
    ~cancelOnReturn() { ctx.cancel(); }
  } stopReads{reads};
  auto started = clock.now();
  for (size_t pos : missing) {
    // Everything is captured by value because the reader may still run after this call has
    // returned and the list is gone.
    readers.spawn("device details", [box, pos, reads, dev = list[pos], read = h.readDeviceSummary] {
      deviceSummary s = read(reads, dev);
      {
        std::lock_guard lk(box->mu);
        box->q.emplace_back(pos, std::move(s));
      }
      box->cv.notify_all();
    });
  }

  // Counted from before the first spawn, so the time spent starting readers is part of the limit.
  TimePoint deadline = started + kDeviceDetailsLimit;
  size_t left = missing.size();
  std::unique_lock lk(box->mu);
  while (left > 0) {
    // The queue is emptied before the deadline is checked, so answers already in are still used.
    // With three reads and two answers at the deadline, both are applied and the log gives up on
    // one.
    while (!box->q.empty() && left > 0) {
      auto [pos, s] = std::move(box->q.front());
      box->q.pop_front();
      applyDeviceSummary(list[pos], s);
      --left;
    }
    if (left == 0) break;
    if (clock.now() >= deadline) {
      Debugf("device details: gave up on {} device(s) after {}", left, formatDuration(kDeviceDetailsLimit));
      return;
    }
    // Releases the lock while waiting, which lets readers deliver. A wake-up proves nothing by
    // itself; the loop looks at the queue and the clock again.
    box->cv.wait_for(lk, clock.realWait(deadline));
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  Debugf("device details: {} device(s) answered in {}", missing.size(), formatDuration(took));
}

Result<std::vector<usbmuxDevice>> listUsbmuxDevices(Clock& clock) {
  auto listed = usbmuxDeviceList();
  if (!listed) {
    // The subscription state only chooses the log text; both branches end in the same error.
    auto st = usbmuxListenSnapshot(clock);
    if (st.everSubscribed) {
      Debugf("usbmux device list failed ({}); the Listen subscription is alive (subscribed {} ago, {} event(s) so "
             "far), so the mux side is up — looking for Wi-Fi devices instead",
             listed.error(), formatDuration(std::chrono::round<std::chrono::seconds>(st.sinceSubscribed)), st.events);
    } else {
      Debugf("usbmux device list failed ({}) and the Listen subscription has never succeeded — the mux side looks "
             "down; looking for Wi-Fi devices instead",
             listed.error());
    }
    return fail(listed.error());
  }
  std::vector<usbmuxDevice> list = std::move(*listed);
  fillDeviceDetails(list, clock);
  // Comes after the details read so that it sees the UDIDs just filled in.
  rememberUsbmuxUDIDs(list);
  return preferUSB(list);
}

// Only wireless entries are indexed, so a find for a phone listed on its cable alone is returned
// as new. With a USB and a wireless entry for phone A and finds for A and B, the wireless entry
// takes A's address and only B is returned.
std::vector<usbmuxDevice> dropWifiDuplicates(std::vector<usbmuxDevice>& list, const std::vector<usbmuxDevice>& finds) {
  std::map<std::string, size_t> byKey;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].wireless()) continue;
    for (const auto& k : usbmuxDeviceKeys(list[i])) byKey[k] = i;
  }
  std::vector<usbmuxDevice> left;
  for (const auto& f : finds) {
    std::optional<size_t> hit;
    for (const auto& k : usbmuxDeviceKeys(f)) {
      if (auto it = byKey.find(k); it != byKey.end()) {
        hit = it->second;
        break;
      }
    }
    // A matching find without an address is dropped: it neither changes the entry nor counts as
    // new.
    if (!hit || f.Addr.empty()) {
      if (!hit) left.push_back(f);
      continue;
    }
    usbmuxDevice& e = list[*hit];
    e.Addr = f.Addr;
    // Can be switched on here but not off; likewise the texts below are replaced only by non-empty
    // ones.
    if (f.PrivateWifi) e.PrivateWifi = true;
    if (!f.WifiMAC.empty()) e.WifiMAC = f.WifiMAC;
    if (!f.PairMAC.empty()) e.PairMAC = f.PairMAC;
    if (!f.FriendlyName.empty()) e.FriendlyName = f.FriendlyName;
    if (!f.Model.empty()) e.Model = f.Model;
    if (!f.UDID.empty()) e.UDID = f.UDID;
    if (f.IdentifyErr) e.IdentifyErr = f.IdentifyErr;
    Debugf("wifi: {} is already reported by usbmuxd as a wireless device (UDID {}); using its address directly "
           "instead of the Network record",
           f.Addr, e.UDID);
  }
  return left;
}

// The flag is true only when a browse ran and returned no finds. With discovery off or no browse
// needed, the result has just the hints merged in and the flag is false.
std::pair<std::vector<usbmuxDevice>, bool> addWifiDevicesChecked(std::vector<usbmuxDevice> list) {
  if (!wifiDiscoveryOn()) return {mergeWifiHints(std::move(list)), false};
  auto [budget, needed] = wifiBrowseBudget(list);
  if (!needed) return {mergeWifiHints(std::move(list)), false};
  // Done before the browse results arrive, so the duplicate check below sees the list with its
  // hints.
  list = mergeWifiHints(std::move(list));
  noteWifiBrowseNow();
  auto start = std::chrono::steady_clock::now();
  auto finds = wifiDevices(budget);
  Debugf("wifi: browse + identify took {} (budget {}, {} usable)",
         formatDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)),
         formatDuration(budget), finds.size());
  auto left = dropWifiDuplicates(list, finds);
  if (finds.empty()) return {std::move(list), true};
  clearWifiLinkLocal();
  if (left.empty()) return {std::move(list), false};
  list.insert(list.end(), left.begin(), left.end());
  return {preferUSB(list), false};
}

Result<std::vector<usbmuxDevice>> discoverDevices() {
  auto mux = listUsbmuxDevices();
  std::vector<usbmuxDevice> base = mux ? std::move(*mux) : std::vector<usbmuxDevice>{};
  auto [list, heard] = addWifiDevicesChecked(std::move(base));
  (void)heard;  // only the device scanner's full list reports it
  rememberWifiAddrUDIDs(list);
  // A working multiplexer with no phones is a success with an empty list; a failed one still
  // succeeds if the network stage supplied a phone.
  if (!list.empty() || mux) return list;
  return fail(mux.error());
}

Result<std::vector<DeviceInfo>> ListAFCDisks() {
  auto list = TRY(discoverDevices());
  return deviceInfos(list);
}

Result<std::pair<std::vector<DeviceInfo>, bool>> listDevicesFullDefault() {
  auto mux = listUsbmuxDevices();
  std::vector<usbmuxDevice> base = mux ? std::move(*mux) : std::vector<usbmuxDevice>{};
  // Despite its name, heard is true when the browse found nothing.
  auto [list, heard] = addWifiDevicesChecked(std::move(base));
  if (list.empty() && !mux) return fail(mux.error());
  return std::pair{deviceInfos(list), heard};
}

// Does no browse, so it is quick, but a multiplexer failure is returned at once.
Result<std::vector<DeviceInfo>> listDevicesFastDefault() {
  auto mux = TRY(listUsbmuxDevices());
  return deviceInfos(mergeWifiHints(std::move(mux)));
}

bool isAppleInfo(const DeviceInfo& r) {
  // The spaces keep a word from forming across two fields, such as "app" followed by "le".
  std::string all = toLower(r.Name + " " + r.Description + " " + r.Manufacturer + " " + r.FriendlyName + " " + r.Model);
  for (const char* w : {"apple", "iphone", "ipad", "ipod"}) {
    if (all.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string describeDeviceError(const Error& err) {
  if (!err) return "";
  if (is(err, errCanceled()) || is(err, errDeadlineExceeded())) {
    return "The device read was interrupted or timed out: the folder may be large, or the device did not respond. "
           "Try again.";
  }
  if (is(err, errSessionDown())) {
    return "The device session is down and could not be restored. Make sure the phone is unlocked and the cable is "
           "connected, then try again; if that fails, disconnect and reconnect in the UI.";
  }
  return err.text();
}

std::vector<deviceListRow> consoleRows(const std::vector<DeviceInfo>& rows) {
  std::vector<deviceListRow> out;
  out.reserve(rows.size());
  // The rows go to the terminal, and most of what they say the phone said
  // about itself: every text is shown escaped.
  for (const auto& r : rows) {
    deviceListRow c;
    c.Index = r.Index;
    c.DisplayName = consoleSafe(r.DisplayName());
    // Judged on the raw texts, before escaping can alter them.
    c.apple = isAppleInfo(r);
    c.Name = consoleSafe(r.Name);
    c.FriendlyName = consoleSafe(r.FriendlyName);
    c.Model = consoleSafe(r.Model);
    c.Description = consoleSafe(r.Description);
    c.Manufacturer = consoleSafe(r.Manufacturer);
    c.SerialNumber = consoleSafe(r.SerialNumber);
    c.PnPID = consoleSafe(r.PnPID);
    c.PrivateWifi = r.PrivateWifi;
    c.WifiMAC = consoleSafe(r.WifiMAC);
    c.PairMAC = consoleSafe(r.PairMAC);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace lumen
