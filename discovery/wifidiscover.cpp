// Bonjour browsing, merging, resolution, probes and the network-phone cache.
#include "discovery/wifidiscover.h"

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "discovery/wifi_identify.h"
#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/error_mark.h"
#include "frame/format.h"
#include "frame/stream.h"
#include "frame/task.h"
#include "protocol/lockdown.h"

namespace lumen {
namespace {

using sysClock = std::chrono::system_clock;

// Turns Bonjour answers into device entries in stages: two query rounds collect advertisements,
// answers for one instance are merged, hosts without a usable IPv4 address are resolved, and each
// host is dialled and identified. wifiDevices runs all stages and caches the result, while
// wifiDeviceAtAddr goes straight to the probe for a known address. Parallel tasks write to their
// own slots and are joined before the slots are read. The browse time, kept here with 0 for none,
// is stamped by noteWifiBrowseNow and not by the browse itself. The link-local hint and the cache
// each have their own mutex.
std::atomic<int64_t> lastBrowseNanos{0};

// An empty host means there is no hint.
struct linkLocalRecord {
  std::string host;
  TimePoint at{};
};
// Needed because resolver tasks running in parallel can each note a host.
std::mutex linkLocalMu;
linkLocalRecord linkLocal;

std::mutex cacheMu;
std::vector<usbmuxDevice> cacheList;
// Unset means nothing is cached. It is separate from the list so that an empty result counts as a
// valid cache hit too.
std::optional<TimePoint> cacheAt;

// The pause between the two attempts of wifiDeviceAtAddr, one second unless set otherwise.
std::atomic<int64_t> retryDelayNanos{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }
std::string upperTrim(const std::string& s) {
  std::string t = trimSpace(s);
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}
// Debug lines show this tail in place of a whole UDID; text of six characters or fewer comes back
// whole.
std::string lastSix(const std::string& s) {
  std::string t = trimSpace(s);
  return t.size() <= 6 ? t : t.substr(t.size() - 6);
}
// Direct entries are neither network nor cabled, so both tests exclude them.
bool isNetworkEntry(const usbmuxDevice& d) { return !d.direct() && equalFold(d.Connection, "Network"); }
bool isCabledEntry(const usbmuxDevice& d) { return !d.direct() && !equalFold(d.Connection, "Network"); }

Duration sinceMs(TimePoint start) {
  return std::chrono::round<std::chrono::milliseconds>(systemClock().now() - start);
}

// The first cabled phone with Wi-Fi sync on that the multiplexer does not
// also report on the network.
const usbmuxDevice* firstUnbridged(const std::vector<usbmuxDevice>& list) {
  // Both UDID and serial are collected, since an entry may match a cabled one by either.
  std::vector<std::string> bridged;
  for (const auto& d : list) {
    if (!isNetworkEntry(d)) continue;
    if (!upperTrim(d.UDID).empty()) bridged.push_back(upperTrim(d.UDID));
    if (!upperTrim(d.Serial).empty()) bridged.push_back(upperTrim(d.Serial));
  }
  auto known = [&](const std::string& s) {
    // An empty value does not count as known, so a blank UDID cannot match another blank one.
    return !s.empty() && std::find(bridged.begin(), bridged.end(), s) != bridged.end();
  };
  for (const auto& d : list) {
    if (isCabledEntry(d) && d.WifiSyncOn && !known(upperTrim(d.UDID)) && !known(upperTrim(d.Serial))) return &d;
  }
  return nullptr;
}

bool coversNetwork(const std::vector<usbmuxDevice>& list) {
  return std::any_of(list.begin(), list.end(), isNetworkEntry);
}

// A failed request, a missing value and a value that is not a string all give "", so a probe goes
// on with blank fields.
std::string textOf(lockdownClient& c, const char* key) {
  auto v = c.getValue("", key);
  if (!v || !*v) return "";
  return plistString(v->get()).value_or("");
}

}  // namespace

// An IPv6 host needs brackets to keep its colons apart from the port: "::1" and 80 give
// "[::1]:80".
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void setWifiProbeRetryDelay(Duration d) { retryDelayNanos.store(d.count()); }

// One time limit covers both the connect and the first lockdown answer, so a slow connect leaves
// less time for the answer.
Result<std::shared_ptr<lockdownClient>> dialLockdownProbe(const std::string& host, uint16_t port) {
  Context limit = Context::withTimeout(Context::background(), kWifiProbeLimit);
  auto sock = dialTCP(host, port, limit, kWifiProbeLimit);
  if (!sock) return fail(sock.error());
  // Ownership moves into the client below; this pointer stays valid as long as the client holds
  // the stream.
  SocketStream* raw = sock->get();
  // The first answer must come within the probe's limit too: an acceptor
  // that never speaks would otherwise hold the probe for lockdown's 15 s.
  raw->setContext(limit);
  auto ld = std::make_shared<lockdownClient>(std::shared_ptr<Stream>(std::move(*sock)), kLockdownLabel, "lockdown");
  if (auto q = ld->queryType(); !q) {
    ld->close();
    // Only an expired limit is marked as a failed lockdown query with the timeout text; other
    // errors pass through unchanged.
    if (limit.done()) {
      return fail(markAs(wrapText(q.error(), fmt::format("{} did not answer lockdown within {}",
                                                         joinHostPort(host, port), formatDuration(kWifiProbeLimit))),
                         errLockdownQueryFailed()));
    }
    return fail(q.error());
  }
  // The limit is lifted before the client is handed out, or it would cut off the caller's later
  // requests on this connection.
  raw->setContext(Context::background());
  return ld;
}

std::optional<sysClock::time_point> wifiLastBrowse() {
  int64_t n = lastBrowseNanos.load();
  if (n == 0) return std::nullopt;
  return sysClock::time_point(std::chrono::duration_cast<sysClock::duration>(std::chrono::nanoseconds(n)));
}
void noteWifiBrowseNow() {
  lastBrowseNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(sysClock::now().time_since_epoch()).count());
}
void clearWifiLastBrowse() { lastBrowseNanos.store(0); }

