// The switches around a self-hosted multiplexer. This platform always runs
// the system's usbmuxd, so each answers in a fixed way: never start our own,
// and log what the -muxd switch would have checked.
#pragma once

#include <string>

#include "frame/clock.h"
#include "frame/error.h"

namespace lumen {

inline constexpr const char* kOwnMuxdWindowsOnly =
    "the self-hosted usbmuxd (-muxd) is Windows-only: macOS and Linux already run usbmuxd as a system service";

// Whether an environment switch is on: trimmed, lower-cased "1", "on", "yes" or "true".
bool envSwitchOn(const char* name);

// Whether to run a self-hosted multiplexer (true only when forced, or when
// the platform had one and the vendor service were absent).
bool wantOwnMuxd(bool forced);
// The automatic start: logs and records why it cannot happen here.
void startAutoMuxd();
// Whether -muxd may run beside the vendor's service (always allowed here).
Result<> muxdServiceConflict();
// Polls the appleServiceState hook every 300 ms until "running" or `limit`.
std::string waitAppleServiceRunning(Duration limit, Clock& clock = systemClock());

}  // namespace lumen
