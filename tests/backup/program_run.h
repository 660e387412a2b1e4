// Runs the built program against a simulated phone in the background, with
// its output in files of a folder of its own, for tests that act on it while
// it runs (signals, a second run, a full disk, kill -9).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "tests/backup/backup_testutil.h"

namespace lumen {

struct programRun {
  pid_t pid = -1;
  std::string dir;  // out.txt, err.txt, debug.log
  int status = -1;  // once ended
  std::string out() const { return readText(dir + "/out.txt"); }
  std::string err() const { return readText(dir + "/err.txt"); }
  // The exit status, or -1 when a signal ended it.
  int wait() {
    if (pid > 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid = -1;
    }
    return status;
  }
  // Sends `sig` to the program while it runs (never to anything else).
  void signal(int sig) const {
    if (pid > 0) ::kill(pid, sig);
  }
  // True once the program has ended (its status then kept); never blocks.
  bool ended() {
    if (pid <= 0) return true;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid = -1;
    return true;
  }
  std::string outputs() const { return out() + "\n--- stderr:\n" + err(); }
};

// Starts the program with `args` (and "-log <dir>/debug.log" unless `log` is
// false) in the simulator's folder runs/<name>.
inline programRun startProgram(const lumenbox::sim::SimPhone& sim, const std::string& name,
                               const std::vector<std::string>& args, bool log = true) {
  programRun r;
  r.dir = sim.path("runs/" + name);
  (void)makeDirs(r.dir);
  std::vector<std::string> all = args;
  if (log) all.insert(all.end(), {"-log", r.dir + "/debug.log"});
  r.pid = ::fork();
  if (r.pid == 0) {
    setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
    setenv("HOME", sim.path("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", sim.path("home/.state").c_str(), 1);
    setenv("TZ", "UTC", 1);
    int out = ::open((r.dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((r.dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(LUMENBOX_BINARY));
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(LUMENBOX_BINARY, argv.data());
    ::_exit(127);
  }
  return r;
}

// Waits until the simulator logged at least `n` events named `name` (holding
// `contains`); false when the time ran out first, or `run` (when given) ended.
inline bool waitForEvents(const lumenbox::sim::SimPhone& sim, std::string_view name, std::string_view contains,
                          size_t n, programRun* run = nullptr,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (sim.events(name, contains).size() >= n) return true;
    if (run && run->ended()) return sim.events(name, contains).size() >= n;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The simulator's own event wait polls its log the same way.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace lumen
