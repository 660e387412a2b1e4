// The window mode's single-instance lock. The holder keeps an exclusive
// flock on "window.lock" and listens on "window.sock" beside it (both
// private, in the user's runtime folder); a second launch that finds the
// lock taken connects to the socket to ask the holder to show its window.
// The window shell watches the socket once its event loop runs, so a launch
// during start-up is served as soon as the window exists.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "ui/window_shell.h"

namespace lumen {

namespace {

std::mutex lockMu;
std::string lockDirOverride;
int lockFd = -1;
int listenFd = -1;

std::string lockDir() {
  if (!lockDirOverride.empty()) return lockDirOverride;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') return joinPath(rt, "LumenBox");
  return appConfigDir();
}

bool fillAddress(sockaddr_un& sa, const std::string& path) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Tells the holder to show its window; a holder that does not listen is
// simply not asked.
void askHolderToShow(const std::string& sock) {
  sockaddr_un sa;
  if (!fillAddress(sa, sock)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char msg[] = "show\n";
    [[maybe_unused]] auto n = ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
  } else {
    Debugf("ui: cannot reach the running window: {}", errnoText(errno));
  }
  ::close(fd);
}

void listenForLaunches(const std::string& sock) {
  sockaddr_un sa;
  if (!fillAddress(sa, sock)) {
    Debugf("ui: the single-instance socket path is too long: {}", sock);
    return;
  }
  ::unlink(sock.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The socket is made private before anyone can connect.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 4) != 0) {
    Debugf("ui: cannot listen for second launches: {}", errnoText(errno));
    ::close(fd);
    return;
  }
  listenFd = fd;
}

}  // namespace

void setGUILockDir(const std::string& dir) {
  std::lock_guard lk(lockMu);
  lockDirOverride = dir;
}

bool takeSingleGUILock() {
  std::lock_guard lk(lockMu);
  if (lockFd >= 0) return true;
  const std::string dir = lockDir();
  if (dir.empty() || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) {
    Debugf("ui: no folder for the single-instance lock; running without it");
    return true;
  }
  const std::string path = joinPath(dir, "window.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Debugf("ui: cannot open the single-instance lock {}: {}", path, errnoText(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      askHolderToShow(joinPath(dir, "window.sock"));
      return false;
    }
    Debugf("ui: cannot take the single-instance lock: {}", errnoText(e));
    return true;
  }
  lockFd = fd;
  listenForLaunches(joinPath(dir, "window.sock"));
  return true;
}

void releaseSingleGUILock() {
  std::lock_guard lk(lockMu);
  if (listenFd >= 0) ::close(listenFd);
  if (lockFd >= 0) ::close(lockFd);
  listenFd = lockFd = -1;
}

// The listening socket for the window shell, or -1.
int guiLockListenFd() {
  std::lock_guard lk(lockMu);
  return listenFd;
}

}  // namespace lumen
