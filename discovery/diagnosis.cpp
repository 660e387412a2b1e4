// The no-device diagnosis and the unregistered-USB-phone check.
#include "discovery/diagnosis.h"

#include <mutex>

#include "protocol/usb_probe.h"

namespace lumen {
namespace {

// Explains in coded items why no usable phone is listed, and checks the phones on the USB bus
// against the listed cabled rows. deviceDiagnosis chooses between two answers by asking an
// installable callback, and deviceDiagnosisLines takes the texts of that answer and adds the USB
// line when the check reports a phone. The callback is the only state kept here; probeMu guards it
// because it may be set and read from different threads.
std::mutex probeMu;
std::function<bool()> linkLocalProbe;

bool linkLocalSeen() {
  std::function<bool()> fn;
  {
    // The callback is copied under the lock and called after the lock is released, so a slow one
    // does not hold up the setter, and one that installs another callback cannot deadlock. With
    // none installed the answer is false.
    std::lock_guard lk(probeMu);
    fn = linkLocalProbe;
  }
  return fn && fn();
}

// Either serial may be a shortened form of the other: "00AB12" matches "AB12". An empty string is
// a suffix of any text, so callers must drop empty serials first.
bool serialsMatch(const std::string& a, const std::string& b) {
  return a == b || a.ends_with(b) || b.ends_with(a);
}

}  // namespace

const char* const kUSBUnregisteredLine =
    "The iPhone is plugged in, but Apple's device service has not handed its USB channel over.\n"
    "  · Unplug the cable and plug it back in (or try another USB port), then scan again.\n"
    "  · This is normal right after the service was started: it only looks at USB at that moment.";

void setLinkLocalSightingProbe(std::function<bool()> fn) {
  std::lock_guard lk(probeMu);
  linkLocalProbe = std::move(fn);
}

std::vector<diagnosisItem> deviceDiagnosis() {
  if (linkLocalSeen()) {
    return {{"wifi_link_local",
             "The iPhone is announcing itself on the network, but only with link-local addresses (169.254.x.x). "
             "Either it is sharing a Personal Hotspot (which stops it from joining a Wi-Fi network), or that address "
             "belongs to its USB network interface, which is normal while the cable is plugged in. Make sure the "
             "iPhone is on the same Wi-Fi as this computer; if Personal Hotspot really is on, turn it off first."}};
  }
  // The USB-interface diagnoses of another platform never apply here.
  return {{"channel_ready", "The data channel is up, but no iPhone was reported."},
          {"unlock_hint",
           "Make sure the iPhone is unlocked (leaving it locked for over an hour puts the USB port into a restricted "
           "mode and drops the data channel), and that you tapped Trust in the dialog; try another cable or USB "
           "port."}};
}

std::vector<std::string> deviceDiagnosisLines() {
  std::vector<std::string> lines;
  for (const auto& d : deviceDiagnosis()) lines.push_back(d.text);
  // With no rows to compare against, a single probed phone with a usable serial is enough to add
  // the line.
  if (usbUnregistered({})) lines.emplace_back(kUSBUnregisteredLine);
  return lines;
}

bool usbUnregistered(const std::vector<DeviceInfo>& rows) { return usbUnregisteredAmong(rows); }

bool usbUnregisteredAmong(const std::vector<DeviceInfo>& rows) {
  auto probed = usbHardwarePhonesCached();
  if (probed.empty()) return false;
  std::vector<std::string> cabled;
  for (const auto& r : rows) {
    // Wi-Fi rows do not prove a USB registration, so a plugged-in phone that is listed only over
    // Wi-Fi still counts as unregistered.
    if (r.Wifi || !r.WifiAddr.empty()) continue;
    std::string s = normalizeUSBUDID(r.SerialNumber);
    if (s.empty()) return false;  // an unnamed cabled phone could be any of them
    cabled.push_back(s);
  }
  for (const auto& p : probed) {
    std::string s = normalizeUSBUDID(p.Serial);
    // A probed phone without a serial cannot be compared, so it is no evidence either way.
    if (s.empty()) continue;
    bool known = false;
    for (const auto& c : cabled) known = known || serialsMatch(s, c);
    if (!known) return true;
  }
  return false;
}

std::vector<diagnosisItem> appleServiceDiagnosis(const Error&, const std::string&) { return {}; }

std::vector<diagnosisItem> appleServiceStoppedAmongWifi(const std::vector<DeviceInfo>&, const std::string&) {
  return {};
}

bool appleUSBUnregisteredAmong(const std::vector<DeviceInfo>&, const std::string&) { return false; }

}  // namespace lumen
