// Network address hints: the multiplexer announces a phone on the network
// with an "Attached" event of type "Network" that carries its address. Each
// such address is checked in the background with a direct lockdown probe;
// once the phone answered there with a UDID equal to the event's serial, the
// hint becomes a device-list row with a direct address. Hints expire 120 s
// after their last confirmation, go away on "Detached", and are probed again
// every 60 s (verified) or 45 s (not yet).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "protocol/usbmux.h"
#include "protocol/usbmux_events.h"

namespace lumen {

inline constexpr Duration kHintLife = std::chrono::seconds(120);
inline constexpr Duration kHintRecentlyVerified = std::chrono::seconds(15);
inline constexpr Duration kHintReprobeVerified = std::chrono::seconds(60);
inline constexpr Duration kHintReprobeUnverified = std::chrono::seconds(45);

struct wifiAddrHint {
  std::string Addr;
  uint64_t Iface = 0;
  TimePoint At{};
  usbmuxDevice Dev;  // the phone as the last good probe found it; UDID set only then
  TimePoint probedAt{};
  std::chrono::system_clock::time_point probedWall{};
  bool probing = false;
  uint64_t gen = 0;
};

// Takes the address hint of a multiplexer event (window mode's event watch
// hands it every event).
void noteWifiAddrHint(const usbmuxEvent& ev);
// One probe of a hint, on the caller's task.
void verifyWifiHint(const std::string& serial, const std::string& addr);
bool shouldReprobeHint(const wifiAddrHint& h, TimePoint now);
// The verified hints to add to a list (with the map's upkeep).
std::vector<usbmuxDevice> wifiHintDevices(const std::vector<usbmuxDevice>& list);
std::vector<usbmuxDevice> mergeWifiHints(std::vector<usbmuxDevice> list);
void forgetWifiHint(const std::string& id);

// For tests: the clock hints read, a copy of one hint, and an empty map.
void setWifiHintClock(Clock* clock);
bool wifiHintFor(const std::string& serial, wifiAddrHint& out);
void resetWifiHints();
// Whether probes run on tasks of their own (default) or on the caller's task.
void setWifiHintProbesInline(bool inlineProbes);

}  // namespace lumen
