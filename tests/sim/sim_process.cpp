/*
 * Runs the Python phone simulator as a child process and lets a test steer and observe it through
 * a temporary directory. Starting creates that directory, writes the requested files, forks, and
 * returns only once the child has printed READY. From then on events are read from a log file in
 * the state folder, and commands go over a Unix socket there, one connection per command. Stopping
 * ends and reaps the child; the destructor then removes the directory unless LUMENBOX_SIM_KEEP is
 * set. Building a camera roll is separate: it runs another script to its end and returns the
 * manifest.
 */
#include "sim_process.h"

#include "tests/support/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef LUMENBOX_SOURCE_DIR
#error "LUMENBOX_SOURCE_DIR must name the source tree (the simphone CMake target defines it)"
#endif

namespace lumenbox::sim {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Lets start() recognise inline JSON behind leading blanks. Text made only of blanks gives an
// empty string.
std::string trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  return std::string(s.substr(i));
}

void writeFileAt(const std::string& path, std::string_view content) {
  // Parent folders are created first, so a relative name such as DCIM/100APPLE/A.JPG works in an
  // empty directory.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers both the open
  // and the write.
  if (!f) throw std::runtime_error("SimPhone: cannot write " + path);
}

// In a forked child: the test's own sockets and files must not stay open in the simulator.
void closeInheritedFds() {
#ifdef __linux__
  // Closes every descriptor from 3 upwards. It has to run after the dup2 calls, because the
  // originals they copy from are closed here too.
  syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
}

// Runs argv to completion with stdout and stderr going to files; returns the exit status.
int runToFiles(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  // Everything the child needs is made before fork: between fork and exec a
  // child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> args;
  // These pointers refer into argv's own strings, so argv must stay unchanged until the exec.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(errnoText("SimPhone: fork"));
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    closeInheritedFds();
    execv(args[0], args.data());
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 returns 3; a death by SIGKILL, signal 9, returns 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The value of "key": <number> in a flat JSON text, or -1.
long jsonNumber(const std::string& text, const std::string& key) {
  // A plain text search that takes the first occurrence of the quoted key, then the first colon
  // after it. For `{"tcp_port": 4021}` strtol skips the blank and stops at the brace, giving 4021.
  auto at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return -1;
  at = text.find(':', at);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + 1, nullptr, 10);
}

}  // namespace

std::string SimPhone::sourceDir() { return LUMENBOX_SOURCE_DIR; }
std::string SimPhone::simDir() { return sourceDir() + "/tests/sim"; }

SimPhone::SimPhone(std::string scenario, bool tcp) {
  SimOptions o;
  o.scenario = std::move(scenario);
  o.tcp = tcp;
  start(std::move(o));
}

SimPhone::SimPhone(SimOptions options) { start(std::move(options)); }

