// Remembered Wi-Fi addresses: input check, normalising, the global map and
// the settings-backed list.
#include "discovery/wifi_addrs.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <regex>

#include "discovery/devicescan.h"
#include "discovery/wifi_hints.h"
#include "discovery/wifidiscover.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"

namespace lumen {
namespace {

// Cleans typed or stored addresses and keeps one per phone in two places: the settings' WifiAddrs
// list, guarded by the caller's shared mutex, and globalAddrs, guarded by globalMu. wifiAddrBook
// changes the list under its lock and copies the settings, then updates the map and saves after
// letting go, so the two mutexes are not held together and saving blocks no reader of the list.
// Stored addresses reach the map only once loadAtStart has run.
std::mutex globalMu;
// Keys are trimmed, upper-case UDIDs, so a lookup works whatever case the caller has. Each access
// must build its key the same way.
std::map<std::string, std::string> globalAddrs;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }
std::string lastSix(const std::string& s) {
  std::string t = trimSpace(s);
  return t.size() <= 6 ? t : t.substr(t.size() - 6);
}

bool isIPLiteral(const std::string& s) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host:port in the usual form ("[v6]:port" for IPv6); nullopt when the text
// does not split that way.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
  // "[fe80::1]:80" gives "fe80::1" and "80". Without the brackets the text has several colons and
  // no telling which one starts a port, so it is not split.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return std::nullopt;  // none, or a bare IPv6
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

}  // namespace

