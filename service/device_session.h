// Opening, keeping, reopening and closing the connection to one phone: the
// Server's connect, the reopen function the worker calls when the session is
// lost, pairing, the disconnect and the quick open probe.
#pragma once

#include <string>
#include <utility>

#include "frame/context.h"
#include "frame/error.h"
#include "library/device_info.h"
#include "protocol/pairing.h"
#include "worker/holder.h"

namespace lumen {

class Server;
class Device;

// Opens the phone `id` through the worker, makes it the worker's main
// device, finds its browse root and resets the browse state. `ctx` bounds
// only the search for the root. Returns the root and the phone.
Result<std::pair<std::string, DeviceInfo>> connectDevice(Server& s, const Context& ctx, const std::string& id);

// Whether a phone is connected, and which, read together.
std::pair<bool, DeviceInfo> connectedDevice(Server& s);

// Cancels a running import and waits for it to save its journal, clears the
// session state, releases the device on the worker, purges the caches and
// publishes "state" when a phone was connected.
void disconnectDevice(Server& s);

// Clears the session state; publishes "state" when a phone was connected.
void dropConnectedState(Server& s);

// The browse root of the worker's main device.
Result<std::string> locateRoot(Server& s, const Context& ctx);
// The "Internal Storage" folder of the top, else its first folder, else "".
std::string firstStoragePath(const Context& ctx, Device& dev);

// The reopen function stored in the main holder.
reviveFunc reviver(Server& s, const std::string& pnpId, const std::string& requested, const std::string& serial);

// Opens the phone on the calling task and closes it at once.
Error probeDeviceOpen(const std::string& id);

// Pairs the phone the selector picks from a fresh device list, on the
// worker's front lane (which waits meanwhile).
Result<pairOutcome> pairByKey(Server& s, const Context& ctx, const std::string& selector);

// The trimmed id and the record's selector are both set and equal ignoring case.
bool sameConnectedDevice(const std::string& id, const DeviceInfo& info);
// The selector picks, from a fresh device list, the phone with the record's serial.
bool samePhoneOpen(const std::string& selector, const DeviceInfo& info);

// Empties the per-phone caches the Server holds (listings and the media caches).
void purgeDeviceCaches(Server& s);

}  // namespace lumen
