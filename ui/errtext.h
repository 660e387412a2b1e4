// The user's sentence for any error, the pairing titles, and the stable keys
// that find a phone of the device list again after every rescan.
#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"
#include "library/device_info.h"

namespace lumen {

// One translated sentence for `err` (none gives "设备没有给"). Never fails.
std::string errText(const Error& err);

// The translated title of a pairing outcome mode: "", "denied", "noDevice",
// "rejected", "unknownHost" or "deniedByUser"; any other mode is "".
std::string pairingTitle(std::string_view mode);

// "s:" + serial, else "m:" + the pairing or Wi-Fi MAC in capitals, else
// "p:" + the device selector: the same for a phone's USB and network rows.
std::string guideDeviceKey(const DeviceInfo& d);
// "usb:" or "wifi:" + the guide key: tells a phone's two rows apart.
std::string routeDeviceKey(const DeviceInfo& d);

}  // namespace lumen
