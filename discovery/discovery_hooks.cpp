// Installs the whole device backend into the hook table, lowest layer first.
#include "discovery/device.h"
#include "discovery/diagnosis.h"
#include "discovery/wifi_addrs.h"
#include "discovery/wifi_hints.h"
#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"
#include "library/device_afc.h"
#include "protocol/protocol_hooks.h"

namespace lumen {

// Connects the discovery functions to the tables through which other layers call them.
// installDiscoveryHooks runs the protocol and library installers first, so its own entries win if
// a slot was already filled. It then passes session opening a finder table and the media services,
// and last gives the no-device diagnosis its link-local callback.
targetFinders discoveryFinders() {
  targetFinders f;
  f.listUsbmuxDevices = [] { return listUsbmuxDevices(); };
  f.discoverDevices = discoverDevices;
  f.dropWifiDuplicates = dropWifiDuplicates;
  f.wifiDevicesFresh = wifiDevicesFresh;
  f.rememberedWifiAddrFor = rememberedWifiAddrFor;
  return f;
}

void installDiscoveryHooks(std::shared_ptr<const mediaServices> media) {
  installProtocolHooks();
  installLibraryHooks();
  auto& h = hooks();
  h.listDeviceRows = ListAFCDisks;
  h.listDevicesFull = listDevicesFullDefault;
  h.listDevicesFast = listDevicesFastDefault;
  h.probeWifiAddr = probeWifiAddrDefault;
  h.dialLockdownDirect = dialLockdownProbe;

  installSessionOpening(discoveryFinders(), std::move(media));

  // The hint is read anew at each call; any non-empty text counts as a sighting.
  setLinkLocalSightingProbe([] { return !wifiLinkLocalHint().empty(); });
}

}  // namespace lumen
