// The simulated phones for the network-discovery tests: the simulator (and
// its Bonjour announcements) in the phone namespace of a netnsPair, the code
// under test in the host namespace with the discovery's hooks installed and
// its process-wide memories emptied. Loopback cases (direct probes, hints)
// use a simulator without namespaces.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "discovery/device.h"
#include "discovery/devicescan.h"
#include "discovery/wifi_hints.h"
#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"
#include "library/device_afc.h"
#include "library/lockdown_dial.h"
#include "netns_fixture.h"
#include "protocol/pair_record.h"
#include "sim_process.h"

namespace lumen::testing {

inline std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points the discovery code of this process at `sim`, with its pair records
// in <sim>/records and every process-wide memory of earlier tests dropped.
inline void useWifiSim(lumenbox::sim::SimPhone& sim, bool multicast) {
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
  if (multicast) {
    unsetenv("LUMENBOX_MDNS_OFF");
  } else {
    setenv("LUMENBOX_MDNS_OFF", "1", 1);
  }
  setSystemPairRecordDir(sim.path("records"));
  resetBackendHooks();
  installDiscoveryHooks();
  targetFinders finders = discoveryFinders();
  finders.rememberedWifiAddrFor = [](const std::string&) { return std::string(); };
  installSessionOpening(std::move(finders));
  forgetWifiCache();
  clearWifiLastBrowse();
  clearWifiLinkLocal();
  resetWifiHints();
  setWifiDiscovery(true);
  setWifiProbeRetryDelay(std::chrono::milliseconds(1000));
}

// One network phone of a scenario: paired (its record in records/<UDID>.plist).
inline std::string netPhone(const std::string& udid, const std::string& name, const std::string& addr,
                            const std::string& extra = "", const std::string& connection = "Network") {
  return fmt::format(R"({{"UDID": "{u}", "DeviceName": "{n}", "connection": "{c}", "network_address": "{a}",
                         "paired": {{"pair_record_out": "records/{u}.plist"}}{x}}})",
                     fmt::arg("u", udid), fmt::arg("n", name), fmt::arg("c", connection), fmt::arg("a", addr),
                     fmt::arg("x", extra));
}

// A simulator started in the phone namespace of `ns`; the calling thread is
// back in the host namespace afterwards. Null when that failed.
inline std::unique_ptr<lumenbox::sim::SimPhone> startInPhoneNs(netnsPair& ns, const std::string& scenario) {
  std::unique_ptr<lumenbox::sim::SimPhone> sim;
  // The simulator checks that it really runs in the namespace named here
  // before it uses non-loopback addresses or multicasts.
  setenv("PHONESIM_NETNS", ns.phoneNs().c_str(), 1);
  bool ok = ns.inPhone([&] { sim = std::make_unique<lumenbox::sim::SimPhone>(scenario); });
  unsetenv("PHONESIM_NETNS");
  if (!ok) return nullptr;
  return sim;
}

}  // namespace lumen::testing
