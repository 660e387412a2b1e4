// Full device scan over the network: the multiplexer's list, the Bonjour
// browse, the lockdown probes and the pair-record identification, with one,
// four and eight simulated network phones announced inside a private pair
// of network namespaces, and eight phones next to an acceptor that never
// answers. Prints the time of each scan; the goal is under 2.5 s with eight
// phones and a silent acceptor. Needs root (ip netns); says so otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discovery/device.h"
#include "discovery/devicescan.h"
#include "discovery/wifi_hints.h"
#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"
#include "netns_fixture.h"
#include "protocol/pair_record.h"
#include "sim_process.h"

namespace {

using lumenbox::sim::SimPhone;
using namespace lumen;

std::string scenario(lumen::testing::netnsPair& ns, int phones, bool silent) {
  std::string list;
  for (int i = 0; i < phones; i++) {
    std::string udid = fmt::format("00008110-00BE{:012d}", i + 1);
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"UDID": "{u}", "DeviceName": "Phone {i}", "connection": "Network", "network_address": "{a}",
                            "paired": {{"pair_record_out": "records/{u}.plist"}}, "bonjour": true}})",
                        fmt::arg("u", udid), fmt::arg("i", i + 1), fmt::arg("a", ns.phoneAddr(i)));
  }
  if (silent) {
    list += fmt::format(R"(, {{"UDID": "00008110-00BEFFFFFFFFFFFF", "DeviceName": "Mute", "connection": "Network",
                              "network_address": "{}", "bonjour": {{"auth_tags": false}},
                              "faults": [{{"service": "lockdown", "kind": "silence", "via": "tcp"}}]}})",
                        ns.phoneAddr(phones));
  }
  return "{\"phones\": [" + list + "]}";
}

void runCase(int phones, bool silent) {
  lumen::testing::netnsPair ns(phones + 2);
  if (!ns.ok()) {
    fmt::print("{}\n", ns.why());
    std::exit(0);
  }
  std::unique_ptr<SimPhone> sim;
  setenv("PHONESIM_NETNS", ns.phoneNs().c_str(), 1);
  if (!ns.inPhone([&] { sim = std::make_unique<SimPhone>(scenario(ns, phones, silent)); })) {
    fmt::print("cannot enter the namespaces\n");
    std::exit(1);
  }
  unsetenv("PHONESIM_NETNS");
  setenv("USBMUXD_SOCKET_ADDRESS", sim->usbmuxAddress().c_str(), 1);
  setenv("HOME", sim->path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim->path("home/.config").c_str(), 1);
  unsetenv("LUMENBOX_MDNS_OFF");
  setSystemPairRecordDir(sim->path("records"));
  resetBackendHooks();
  installDiscoveryHooks();
  setWifiDiscovery(true);

  deviceScanner scanner(nullptr, nullptr, nullptr);
  std::vector<double> times;
  size_t listed = 0;
  for (int run = 0; run < 3; run++) {
    forgetWifiCache();
    clearWifiLastBrowse();
    auto start = std::chrono::steady_clock::now();
    scanner.startFullScan();
    auto snap = scanner.fullScan(Context::withTimeout(Context::background(), std::chrono::seconds(30)));
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (snap) listed = snap->Devices.size();
  }
  std::sort(times.begin(), times.end());
  fmt::print("full scan, {} network phone(s){}: {} listed; best {:.3f} s, median {:.3f} s, worst {:.3f} s\n", phones,
             silent ? " + a silent acceptor" : "", listed, times.front(), times[1], times.back());
}

}  // namespace

int main() {
  fmt::print("discovery benchmark (browse + probes + identification, 3 runs each)\n");
  runCase(1, false);
  runCase(4, false);
  runCase(8, false);
  runCase(8, true);
  fmt::print("goal: under 2.5 s with eight phones and a silent acceptor\n");
  return 0;
}
