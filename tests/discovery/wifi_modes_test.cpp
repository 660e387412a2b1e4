// The program's -list and -wifi-sync modes with network phones: the device
// list shows an announced network phone next to cabled ones (one row per
// link, the multiplexer's network entry and the announcement folded into
// one), and every -wifi-sync mode prints its exact text.
#include <cstdlib>

#include <gtest/gtest.h>

#include "frame/format.h"
#include "tests/support/process.h"
#include "wifi_world.h"

namespace lumen::testing {
namespace {

using lumenbox::sim::SimPhone;

// Each test describes phones in a JSON scenario, starts a SimPhone from it, runs the program as a
// child process and compares what came back. runProgram points the child at the simulator through
// environment variables and gathers exit status, both output streams and debug log into this
// struct. The list test needs two network namespaces and multicast, because it depends on
// announcements. The sync tests go through wifiSync with multicast off, and some also look into
// the event log to see what was done besides the printed text. A simulator has to outlive the runs
// and log reads that use it, since the paths come from it.
struct runOutput {
  int status = -1;
  std::string out, err, log;
};

// The home, config and cache paths lie under the simulator's own directory, so a run neither reads
// nor changes the settings of the user who runs the tests. The caller's entries come first in the
// list and the common ones are appended behind them.
runOutput runProgram(const SimPhone& sim, std::vector<std::string> args, bool multicast,
                     std::vector<std::string> env = {}) {
  env.insert(env.end(), {"USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxAddress(), "HOME=" + sim.path("home"),
                         "XDG_CONFIG_HOME=" + sim.path("home/.config"), "XDG_CACHE_HOME=" + sim.path("home/.cache"),
                         multicast ? "LUMENBOX_MDNS_OFF" : "LUMENBOX_MDNS_OFF=1"});
  const std::string log = sim.path("debug.log");
  auto r = runLumenbox(log, std::move(args), {.env = std::move(env)}, std::chrono::seconds(60));
  // The log is read only after the program has ended. slurpFile gives an empty string for a file
  // that cannot be opened, so a run without a log shows up as a failed search in the test, not as
  // an error here.
  return {r.status, r.out, r.err, slurpFile(log)};
}

// The three serials differ, so a serial found in the listing points to one phone of the scenario.
constexpr const char* kCable = "00008110-0001C0FFEE000001";
constexpr const char* kNet = "00008110-0002C0FFEE000002";
constexpr const char* kDual = "00008110-0003C0FFEE000003";

TEST(WifiListMode, NetworkPhoneIsListedNextToCabledOnes) {
  netnsPair ns;
  // Without the right to create namespaces the test is skipped, not failed.
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  // The program inherits the network namespace of the thread that starts it, so this thread has to
  // be on the host side before runProgram is called.
  ASSERT_TRUE(ns.enterHost());
  // The device ids 3 to 6 are the multiplexer's numbers for the links. The dual phone has two of
  // them, 5 for the cable and 6 for the network. The doubled braces are fmt's escape for a single
  // brace in the JSON.
  std::string scen = fmt::format(
      R"({{"phones": [
        {{"UDID": "{c}", "DeviceName": "Cable iPhone", "device_id": 3, "paired": {{}}}},
        {{"UDID": "{n}", "DeviceName": "Net iPhone", "connection": "Network", "network_address": "{na}",
          "device_id": 4, "paired": {{}}, "bonjour": true}},
        {{"UDID": "{d}", "DeviceName": "Dual iPhone", "connection": "USB+Network", "network_address": "{da}",
          "device_id": 5, "network_device_id": 6, "paired": {{}}, "bonjour": true}}]}})",
      fmt::arg("c", kCable), fmt::arg("n", kNet), fmt::arg("na", ns.phoneAddr(0)), fmt::arg("d", kDual),
      fmt::arg("da", ns.phoneAddr(1)));
  auto sim = startInPhoneNs(ns, scen);
  ASSERT_TRUE(sim);
  auto r = runProgram(*sim, {"-list"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  std::cout << r.out;
  // The multiplexer knows four links (3, 4, 5, 6) and two phones also announce themselves, which
  // makes six sightings. Folding each announcement into the network link of the same phone leaves
  // four rows: one for the cable phone, one for the network phone and two for the dual phone.
  EXPECT_NE(r.out.find("found 4 device(s):\n"), std::string::npos) << r.out;
  // The dual phone: its cable row first, then its network row; the network
  // phone's multiplexer entry took the announcement's address.
  size_t cable = r.out.find("instance: usbmux:3\n");
  size_t dualUsb = r.out.find("instance: usbmux:5\n");
  size_t dualNet = r.out.find("instance: wifi:" + ns.phoneAddr(1) + "\n");
  size_t net = r.out.find("instance: wifi:" + ns.phoneAddr(0) + "\n");
  EXPECT_NE(cable, std::string::npos) << r.out;
  EXPECT_NE(dualUsb, std::string::npos) << r.out;
  // This check is needed for the order check below: a missing row gives npos, the largest size_t,
  // and dualUsb < npos would pass.
  EXPECT_NE(dualNet, std::string::npos) << r.out;
  EXPECT_NE(net, std::string::npos) << r.out;
  EXPECT_LT(dualUsb, dualNet) << r.out;
  EXPECT_EQ(r.out.find("usbmux:4"), std::string::npos) << "the network phone is one row, with its address";
  // Link 6 is listed under its wifi: address, so its multiplexer number must not appear as a
  // second row for the dual phone.
  EXPECT_EQ(r.out.find("usbmux:6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("serial: " + std::string(kNet)), std::string::npos) << r.out;
  // The rows alone do not show that a browse took place; this log entry does.
  EXPECT_NE(r.log.find("wifi: browse + identify took"), std::string::npos);
}

}  // namespace
}  // namespace lumen::testing

namespace lumen::testing {
namespace {

// The event log names a phone by the end of its serial, so this one appears there as
// device=000004.
constexpr const char* kPhone = "00008110-0004C0FFEE000004";
// The address the phone reports as its WiFiAddress. The sync texts depend on whether the address
// it advertises is this one.
constexpr const char* kMac = "02:11:22:33:44:55";
// Printed before the mode is acted on, so it is also the whole standard output of an unknown mode
// and of a failed repair.
constexpr const char* kHead = "looking for a cabled iPhone…\ndevice: Anna (Apple Devices (USB 480 Mb/s))\n";
// Expected after `on` and `fix` when the scenario has no WirelessBuddyID. A buddy that belongs to
// another computer is enough to suppress it.
constexpr const char* kNoBuddy =
    "  · this iPhone has no Wi-Fi pairing record for this computer yet (WirelessBuddyID is missing)\n"
    "  · it can still announce itself on the network, but Finder / Apple Devices will not list it,\n"
    "    and iOS 26 has been seen closing the file service on that path\n"
    "  · for a proper Wi-Fi pairing: keep the cable in and tick the same option once in Finder / Apple Devices\n"
    "  · if it never shows up: turn off Private Wi-Fi Address for this network (iPhone Settings → Wi-Fi → ⓘ)\n";
// Follows the result line in each successful run that leaves the switch on; the `off` texts go
// without it.
constexpr const char* kPaired =
    "  · paired for Wi-Fi: keep it unlocked with the screen on, then unplug and run `drovelin -list`\n";
// The short hint, expected when the advertised address equals kMac. When the advertised address is
// unknown, a longer text that first asks about the private address takes its place.
constexpr const char* kRepairHint =
    "  · if it connects over Wi-Fi and drops right away: keep the cable in and run `drovelin -wifi-sync repair`\n";

// One cabled phone "Anna" with its Wi-Fi switch `on`, the wireless values
// given (JSON members, may be empty) and lockdown faults.
std::string syncScenario(bool on, const std::string& wireless, const std::string& faults = "[]") {
  // The separator is written only when there are wireless values, because a trailing comma would
  // break the JSON. With on = true and an empty `wireless` the domain is {"EnableWifiConnections":
  // true}; with a buddy it becomes {"EnableWifiConnections": true, "WirelessBuddyID": ...}.
  // `faults` goes in unchanged and must be a complete JSON array.
  return fmt::format(
      R"({{"phones": [{{"UDID": "{u}", "DeviceName": "Anna", "WiFiAddress": "{m}", "paired": {{}},
           "domains": {{"com.apple.mobile.wireless_lockdown": {{"EnableWifiConnections": {on}{sep}{w}}}}},
           "faults": {f}}}]}})",
      fmt::arg("u", kPhone), fmt::arg("m", kMac), fmt::arg("on", on ? "true" : "false"),
      fmt::arg("sep", wireless.empty() ? "" : ", "), fmt::arg("w", wireless), fmt::arg("f", faults));
}

