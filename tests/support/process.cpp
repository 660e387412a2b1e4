/*
 * Starts programs with posix_spawnp, collects their output in unnamed files and waits for their
 * output or their end. The childProcess constructor sets up the descriptors, environment and
 * signals, then opens a pidfd that the waits can poll. The text waits read the whole output again
 * after each wake and leave the exit status uncollected. Only wait(), running() and the destructor
 * reap the program; the first two then set reaped_ and keep the status in status_. After that the
 * pid must not be used again, since the kernel may give it to another process.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#ifndef LUMENBOX_BINARY
#error "LUMENBOX_BINARY must name the built program"
#endif

extern char** environ;

namespace lumen::testing {

namespace {

using steady = std::chrono::steady_clock;

// An unnamed file in the temporary folder (the build's test-tmp under
// CTest): gone as soon as the last descriptor closes.
int unnamedFile() {
  const std::string dir = std::filesystem::temp_directory_path().string();
  // Not every filesystem supports O_TMPFILE; the fallback makes a named file and unlinks it at
  // once. O_CLOEXEC keeps the descriptor out of other programs the test starts.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = dir + "/lumenbox-proc-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("childProcess: no temporary file in " + dir);
  ::unlink(tmpl.c_str());
  return fd;
}

// Reads with pread at an offset of its own, because the program's output descriptor shares this
// one's file position. A plain read would move the place where the program writes next.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// The current environment with `changes` applied.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  // One entry per name, so a change replaces the inherited value instead of adding a second one.
  // The split is at the first '=': "A=x=y" sets A to "x=y", "A=" sets it to nothing, and "A"
  // removes it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& c : changes) {
    auto eq = c.find('=');
    if (eq == std::string::npos) {
      vars.erase(c);
    } else {
      vars[c.substr(0, eq)] = c.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

childProcess::childProcess(std::vector<std::string> argv, processOptions options) {
  if (argv.empty()) throw std::invalid_argument("childProcess: no program");
  outFd_ = unnamedFile();
  errFd_ = unnamedFile();
  int inFd = -1;
  // Takes precedence over input, whose bytes are then ignored.
  if (options.holdInputOpen) {
    int ends[2];
    // Without O_CLOEXEC the program would inherit the write end as well, and closing holdInFd_
    // would not end its input.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("childProcess: no pipe for the input");
    inFd = ends[0];
    holdInFd_ = ends[1];
  } else if (!options.input.empty()) {
    inFd = unnamedFile();
    // pwrite leaves the file position at 0, where the program starts to read; after a plain write
    // it would find itself at the end of the file.
    if (::pwrite(inFd, options.input.data(), options.input.size(), 0) != static_cast<ssize_t>(options.input.size()))
      throw std::runtime_error("childProcess: cannot write the input");
  }
  const std::vector<std::string> env = environment(options.env);
  // These hold pointers into argv and env, so both must stay alive and unchanged until the spawn
  // has returned.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the program
  // while the originals close.
  posix_spawn_file_actions_adddup2(&fa, outFd_, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd_, 2);
  // Takes effect before the program is executed, so a relative program path with a slash in it is
  // looked up from cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // The program starts with no signal blocked or ignored, whatever the
  // test's threads did to theirs.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A failed start does not throw: started() is false, and wait() returns at once with status -1.
  if (posix_spawnp(&pid_, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (inFd >= 0) ::close(inFd);
  // Pollable for the program's end (waitpid has no time limit of its own).
  if (pid_ > 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

childProcess::~childProcess() {
  // Killing alone would leave a zombie, so the loop also reaps, trying again when a signal
  // interrupts it.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidFd_ >= 0) ::close(pidFd_);
  if (holdInFd_ >= 0) ::close(holdInFd_);
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void childProcess::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string childProcess::out() const { return readAll(outFd_); }
std::string childProcess::err() const { return readAll(errFd_); }

bool childProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  // waitpid gives 0 while the program runs. Getting the pid back also reaps it, so the status has
  // to be stored now for a later wait().
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  reaped_ = true;
  status_ = exitStatus(st);
  return false;
}

bool childProcess::waitForText(int fd, const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout) const {
  const auto deadline = steady::now() + timeout;
  // Writes to the output file and the program's end wake the wait; the watch
  // is made before the first look, so no write between look and wait is lost.
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The file has no name, but this link still leads inotify to it.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (in >= 0) ::inotify_add_watch(in, self.c_str(), IN_MODIFY);
  bool found = false;
  for (;;) {
    if (pred(readAll(fd))) {
      found = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0 || ended()) {
      // Ended: it wrote all it will, so one last look decides.
      found = pred(readAll(fd));
      break;
    }
    // poll skips an entry whose descriptor is negative, so a missing inotify or pidfd needs no
    // case of its own.
    pollfd p[2] = {{in, POLLIN, 0}, {pidFd_, POLLIN, 0}};
    // Without inotify or a pidfd the wait looks again every 20 ms.
    const int slice = in >= 0 && pidFd_ >= 0 ? static_cast<int>(left) : 20;
    if (::poll(p, 2, std::min(slice, static_cast<int>(left))) > 0 && (p[0].revents & POLLIN)) {
      char buf[1024];
      // Empties the queue, or the next poll would return at once for old writes. The descriptor is
      // non-blocking, so the loop stops when nothing is left.
      while (::read(in, buf, sizeof buf) > 0) {
      }
    }
  }
  if (in >= 0) ::close(in);
  return found;
}

// Only looks and never reaps, so the exit status stays available to wait() and running().
bool childProcess::ended() const {
  if (pid_ <= 0 || reaped_) return true;
  if (pidFd_ >= 0) {
    pollfd p{pidFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  // WNOWAIT leaves the program to be reaped later. waitid also returns 0 when nothing has ended,
  // and si_pid then stays 0, hence the comparison.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool childProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitForText(outFd_, [text](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

bool childProcess::waitForOutputWhere(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout) const {
  return waitForText(outFd_, pred, timeout);
}

bool childProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitForText(errFd_, [text](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

processResult childProcess::wait(std::chrono::milliseconds timeout) {
  processResult r;
  if (pid_ > 0 && !reaped_) {
    const auto deadline = steady::now() + timeout;
    // The remaining time is worked out anew on each pass, so an interrupted poll does not extend
    // the limit. A program that outlives it is killed and reports 137.
    while (pidFd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
      if (left <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd p{pidFd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = exitStatus(st);
  }
  // A repeated call comes straight here and returns the stored status with the same output.
  r.status = status_;
  r.out = out();
  r.err = err();
  return r;
}

processResult runProcess(std::vector<std::string> argv, processOptions options, std::chrono::milliseconds timeout) {
  childProcess p(std::move(argv), std::move(options));
  return p.wait(timeout);
}

std::vector<std::string> lumenboxCommand(const std::string& log, std::vector<std::string> args) {
  std::vector<std::string> argv = {LUMENBOX_BINARY, "-log", log};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

processResult runLumenbox(const std::string& log, std::vector<std::string> args, processOptions options,
                          std::chrono::milliseconds timeout) {
  return runProcess(lumenboxCommand(log, std::move(args)), std::move(options), timeout);
}

std::vector<std::string> selfTestCommand(const std::string& filter) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Resolved here because /proc/self means whichever process opens it: started through another
  // program, the bare link would name that program.
  return {ec ? std::string("/proc/self/exe") : self.string(), "--gtest_filter=" + filter};
}

std::string readWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // For a file that did not open this inserts nothing and only sets the stream's fail state,
  // without an exception.
  s << f.rdbuf();
  return s.str();
}

}  // namespace lumen::testing
