// The no-device diagnosis: short coded explanations of why no usable phone
// is listed, for the device-list mode, the device snapshot, the local API and
// the window's failure board; and the USB check behind it (a phone on the
// USB bus that the multiplexer has not registered).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frame/error.h"
#include "library/device_info.h"

namespace lumen {

struct diagnosisItem {
  std::string code;
  std::string text;  // further lines begin with "  · "

  friend bool operator==(const diagnosisItem&, const diagnosisItem&) = default;
};

// The console line added when a phone is on the USB bus but not registered.
extern const char* const kUSBUnregisteredLine;

// The items for "no device found".
std::vector<diagnosisItem> deviceDiagnosis();
// Their texts, then the unregistered-USB line when it applies.
std::vector<std::string> deviceDiagnosisLines();

// A phone is plugged in but the multiplexer has not registered it.
bool usbUnregistered(const std::vector<DeviceInfo>& rows);
// The probe's phones against the cabled rows' serial numbers.
bool usbUnregisteredAmong(const std::vector<DeviceInfo>& rows);

// The other platform's vendor-service checks; they act only for "windows".
std::vector<diagnosisItem> appleServiceDiagnosis(const Error& listErr, const std::string& os);
std::vector<diagnosisItem> appleServiceStoppedAmongWifi(const std::vector<DeviceInfo>& rows, const std::string& os);
bool appleUSBUnregisteredAmong(const std::vector<DeviceInfo>& rows, const std::string& os);

// Whether the network browser saw a phone offering only link-local
// addresses recently; the network discovery installs it (none until then).
void setLinkLocalSightingProbe(std::function<bool()> fn);

}  // namespace lumen
