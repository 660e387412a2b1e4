// Test support for the AFC client and heartbeat tests: runs the simulated
// phone (tests/sim/phonesim.py) with a scenario in a fresh folder, talks to
// its control channel, reads its event log, and opens service connections
// through the real multiplexer and lockdown clients.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/stream.h"
#include "protocol/afc.h"
#include "protocol/lockdown.h"
#include "protocol/usbmux.h"

extern char** environ;

namespace lumen::testing {

inline constexpr uint64_t kSimDeviceID = 1;
inline constexpr const char* kSimUDID = "00008110-000A1B2C3D4E5F60";

// A phone entry for scenarios: USB, plain services, no session needed.
inline nlohmann::json simPhone(const std::string& mediaRoot) {
  return {
      {"UDID", kSimUDID},
      {"device_id", kSimDeviceID},
      {"media_root", mediaRoot},
      {"lockdown", {{"session_ssl", false}, {"require_session_for_services", false}}},
  };
}

class simRun {
 public:
  // Starts the simulator with `scenario` (default: one phone, simPhone, over
  // the media folder).
  explicit simRun(nlohmann::json scenario = nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "afcsim-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    media = dir + "/media";
    std::filesystem::create_directories(media);
    socket = dir + "/usbmuxd";
    state = dir + "/state";
    if (scenario.is_null()) scenario = {{"phones", {simPhone(media)}}};
    {
      std::ofstream f(dir + "/scenario.json");
      f << scenario.dump(2);
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(LUMENBOX_SOURCE_DIR) + "/tests/sim/phonesim.py";
    const std::string scen = dir + "/scenario.json";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--scenario", scen, "--socket", socket,
                                     "--state-dir", state};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      char c;
      if (::read(out[0], &c, 1) != 1) break;
      line.push_back(c);
    }
    ::close(out[0]);
    ready = line == "READY\n";
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  }

  ~simRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  simRun(const simRun&) = delete;
  simRun& operator=(const simRun&) = delete;

  // A file under the media root with the given bytes.
  void put(const std::string& rel, const std::string& bytes) const {
    auto p = std::filesystem::path(media) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
  }

  // One control command; the reply object.
  nlohmann::json control(const nlohmann::json& cmd) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = state + "/control.sock";
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return {{"ok", false}, {"error", "cannot connect to the control channel"}};
    }
    const std::string msg = cmd.dump() + "\n";
    (void)!::write(fd, msg.data(), msg.size());
    std::string buf;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') buf.push_back(c);
    ::close(fd);
    return nlohmann::json::parse(buf, nullptr, false);
  }

  nlohmann::json addFault(const nlohmann::json& fault) const {
    return control({{"cmd", "add_fault"}, {"udid", kSimUDID}, {"fault", fault}});
  }

  // Events of the simulator's log, by name ("" for all).
  std::vector<nlohmann::json> events(const std::string& name = "") const {
    std::vector<nlohmann::json> out;
    std::ifstream f(state + "/events.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      if (name.empty() || e.value("event", "") == name) out.push_back(std::move(e));
    }
    return out;
  }

  // Waits (real time, bounded) until `name` has at least `n` events.
  bool waitEvents(const std::string& name, size_t n, int timeoutMs = 10000) const {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      if (events(name).size() >= n) return true;
      ::usleep(10000);
    }
    return false;
  }

  std::string dir, media, socket, state;
  bool ready = false;

 private:
  pid_t pid_ = -1;
};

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
