// Atomic state-file writes and small bounded reads.
#include "frame/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "frame/folders.h"
#include "frame/format.h"

namespace lumen {
namespace {

// Replaces a file in one step: the contents go to a fresh temporary name, are synced, and only
// then are renamed over the target, so whoever opens the target finds the old file or the new one,
// not a half-written one. The single-buffer form runs through the piecewise form, so both share
// one error path. Directory creation and bounded reads stand apart from this. The counter is the
// only state calls share; together with the pid it gives concurrent writers different temporary
// names.
std::atomic<uint64_t> tmpCounter{0};

Result<> writeAllTo(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(newError(errnoText(errno)));
    // A write may take fewer bytes than offered: if the first call takes 4 of 10, the next starts
    // at offset 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace

const Error& errAtomicRename() {
  static const Error e = fixedError("rename failed");
  return e;
}

Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomicPieces(path, [data](const pieceWriter& write) { return write(data); }, mode);
}

Result<> writeFileAtomicPieces(const std::string& path, const std::function<Result<>(const pieceWriter&)>& produce,
                               mode_t mode) {
  std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), ++tmpCounter);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(errorf("open {}: {}", tmp, errnoText(errno)));
  auto w = produce([fd](std::string_view piece) { return writeAllTo(fd, piece); });
  // Synced before the rename, so the target name does not come to point at contents that are still
  // unwritten. Skipped once producing has failed, which keeps the first error.
  if (w && ::fsync(fd) != 0) w = fail(newError(errnoText(errno)));
  if (::close(fd) != 0 && w) w = fail(newError(errnoText(errno)));
  if (!w) {
    ::unlink(tmp.c_str());
    return fail(wrap(w.error(), "write " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrapText(errAtomicRename(), fmt::format("rename {} {}: {}", tmp, path, errnoText(e))));
  }
  // Make the rename itself durable.
  int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Result<> makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(errorf("mkdir {}: not a directory", dir));
  }
  // Parents come first: for a/b/c with only a present, the recursion stops at a, then a/b and
  // a/b/c are created in turn.
  TRY(makeDirs(dirName(dir), mode));
  // EEXIST is accepted because another process or thread may create the folder between the stat
  // and this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errorf("mkdir {}: {}", dir, errnoText(errno)));
  }
  return ok();
}

Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysErrorf(errno, "open " + path));
  return readFdLimited(fd, path, limit);
}

Result<std::string> readFdLimited(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(sysErrorf(e, "read " + path));
    }
    if (n == 0) break;
    // Tested before appending, so the result never grows past the limit. With a limit of 100,
    // reads of 60 and 40 bytes pass and one more byte fails the whole read.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail(errorf("read {}: file larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace lumen
