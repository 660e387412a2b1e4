// The protocol stack's defaults in the device backend hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/error.h"
#include "protocol/lockdown.h"

namespace lumen {

// Fills readUsbmuxPairRecord, askDeviceUDID, dialHeartbeat and usbPhones
// (the sysfs probe). The direct lockdown dial (dialLockdownDirect) is
// discovery's probe dial, installed with discovery's slots.
void installProtocolHooks();

}  // namespace lumen
