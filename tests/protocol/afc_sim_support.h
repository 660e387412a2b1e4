// Test support for the protocol clients against the simulated phone
// (SimPhone, tests/sim/sim_process.h): scenarios as JSON, the control
// channel and the event log as JSON, and service connections opened through
// the real multiplexer and lockdown clients.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/stream.h"
#include "protocol/afc.h"
#include "protocol/lockdown.h"
#include "protocol/usbmux.h"
#include "sim_process.h"

namespace lumen::testing {

inline constexpr uint64_t kSimDeviceID = 1;
inline constexpr const char* kSimUDID = "00008110-000A1B2C3D4E5F60";

// A phone entry for scenarios: USB, plain services, no session needed.
inline nlohmann::json plainPhone(const std::string& mediaRoot) {
  return {
      {"UDID", kSimUDID},
      {"device_id", kSimDeviceID},
      {"media_root", mediaRoot},
      {"lockdown", {{"session_ssl", false}, {"require_session_for_services", false}}},
  };
}

using lumenbox::sim::SimPhone;

// Starts the simulator with `scenario` (default: one plainPhone over its
// "media" folder) and `files` ({path inside its folder, bytes}) in place,
// and points the multiplexer address at it.
inline std::unique_ptr<SimPhone> startSim(nlohmann::json scenario = nullptr,
                                          std::vector<std::pair<std::string, std::string>> files = {}) {
  if (scenario.is_null()) scenario = {{"phones", {plainPhone("media")}}};
  lumenbox::sim::SimOptions options;
  options.scenario = scenario.dump(2);
  options.files = std::move(files);
  auto sim = std::make_unique<SimPhone>(std::move(options));
  std::filesystem::create_directories(sim->path("media"));
  ::setenv("USBMUXD_SOCKET_ADDRESS", sim->usbmuxAddress().c_str(), 1);
  return sim;
}

// One control command; the reply object.
inline nlohmann::json simControl(const SimPhone& sim, const nlohmann::json& cmd) {
  return nlohmann::json::parse(sim.control(cmd.dump()), nullptr, false);
}

inline nlohmann::json addFault(const SimPhone& sim, const nlohmann::json& fault) {
  return simControl(sim, {{"cmd", "add_fault"}, {"udid", kSimUDID}, {"fault", fault}});
}

// The simulator's events named `name`, parsed.
inline std::vector<nlohmann::json> simEvents(const SimPhone& sim, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& line : sim.events(name)) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_discarded()) out.push_back(std::move(e));
  }
  return out;
}

// The simulated phone as the multiplexer lists it.
inline usbmuxDevice simDevice() {
  usbmuxDevice d;
  d.DeviceID = kSimDeviceID;
  d.Connection = "USB";
  d.Serial = kSimUDID;
  d.UDID = kSimUDID;
  return d;
}

// A lockdown connection to the simulated phone.
inline Result<std::shared_ptr<lockdownClient>> simLockdown() {
  auto s = openUsbmuxTunnel(kSimDeviceID, kLockdownPort);
  if (!s) return fail(s.error());
  return std::make_shared<lockdownClient>(std::shared_ptr<Stream>(std::move(*s)));
}

// A plain stream to a freshly started service; `clock` drives its deadlines.
inline Result<std::shared_ptr<Stream>> simService(const std::string& name, Clock* clock = nullptr) {
  auto ld = simLockdown();
  if (!ld) return fail(ld.error());
  auto svc = (*ld)->startService(name);
  if (!svc) return fail(svc.error());
  auto s = openUsbmuxTunnel(kSimDeviceID, svc->port);
  if (!s) return fail(s.error());
  if (!clock) return std::shared_ptr<Stream>(std::move(*s));
  // The same connection with deadlines on the test's clock.
  int fd = ::dup((*s)->fd());
  s->reset();
  return std::shared_ptr<Stream>(std::make_shared<SocketStream>(fd, *clock));
}

inline Result<std::unique_ptr<afcClient>> simAFC(Clock* clock = nullptr) {
  auto s = simService("com.apple.afc", clock);
  if (!s) return fail(s.error());
  return std::make_unique<afcClient>(*s);
}

}  // namespace lumen::testing
