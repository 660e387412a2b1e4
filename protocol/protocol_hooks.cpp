// The protocol stack's slots of the backend hooks.
#include "protocol/protocol_hooks.h"

#include "frame/backend_hooks.h"
#include "protocol/heartbeat.h"
#include "protocol/usb_probe.h"
#include "protocol/usbmux.h"

namespace lumen {

void installProtocolHooks() {
  auto& h = hooks();
  h.readUsbmuxPairRecord = usbmuxReadPairRecord;
  h.askDeviceUDID = readDeviceUDID;
  h.usbPhones = [] { return probeUSBPhonesSysfs(); };
  installHeartbeatHooks();
}

}  // namespace lumen