// Reads the whole file anew at each call, so it has to be called after the run whose events are
// wanted.
std::string eventsOf(const SimPhone& sim) { return slurpFile(sim.path("events.log")); }

// `lumenbox -wifi-sync <mode> <more...>`.
runOutput wifiSync(const SimPhone& sim, const std::string& mode, std::vector<std::string> more = {}) {
  // The mode stays one argument, so blanks around it, as in " READ ", reach the program.
  std::vector<std::string> args = {"-wifi-sync", mode};
  args.insert(args.end(), more.begin(), more.end());
  // The settings file lies in the simulator's directory too, so nothing saved by one case is seen
  // by a case with another simulator.
  return runProgram(sim, std::move(args), false, {"DROVELIN_SETTINGS=" + sim.path("settings.json")});
}

// One row of the table: the state the phone starts in (`on`, `wireless`), the mode as typed
// (`args`), and what the run must give. `out` is the complete standard output, not a part of it.
struct syncCase {
  const char* name;
  bool on;
  std::string wireless;
  std::string args;
  int status;
  std::string out;
  std::string event;  // a line part of the event log, "" for none
};

// Three facts about the phone choose the text: whether the switch is on, whether a WirelessBuddyID
// exists, and whether the advertised address is unknown, equal to kMac or different from it. The
// rows vary these together with the spelling of the mode.
TEST(WifiSyncMode, EachModePrintsItsText) {
  // A buddy that is not this computer. `status` and `on` look only at its presence, while `repair`
  // has something to align and reports align=1.
  std::string buddy = R"("WirelessBuddyID": "SOME-OTHER-HOST")";
  // The address stands before the @ and equals the phone's WiFiAddress, so no private address is
  // in use.
  std::string sameMac = fmt::format(R"("BonjourFullServiceName": "{}@fe80::1._apple-mobdev2._tcp.local.")", kMac);
  // A different address, given under the other key and in upper case. The expected text shows it
  // in lower case, as 0a:bb:cc:dd:ee:ff, and the advice to turn the private address off replaces
  // the repair hint.
  std::string otherMac = R"("InstanceName": "0A:BB:CC:DD:EE:FF@fe80::2")";
  std::vector<syncCase> cases = {
      {"status off", false, "", "status", 0,
       std::string(kHead) + "Wi-Fi sync for this computer is off\n  → run `drovelin -wifi-sync on` to turn it on\n", ""},
      {"read is status, blanks and case ignored", true, buddy + ", " + sameMac, " READ ", 0,
       std::string(kHead) + "Wi-Fi sync for this computer is on\n" + kPaired + kRepairHint, ""},
      {"on without a buddy", false, "", "ON", 0, std::string(kHead) + "Wi-Fi sync is on ✅\n" + kPaired + kNoBuddy,
       "wifi.sync value=on ok=1 device=000004"},
      {"enable with a private address", false, buddy + ", " + otherMac, "enable", 0,
       std::string(kHead) + "Wi-Fi sync is on ✅\n" + kPaired +
           "  · this iPhone uses a 'Private Wi-Fi Address' on this network: it advertises 0a:bb:cc:dd:ee:ff\n"
           "    while its pair record says 02:11:22:33:44:55, so Apple's bridge never recognises this\n"
           "    computer and the file service is closed right after the connection\n"
           "    → turn it off (iPhone Settings → Wi-Fi → ⓘ next to this network); `-wifi-sync repair` cannot fix "
           "this one\n",
       "wifi.sync value=on ok=1"},
      {"status with an unknown private address", true, buddy, "status", 0,
       std::string(kHead) + "Wi-Fi sync for this computer is on\n" + kPaired +
           "  · if it connects over Wi-Fi and drops right away: first make sure 'Private Wi-Fi Address' is OFF\n"
           "    for this network (iPhone Settings → Wi-Fi → ⓘ). With it on, this iPhone broadcasts a random MAC\n"
           "    that no computer can recognise, and `-wifi-sync repair` cannot fix that one\n"
           "  · if it is already off: keep the cable in and run `drovelin -wifi-sync repair`\n",
       ""},
      {"off", true, "", "off", 0,
       std::string(kHead) + "Wi-Fi sync is off. The iPhone will only be reachable over the cable now.\n",
       "wifi.sync value=off ok=1 device=000004"},
      {"disable", true, "", "disable", 0,
       std::string(kHead) + "Wi-Fi sync is off. The iPhone will only be reachable over the cable now.\n",
       "wifi.sync value=off ok=1"},
      {"repair aligns a foreign buddy", true, buddy + ", " + sameMac, "repair", 0,
       std::string(kHead) + "Wi-Fi link re-established for this computer ✅\n" + kPaired + kRepairHint,
       "wifi.repair ok=1 align=1 device=000004"},
      {"fix without a buddy", false, "", "fix", 0,
       std::string(kHead) + "Wi-Fi link re-armed, but this iPhone has no Wi-Fi buddy for this computer yet ⚠\n" +
           "  · nothing was written to the device: only the device itself can create that record\n"
           "  → keep the cable in and tick 'Show this iPhone when on Wi-Fi' once in Finder / Apple Devices\n" +
           kPaired + kNoBuddy,
       "wifi.repair ok=1 align=0 device=000004"},
      {"unknown mode", true, "", "maybe", 1, kHead, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each row, because `on`, `off` and `repair` change the phone and the next
    // row must start from its own state.
    SimPhone sim(syncScenario(c.on, c.wireless));
    auto r = wifiSync(sim, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // An empty `event` means that the log is not looked at; it does not demand that the log has no
    // entry.
    if (!c.event.empty()) {
      EXPECT_NE(eventsOf(sim).find(c.event), std::string::npos) << eventsOf(sim);
    }
    // A successful run must leave standard error empty. The failing row is exempt, since its error
    // message goes there.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(WifiSyncMode, UnknownModeQuotesWhatWasTyped) {
  SimPhone sim(syncScenario(true, ""));
  // Modes are matched ignoring case, but the message has to repeat the capital M. The table's
  // "maybe" could not tell the typed text from a lower-cased copy.
  auto r = wifiSync(sim, "Maybe");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: -wifi-sync takes on, off, status or repair (got \"Maybe\")"), std::string::npos)
      << r.err;
}

// A buddy equal to this computer's HostID in another letter case is left
// alone: nothing to align.
TEST(WifiSyncMode, RepairWithTheSameBuddyHasNothingToAlign) {
  SimPhone sim(syncScenario(true, ""));
  // The scenario sets no HostID, so the test takes the one in use from the pair record on disk.
  std::string rec = slurpFile(sim.stateDir() + "/pair_records/" + kPhone + "-host0.plist");
  size_t at = rec.find("<key>HostID</key>");
  ASSERT_NE(at, std::string::npos);
  // The search starts at the HostID key, so strings of earlier keys are passed over. The 8 is the
  // length of "<string>": `open` lands on the first character of the value and `close` just behind
  // its last.
  size_t open = rec.find("<string>", at) + 8, close = rec.find("</string>", open);
  std::string hostID = rec.substr(open, close - open);
  // The buddy is set on the phone before the program runs. In lower case it matches the HostID
  // only if the comparison ignores case.
  sim.control(fmt::format(
      R"({{"cmd": "set_value", "udid": "{}", "domain": "com.apple.mobile.wireless_lockdown", "key": "WirelessBuddyID", "value": "{}"}})",
      kPhone, toLower(hostID)));
  auto r = wifiSync(sim, "repair");
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing to align still counts as success, with a text of its own. The long hint closes it
  // because this scenario holds no advertised address.
  EXPECT_EQ(r.out, std::string(kHead) + "Wi-Fi link re-armed, but there was nothing left to align ⚠\n" +
                       "  · this iPhone already lists this computer as its Wi-Fi buddy (WirelessBuddyID matches)\n"
                       "  · and no Private Wi-Fi Address is in use, so there was nothing for repair to fix\n"
                       "  · if the file service is still refused right after connecting, this is the case repair\n"
                       "    cannot cover — the trust record on the device is stale\n"
                       "  → re-pair this computer: iPhone Settings → General → Transfer or Reset iPhone →\n"
                       "    Reset → Reset Location & Privacy, then plug the cable back in and tap Trust\n" +
                       kPaired +
                       "  · if it connects over Wi-Fi and drops right away: first make sure 'Private Wi-Fi Address' "
                       "is OFF\n"
                       "    for this network (iPhone Settings → Wi-Fi → ⓘ). With it on, this iPhone broadcasts a "
                       "random MAC\n"
                       "    that no computer can recognise, and `-wifi-sync repair` cannot fix that one\n"
                       "  · if it is already off: keep the cable in and run `drovelin -wifi-sync repair`\n");
  // The program must not write the buddy, not even to change its letter case. The value set
  // through the control command does not count as such an event.
  EXPECT_TRUE(sim.events("lockdown.set_value", "WirelessBuddyID").empty());
  EXPECT_NE(eventsOf(sim).find("wifi.repair ok=1 align=0"), std::string::npos);
}

// The switch is refused when the repair turns it back on: the repair tries
// once more, so the phone keeps the state it was found in, and says so.
TEST(WifiSyncMode, FailingRepairRestoresTheSwitchItFound) {
  // One SetValue passes and the next one is refused, after which the fault is used up. The
  // repair's requests therefore go: off accepted, on refused, on accepted at the second try.
  std::string faults =
      R"([{"service": "lockdown", "kind": "error", "request": "SetValue", "error": "ManagedConfigurationRestricted",
           "after": 1, "times": 1}])";
  SimPhone sim(syncScenario(true, "", faults));
  auto r = wifiSync(sim, "repair");
  EXPECT_EQ(r.status, 1);
  // The failure is told on standard error only, so standard output ends after the device line.
  EXPECT_EQ(r.out, kHead);
  EXPECT_NE(r.err.find("the device refused to change the Wi-Fi sync setting"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  · Wi-Fi sync was switched back on, as it was before the repair"), std::string::npos) << r.err;
  auto sets = sim.events("lockdown.set_value", "EnableWifiConnections");
  // Of the three requests only the two accepted ones are recorded, off and then on. The size is
  // asserted first because back() on an empty vector is undefined.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_NE(sets.back().find("\"value\": true"), std::string::npos) << sets.back();
  // Restoring the switch does not turn the run into a success: it is still logged with ok=0.
  EXPECT_NE(eventsOf(sim).find("wifi.repair ok=0 code=wifi_sync_unreachable device=000004"), std::string::npos)
      << eventsOf(sim);
}

TEST(WifiSyncMode, FailingRepairThatCannotRestoreSaysTheSwitchIsOff) {
  // Without "times" the fault does not run out. Switching off is the one request that passes, both
  // attempts to switch on are refused, and the phone stays off.
  std::string faults =
      R"([{"service": "lockdown", "kind": "error", "request": "SetValue", "error": "ManagedConfigurationRestricted",
           "after": 1}])";
  SimPhone sim(syncScenario(true, "", faults));
  auto r = wifiSync(sim, "repair");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  · Wi-Fi sync is OFF now (it was on before the repair)"), std::string::npos) << r.err;
}