// The order of the checks matters: a recent browse saves a new one only when a network phone is
// listed and no sync-enabled cabled phone lacks its network entry. In that case a browse 19 s ago
// gives false and one 21 s ago gives true.
bool wifiBrowseNeeded(const std::vector<usbmuxDevice>& list) {
  if (!coversNetwork(list)) return true;
  if (const usbmuxDevice* u = firstUnbridged(list)) {
    Debugf("wifi: {} has Wi-Fi sync on but usbmuxd does not bridge it; listening to Bonjour", u->Serial);
    return true;
  }
  if (auto last = wifiLastBrowse(); last && sysClock::now() - *last < std::chrono::seconds(20)) {
    Debugf("wifi: every Wi-Fi-ready iPhone is already reported by usbmuxd; skipping the Bonjour browse");
    return false;
  }
  Debugf("wifi: refreshing the Bonjour browse (another iPhone may be broadcasting without a usbmux record)");
  return true;
}

// The flag says whether to browse at all; the budget is zero when it is false.
std::pair<Duration, bool> wifiBrowseBudget(const std::vector<usbmuxDevice>& list) {
  if (!wifiBrowseNeeded(list)) return {Duration{0}, false};
  return {firstUnbridged(list) ? kWifiBudgetUnbridged : kWifiBudgetQuick, true};
}

std::string wifiLinkLocalHint() {
  std::lock_guard lk(linkLocalMu);
  // An old hint is ignored here but not erased; a later note replaces it.
  if (linkLocal.host.empty() || systemClock().now() - linkLocal.at > kLinkLocalHintLife) return "";
  return linkLocal.host;
}

void noteWifiLinkLocal(const std::string& hostIn) {
  std::string host = hostIn;
  // One trailing dot of a full DNS name is removed. A name that ends up blank leaves the earlier
  // hint in place.
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = trimSpace(host);
  if (host.empty()) return;
  std::lock_guard lk(linkLocalMu);
  linkLocal = {host, systemClock().now()};
}

void clearWifiLinkLocal() {
  std::lock_guard lk(linkLocalMu);
  linkLocal = {};
}

