// File helpers of the converters (see file_io.h).
#include "media/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "frame/format.h"

namespace lumen {

namespace {

// The largest file the converters read whole: a photo or a thumbnail, never
// a video.
constexpr int64_t kMaxWholeFile = int64_t{1} << 30;

Error pathError(const char* op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, errnoText(err));
}

}  // namespace

Result<Bytes> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st{};
  // The open descriptor is examined, not the path, so the file checked is the file read. st starts
  // zeroed, so a failed fstat does not pass for a regular file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxWholeFile) {
    int e = errno;
    ::close(fd);
    return fail(S_ISREG(st.st_mode) ? errorf("read {}: file too large", path) : pathError("read", path, e ? e : EINVAL));
  }
  Bytes out;
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    // The limit is tested again because the file may have grown since fstat.
    if (static_cast<int64_t>(out.size()) + n > kMaxWholeFile) {
      ::close(fd);
      return fail(errorf("read {}: file too large", path));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Result<> writeWholeFile(const std::string& path, std::span<const uint8_t> data, int mode) {
  // A symbolic link at this name makes the open fail. The mode applies only to a newly created
  // file and is narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(pathError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return fail(pathError("close", path, errno));
  return ok();
}

Result<tempFolder> tempFolder::make(const std::string& prefix) {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  std::string tmpl = base + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's inside tmpl and creates the folder for its owner alone.
  if (!::mkdtemp(tmpl.data())) return fail(pathError("mkdtemp", tmpl, errno));
  tempFolder t;
  t.path_ = tmpl;
  return t;
}

tempFolder& tempFolder::operator=(tempFolder&& o) noexcept {
  if (this != &o) {
    this->~tempFolder();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

tempFolder::~tempFolder() {
  // An empty path marks a default or moved-from object, which owns no folder.
  if (path_.empty()) return;
  std::error_code ec;
  // Errors are dropped, since a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lumen
