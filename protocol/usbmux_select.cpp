// Device keys, USB-first ordering, link labels, selectors and the identity
// memory used to rewire a selector that names a connection gone stale.
#include "frame/numbers.h"
#include "protocol/usbmux_select.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "frame/errcode.h"
#include "frame/format.h"

namespace lumen {

namespace {

// Decides which entries of a device list are the same phone, orders them and resolves a user's
// selector to one entry. usbmuxDeviceKeys gives the comparison keys on which sameUsbmuxDevice and
// preferUSB rest. pickUsbmuxDevice reads the list as given, so its order decides numeric indexes
// and ties. The remember functions must have seen a phone while its UDID was known before the
// rewire functions can lead an old handle or address to that phone's present wireless entry. Their
// memory is shared by the whole process and guarded by one mutex.
std::string upperTrim(const std::string& s) {
  std::string t = trimSpace(s);
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }
bool containsFold(std::string_view hay, std::string_view needle) {
  return toLower(hay).find(toLower(needle)) != std::string::npos;
}
bool isUSB(const usbmuxDevice& d) { return equalFold(d.Connection, "USB"); }
bool hasIdentity(const usbmuxDevice& d) { return !d.UDID.empty() || !d.Serial.empty(); }

// Process-wide identity memory; entries are overwritten, never removed.
struct identityMaps {
  // Guards both maps; hold it for every read and write.
  std::mutex mu;
  std::map<uint64_t, std::string> byHandle;
  std::map<std::string, std::string> byAddr;
};
identityMaps& maps() {
  static identityMaps m;
  return m;
}

// A strict unsigned decimal number.
std::optional<uint64_t> parseUint(std::string_view s) {
  // The largest 64-bit value has 20 digits, so longer text is refused, even when it only has
  // leading zeros.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, because v * 10 + d would wrap silently.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Keys are trimmed and upper-cased so that spelling differences don't split a phone. Address and
// handle serve only when there is neither UDID nor serial, since they name a connection and not
// the phone. An entry with none of these has no keys and matches nothing, not even itself.
std::vector<std::string> usbmuxDeviceKeys(const usbmuxDevice& d) {
  std::vector<std::string> keys;
  std::string udid = upperTrim(d.UDID);
  std::string serial = upperTrim(d.Serial);
  if (!udid.empty()) keys.push_back(udid);
  if (!serial.empty() && serial != udid) keys.push_back(serial);
  if (keys.empty()) {
    if (!trimSpace(d.Addr).empty()) {
      keys.push_back("wifi:" + upperTrim(d.Addr));
    } else if (d.DeviceID != 0) {
      keys.push_back("usbmux:" + std::to_string(d.DeviceID));
    }
  }
  return keys;
}

// One shared key is enough, and a UDID on one side may match a serial on the other.
bool sameUsbmuxDevice(const usbmuxDevice& a, const usbmuxDevice& b) {
  auto ka = usbmuxDeviceKeys(a);
  for (const auto& k : usbmuxDeviceKeys(b)) {
    for (const auto& j : ka) {
      if (k == j) return true;
    }
  }
  return false;
}

// Drops repeated connections, then groups each phone's entries with a USB one in front, keeping
// phones in order of first appearance. For example, Wi-Fi A, USB B, USB A becomes USB A, Wi-Fi A,
// USB B.
std::vector<usbmuxDevice> preferUSB(const std::vector<usbmuxDevice>& list) {
  std::vector<usbmuxDevice> uniq;
  std::set<std::string> seen;
  for (const auto& d : list) {
    // Identifies the connection, not the phone, so a phone's USB and Wi-Fi entries both survive
    // this step.
    std::string id = !d.Addr.empty() ? d.Addr : "usbmux:" + std::to_string(d.DeviceID);
    if (seen.insert(id).second) uniq.push_back(d);
  }
  std::vector<bool> placed(uniq.size(), false);
  std::vector<usbmuxDevice> out;
  out.reserve(uniq.size());
  for (size_t i = 0; i < uniq.size(); i++) {
    if (placed[i]) continue;
    const usbmuxDevice& cur = uniq[i];
    size_t pick = i;
    if (hasIdentity(cur) && !isUSB(cur)) {
      for (size_t j = 0; j < uniq.size(); j++) {
        if (!placed[j] && j != i && isUSB(uniq[j]) && sameUsbmuxDevice(cur, uniq[j])) {
          pick = j;
          break;
        }
      }
    }
    placed[pick] = true;
    out.push_back(uniq[pick]);
    if (hasIdentity(cur)) {
      // Starts from 0 because `cur` itself is still unplaced when a later USB entry was picked
      // ahead of it.
      for (size_t j = 0; j < uniq.size(); j++) {
        if (!placed[j] && sameUsbmuxDevice(cur, uniq[j])) {
          placed[j] = true;
          out.push_back(uniq[j]);
        }
      }
    }
  }
  return out;
}

std::string describeUsbmuxConn(const usbmuxDevice& d) {
  if (!d.Addr.empty()) return "Apple Wi-Fi sync (" + d.Addr + ")";
  std::string name = d.Connection.empty() ? "USB" : d.Connection;
  // 5,000,000,000 reads "5.0 Gb/s" and 480,000,000 reads "480 Mb/s". Below 1,000,000 no speed is
  // shown, which covers the 0 of an unknown speed.
  if (d.Speed >= 1'000'000'000) return fmt::format("Apple Devices ({} {:.1f} Gb/s)", name, d.Speed / 1e9);
  if (d.Speed < 1'000'000) return "Apple Devices (" + name + ")";
  return fmt::format("Apple Devices ({} {} Mb/s)", name, d.Speed / 1'000'000);
}

bool isUSBPreferredFilter(const std::string& selector) {
  std::string s = toLower(trimSpace(selector));
  return s.empty() || s.rfind("usbmux:", 0) == 0 || s.rfind("udid:", 0) == 0;
}

// The prefix is matched in any case. What follows must be digits alone: "usbmux:12" gives 12,
// while "usbmux: 12" gives nothing.
std::optional<uint64_t> usbmuxIDFilter(const std::string& selector) {
  std::string s = trimSpace(selector);
  if (toLower(s).rfind("usbmux:", 0) != 0) return std::nullopt;
  return parseUint(std::string_view(s).substr(7));
}

std::optional<std::string> wifiAddrFilter(const std::string& selector) {
  std::string s = trimSpace(selector);
  if (toLower(s).rfind("wifi:", 0) != 0) return std::nullopt;
  std::string addr = trimSpace(s.substr(5));
  if (addr.empty()) return std::nullopt;
  return addr;
}

Result<long long> parsePositiveInt(const std::string& text) {
  std::string s = trimSpace(text);
  auto v = parseInteger<long long>(s);
  if (!v) {
    // Tells the two failures apart: an optional sign followed by digits alone was a number too
    // large to hold, such as twenty nines, while "12a" is bad syntax.
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      return fail(errorf("parsing {}: value out of range", quote(s)));
    }
    return fail(errorf("parsing {}: invalid syntax", quote(s)));
  }
  if (*v <= 0) return fail(errorf("not a positive number: {}", s));
  return *v;
}

// The forms are tried in a fixed order: empty, list index, "wifi:", "usbmux:", "udid:", then a
// fragment of serial, UDID or connection type. A positive number is therefore taken as an index
// even if it also occurs in a UDID.
Result<usbmuxDevice> pickUsbmuxDevice(const std::vector<usbmuxDevice>& list, const std::string& selector) {
  if (list.empty()) return fail(errNoDevice());
  std::string sel = trimSpace(selector);
  std::string low = toLower(sel);
  if (sel.empty()) {
    for (const auto& d : list) {
      if (isUSB(d)) return d;
    }
    return list.front();
  }
  if (auto n = parsePositiveInt(sel)) {
    if (static_cast<unsigned long long>(*n) > list.size()) {
      return fail(errorf("device index {} is out of range ({} connected)", *n, list.size()));
    }
    // Indexes given by the user start at 1.
    return list[static_cast<size_t>(*n - 1)];
  }
  if (low.rfind("wifi:", 0) == 0 && !trimSpace(sel.substr(5)).empty()) {
    std::string addr = sel.substr(5);
    for (const auto& d : list) {
      if (!d.Addr.empty() && equalFold(d.Addr, addr)) return d;
    }
    return fail(newWifiNoAnswerError(errorf(
        "no wireless iPhone at {} answers right now: it is most likely asleep (a locked, idle iPhone stops advertising "
        "and stops accepting connections) — wake it with the side button and retry, or keep it on a charger while "
        "importing; if it is awake, check that both devices are on the same network and that Wi-Fi sync is on for "
        "this computer",
        addr)));
  }
  if (auto id = usbmuxIDFilter(sel)) {
    for (const auto& d : list) {
      if (d.DeviceID == *id) return d;
    }
    return fail(withCode("no_device", wrapText(errDeviceGone(),
                                               fmt::format("device {} is gone: replug the cable and retry", *id))));
  }
  if (low.rfind("udid:", 0) == 0) {
    std::string frag = trimSpace(sel.substr(5));
    // An empty fragment is found in every string and would select any phone.
    if (frag.empty()) return fail(newError("udid: needs a UDID after the colon"));
    // A USB match wins at once wherever it stands; failing that, the first match with a direct
    // address, then the first match of any kind. The pointers refer into `list`, and the result is
    // a copy.
    const usbmuxDevice *first = nullptr, *withAddr = nullptr;
    for (const auto& d : list) {
      if (!containsFold(d.Serial, frag) && !containsFold(d.UDID, frag)) continue;
      if (isUSB(d)) return d;
      if (!withAddr && !d.Addr.empty()) withAddr = &d;
      if (!first) first = &d;
    }
    if (withAddr) return *withAddr;
    if (first) return *first;
    return fail(withCode("no_device", errorf("no iPhone with UDID {} is connected right now", quote(frag))));
  }
  for (const auto& d : list) {
    if (containsFold(d.Serial, sel) || containsFold(d.UDID, sel) || containsFold(d.Connection, sel)) return d;
  }
  return fail(errorf("no device matches {} ({} connected)", quote(selector), list.size()));
}

void rememberUsbmuxUDIDs(const std::vector<usbmuxDevice>& list) {
  auto& m = maps();
  std::lock_guard lk(m.mu);
  for (const auto& d : list) {
    // Handle 0 is shared by all phones reached over the network, so it can't identify one. A
    // handle seen again with another UDID takes the newer one.
    if (d.DeviceID != 0 && !d.UDID.empty()) m.byHandle[d.DeviceID] = d.UDID;
  }
}

void rememberWifiAddrUDIDs(const std::vector<usbmuxDevice>& list) {
  auto& m = maps();
  std::lock_guard lk(m.mu);
  for (const auto& d : list) {
    // Keys are stored in lower case; rewireStaleWifiAddr must look them up the same way.
    if (!d.Addr.empty() && !d.UDID.empty()) m.byAddr[toLower(d.Addr)] = d.UDID;
  }
}

// Prefers a wireless entry with a direct address over one that goes through the multiplexer. The
// empty check matters because an empty UDID would equal the blank field of an unidentified entry.
std::optional<usbmuxDevice> wirelessByUDID(const std::vector<usbmuxDevice>& list, const std::string& udid) {
  if (udid.empty()) return std::nullopt;
  const usbmuxDevice* first = nullptr;
  for (const auto& d : list) {
    if (!d.wireless()) continue;
    if (!equalFold(d.UDID, udid) && !equalFold(d.Serial, udid)) continue;
    if (!d.Addr.empty()) return d;
    if (!first) first = &d;
  }
  if (first) return *first;
  return std::nullopt;
}

// If handle 7 was remembered with a UDID and the cable is then pulled, "usbmux:7" leads to that
// phone's wireless entry. Whether the handle is still in the list is not checked here, so the
// caller must settle that first.
std::optional<usbmuxDevice> rewireStaleUsbmuxID(const std::vector<usbmuxDevice>& list, const std::string& selector) {
  auto id = usbmuxIDFilter(selector);
  if (!id) return std::nullopt;
  std::string udid;
  {
    auto& m = maps();
    std::lock_guard lk(m.mu);
    auto it = m.byHandle.find(*id);
    if (it == m.byHandle.end()) return std::nullopt;
    // Copied out under the lock, so the list search runs without holding it.
    udid = it->second;
  }
  return wirelessByUDID(list, udid);
}

// The same for an address that changed: the old one gives the UDID, and the UDID gives the present
// entry. An address never remembered gives nothing.
std::optional<usbmuxDevice> rewireStaleWifiAddr(const std::vector<usbmuxDevice>& list, const std::string& selector) {
  auto addr = wifiAddrFilter(selector);
  if (!addr) return std::nullopt;
  std::string udid;
  {
    auto& m = maps();
    std::lock_guard lk(m.mu);
    auto it = m.byAddr.find(toLower(*addr));
    if (it == m.byAddr.end()) return std::nullopt;
    udid = it->second;
  }
  return wirelessByUDID(list, udid);
}

}  // namespace lumen
