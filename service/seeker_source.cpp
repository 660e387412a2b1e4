#include "service/seeker_source.h"

#include <span>

#include "frame/errcode.h"

namespace lumen {

Result<seekerSource> seekerSource::over(readSeeker& rs) {
  int64_t size = TRY(rs.Seek(0, seekEnd));
  return seekerSource(rs, size);
}

Result<size_t> seekerSource::readAt(int64_t off, char* buf, size_t n) {
  if (off >= size_ || n == 0) return size_t(0);
  if (off != pos_) {
    pos_ = -1;
    pos_ = TRY(rs_.Seek(off, seekStart));
  }
  readOutcome got = rs_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
  pos_ += int64_t(got.n);
  // Bytes delivered with an error are served first; the error comes back
  // with the next read, which delivers nothing.
  if (got.n > 0) return got.n;
  if (!got.err || is(got.err, errEndOfFile())) return size_t(0);
  return fail(got.err);
}

}  // namespace lumen