// Rejects addresses that cannot lead to a phone on this network. Text that parses as neither IPv4
// nor IPv6 is taken for a host name and accepted.
bool usablePeerHost(const std::string& textIn) {
  std::string text = trimSpace(textIn);
  if (text.empty()) return false;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127) return false;                 // loopback
    if (a == 0) return false;                           // unspecified
    if ((a >> 16) == 0xA9FE) return false;              // 169.254/16 link-local
    if ((a >> 28) == 0xE) return false;                 // multicast (224.0.0.0/4, link-local multicast too)
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
        IN6_IS_ADDR_MULTICAST(&v6)) {
      return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      return usablePeerHost(buf);
    }
    return true;
  }
  return true;  // a host name
}

// Undoes DNS escapes in an instance name: "\032" becomes a space and "\." becomes a dot.
std::string unescapeInstance(const std::string& text) {
  if (text.find('\\') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A lone backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    if (i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      // Three digits name one byte, so "\300" does not fit: the backslash is kept and the digits
      // are copied by the next turns of the loop.
      if (v < 256) {
        out.push_back(static_cast<char>(v));
        // Skips the three digits; the loop's own step moves past the last of them.
        i += 3;
      } else {
        out.push_back('\\');  // the digits follow as they come
      }
      continue;
    }
    out.push_back(text[i + 1]);
    i++;
  }
  return out;
}

// Accepts 4 raw bytes, or 16 bytes holding a mapped IPv4 address (ten zero bytes, then FF FF).
// Anything else gives "", which callers skip.
std::string ipv4Text(const std::string& raw) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
  if (raw.size() == 16) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(p, mapped, 12) != 0) return "";
    p += 12;
  } else if (raw.size() != 4) {
    return "";
  }
  return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
}

// Picks a name to show: "my-phone.local." gives "my-phone". With no host name, the part of the
// instance before "@" is used, or the whole instance when there is no such part.
std::string wifiHostName(const std::string& instance, const std::string& hostName) {
  std::string h = hostName;
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.ends_with(".local")) h.resize(h.size() - 6);
  h = trimSpace(h);
  if (!h.empty()) return h;
  size_t at = instance.find('@');
  if (at != std::string::npos && at > 0) return instance.substr(0, at);
  return instance;
}

// Merges one answer into the list. Instance name and port together identify a host, so the same
// name on another port stays a separate entry.
void addWifiHost(std::vector<wifiHost>& hosts, const mdnsEntry& entry) {
  wifiHost h;
  h.Name = unescapeInstance(entry.instance);
  h.Port = entry.port;
  h.Text = entry.text;
  h.HostName = entry.hostName;
  for (const auto& raw : entry.addrs) {
    std::string dotted = ipv4Text(raw);
    if (dotted.empty()) continue;  // IPv6 proper
    // Unusable addresses are left out, but the host can still be kept by its name, which
    // fillHostAddrs then resolves.
    if (usablePeerHost(dotted)) {
      if (std::find(h.Addrs.begin(), h.Addrs.end(), dotted) == h.Addrs.end()) h.Addrs.push_back(dotted);
    } else {
      Debugf("wifi: {} advertises only the link-local IPv4 {} — likely a personal hotspot or a different subnet",
             entry.hostName, dotted);
      noteWifiLinkLocal(entry.hostName);
    }
  }
  // With neither an address nor a name there is nothing to dial or resolve.
  if (h.Addrs.empty() && h.HostName.empty()) return;
  std::string key = fmt::format("{}|{}", h.Name, h.Port);
  for (auto& known : hosts) {
    if (fmt::format("{}|{}", known.Name, known.Port) != key) continue;
    for (const auto& a : h.Addrs) {
      if (std::find(known.Addrs.begin(), known.Addrs.end(), a) == known.Addrs.end()) known.Addrs.push_back(a);
    }
    // The first text record that is not empty stays; later ones do not replace it.
    if (known.Text.empty()) known.Text = h.Text;
    return;
  }
  // The cap stops new hosts only. Answers for known hosts are merged above even when the list is
  // full.
  if (hosts.size() >= kMdnsMaxInstances) return;
  hosts.push_back(std::move(h));
}