void SimPhone::start(SimOptions options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumenbox-sim-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so `tmpl` holds the real name only after this
  // call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(errnoText("SimPhone: mkdtemp"));
  dir_ = tmpl;
  socket_ = dir_ + "/usbmuxd";
  state_ = dir_ + "/state";
  // Written before the fork, so the files are in place when the simulator starts.
  for (auto& [rel, content] : options.files) writeFileAt(path(rel), content);

  std::string scenarioArg = options.scenario;
  // Text that starts with a brace is the scenario itself and goes into a file; anything else is
  // passed on unchanged.
  if (trimLeft(options.scenario).starts_with('{')) {
    scenarioArg = dir_ + "/scenario.json";
    writeFileAt(scenarioArg, options.scenario);
  }

  std::vector<std::string> argv = {kPython, simDir() + "/phonesim.py", "--scenario", scenarioArg,
                                   "--socket", socket_, "--state-dir", state_};
  if (options.tcp) {
    argv.push_back("--tcp-port");
    argv.push_back("0");
  }
  for (auto& a : options.extraArgs) argv.push_back(a);

  int fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile. A stray copy
  // of the write end would hide the end of file when the simulator dies. The dup2 onto descriptor
  // 1 clears the flag for the simulator's own copy.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("SimPhone: pipe"));
  const std::string errPath = dir_ + "/sim.stderr";
  std::vector<char*> args;  // made before fork (see runToFiles)
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error(errnoText("SimPhone: fork"));
  }
  if (pid_ == 0) {
#ifdef __linux__
    // The simulator must not outlive a test binary that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come. A changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(1);
#endif
    dup2(fds[1], 1);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (e >= 0) dup2(e, 2);
    closeInheritedFds();
    execv(args[0], args.data());
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 as soon as the child exits, so an early
  // crash ends the wait below without using up the timeout.
  close(fds[1]);
  stdoutFd_ = fds[0];

  // Wait for the READY line.
  std::string got;
  // One deadline covers the whole wait: each poll gets only the time left, however many pieces the
  // output arrives in.
  const auto deadline = Clock::now() + options.startTimeout;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{stdoutFd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // Timeout, end of file and a different first line all end up here. The child is stopped first so
  // that its stderr file is complete when read. The directory is removed here because a
  // constructor that throws never gets its destructor run.
  if (got.rfind("READY\n", 0) != 0) {
    stop();
    std::string err = readFile(errPath);
    std::error_code ec;
    if (!std::getenv("LUMENBOX_SIM_KEEP")) fs::remove_all(dir_, ec);
    throw std::runtime_error("SimPhone: the simulator did not become ready (stdout: \"" + got + "\")\n" + err);
  }
  // The port was requested as 0, so the number is looked up in the simulator's own phones.json,
  // after READY.
  if (options.tcp) tcpPort_ = static_cast<int>(jsonNumber(phonesJson(), "tcp_port"));
}

SimPhone::~SimPhone() {
  stop();
  if (!dir_.empty() && !std::getenv("LUMENBOX_SIM_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool SimPhone::running() const {
  if (pid_ <= 0) return false;
  // WNOHANG makes waitpid return 0 while the child still runs; its pid or an error both count as
  // not running.
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

void SimPhone::stop() {
  if (pid_ > 0) {
    // SIGTERM, and SIGKILL when it has not ended 5 s later; the pidfd
    // becomes readable when it ends.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    pollfd p{pfd, POLLIN, 0};
    int r = 0;
    if (pfd >= 0) {
      do {
        r = poll(&p, 1, 5000);
      } while (r < 0 && errno == EINTR);
      close(pfd);
    }
    // Zero or less means the 5 s passed, poll failed, or no pidfd could be opened. In the last
    // case SIGKILL follows SIGTERM without a wait.
    if (r <= 0) kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing the pid, like the descriptor below, lets the destructor call stop() again after a
    // test has already done so.
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
}

std::string SimPhone::path(std::string_view relative) const { return dir_ + "/" + std::string(relative); }

void SimPhone::writeFile(std::string_view relative, std::string_view content) const {
  writeFileAt(path(relative), content);
}

// A missing file reads as an empty string and does not throw.
std::string SimPhone::readFile(const std::string& p) const {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reads the whole log afresh on every call, so the result covers everything since the simulator
// started. No log file yet means an empty list.
std::vector<std::string> SimPhone::events() const {
  std::vector<std::string> out;
  std::ifstream f(state_ + "/events.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    // A line still being written has no newline yet: getline hands it out
    // with the end-of-file flag set. It is read on the next call.
    if (f.eof()) break;
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> SimPhone::events(std::string_view name, std::string_view contains) const {
  // Matches the log's exact spacing, as in `"event": "afc.request"`. The closing quote keeps a
  // name from matching a longer one that starts the same way.
  const std::string key = "\"event\": \"" + std::string(name) + "\"";
  std::vector<std::string> out;
  for (auto& line : events()) {
    if (line.find(key) == std::string::npos) continue;
    if (!contains.empty() && line.find(contains) == std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

bool SimPhone::waitForEvent(std::string_view name, std::chrono::milliseconds timeout,
                            std::string_view contains) const {
  return waitForEvents(name, 1, timeout, contains);
}

bool SimPhone::waitForEvents(std::string_view name, size_t count, std::chrono::milliseconds timeout,
                             std::string_view contains) const {
  // The count includes events logged before the call, so an earlier match satisfies the wait at
  // once. To wait for one more after two matches, pass 3.
  return lumen::testing::waitUntil([&] { return events(name, contains).size() >= count; }, timeout, state_);
}

std::string SimPhone::phonesJson() const { return readFile(state_ + "/phones.json"); }

std::string SimPhone::control(std::string_view jsonCommand) const {
  const std::string sockPath = state_ + "/control.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(errnoText("SimPhone: socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which is copied along below. On Linux the field
  // has 108 bytes, so 107 characters fit and 108 are refused.
  if (sockPath.size() >= sizeof addr.sun_path) {
    close(fd);
    throw std::runtime_error("SimPhone: control socket path too long: " + sockPath);
  }
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may change errno.
    std::string e = errnoText("SimPhone: connect " + sockPath);
    close(fd);
    throw std::runtime_error(e);
  }
  std::string msg(jsonCommand);
  msg.push_back('\n');
  size_t off = 0;
  while (off < msg.size()) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a vanished
    // simulator into an error return, where SIGPIPE would kill the test binary.
    ssize_t n = send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw std::runtime_error(errnoText("SimPhone: control send"));
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  // A reply ends at its first newline or when the peer closes. Whatever follows the newline is
  // dropped, and an empty reply throws.
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  if (reply.empty()) throw std::runtime_error("SimPhone: no reply on the control channel");
  return reply;
}

// The udid is pasted into the JSON without escaping, so it must contain no quotes or backslashes.
// The call returns once a reply line has arrived.
void SimPhone::attach(std::string_view udid) const {
  control(R"({"cmd": "attach", "udid": ")" + std::string(udid) + "\"}");
}

void SimPhone::detach(std::string_view udid) const {
  control(R"({"cmd": "detach", "udid": ")" + std::string(udid) + "\"}");
}

std::string SimPhone::buildRoll(const std::string& outDir, const std::vector<std::string>& args) {
  fs::create_directories(outDir);
  std::vector<std::string> argv = {kPython, simDir() + "/build_roll.py", "--out", outDir};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = outDir + "/.build_roll.log";
  int rc = runToFiles(argv, "/dev/null", log);
  std::ifstream f(outDir + "/.roll.json", std::ios::binary);
  std::ostringstream manifest;
  manifest << f.rdbuf();
  // An empty manifest counts as failure even with exit status 0. On failure the log stays on disk
  // and its text goes into the exception.
  if (rc != 0 || manifest.str().empty()) {
    std::ifstream l(log);
    std::ostringstream err;
    err << l.rdbuf();
    throw std::runtime_error("SimPhone: build_roll.py failed (" + std::to_string(rc) + "): " + err.str());
  }
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing away a finished roll.
  fs::remove(log, ec);
  return manifest.str();
}

// The roll is built inside the simulator's own directory and is removed together with it.
std::string SimPhone::buildRollHere(std::string_view relativeDir, const std::vector<std::string>& args) const {
  return buildRoll(path(relativeDir), args);
}

}  // namespace lumenbox::sim
