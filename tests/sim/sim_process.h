// SimPhone: runs the simulated iPhone (tests/sim/phonesim.py) for a test.
//
// The simulator gets a fresh temporary folder, a scenario (JSON text or a file)
// and its own multiplexer socket; the constructor returns once the simulator
// printed READY. Point the code under test at it with
//   setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
// and read what the phone saw from events() (JSON lines, see README.md).
// The destructor stops the simulator (SIGTERM, then SIGKILL) and removes the
// folder (kept when LUMENBOX_SIM_KEEP is set in the environment).
//
// Standard library and POSIX only, so any test binary can link it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lumenbox::sim {

struct SimOptions {
  // Scenario as JSON text (first non-blank character '{'), or a path to a
  // scenario file. JSON text is written to <dir>/scenario.json, so its
  // relative paths (media_root, pair_record_out, ...) are inside dir().
  std::string scenario;
  // Also serve the multiplexer on 127.0.0.1 at a free port (see tcpPort()).
  bool tcp = false;
  // How long to wait for READY at most. The wait ends as soon as the line
  // comes or the simulator exits; the bound is for a loaded machine whose
  // key pool is still empty (see README "Key pool").
  std::chrono::milliseconds startTimeout{60000};
  // Files written into dir() before the simulator starts: {relative path, content}.
  std::vector<std::pair<std::string, std::string>> files;
  // Extra arguments for phonesim.py (for example "--verbose").
  std::vector<std::string> extraArgs;
};

class SimPhone {
 public:
  explicit SimPhone(std::string scenario, bool tcp = false);
  explicit SimPhone(SimOptions options);
  ~SimPhone();
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;

  // The temporary folder of this simulator; scenario paths are relative to it.
  const std::string& dir() const { return dir_; }
  // The multiplexer's Unix socket.
  const std::string& socketPath() const { return socket_; }
  // The value for USBMUXD_SOCKET_ADDRESS: "UNIX:" followed by socketPath().
  std::string usbmuxAddress() const { return "UNIX:" + socket_; }
  // The TCP port of the multiplexer ("127.0.0.1:<port>"), 0 when not asked for.
  int tcpPort() const { return tcpPort_; }
  // Where events.jsonl, phones.json, sim.log and the pair records are.
  const std::string& stateDir() const { return state_; }
  // A path inside dir().
  std::string path(std::string_view relative) const;
  // Writes a file at path(relative), making its folders.
  void writeFile(std::string_view relative, std::string_view content) const;

  // Every line of events.jsonl so far, in order (each one JSON object).
  std::vector<std::string> events() const;
  // The lines whose "event" is name (and, when given, that contain `contains`).
  std::vector<std::string> events(std::string_view name, std::string_view contains = {}) const;
  // Waits until such a line exists; true when it appeared within the time.
  // The wait wakes on every write to the event log, never on a fixed sleep.
  bool waitForEvent(std::string_view name, std::chrono::milliseconds timeout,
                    std::string_view contains = {}) const;
  // Waits until there are at least `count` such lines.
  bool waitForEvents(std::string_view name, size_t count, std::chrono::milliseconds timeout,
                     std::string_view contains = {}) const;
  // The contents of phones.json (device ids, ports, pair record paths, ...).
  std::string phonesJson() const;

  // One command on the control channel, e.g. R"({"cmd":"detach","udid":"..."})";
  // returns the reply line (JSON). Throws std::runtime_error when unreachable.
  std::string control(std::string_view jsonCommand) const;
  void attach(std::string_view udid) const;
  void detach(std::string_view udid) const;

  // Runs build_roll.py --out <outDir> <args...>; returns the manifest (.roll.json).
  // Throws std::runtime_error when the builder fails.
  static std::string buildRoll(const std::string& outDir, const std::vector<std::string>& args = {});
  // The same into path(relativeDir).
  std::string buildRollHere(std::string_view relativeDir, const std::vector<std::string>& args = {}) const;

  // Stops the simulator now (idempotent); the folder stays until destruction.
  void stop();
  bool running() const;
  pid_t pid() const { return pid_; }

  // The source tree (LUMENBOX_SOURCE_DIR) and the simulator's folder in it.
  static std::string sourceDir();
  static std::string simDir();

 private:
  void start(SimOptions options);
  std::string readFile(const std::string& path) const;

  std::string dir_;
  std::string socket_;
  std::string state_;
  int tcpPort_ = 0;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
};

}  // namespace lumenbox::sim
