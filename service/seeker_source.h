// A seekable reader (a phone video stream, a fast-start view, a patched
// file) served as content with ranges: the size comes from seeking to the
// end, and a read at another place than the last one ended seeks first, so
// sequential serving never seeks.
#pragma once

#include <cstdint>

#include "media/read_seeker.h"
#include "service/serve_content.h"

namespace lumen {

class seekerSource final : public contentSource {
 public:
  // Seeks to the end for the size; that seek's error is returned.
  static Result<seekerSource> over(readSeeker& rs);
  int64_t size() const override { return size_; }
  Result<size_t> readAt(int64_t off, char* buf, size_t n) override;

 private:
  seekerSource(readSeeker& rs, int64_t size) : rs_(rs), size_(size) {}
  readSeeker& rs_;
  int64_t size_;
  int64_t pos_ = -1;  // where the reader stands; -1: unknown
};

}  // namespace lumen
