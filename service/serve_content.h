// Serving the bytes of a seekable source with a name and a modification
// time: conditional requests (If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, If-Range), byte ranges (single, suffix, open-ended
// and several at once as multipart/byteranges), HEAD, and the content type
// from the name or the first bytes. The media routes and the in-process URL
// scheme share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "service/http_types.h"

namespace lumen {

class contentSource {
 public:
  virtual ~contentSource() = default;
  virtual int64_t size() const = 0;
  // Reads up to `n` bytes at `off`; 0 only at the end.
  virtual Result<size_t> readAt(int64_t off, char* buf, size_t n) = 0;
};

// A source over bytes held in memory.
class bytesSource final : public contentSource {
 public:
  explicit bytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t size() const override { return int64_t(bytes_.size()); }
  Result<size_t> readAt(int64_t off, char* buf, size_t n) override;

 private:
  std::string bytes_;
};

// A source over an open regular file (the descriptor is owned and closed).
class fileSource final : public contentSource {
 public:
  static Result<std::unique_ptr<fileSource>> open(const std::string& path);
  ~fileSource() override;
  int64_t size() const override { return size_; }
  Result<size_t> readAt(int64_t off, char* buf, size_t n) override;
  std::chrono::system_clock::time_point modTime() const { return mtime_; }

 private:
  fileSource(int fd, int64_t size, std::chrono::system_clock::time_point mtime) : fd_(fd), size_(size), mtime_(mtime) {}
  int fd_;
  int64_t size_;
  std::chrono::system_clock::time_point mtime_;
};

// A zero `modTime` means unknown (no Last-Modified, no date checks).
void serveContent(ResponseWriter& w, const Request& req, const std::string& name,
                  std::chrono::system_clock::time_point modTime, contentSource& src);

struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const byteRange&) const = default;
};
enum class rangeError { none, invalid, noOverlap };
// Parses a Range value against a size ("" gives no ranges).
std::vector<byteRange> parseRange(std::string_view value, int64_t size, rangeError& err);

// The MIME type of a file name's extension, or "".
std::string mimeByName(std::string_view name);
// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") and its parser (the three
// forms HTTP allows); nullopt when it does not parse.
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

}  // namespace lumen