// Resolves the hosts that have a name but no usable address, in parallel, and drops those that
// still have none. Hosts that already have addresses keep them and their place in the order.
std::vector<wifiHost> fillHostAddrs(std::vector<wifiHost> hosts) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < hosts.size(); i++) {
    if (hosts[i].Addrs.empty() && !hosts[i].HostName.empty()) todo.push_back(i);
  }
  if (todo.empty()) return hosts;
  // Sized before the tasks start, so each one can fill its own element without a lock. The inner
  // scope joins them before the results are read.
  std::vector<std::vector<std::string>> found(hosts.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i : todo) {
      tasks.push_back(spawnTask("wifi resolve", [&, i] {
        std::string name = hosts[i].HostName;
        if (!name.empty() && name.back() == '.') name.pop_back();
        auto r = lookupIPv4(name, kWifiResolveTimeout);
        if (!r) {
          Debugf("wifi: cannot resolve {} to an IPv4 address ({}); dropping that advertisement", name, r.error());
          return;
        }
        std::vector<std::string> usable, unusable;
        for (const auto& raw : *r) {
          std::string dotted = ipv4Text(raw);
          if (dotted.empty()) continue;
          auto& dst = usablePeerHost(dotted) ? usable : unusable;
          if (std::find(dst.begin(), dst.end(), dotted) == dst.end()) dst.push_back(dotted);
        }
        // The hint is noted only if no address was usable; one good address makes the link-local
        // ones irrelevant.
        if (usable.empty() && !unusable.empty()) {
          Debugf("wifi: {} resolved only to link-local addresses ({}) — likely a personal hotspot or a different subnet",
                 name, fmt::join(unusable, " "));
          noteWifiLinkLocal(name);
        }
        found[i] = std::move(usable);
      }));
    }
  }
  std::vector<wifiHost> out;
  for (size_t i = 0; i < hosts.size(); i++) {
    if (hosts[i].Addrs.empty()) hosts[i].Addrs = std::move(found[i]);
    if (!hosts[i].Addrs.empty()) out.push_back(std::move(hosts[i]));
  }
  return out;
}

// Runs one query round. A failed browse returns nothing, even if some entries had already arrived.
std::vector<mdnsEntry> browseWifiQuery(const Context& parent, Duration timeout) {
  std::vector<mdnsEntry> entries;
  // Reached with zero or less when a round starts at or after the shared deadline.
  if (timeout <= Duration{0}) return entries;
  Context ctx = Context::withTimeout(parent, timeout);
  auto r = mdnsBrowse(
      ctx, kMobdev2Service, "local", [&](const mdnsEntry& e) { entries.push_back(e); }, kWifiRoundQuiet);
  ctx.cancel();
  if (!r) {
    Debugf("wifi: mDNS resolver did not start ({}); skipping this query round", r.error());
    return {};
  }
  return entries;
}

// Starts two query rounds, the second after a short gap, and takes the first answer that is not
// empty. Both work towards one deadline, so the later round gets only the time that remains.
std::vector<wifiHost> discoverWifiHosts(Duration budget) {
  TimePoint deadline = systemClock().now() + budget;
  Context ctx = Context::withCancel(Context::background());
  struct box {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<mdnsEntry>> results;
  };
  // The rounds hand their results over through this queue, so the loop below can take whichever
  // finishes first.
  auto q = std::make_shared<box>();
  auto put = [q](std::vector<mdnsEntry> r) {
    std::lock_guard lk(q->mu);
    q->results.push_back(std::move(r));
    q->cv.notify_all();
  };
  std::vector<wifiHost> hosts;
  {
    std::vector<std::jthread> rounds;
    for (int round = 0; round < 2; round++) {
      rounds.push_back(spawnTask("wifi query round", [=] {
        if (round == 1 && ctx.waitFor(kWifiRoundGap)) {
          // Each round must put exactly one result, even an empty one, because the loop below may
          // wait for two.
          put({});
          return;
        }
        put(browseWifiQuery(ctx, deadline - systemClock().now()));
      }));
    }
    for (int taken = 0; taken < 2; taken++) {
      std::vector<mdnsEntry> got;
      {
        std::unique_lock lk(q->mu);
        q->cv.wait(lk, [&] { return !q->results.empty(); });
        got = std::move(q->results.front());
        q->results.pop_front();
      }
      for (const auto& e : got) addWifiHost(hosts, e);
      if (!got.empty()) {
        // The other round is no longer needed; a result it still puts is left unread in the queue.
        ctx.cancel();
        break;
      }
      if (taken == 0) Debugf("wifi: no answer in query round 1/{}; a second query is already in flight", 2);
    }
    // Cancelling must come before the scope ends, where both threads are joined, or the join could
    // wait out the gap or the rest of the budget.
    ctx.cancel();
  }  // both rounds joined
  return fillHostAddrs(std::move(hosts));
}

