// The event log: one short line per notable event, kept across runs in
// dataDir/events.log and rotated to events.1.log at 256 KiB.
#pragma once

#include <string>

namespace lumen {

inline constexpr long long kEventLogLimit = 262144;

void setEventLogOn(bool on);
// Appends "<local time> <version> <name>[ <details>]"; never fails.
void Eventf(const std::string& name, const std::string& details = "");
// The last six characters of a trimmed UDID or serial number (all when shorter).
std::string eventDeviceID(const std::string& id);

}  // namespace lumen
