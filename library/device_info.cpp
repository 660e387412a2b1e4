// DeviceInfo: its display name, storage figures and JSON form.
#include "library/device_info.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "frame/format.h"
#include "library/entries.h"

namespace lumen {

// Each candidate is trimmed before the test, so a name of only spaces counts as empty and falls
// through to the next; with both blank, Index 2 gives "Device 2".
std::string DeviceInfo::DisplayName() const {
  std::string n = trimSpace(FriendlyName);
  if (!n.empty()) return n;
  n = trimSpace(Name);
  if (!n.empty()) return n;
  return fmt::format("Device {}", Index);
}

int64_t DeviceInfo::UsedBytes() const {
  if (CapacityBytes <= 0) return 0;
  int64_t freeBytes = std::max<int64_t>(FreeBytes, 0);
  // Capping free space at the capacity keeps the result from going negative: capacity 100 with 120
  // free gives 100 - 100 = 0, while -5 free was raised to 0 above and gives 100.
  return CapacityBytes - std::min(CapacityBytes, freeBytes);
}

// ordered_json keeps insertion order, so the order of these statements is the key order in the
// output.
void to_json(nlohmann::ordered_json& j, const DeviceInfo& d) {
  j = nlohmann::ordered_json::object();
  j["index"] = d.Index;
  j["name"] = d.Name;
  j["description"] = d.Description;
  j["manufacturer"] = d.Manufacturer;
  if (!d.FriendlyName.empty()) j["friendlyName"] = d.FriendlyName;
  if (!d.Model.empty()) j["model"] = d.Model;
  if (!d.SerialNumber.empty()) j["serialNumber"] = d.SerialNumber;
  if (!d.PnPID.empty()) j["pnpId"] = d.PnPID;
  // Zero is left out, so a reader must take a missing key as 0.
  if (d.CapacityBytes != 0) j["capacityBytes"] = d.CapacityBytes;
  if (d.FreeBytes != 0) j["freeBytes"] = d.FreeBytes;
  if (d.Demo) j["demo"] = true;
  if (d.Wifi) j["wifi"] = true;
  if (!d.WifiAddr.empty()) j["wifiAddr"] = d.WifiAddr;
  j["wifiLastSeen"] = jsonTime(d.WifiLastSeen);
  if (d.PrivateWifi) j["privateWifi"] = true;
  if (!d.WifiMAC.empty()) j["wifiMac"] = d.WifiMAC;
  if (!d.PairMAC.empty()) j["pairMac"] = d.PairMAC;
  if (d.Dual) j["dual"] = true;
  if (!d.Status.empty()) j["status"] = d.Status;
}

}  // namespace lumen
