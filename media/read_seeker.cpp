// The in-memory and local-file seekable readers and the exact range read.
#include "media/read_seeker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/errcode.h"

namespace lumen {

// Gives memory and local files the same seek and read behaviour: reads may be short, and the end
// arrives as an error with zero bytes. The exact range read seeks once, then loops over such reads
// until its buffer is full.
Result<int64_t> seekTarget(int64_t pos, int64_t size, int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case seekStart: base = 0; break;
    case seekCurrent: base = pos; break;
    case seekEnd: base = size; break;
    default: return fail(newError("bad whence"));
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return fail(newError("position out of range"));
  if (target < 0) return fail(newError("negative position"));
  return target;
}

readOutcome memReadSeeker::Read(std::span<uint8_t> buf) {
  int64_t size = static_cast<int64_t>(data_.size());
  // This also covers positions past the end, where the subtraction below would go negative.
  if (pos_ >= size) return {0, errEndOfFile()};
  if (buf.empty()) return {};
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return {n, Error()};
}

Result<int64_t> memReadSeeker::Seek(int64_t offset, int whence) {
  // TRY leaves before the assignment on failure, so a refused seek keeps the old position.
  pos_ = TRY(seekTarget(pos_, static_cast<int64_t>(data_.size()), offset, whence));
  return pos_;
}

Result<std::unique_ptr<fileReadSeeker>> fileReadSeeker::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<fileReadSeeker>(new fileReadSeeker(fd));
}

fileReadSeeker::~fileReadSeeker() { ::close(fd_); }

readOutcome fileReadSeeker::Read(std::span<uint8_t> buf) {
  // A zero-length read returns 0, which would be mistaken for the end of the file.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, errEndOfFile()};
    if (errno != EINTR) return {0, errorf("read: {}", std::strerror(errno))};
  }
}

Result<int64_t> fileReadSeeker::Seek(int64_t offset, int whence) {
  if (whence != seekStart && whence != seekCurrent && whence != seekEnd) return fail(newError("bad whence"));
  off_t r = ::lseek(fd_, offset, whence == seekStart ? SEEK_SET : whence == seekCurrent ? SEEK_CUR : SEEK_END);
  // With whence already checked, EINVAL here is taken to mean a position before the start.
  if (r < 0) return fail(errno == EINVAL ? newError("negative position") : errorf("seek: {}", std::strerror(errno)));
  return static_cast<int64_t>(r);
}

Result<int64_t> fileReadSeeker::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errorf("stat: {}", std::strerror(errno)));
  return static_cast<int64_t>(st.st_size);
}

Result<Bytes> readAtSeeker(readSeeker& r, int64_t offset, int64_t n) {
  if (offset < 0 || n < 0) return fail(newError("negative read range"));
  TRY(r.Seek(offset, seekStart));
  Bytes out(static_cast<size_t>(n));
  size_t got = 0;
  while (got < out.size()) {
    auto [k, err] = r.Read(std::span<uint8_t>(out).subspan(got));
    // Bytes count before the error is looked at, so a final read that brings both the last bytes
    // and end of file still succeeds.
    got += k;
    if (got == out.size()) break;
    if (err) {
      if (is(err, errEndOfFile())) return fail(wrapText(err, "unexpected end of file"));
      return fail(err);
    }
    // Zero bytes without an error would otherwise repeat this loop forever.
    if (k == 0) return fail(newError("unexpected end of file"));
  }
  return out;
}

}  // namespace lumen
