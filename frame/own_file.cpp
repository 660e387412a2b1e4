// Regular-file-only opens: O_NOFOLLOW against links, O_NONBLOCK so that a
// FIFO or a device at the name cannot hold the open, then fstat to refuse
// whatever is not a regular file before a byte is read or written.
#include "frame/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "frame/format.h"

namespace lumen {

const Error& errNotRegularFile() {
  static const Error e = fixedError("not a regular file");
  return e;
}

namespace {

Error notRegular(const std::string& path, const char* what) {
  return wrapText(errNotRegularFile(), fmt::format("{} is {}, not a regular file", path, what));
}

const char* describeMode(mode_t m) {
  if (S_ISLNK(m)) return "a symbolic link";
  if (S_ISDIR(m)) return "a folder";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISSOCK(m)) return "a socket";
  return "something else";
}

}  // namespace

Result<int> openRegularFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    struct stat st{};
    // ELOOP (a link), ENXIO (a FIFO without a reader) or EEXIST say what is
    // there only indirectly: name the thing itself.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(notRegular(path, describeMode(st.st_mode)));
    }
    return fail(errorf("open {}: {}", path, errnoText(e)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errorf("stat {}: {}", path, errnoText(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(notRegular(path, describeMode(st.st_mode)));
  }
  // Regular files never block; the flag is cleared so that writes behave as
  // the caller expects.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> readRegularFileLimited(const std::string& path, size_t limit) {
  int fd = TRY(openRegularFile(path, O_RDONLY));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(errorf("read {}: {}", path, errnoText(e)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail(errorf("read {}: file larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

nameKind kindAt(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? nameKind::missing : nameKind::unknown;
  return S_ISREG(st.st_mode) ? nameKind::regular : nameKind::other;
}

}  // namespace lumen
