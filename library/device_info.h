// DeviceInfo: one row of the device list, as the sidebar, the local API, the
// -list mode and an opened Device's Info() tell of one phone connection.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "library/media.h"

namespace lumen {

struct DeviceInfo {
  int Index = 0;               // 1-based position in the list it was built for
  std::string Name;            // "Apple iPhone"
  std::string Description;     // the link label
  std::string Manufacturer;    // "Apple Inc."
  std::string FriendlyName;    // omit when empty
  std::string Model;           // omit
  std::string SerialNumber;    // omit
  std::string PnPID;           // the device selector; omit
  int64_t CapacityBytes = 0;   // omit
  int64_t FreeBytes = 0;       // omit
  bool Demo = false;           // omit
  bool Wifi = false;           // omit
  std::string WifiAddr;        // omit
  WallTime WifiLastSeen{};     // always written; unset for a phone never heard on the network
  bool PrivateWifi = false;    // omit
  std::string WifiMAC;         // omit
  std::string PairMAC;         // omit
  bool Dual = false;           // omit; only on an opened device with a network second session
  std::string Status;          // "", "needs_pairing", "not_responding", "disconnected", "returned"

  // The trimmed FriendlyName, else the trimmed Name, else "Device %d".
  std::string DisplayName() const;
  bool StorageKnown() const { return CapacityBytes > 0; }
  int64_t UsedBytes() const;
};

void to_json(nlohmann::ordered_json& j, const DeviceInfo& d);

}  // namespace lumen
