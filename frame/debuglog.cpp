// Debug-log state under one lock: the open file, the tee to standard error
// and the path; the on switch is an atomic read without the lock.
#include "frame/debuglog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "frame/folders.h"
#include "frame/format.h"
#include "frame/own_file.h"
#include "frame/statefile.h"
#include "frame/version.h"

namespace lumen {

namespace detail {
std::atomic<bool> debugOn{false};
}

namespace {

std::mutex logMu;
int logFd = -1;
bool teeStderr = false;
std::string logPath;

std::string localStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms);
}

void writeAllFd(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write is dropped on purpose
    done += static_cast<size_t>(n);
  }
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string commandLine() {
  auto raw = readFileLimited("/proc/self/cmdline", 1 << 20);
  if (!raw) return "[]";
  std::string out = "[";
  std::string& s = *raw;
  size_t start = 0;
  bool first = true;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    if (!first) out += ' ';
    out.append(s, start, end - start);
    first = false;
    start = end + 1;
  }
  return out + "]";
}

std::string systemName() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown/unknown";
  std::string sys = u.sysname, mach = u.machine;
  for (auto& c : sys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sys + "/" + mach;
}

// Opens the log at its default place (beside the program, or the temporary
// folder others can write): only a regular file, never through a link
// planted at its name (nor blocking on a FIFO there), created private, since
// the log holds device names and paths.
Result<int> openPrivateLog(const std::string& path) {
  return openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

// Opens the log at the path the user gave: whatever is there is the user's
// choice (a link, "/dev/stderr", a FIFO someone reads), so links are
// followed; a new file is still created private, and a FIFO nobody reads
// fails at once instead of hanging the start.
Result<int> openChosenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    int e = errno;
    return fail(errorf("open {}: {}", path, errnoText(e)));
  }
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void detail::debugWrite(const std::source_location& loc, const std::string& msg) {
  std::string line = localStamp() + " ";
  if (loc.file_name() && *loc.file_name()) {
    line += baseName(loc.file_name()) + ":" + std::to_string(loc.line()) + " ";
  }
  line += msg;
  line += '\n';
  std::lock_guard lk(logMu);
  if (logFd < 0) return;
  writeAllFd(logFd, line);
  if (teeStderr) writeAllFd(2, line);
}

std::string defaultDebugLogPath() {
  std::string exe = executablePath();
  if (!exe.empty()) {
    std::string p = joinPath(dirName(exe), "drovelin-debug.log");
    if (auto fd = openPrivateLog(p)) {
      ::close(*fd);
      return p;
    }
  }
  std::string state = appStateDir();
  if (state.empty()) return "";
  return joinPath(state, "drovelin-debug.log");
}

Result<> StartDebugLog(const std::string& given) {
  std::unique_lock lk(logMu);
  if (logFd >= 0) return ok();
  std::string path = trimSpace(given);
  const bool chosen = !path.empty();
  bool fallback = false;
  if (path.empty()) {
    lk.unlock();
    path = defaultDebugLogPath();
    lk.lock();
    if (logFd >= 0) return ok();
    fallback = !path.empty() && dirName(path) == appStateDir();
    if (path.empty()) return fail(newError("cannot write the debug log: no folder for it"));
  }
  path = absPath(path);
  if (fallback) (void)makeDirs(dirName(path), 0700);  // a failure shows in the open below
  auto opened = chosen ? openChosenLog(path) : openPrivateLog(path);
  if (!opened) return fail(wrap(opened.error(), "cannot write the debug log " + path));
  const int fd = *opened;
  struct stat st{};
  teeStderr = ::fstat(2, &st) == 0 && S_ISCHR(st.st_mode);
  logFd = fd;
  logPath = path;
  detail::debugOn.store(true);
  lk.unlock();

  Debugf("================ Drovelin debug log ================");
  Debugf("version {}, g++ {}.{}.{}, system {}", kVersion, __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, systemName());
  std::string exe = executablePath();
  Debugf("program {}", exe.empty() ? "unknown" : exe);
  Debugf("args {}", commandLine());
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) Debugf("working dir {}", cwd);
  return ok();
}

void StopDebugLog() {
  std::lock_guard lk(logMu);
  if (logFd < 0) return;
  detail::debugOn.store(false);
  ::close(logFd);
  logFd = -1;
}

std::string DebugPath() {
  std::lock_guard lk(logMu);
  return logPath;
}

bool debugLogOn() { return detail::debugOn.load(); }

bool RecoverPanic(const std::string& label, const std::function<void()>& fn, const std::function<void()>& onPanic) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string stack;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; i++) {
      stack += syms[i];
      stack += '\n';
    }
    std::free(syms);
  }
  Debugf("PANIC in {}: {}", label, what);
  Debugf("PANIC stack in {}:\n{}", label, stack);
  if (onPanic) onPanic();
  return false;
}

}  // namespace lumen
