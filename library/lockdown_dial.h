// Finding a phone and dialling its lockdown session: a device filter becomes
// a reachable transport record (resolveDeviceTarget), the pair record that
// proves this computer is trusted is found (loadPairRecordForDevice), and a
// lockdown session is opened with TLS when the phone asks (dialLockdown).
// Also the short lockdown summary of a listed phone (readDeviceSummary, the
// default of the backend hook of that name).
//
// The steps that need the device discovery above this layer (the list with
// details, the network phones, remembered addresses) come in as a
// targetFinders value from the caller that owns both layers (discovery's
// session opening, the command-line modes); defaultTargetFinders() is the
// multiplexer's plain list for callers without discovery.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/error.h"
#include "protocol/lockdown.h"
#include "protocol/pair_record.h"
#include "protocol/usbmux.h"

namespace lumen {

// What a lockdown read tells of one multiplexer entry.
struct deviceSummary {
  std::string Name;    // DeviceName
  std::string Model;   // ProductType
  std::string UDID;    // UniqueDeviceID
  bool WifiSyncOn = false;
  bool Responded = false;     // lockdown answered
  bool NeedsPairing = false;  // no usable pair record
};

// An open lockdown session with the record it was opened on and the pair
// record it used. The client is shared: services started on it later (stat
// lanes, download lanes) hold it as long as they need it.
struct lockdownSession {
  std::shared_ptr<lockdownClient> ld;
  pairRecord rec;
  usbmuxDevice dev;
};

// The resolved target and the list it was chosen from.
struct deviceTarget {
  std::vector<usbmuxDevice> list;
  usbmuxDevice chosen;
};

// The device-discovery steps the resolution needs.
struct targetFinders {
  // The multiplexer's list with details, USB first.
  std::function<Result<std::vector<usbmuxDevice>>()> listUsbmuxDevices;
  // A one-shot discovery: that list plus the phones found on the network.
  std::function<Result<std::vector<usbmuxDevice>>()> discoverDevices;
  // The network phones seen in the last few seconds.
  std::function<std::vector<usbmuxDevice>()> wifiDevicesFresh;
  // Folds network finds into `list` in place and returns those that matched nothing.
  std::function<std::vector<usbmuxDevice>(std::vector<usbmuxDevice>& list, const std::vector<usbmuxDevice>& finds)>
      dropWifiDuplicates;
  // The remembered network address of a phone, or "".
  std::function<std::string(const std::string& udid)> rememberedWifiAddrFor;
};
// The multiplexer's plain list and no network phones: what this layer can
// find by itself.
targetFinders defaultTargetFinders();

Result<deviceTarget> resolveDeviceTarget(const std::string& filter, const targetFinders& finders);
Result<lockdownSession> dialLockdown(const std::string& filter, const targetFinders& finders);

// The phone's remembered network address, dialled directly, when a phone with
// the same UDID answers there.
std::optional<usbmuxDevice> rememberedWifiAddrDial(const usbmuxDevice& dev, const targetFinders& finders);

Result<pairRecord> loadPairRecordForDevice(const usbmuxDevice& dev);
// Adds the first-pairing-over-cable hint for a wireless record.
Error wifiPairHint(const Error& err, const usbmuxDevice& dev);
// Guidance for a self-hosted multiplexer; this platform has none, so `err` unchanged.
Error muxdLinkHint(const Error& err);

// The default of the readDeviceSummary hook: a read still waiting on the
// phone when `ctx` ends gives up at once, unanswered.
deviceSummary readDeviceSummary(const Context& ctx, const usbmuxDevice& dev);
// True only when the multiplexer said it holds no record for the phone and
// no local record loads.
bool pairRecordKnownMissing(const std::string& udid, const usbmuxDevice& dev);

// A lockdown client on the phone's port 62078 that answered QueryType.
Result<std::shared_ptr<lockdownClient>> openLockdownClient(const usbmuxDevice& dev);

}  // namespace lumen