// Tries each address with each port and returns at once on the first phone it can identify. A host
// that answers but stays unidentified is held back while the search goes on, and is returned if
// nothing better turns up.
wifiProbeResult probeWifiHostReason(const std::string& instance, const std::vector<std::string>& addrs, int port,
                                    const std::vector<std::string>& txt, const std::string& hostName) {
  std::vector<int> ports = {kLockdownPort};
  if (port > 0 && port != kLockdownPort) {
    ports.push_back(port);
    Debugf("wifi: {} advertises SRV port {}; trying {} first (measured 2026-10-16)", instance, port, kLockdownPort);
  }
  auto& h = hooks();
  // Kept apart so that a failed dial on a later address does not hide why a host that did answer
  // was not identified.
  Error lastDial, lastIdentify;
  std::optional<usbmuxDevice> held;
  for (const auto& addr : addrs) {
    for (int p : ports) {
      usbmuxDevice dev;
      dev.Addr = addr;
      dev.Connection = "Network";
      std::string hostPort = joinHostPort(addr, p);
      // Also passed to identifyWifi as its way to reopen, so trial records get fresh connections
      // to this same address and port.
      auto dial = [&h, addr, p]() -> Result<std::shared_ptr<lockdownClient>> {
        if (!h.dialLockdownDirect) return fail(hookMissing("dialLockdownDirect"));
        return h.dialLockdownDirect(addr, static_cast<uint16_t>(p));
      };
      auto conn = dial();
      if (!conn) {
        Debugf("wifi: {} did not answer lockdown ({}); trying the next address", hostPort, conn.error());
        lastDial = conn.error();
        continue;
      }
      lockdownClient& c = **conn;
      // Read before identification so that a host that cannot be identified still has a name and
      // model to show.
      dev.FriendlyName = textOf(c, "DeviceName");
      dev.Model = textOf(c, "ProductType");
      auto claimed = c.getValue("", "UniqueDeviceID");
      // This error stands when the phone reports a UDID that is blank or not a string, since
      // neither identification path runs then.
      Result<wifiIdentity> ident = fail(errNoPairRecord());
      if (!claimed) {
        Debugf("wifi: {} does not report its UDID without a session ({}); matching the pair record by Wi-Fi MAC", addr,
               claimed.error());
        ident = identifyWifi(c, instance, txt, dial);
      } else {
        // A UDID told before any session is only a claim: it counts once a
        // checked session with that phone's own pair record confirms it.
        std::string said = trimSpace(claimed->get() ? plistString(claimed->get()).value_or("") : "");
        if (!said.empty()) {
          ident = confirmClaimedUDID(c, said);
          if (!ident) {
            Debugf("wifi: {} says it is {} but could not prove it with that phone's pair record: {}", hostPort,
                   quote(lastSix(said)), ident.error());
          }
        }
      }
      c.close();
      if (ident) {
        dev.UDID = ident->udid;
        dev.PrivateWifi = wifiPrivateAddressInUse(instance, ident->udid, ident->pairMAC);
        dev.WifiMAC = bonjourServiceMAC(instance);
        dev.PairMAC = ident->pairMAC;
      } else {
        lastIdentify = ident.error();
      }
      if (!dev.UDID.empty()) {
        dev.Serial = dev.UDID;
        Debugf("wifi: found {} ({}) at {}:{}", dev.FriendlyName, dev.Model, addr, p);
        return {dev, true, Error()};
      }
      // The first unidentified answer is kept, so a later address or port does not replace it.
      if (!held) {
        dev.Status = "needs_pairing";
        if (dev.FriendlyName.empty()) dev.FriendlyName = wifiHostName(instance, hostName);
        held = dev;
      }
    }
  }
  if (held) {
    Debugf("wifi: listing {} at {} without a pair record (it answered lockdown but could not be identified)",
           quote(held->FriendlyName), held->Addr);
    // The reason comes from the last failed identification, which may belong to another address
    // than the held entry. The result has found set together with an error: the host answered, but
    // its identity is not proven.
    held->IdentifyErr = lastIdentify ? lastIdentify : errNoPairRecord();
    return {*held, true, held->IdentifyErr};
  }
  Debugf("wifi: {} at [{}] did not answer lockdown ({}); skipping it", quote(instance), fmt::join(addrs, " "), lastDial);
  return {usbmuxDevice{}, false, lastDial};
}

