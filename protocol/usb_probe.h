// The USB phone probe: which iPhones and iPads hang on the USB bus, whether
// or not the multiplexer has registered them. On Linux the kernel's USB tree
// in /sys/bus/usb/devices tells it (vendor 05ac); the answer is cached for
// 10 s because the device-list builders ask on every scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/backend_hooks.h"
#include "frame/clock.h"

namespace lumen {

inline constexpr const char* kSysUSBDevices = "/sys/bus/usb/devices";
inline constexpr Duration kUSBProbeCacheTTL = std::chrono::seconds(10);

// The phones in a sysfs USB tree rooted at `root` (each device a folder with
// idVendor, idProduct, serial and, when present, product), in folder-name
// order. Phones without a serial are left out.
std::vector<usbPhoneHardware> probeUSBPhonesSysfs(const std::string& root = kSysUSBDevices);

// Whether a vendor/product pair (hex text as sysfs writes it) and the
// product string name an iPhone or iPad: Apple's mobile-device product range
// 0x1290-0x12af, iPods excluded.
bool isUSBPhoneID(std::string_view vendor, std::string_view product, std::string_view productName);

// The `usbPhones` hook's answer, cached for 10 s on `clock`. Concurrent
// callers wait for one probe and share it.
std::vector<usbPhoneHardware> usbHardwarePhonesCached(Clock& clock = systemClock());
// Forgets the cached answer (tests).
void resetUSBProbeCache();

// Trimmed, upper-cased, every "-" removed.
std::string normalizeUSBUDID(std::string_view serial);

}  // namespace lumen
