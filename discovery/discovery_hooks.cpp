// Installs the whole device backend into the hook table, lowest layer first.
#include "discovery/device.h"
#include "frame/backend_hooks.h"
#include "library/device_afc.h"
#include "protocol/protocol_hooks.h"

namespace lumen {

void installDiscoveryHooks() {
  installProtocolHooks();
  installLibraryHooks();
  auto& h = hooks();
  h.listDeviceRows = ListAFCDisks;
  h.listDevicesFull = listDevicesFullDefault;
  h.listDevicesFast = listDevicesFastDefault;

  auto& f = deviceFinders();
  f.listUsbmuxDevices = [] { return listUsbmuxDevices(); };
  f.discoverDevices = discoverDevices;
  f.dropWifiDuplicates = dropWifiDuplicates;
}

}  // namespace lumen
