// The device backend hooks: one process-wide record of twenty replaceable
// functions through which every step that touches the outside world of
// devices (opening a session, listing phones, probing, reading pair records,
// dialling) is called. The frame fills the slots it can answer by itself (the
// platform stubs); each subsystem installs its own defaults through its
// install...Hooks() function before any task starts, and tests put fakes in
// the same way. After that the table is read without a lock.
//
// The types the slots mention live in higher layers and are only declared
// here; callers include the headers that define them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"

namespace lumen {

class Device;
struct DeviceInfo;
class lockdownClient;
struct usbmuxDevice;
struct usbmuxPairRecordReply;
struct deviceSummary;
class heartbeatKeepalive;

// One phone seen on the USB bus, registered by the multiplexer or not.
struct usbPhoneHardware {
  std::string Serial;  // the USB serial number as the system reports it

  friend bool operator==(const usbPhoneHardware&, const usbPhoneHardware&) = default;
};

// Rows of the full list and whether the network browse heard nothing at all.
using deviceRowsHeard = std::pair<std::vector<DeviceInfo>, bool>;

struct backendHooks {
  // 0: device filter -> an open session, retried (logs "opening AFC device (filter=\"<filter>\")").
  std::function<Result<std::shared_ptr<Device>>(const std::string& filter)> openDevice;
  // 1: the reachable phones as device rows (the -list mode).
  std::function<Result<std::vector<DeviceInfo>>()> listDeviceRows;
  // 2: the multiplexer's phones plus a network browse.
  std::function<Result<deviceRowsHeard>()> listDevicesFull;
  // 3: the multiplexer's phones plus verified address hints; never browses.
  std::function<Result<std::vector<DeviceInfo>>()> listDevicesFast;
  // 4: whether this platform has a self-hosted multiplexer.
  std::function<bool()> hasOwnMuxd;
  // 5: one opening attempt of a session on a target.
  std::function<Result<std::shared_ptr<Device>>(const std::string& target)> openSessionOnce;
  // 6: a fresh filter for the same phone on the network after its link dropped.
  std::function<std::string(const std::string& udid)> refindWifiFilter;
  // 7: name, model, UDID and Wi-Fi sync switch of a multiplexer entry; the
  // read ends early (unanswered) once `ctx` ends.
  std::function<deviceSummary(const Context& ctx, const usbmuxDevice& dev)> readDeviceSummary;
  // 8: the heartbeat keep-alive's dial.
  std::function<Result<std::shared_ptr<lockdownClient>>(heartbeatKeepalive& hb)> dialHeartbeat;
  // 9: the multiplexer's copy of a pair record.
  std::function<Result<usbmuxPairRecordReply>(const std::string& id)> readUsbmuxPairRecord;
  // 10: asks the phone for its UDID over lockdown.
  std::function<Result<std::string>(const usbmuxDevice& dev)> askDeviceUDID;
  // 11: whether something else listens on the multiplexer's TCP port.
  std::function<bool()> muxPortOpen;
  // 12: the native folder chooser of the current window.
  std::function<Result<std::string>(const Context& ctx, const std::string& start)> pickDir;
  // 13: a direct lockdown probe of a network address (record, or none when nothing answers).
  std::function<Result<std::optional<usbmuxDevice>>(const std::string& addr)> probeWifiAddr;
  // 14: the phone maker's device service: a state word.
  std::function<std::string()> appleServiceState;
  // 15: starting that service.
  std::function<Result<>()> startAppleService;
  // 16, 17: another platform's USB driver probe (>0 driver missing, <0 not attached, 0 interface missing).
  std::function<bool()> usbDriverProbeAvailable;
  std::function<int()> usbDriverProbe;
  // 18: the phones on the USB bus.
  std::function<std::vector<usbPhoneHardware>()> usbPhones;
  // 19: a direct lockdown dial of host:port (2 s), after one QueryType.
  std::function<Result<std::shared_ptr<lockdownClient>>(const std::string& host, uint16_t port)> dialLockdownDirect;
};

// The process-wide table. Written only before tasks start (install...Hooks,
// test fixtures); read freely afterwards.
backendHooks& hooks();

// Puts the frame's own defaults back into every slot: the platform stubs
// answer, every other slot is emptied (its subsystem installs it).
void resetBackendHooks();

// Fixed answers of the stubs for services that only another platform offers.
inline constexpr const char* kAppleServiceUnknown = "unknown";
inline constexpr const char* kStartAppleServiceWindowsOnly =
    "starting Apple's device service is only supported on Windows";

// Slot 14 through a remembered word: asks the hook, remembers the answer and
// writes the event "apple.state" when it changed from an earlier non-empty word.
std::string noteAppleServiceState();

// "backend hook <name> is not installed": what a caller of an empty slot
// reports, so a fixture that forgot an installer sees an error, not a crash.
Error hookMissing(const char* name);

}  // namespace lumen
