// The discovery's device scanner behind the session service's discovery
// seam (discovery_link.h): the scanner publishes "devices" on the service's
// event bus and keeps its remembered addresses through the Server.
#pragma once

namespace lumen {

// Installs the discovery link (scanner, discovery switch, address helpers);
// called once at start, before window mode.
void installDiscoveryLink();

}  // namespace lumen
