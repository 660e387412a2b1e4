// Phones on the local network without the USB multiplexer: the browse
// decision, Bonjour browsing of "_apple-mobdev2._tcp" in up to two query
// rounds, merging per instance, host-name resolution, direct lockdown probes
// of every advertiser (identified through the pair records when the phone
// will not say its UDID), the 3 s result cache, and the direct probe of one
// address that remembered addresses, address hints and device opening use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/mdns.h"
#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "protocol/lockdown.h"
#include "protocol/usbmux.h"

namespace lumen {

inline constexpr const char* kMobdev2Service = "_apple-mobdev2._tcp";
inline constexpr Duration kWifiCacheLife = std::chrono::seconds(3);
inline constexpr Duration kWifiBudgetQuick = std::chrono::milliseconds(700);
inline constexpr Duration kWifiBudgetUnbridged = std::chrono::milliseconds(1500);
inline constexpr Duration kWifiRoundGap = std::chrono::milliseconds(250);
inline constexpr Duration kWifiRoundQuiet = std::chrono::milliseconds(250);
inline constexpr Duration kWifiResolveTimeout = std::chrono::milliseconds(500);
inline constexpr Duration kLinkLocalHintLife = std::chrono::seconds(120);

// One advertised instance.
struct wifiHost {
  std::string Name;                // the instance name, unescaped
  std::vector<std::string> Addrs;  // usable IPv4, dotted, first-seen order
  int Port = 0;
  std::vector<std::string> Text;
  std::string HostName;            // as advertised (may end with a dot)
};

// The outcome of probing one advertiser or address.
struct wifiProbeResult {
  usbmuxDevice dev;
  bool found = false;
  Error err;  // the identify error of an unidentified answer, or the last dial error
};

// The time of the last browse (none when never, or after it was cleared).
std::optional<std::chrono::system_clock::time_point> wifiLastBrowse();
void noteWifiBrowseNow();
void clearWifiLastBrowse();

bool wifiBrowseNeeded(const std::vector<usbmuxDevice>& list);
// (budget, browse needed).
std::pair<Duration, bool> wifiBrowseBudget(const std::vector<usbmuxDevice>& list);

std::vector<usbmuxDevice> wifiDevices(Duration budget);
std::vector<usbmuxDevice> wifiDevicesFresh();
void forgetWifiCache();

// The direct probe of one address (two attempts 1 s apart on 62078).
wifiProbeResult wifiDeviceAtAddr(const std::string& addr);
// The backend hook's form of it: the record when something answered.
Result<std::optional<usbmuxDevice>> probeWifiAddrDefault(const std::string& addr);

std::string wifiLinkLocalHint();
void noteWifiLinkLocal(const std::string& host);
void clearWifiLinkLocal();

bool usablePeerHost(const std::string& text);
std::string unescapeInstance(const std::string& text);
std::string wifiHostName(const std::string& instance, const std::string& hostName);
// Dotted IPv4 of a raw 4-byte address or an IPv4-mapped 16-byte one; "" otherwise.
std::string ipv4Text(const std::string& raw);

// The steps of a browse, for tests.
void addWifiHost(std::vector<wifiHost>& hosts, const mdnsEntry& entry);
std::vector<wifiHost> fillHostAddrs(std::vector<wifiHost> hosts);
std::vector<wifiHost> discoverWifiHosts(Duration budget);
std::vector<mdnsEntry> browseWifiQuery(const Context& ctx, Duration timeout);
wifiProbeResult probeWifiHostReason(const std::string& instance, const std::vector<std::string>& addrs, int port,
                                    const std::vector<std::string>& txt, const std::string& hostName);
wifiProbeResult probeWifiHost(const wifiHost& host);

// host:port the way a probe writes it ("[v6]:port").
std::string joinHostPort(const std::string& host, int port);

// The direct dial of discovery probes (the dialLockdownDirect hook): TCP
// connect and the QueryType answer, both within 2 s; the caller closes.
inline constexpr Duration kWifiProbeLimit = std::chrono::seconds(2);
Result<std::shared_ptr<lockdownClient>> dialLockdownProbe(const std::string& host, uint16_t port);

// The 1 s pause between the two attempts of wifiDeviceAtAddr; tests shorten it.
void setWifiProbeRetryDelay(Duration d);

}  // namespace lumen
