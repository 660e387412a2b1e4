// The protocol stack's defaults in the device backend hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/error.h"
#include "protocol/lockdown.h"

namespace lumen {

// The direct lockdown dial of host:port within 2 s, after one QueryType;
// the caller closes the client.
Result<std::shared_ptr<lockdownClient>> dialLockdownDirect(const std::string& host, uint16_t port);

// Fills readUsbmuxPairRecord, askDeviceUDID, dialHeartbeat, usbPhones (the
// sysfs probe) and dialLockdownDirect.
void installProtocolHooks();

}  // namespace lumen