Result<std::string> normalizeWifiAddrInput(const std::string& text) {
  std::string s = trimSpace(text);
  if (s.empty()) return fail(errNotAnAddress());
  if (size_t p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (size_t p = s.find_first_of("/?#"); p != std::string::npos) s = s.substr(0, p);
  // Only an all-digit tail counts as a port; otherwise the text stays whole and the checks below
  // decide.
  if (auto hp = splitHostPort(s); hp && allDigits(hp->second)) s = hp->first;
  s = trimSpace(s);
  // Takes off the final dot of a full name, "phone.local." to "phone.local", and at most one more.
  // A third dot stays and fails the pattern.
  for (int i = 0; i < 2 && !s.empty() && s.back() == '.'; i++) s.pop_back();
  if (s.empty() || s.find_first_of(" \t\r\n") != std::string::npos) return fail(errNotAnAddress());
  if (isIPLiteral(s)) return s;
  // Each label has 1 to 63 characters (1 + 61 + 1) and neither starts nor ends with a hyphen.
  // Static, so the pattern is compiled once.
  static const std::regex hostName(
      "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$");
  if (s.size() <= 253 && std::regex_match(s, hostName)) return s;
  return fail(errNotAnAddress());
}

std::vector<wifiAddress> normalizeWifiAddrs(const std::vector<wifiAddress>& list) {
  std::vector<wifiAddress> out;
  for (const auto& e : list) {
    std::string udid = trimSpace(e.udid);
    auto addr = normalizeWifiAddrInput(e.addr);
    if (udid.empty() || !addr) {
      Debugf("wifi: dropping a remembered address that is not usable (udid={} addr={})", quote(e.udid), quote(e.addr));
      continue;
    }
    wifiAddress n{udid, *addr, trimSpace(e.name)};
    // A later entry for the same UDID replaces the earlier one but keeps its place in the order,
    // and takes over the old name when its own is blank.
    auto same = std::find_if(out.begin(), out.end(), [&](const wifiAddress& k) { return equalFold(k.udid, udid); });
    if (same != out.end()) {
      if (n.name.empty()) n.name = same->name;
      *same = std::move(n);
    } else {
      out.push_back(std::move(n));
    }
  }
  if (out.size() > kMaxWifiAddrs) {
    Debugf("wifi: {} remembered addresses is more than we keep; using the first {}", out.size(), kMaxWifiAddrs);
    out.resize(kMaxWifiAddrs);
  }
  return out;
}

void rememberWifiAddrGlobal(const std::string& udid, const std::string& addr) {
  std::string k = upper(trimSpace(udid)), v = trimSpace(addr);
  if (k.empty() || v.empty()) return;
  std::lock_guard lk(globalMu);
  globalAddrs[k] = v;
}

void forgetWifiAddrGlobal(const std::string& udid) {
  std::lock_guard lk(globalMu);
  globalAddrs.erase(upper(trimSpace(udid)));
}

std::string rememberedWifiAddrFor(const std::string& udid) {
  std::lock_guard lk(globalMu);
  auto it = globalAddrs.find(upper(trimSpace(udid)));
  return it == globalAddrs.end() ? "" : it->second;
}

wifiAddrBook::wifiAddrBook(Settings& settings, std::shared_mutex& mu, saveFn save)
    : settings_(settings), mu_(mu), save_(save ? std::move(save) : saveFn(storeSettings)) {}

void wifiAddrBook::loadAtStart() {
  std::vector<wifiAddress> list;
  {
    std::unique_lock lk(mu_);
    settings_.WifiAddrs = normalizeWifiAddrs(settings_.WifiAddrs);
    // Copied so that the map can be filled after the settings lock is released.
    list = settings_.WifiAddrs;
  }
  for (const auto& e : list) rememberWifiAddrGlobal(e.udid, e.addr);
}

std::vector<wifiAddress> wifiAddrBook::wifiAddrs() const {
  std::shared_lock lk(mu_);
  return settings_.WifiAddrs;
}

Result<std::optional<std::vector<wifiAddress>>> rememberInList(const std::vector<wifiAddress>& list,
                                                               const std::string& udidIn, const std::string& nameIn,
                                                               const std::string& addrIn, wifiAddress& stored) {
  std::string udid = trimSpace(udidIn), name = trimSpace(nameIn);
  if (udid.empty()) return fail(newError("cannot remember an address without the phone's UDID"));
  auto checked = normalizeWifiAddrInput(addrIn);
  if (!checked) {
    Debugf("wifi: not remembering {} for {}: {}", quote(addrIn), lastSix(udid), checked.error());
    return fail(checked.error());
  }
  const std::string& addr = *checked;
  // The name is compared exactly, UDID and address without case: a renamed phone counts as a
  // change, a different spelling of its UDID does not.
  for (const auto& e : list) {
    if (equalFold(e.udid, udid) && equalFold(e.addr, addr) && e.name == name) {
      stored = e;
      return std::optional<std::vector<wifiAddress>>();
    }
  }
  // The phone's old entry is left out and the new one appended, which makes it the newest.
  // Eviction comes before the append: eight others shrink to seven, plus one is eight. Left to
  // normalizeWifiAddrs, the cut would keep the first eight and lose the new entry.
  std::vector<wifiAddress> next;
  for (const auto& e : list) {
    if (!equalFold(e.udid, udid)) next.push_back(e);
  }
  // The list keeps the newest phones: a ninth pushes out the oldest.
  while (next.size() >= kMaxWifiAddrs) {
    Debugf("wifi: forgot the oldest remembered address ({}) to make room", lastSix(next.front().udid));
    next.erase(next.begin());
  }
  next.push_back({udid, addr, name});
  next = normalizeWifiAddrs(next);
  stored = {udid, addr, name};
  if (next == list) return std::optional<std::vector<wifiAddress>>();
  return std::optional<std::vector<wifiAddress>>(std::move(next));
}

Result<wifiAddress> wifiAddrBook::rememberWifiAddr(const std::string& udid, const std::string& name,
                                                   const std::string& addr) {
  wifiAddress stored;
  Settings copy;
  {
    std::unique_lock lk(mu_);
    // A rejected address leaves the method here, before the settings, the map or the file have
    // changed.
    auto next = TRY(rememberInList(settings_.WifiAddrs, udid, name, addr, stored));
    if (!next) return stored;
    settings_.WifiAddrs = std::move(*next);
    copy = settings_;
  }
  rememberWifiAddrGlobal(stored.udid, stored.addr);
  save_(copy);
  Debugf("wifi: remembered {} at {}", stored.udid, stored.addr);
  return stored;
}

bool wifiAddrBook::forgetWifiAddr(const std::string& udidIn) {
  std::string udid = trimSpace(udidIn);
  if (udid.empty()) return false;
  Settings copy;
  {
    std::unique_lock lk(mu_);
    std::vector<wifiAddress> kept;
    for (const auto& e : settings_.WifiAddrs) {
      // Trims the stored UDID too, so the entry is found even in a list that has not been
      // normalised yet.
      if (!equalFold(trimSpace(e.udid), udid)) kept.push_back(e);
    }
    // No entry was dropped, so there is nothing to save.
    if (kept.size() == settings_.WifiAddrs.size()) return false;
    settings_.WifiAddrs = std::move(kept);
    copy = settings_;
  }
  forgetWifiAddrGlobal(udid);
  save_(copy);
  Debugf("wifi: forgot the remembered address for {}", lastSix(udid));
  return true;
}

void wifiAddrBook::forgetWifiIdentity(const std::string& udidIn, deviceScanner* scanner) {
  std::string udid = trimSpace(udidIn);
  if (udid.empty()) return;
  // The result is ignored on purpose: the scanner, the hint and the cached browse may know the
  // phone even when the settings list does not.
  forgetWifiAddr(udid);
  if (scanner) scanner->forgetWifiDirectAddr(udid);
  forgetWifiHint(udid);
  forgetWifiCache();
  clearWifiLastBrowse();
  Debugf("wifi: forgot the old address and forced a fresh discovery for {} (keeping its row)", lastSix(udid));
}

}  // namespace lumen
