// The desktop openers. A child is started by a short-lived intermediate
// process that exits at once, so the application is adopted by the system
// and nothing is left for this program to reap; the parent waits only for
// the intermediate process and learns through a close-on-exec pipe whether
// the program could be started.
#include "media/system_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "frame/errcode.h"
#include "frame/format.h"
#include "frame/look_path.h"
#include "media/child_process.h"

namespace lumen {

namespace {

// Starts argv[0] (found on the search path) with its arguments; returns once
// the program runs or could not be started.
Result<> startDetachedChild(const std::vector<std::string>& argv) {
  const std::string prog = lookPath(argv[0]);
  if (prog.empty()) return fail(errorf("{}: executable file not found in $PATH", argv[0]));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(errorf("fork: {}", errnoText(e)));
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(fds[0]);
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execv(prog.c_str(), args.data());
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
      ::_exit(127);
    }
    if (child < 0) {
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == sizeof childErr) return fail(errorf("exec {}: {}", prog, errnoText(childErr)));
  return ok();
}

// An absolute form of a path, so that no argument can read as an option.
std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

std::string fileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<> xdgOpen(const std::string& what) { return startDetachedChild({"xdg-open", what}); }

}  // namespace

Result<> openOSFile(const std::string& path) {
  if (auto r = xdgOpen(absolute(path)); !r) return fail(wrap(r.error(), "cannot launch the system default app"));
  return ok();
}

Result<> openOSURL(const std::string& address) {
  // Only addresses with a scheme: anything else would be taken for a path
  // or an option.
  auto colon = address.find(':');
  if (colon == std::string::npos || colon == 0 || address[0] == '-')
    return fail(wrap(errorf("not an address: {}", address), "cannot launch the system default app"));
  if (auto r = xdgOpen(address); !r) return fail(wrap(r.error(), "cannot launch the system default app"));
  return ok();
}

Result<> openOSReveal(const std::string& path) {
  const std::string abs = absolute(path);
  // The file manager's ShowItems call on the session bus; without a bus
  // tool or a session bus, the folder is opened instead.
  // The call answers at once (the file manager opens its window on its
  // own), so it is waited for, briefly.
  if (!lookPath("gdbus").empty() && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(3));
    toolRun r = runTool(ctx, {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                              "--object-path", "/org/freedesktop/FileManager1", "--method",
                              "org.freedesktop.FileManager1.ShowItems", "['" + fileURI(abs) + "']", ""});
    if (!r.err) return ok();
  }
  if (auto r = xdgOpen(std::filesystem::path(abs).parent_path().string()); !r)
    return fail(wrap(r.error(), "cannot reveal the file in the system file manager"));
  return ok();
}

Result<> openOSDir(const std::string& dir) {
  if (auto r = xdgOpen(absolute(dir)); !r)
    return fail(wrap(r.error(), "cannot open the folder with the system file manager"));
  return ok();
}

}  // namespace lumen