TEST(WifiSyncMode, PhoneChoiceErrors) {
  {
    // With no phone at all even `status` fails, and the message asks for the cable.
    SimPhone sim(R"({"phones": []})");
    auto r = wifiSync(sim, "status");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("plug the iPhone in with the cable first: this switch is what turns Wi-Fi on, so it cannot "
                         "be flipped over Wi-Fi itself"),
              std::string::npos)
        << r.err;
  }
  {
    // Both phones are cabled, so the program cannot choose by itself. It names them in the message
    // so that the user can pick one.
    SimPhone sim(R"({"phones": [{"UDID": "00008110-0005C0FFEE000005", "DeviceName": "One", "paired": {}},
                                {"UDID": "00008110-0006C0FFEE000006", "DeviceName": "Two", "paired": {}}]})");
    auto r = wifiSync(sim, "status");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2 iPhones are connected with the cable (One, Two); pick one: pass -device with an index or a "
                         "serial number"),
              std::string::npos)
        << r.err;
    // The index counts from 1, so "2" is the second phone of the scenario. The same simulator
    // serves both runs, as `status` changes nothing.
    auto picked = wifiSync(sim, "status", {"-device", "2"});
    EXPECT_EQ(picked.status, 0) << picked.err;
    EXPECT_NE(picked.out.find("device: Two"), std::string::npos) << picked.out;
  }
  {
    // The only phone is known through its network link.
    SimPhone sim(fmt::format(R"({{"phones": [{{"UDID": "{}", "DeviceName": "Net", "connection": "Network",
                                               "network_address": "127.0.0.97", "listen": false, "paired": {{}}}}]}})",
                             kPhone));
    // Naming that phone with -device does not get round the need for a cable.
    auto r = wifiSync(sim, "on", {"-device", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("plug the iPhone in with the cable first"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace lumen::testing
