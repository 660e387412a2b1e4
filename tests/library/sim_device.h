// Points the program code of a test process at a simulated phone, and opens
// its session the way the program does.
#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "frame/backend_hooks.h"
#include "library/device_afc.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "sim_process.h"

namespace lumen {

// The phone's multiplexer, a private home and config folders, no system
// pair records, and the default hooks of the layers up to the library.
inline void useSimPhone(lumenbox::sim::SimPhone& sim) {
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
  setSystemPairRecordDir(sim.path("no-system-records"));
  resetBackendHooks();
  installProtocolHooks();
  installLibraryHooks();
}

// The first phone's session, or nullptr with the error recorded as a failure.
inline std::shared_ptr<afcDevice> openSimDevice(Clock& clock = systemClock(),
                                                std::shared_ptr<const mediaServices> media = nullptr) {
  auto d = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders(), clock, std::move(media));
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : nullptr;
}

}  // namespace lumen