wifiProbeResult probeWifiHost(const wifiHost& host) {
  TimePoint start = systemClock().now();
  auto r = probeWifiHostReason(host.Name, host.Addrs, host.Port, host.Text, host.HostName);
  Debugf("wifi: probing {} took {} (answered={} udid={} addrs=[{}])", quote(host.Name), formatDuration(sinceMs(start)),
         r.found, quote(lastSix(r.dev.UDID)), fmt::join(host.Addrs, " "));
  return r;
}

// Serves a young cached list, or else browses and probes all hosts in parallel. The cache lock is
// released during that work, so it is not held across network waits.
std::vector<usbmuxDevice> wifiDevices(Duration budget) {
  {
    std::lock_guard lk(cacheMu);
    if (cacheAt && systemClock().now() - *cacheAt < kWifiCacheLife) return cacheList;
  }
  auto hosts = discoverWifiHosts(budget);
  std::vector<std::optional<usbmuxDevice>> found(hosts.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < hosts.size(); i++) {
      tasks.push_back(spawnTask("wifi probe", [&, i] {
        auto r = probeWifiHost(hosts[i]);
        // Each task fills its own slot, so the list keeps the order of the hosts whichever probe
        // ends first.
        if (r.found) found[i] = std::move(r.dev);
      }));
    }
  }
  std::vector<usbmuxDevice> list;
  for (auto& f : found) {
    if (f) list.push_back(std::move(*f));
  }
  std::lock_guard lk(cacheMu);
  cacheList = list;
  // The age counts from the end of the probes, not from the start of the browse.
  cacheAt = systemClock().now();
  return list;
}

std::vector<usbmuxDevice> wifiDevicesFresh() {
  // Must come first, or a young cache would answer in place of a new browse.
  forgetWifiCache();
  return wifiDevices(kWifiBudgetUnbridged);
}

void forgetWifiCache() {
  std::lock_guard lk(cacheMu);
  cacheList.clear();
  cacheAt.reset();
}

// Probes a known address up to twice. There is no Bonjour answer behind it, so the probe gets no
// instance name, text record or host name. A blank address returns an empty result without
// dialling.
wifiProbeResult wifiDeviceAtAddr(const std::string& addrIn) {
  std::string addr = trimSpace(addrIn);
  if (addr.empty()) return {};
  Error last;
  for (int attempt = 1; attempt <= 2; attempt++) {
    auto r = probeWifiHostReason("", {addr}, kLockdownPort, {}, "");
    // This includes a phone that answered but needs pairing, so a failed identification is not
    // retried.
    if (r.found) return r;
    if (r.err) last = r.err;
    // The pause follows the first attempt only; after the second the last error is returned at
    // once.
    if (attempt == 1) {
      Duration delay{retryDelayNanos.load()};
      Debugf("wifi: {} did not answer attempt {}/{}; retrying in {}", addr, 1, 2, formatDuration(delay));
      sleepFor(systemClock(), delay);
    }
  }
  return {usbmuxDevice{}, false, last};
}

// Has three outcomes: a device, the probe's error, or an empty value when nothing was found and no
// error was given, as for a blank address. A phone that answered without being identified counts
// as a device, and its reason stays in IdentifyErr.
Result<std::optional<usbmuxDevice>> probeWifiAddrDefault(const std::string& addr) {
  auto r = wifiDeviceAtAddr(addr);
  if (r.found) return std::optional<usbmuxDevice>(r.dev);
  if (r.err) return fail(r.err);
  return std::optional<usbmuxDevice>();
}

}  // namespace lumen
