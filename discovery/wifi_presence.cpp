// Wi-Fi presence tracking: fills in known addresses, records when each
// network phone was last heard, keeps an unheard phone for 60 s and then as
// "disconnected" until exit, marks a phone that came back as "returned" for
// 60 s, recognises a phone reborn under a new key and drops duplicate
// disconnected rows on one address. Cabled rows pass through untouched.
#include <set>

#include "discovery/devicescan.h"
#include "frame/debuglog.h"
#include "frame/format.h"

namespace lumen {
namespace {

// Merges each scan's rows with the previous list under one lock. Addresses are filled first, then
// present rows are stamped, then missing rows are kept, aged or retired, and last the merged list
// gets its returned marks and loses duplicates. The five wifi maps carry state between scans and
// share wifiDeviceKey as their key, so a phone whose key changes must be matched by
// wifiIdentityKey and its MAC instead. The order matters, because each step reads the key sets
// built by the one before.
std::string upperTrim(const std::string& s) {
  std::string t = trimSpace(s);
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// An address alone is enough, even when the Wifi flag is not set.
bool isNetworkRow(const DeviceInfo& r) { return r.Wifi || !r.WifiAddr.empty(); }

// The MAC from the pair record wins; the other one is used when that is blank.
std::string rowMAC(const DeviceInfo& r) {
  std::string m = trimSpace(r.PairMAC);
  return m.empty() ? trimSpace(r.WifiMAC) : m;
}

// An unknown MAC on either side counts as a match, so two phones of the same name and model are
// told apart only when both MACs are known and differ.
bool macsCompatible(const DeviceInfo& a, const DeviceInfo& b) {
  std::string x = rowMAC(a), y = rowMAC(b);
  return x.empty() || y.empty() || equalFold(x, y);
}

// Rounds down, so 12:34:59 becomes 12:34:00 and the time shown is not ahead of the real one.
std::chrono::system_clock::time_point toMinute(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t);
}

}  // namespace

// The serial number comes first and the address is the fallback, so a phone first listed without a
// serial changes its key once the serial is known.
std::string wifiDeviceKey(const DeviceInfo& r) {
  std::string k = upperTrim(r.SerialNumber);
  return k.empty() ? upperTrim(r.WifiAddr) : k;
}

// The NUL between name and model keeps "ab" + "c" apart from "a" + "bc". An empty result means no
// identity, and callers then skip the matching.
std::string wifiIdentityKey(const DeviceInfo& r) {
  std::string name = trimSpace(r.DisplayName());
  // DisplayName falls back to "Device N"; only a real name identifies a phone.
  if (trimSpace(r.FriendlyName).empty() && trimSpace(r.Name).empty()) return "";
  return toLower(name) + std::string(1, '\0') + toLower(trimSpace(r.Model));
}

// With heard false, present rows do not refresh their last-heard time or stored address.
std::vector<DeviceInfo> deviceScanner::keepWifiDevices(const std::vector<DeviceInfo>& prev, std::vector<DeviceInfo> rows,
                                                       bool heard) {
  std::lock_guard lk(wifiSeenMu_);
  TimePoint now = clock_.now();

  // Fill missing addresses.
  std::set<std::string> filled;
  for (auto& r : rows) {
    if (!r.Wifi || !r.WifiAddr.empty()) continue;
    std::string key = wifiDeviceKey(r);
    if (key.empty()) continue;
    std::string addr, from;
    if (auto it = wifiAddrOf_.find(key); it != wifiAddrOf_.end() && !it->second.empty()) {
      addr = it->second;
      from = "in-memory";
    } else {
      addr = rememberedAddrFor(key);
      from = "settings";
    }
    if (addr.empty()) continue;
    r.WifiAddr = addr;
    if (r.PnPID.empty() || r.PnPID.starts_with("usbmux:")) r.PnPID = "wifi:" + addr;
    // An address taken from memory is no proof that the phone was heard. Keys in this set are kept
    // from refreshing wifiSeenAt_ below.
    filled.insert(key);
    Debugf("wifi: {} was only reported by usbmuxd this round; using the {} address {}", key, from, addr);
  }

  // New network rows by identity.
  std::map<std::string, std::vector<size_t>> byIdentity;
  for (size_t i = 0; i < rows.size(); i++) {
    if (!isNetworkRow(rows[i])) continue;
    std::string id = wifiIdentityKey(rows[i]);
    if (!id.empty()) byIdentity[id].push_back(i);
  }

  // Previously disconnected keys.
  std::set<std::string> wasDisconnected;
  // The previous list is consulted besides wifiGone_, so a disconnected row counts even when the
  // map has no entry for it.
  for (const auto& p : prev) {
    if (isNetworkRow(p) && p.Status == "disconnected") wasDisconnected.insert(wifiDeviceKey(p));
  }

  // Present rows.
  std::set<std::string> present;
  for (auto& r : rows) {
    if (!isNetworkRow(r)) continue;
    std::string key = wifiDeviceKey(r);
    if (key.empty()) continue;
    present.insert(key);
    if (heard && !r.WifiAddr.empty() && !filled.contains(key)) {
      wifiSeenAt_[key] = now;
      wifiAddrOf_[key] = r.WifiAddr;
    }
    if (auto it = wifiSeenAt_.find(key); it != wifiSeenAt_.end()) {
      // A filled row keeps the last-seen time it came with; the stored time is used only if it has
      // none.
      if (!filled.contains(key) || r.WifiLastSeen == std::chrono::system_clock::time_point{}) {
        r.WifiLastSeen = toMinute(wallOf(it->second));
      }
    }
    // The incoming status is dropped, and this loop can set nothing but "returned".
    r.Status.clear();
    if (wifiGone_.contains(key) || wasDisconnected.contains(key)) {
      wifiGone_.erase(key);
      wifiReturnedAt_[key] = now;
      r.Status = "returned";
    } else if (auto it = wifiReturnedAt_.find(key); it != wifiReturnedAt_.end()) {
      // The mark is timed from the return itself: still shown after 59 s, erased at 60 s.
      if (now - it->second < kReturnedMark) {
        r.Status = "returned";
      } else {
        wifiReturnedAt_.erase(it);
      }
    }
    // Stored after address, time and status are settled, because this copy becomes the
    // disconnected row later.
    wifiKnown_[key] = r;
  }

  // All five maps are cleared together, so a retired key leaves no stale mark behind.
  auto forgetKey = [&](const std::string& key) {
    wifiSeenAt_.erase(key);
    wifiAddrOf_.erase(key);
    wifiKnown_.erase(key);
    wifiGone_.erase(key);
    wifiReturnedAt_.erase(key);
  };
  std::vector<std::string> markReturned;

  // Previous rows not heard now.
  std::vector<DeviceInfo> appended;
  for (const auto& p : prev) {
    if (!isNetworkRow(p)) continue;
    std::string key = wifiDeviceKey(p);
    if (key.empty() || present.contains(key)) continue;
    auto known = wifiKnown_.find(key);
    // This may refer into wifiKnown_, so it must not be used after forgetKey(key); the reborn
    // branch reads gone.Status before that call.
    const DeviceInfo& gone = known != wifiKnown_.end() ? known->second : p;
    std::string identity = wifiIdentityKey(gone);
    if (!identity.empty()) {
      if (auto cands = byIdentity.find(identity); cands != byIdentity.end()) {
        const DeviceInfo* reborn = nullptr;
        for (size_t i : cands->second) {
          if (wifiDeviceKey(rows[i]) != key && macsCompatible(rows[i], gone)) {
            reborn = &rows[i];
            break;
          }
        }
        if (reborn) {
          Debugf("wifi: {} came back under a new key (identity {}); retiring the old disconnected row", key,
                 quote(identity));
          if (wifiGone_.contains(key) || gone.Status == "disconnected") markReturned.push_back(wifiDeviceKey(*reborn));
          forgetKey(key);
          continue;
        }
      }
    }
    TimePoint seen;
    if (auto it = wifiSeenAt_.find(key); it != wifiSeenAt_.end()) {
      seen = it->second;
    } else {
      // A row without a stamp gets a full grace period from now. A disconnected row loses its
      // stamp below, so the next scan lands here and carries it over unchanged.
      seen = now;
      wifiSeenAt_[key] = now;
    }
    // At exactly 60 s the phone already counts as gone. The row is rebuilt from the last stored
    // copy rather than from the previous list.
    if (now - seen >= kWifiGrace) {
      if (auto k = wifiKnown_.find(key); k != wifiKnown_.end()) {
        DeviceInfo row = k->second;
        row.Status = "disconnected";
        if (row.WifiLastSeen == std::chrono::system_clock::time_point{}) row.WifiLastSeen = toMinute(wallOf(seen));
        if (!row.WifiAddr.empty()) row.PnPID = "wifi:" + row.WifiAddr;
        appended.push_back(std::move(row));
        wifiGone_[key] = true;
        wifiReturnedAt_.erase(key);
        Debugf("wifi: {} is gone; keeping it as disconnected until restart", key);
      }
      wifiSeenAt_.erase(key);
    } else {
      appended.push_back(p);
      // Marking the key as present makes a second previous row with the same key be skipped.
      present.insert(key);
      Debugf("wifi: {} was not heard this round; keeping it for up to {} (last heard {} ago)", p.WifiAddr,
             formatDuration(kWifiGrace), formatDuration(std::chrono::round<std::chrono::seconds>(now - seen)));
    }
  }

  std::vector<DeviceInfo> result = std::move(rows);
  for (auto& a : appended) result.push_back(std::move(a));

  // Returned marks of reborn phones.
  for (const auto& key : markReturned) {
    for (auto& r : result) {
      if (!isNetworkRow(r) || wifiDeviceKey(r) != key) continue;
      // A row with another status, such as "disconnected", is left alone.
      if (r.Status.empty() || r.Status == "returned") {
        r.Status = "returned";
        wifiReturnedAt_[key] = now;
        wifiKnown_[key] = r;
      }
      break;
    }
  }

  // Duplicate disconnected rows on one address: the one seen later stays.
  std::map<std::string, size_t> firstOnAddr;
  std::set<std::string> dropKeys;
  std::set<size_t> dropRows;
  for (size_t i = 0; i < result.size(); i++) {
    const auto& r = result[i];
    if (r.Status != "disconnected" || r.WifiAddr.empty()) continue;
    auto [it, fresh] = firstOnAddr.emplace(r.WifiAddr, i);
    if (fresh) continue;
    const auto& first = result[it->second];
    // On equal times the earlier row is dropped: rows 3 and 5 both seen at 10:05 leave row 5. The
    // survivor's index is stored, so a third row on that address is compared with it.
    size_t drop = r.WifiLastSeen < first.WifiLastSeen ? i : it->second;
    if (drop == it->second) it->second = i;
    dropKeys.insert(wifiDeviceKey(result[drop]));
    dropRows.insert(drop);
  }
  if (!dropKeys.empty()) {
    for (const auto& k : dropKeys) forgetKey(k);
    std::vector<DeviceInfo> kept;
    for (size_t i = 0; i < result.size(); i++) {
      const auto& r = result[i];
      // The status is checked as well as the key, so a connected row with a dropped key stays in
      // the list.
      if (r.Status == "disconnected" && dropKeys.contains(wifiDeviceKey(r))) continue;
      kept.push_back(r);
    }
    result = std::move(kept);
  }
  return result;
}

}  // namespace lumen
