// The protocol stack's slots of the backend hooks.
#include "protocol/protocol_hooks.h"

#include "frame/backend_hooks.h"
#include "protocol/heartbeat.h"
#include "protocol/usb_probe.h"
#include "protocol/usbmux.h"

namespace lumen {

Result<std::shared_ptr<lockdownClient>> dialLockdownDirect(const std::string& host, uint16_t port) {
  auto sock = dialTCP(host, port, Context::background(), std::chrono::seconds(2));
  if (!sock) return fail(sock.error());
  auto ld = std::make_shared<lockdownClient>(std::shared_ptr<Stream>(std::move(*sock)), kLockdownLabel, "lockdown");
  if (auto q = ld->queryType(); !q) {
    ld->close();
    return fail(q.error());
  }
  return ld;
}

void installProtocolHooks() {
  auto& h = hooks();
  h.readUsbmuxPairRecord = usbmuxReadPairRecord;
  h.askDeviceUDID = readDeviceUDID;
  h.usbPhones = [] { return probeUSBPhonesSysfs(); };
  h.dialLockdownDirect = dialLockdownDirect;
  installHeartbeatHooks();
}

}  // namespace lumen
