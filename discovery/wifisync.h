// The phone's Wi-Fi sync switch (EnableWifiConnections in the wireless
// lockdown domain) over the cable: choosing the cabled phone, reading the
// state (switch, Wi-Fi buddy record, private Wi-Fi address), setting it,
// repairing a Wi-Fi link whose buddy record names another computer, and the
// `-wifi-sync` command-line mode with its hints and events.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/error.h"
#include "frame/options.h"
#include "protocol/lockdown.h"
#include "protocol/usbmux.h"

namespace lumen {

inline constexpr const char* kWirelessDomain = "com.apple.mobile.wireless_lockdown";
inline constexpr Duration kRepairPause = std::chrono::seconds(2);

struct wifiSyncState {
  bool Enabled = false;
  bool Buddy = false;
  std::optional<bool> PrivateWifi;  // unknown when either address is unknown
  std::string LiveMAC;
  std::string PairMAC;
};

struct wifiRepairOutcome {
  wifiSyncState state;
  std::string buddyFound;  // WirelessBuddyID before anything changed (trimmed)
  bool aligned = false;
};

struct wifiSyncChoice {
  std::vector<usbmuxDevice> list;
  usbmuxDevice chosen;
};

using wifiSyncAction = std::function<Result<>(lockdownClient&)>;

std::vector<usbmuxDevice> wifiSyncCableDevices(const std::vector<usbmuxDevice>& list);
std::vector<std::string> wifiSyncNames(const std::vector<usbmuxDevice>& list);
Result<wifiSyncChoice> wifiSyncDevice(const std::string& selector);
Result<> wifiSyncWithSession(const usbmuxDevice& dev, const wifiSyncAction& action);
Result<wifiSyncState> readWifiSyncState(const usbmuxDevice& dev);
void readPrivateWifiFromDomain(lockdownClient& c, const usbmuxDevice& dev, wifiSyncState& st);
wifiSyncAction setWifiSyncEnabled(bool on);
// Sets the switch in a session of its own (what -wifi-sync on/off does).
Result<> writeWifiSync(const usbmuxDevice& dev, bool on);
Result<wifiRepairOutcome> repairWifiLink(const usbmuxDevice& dev, Clock& clock = systemClock());
Result<> runWifiSync(const options& o, std::ostream& out);

void printWifiSyncHints(std::ostream& out, const wifiSyncState& st);
void printRepairHints(std::ostream& out, const wifiSyncState& st, const std::string& buddyFound, bool aligned);

// A property-list value as a boolean.
bool toBool(plist_t value);

}  // namespace lumen
