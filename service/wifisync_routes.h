// The Server's Wi-Fi sync operations, also called by the window's Wi-Fi card.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "frame/error.h"

namespace lumen {

class Server;

struct wifiSyncPayload {
  bool OK = false;
  std::string Device;  // friendly name, else serial
  bool Sync = false;
  std::optional<bool> Buddy;
  std::optional<bool> Repaired;
};
void to_json(nlohmann::ordered_json& j, const wifiSyncPayload& p);

// Reads the switch of the cabled phone the selector names, or sets it to `want`.
Result<wifiSyncPayload> wifiSyncWithDevice(Server& s, const std::string& selector, std::optional<bool> want);
// Rewrites the phone's Wi-Fi buddy record for this computer.
Result<wifiSyncPayload> repairWifiLinkFor(Server& s, const std::string& selector);

}  // namespace lumen
