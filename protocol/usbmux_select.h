// Device keys (which records are the same phone), the USB-first order of a
// device list, the link label, the device selector forms and picking a
// device by selector, and the process-wide memory of handle/address -> UDID
// that finds a phone again after it reconnected under a new handle or address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/error.h"
#include "protocol/usbmux.h"

namespace lumen {

std::vector<std::string> usbmuxDeviceKeys(const usbmuxDevice& d);
bool sameUsbmuxDevice(const usbmuxDevice& a, const usbmuxDevice& b);
// Duplicates dropped; each phone's USB connection first, then its others.
std::vector<usbmuxDevice> preferUSB(const std::vector<usbmuxDevice>& list);
// "Apple Devices (USB 480 Mb/s)", "Apple Wi-Fi sync (192.168.1.20)", ...
std::string describeUsbmuxConn(const usbmuxDevice& d);

bool isUSBPreferredFilter(const std::string& selector);
std::optional<uint64_t> usbmuxIDFilter(const std::string& selector);
std::optional<std::string> wifiAddrFilter(const std::string& selector);
Result<long long> parsePositiveInt(const std::string& text);

// Chooses a device: empty (USB first), position from 1, "wifi:ADDR",
// "usbmux:N", "udid:FRAGMENT", or a text found in serial, UDID or connection.
Result<usbmuxDevice> pickUsbmuxDevice(const std::vector<usbmuxDevice>& list, const std::string& selector);

void rememberUsbmuxUDIDs(const std::vector<usbmuxDevice>& list);
void rememberWifiAddrUDIDs(const std::vector<usbmuxDevice>& list);
std::optional<usbmuxDevice> rewireStaleUsbmuxID(const std::vector<usbmuxDevice>& list, const std::string& selector);
std::optional<usbmuxDevice> rewireStaleWifiAddr(const std::vector<usbmuxDevice>& list, const std::string& selector);
std::optional<usbmuxDevice> wirelessByUDID(const std::vector<usbmuxDevice>& list, const std::string& udid);

}  // namespace lumen
