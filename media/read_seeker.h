// readSeeker: the seekable byte source that the movie readers, the poster
// decoder and the playback streams share. Read fills part or all of a
// buffer and reports the count together with an error (end of file is the
// fixed errEndOfFile()), so a reader can hand over bytes and a failure in
// one call; Seek moves the position the usual three ways.
//
// memReadSeeker serves bytes held in memory and fileReadSeeker a local file;
// readAtSeeker reads an exact range from any of them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame/error.h"

namespace lumen {

using Bytes = std::vector<uint8_t>;

// What one Read delivered: n bytes, and an error (errEndOfFile() at the end).
struct readOutcome {
  size_t n = 0;
  Error err;
};

enum : int { seekStart = 0, seekCurrent = 1, seekEnd = 2 };

class readSeeker {
 public:
  virtual ~readSeeker() = default;
  virtual readOutcome Read(std::span<uint8_t> buf) = 0;
  // whence: seekStart, seekCurrent or seekEnd; returns the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// The new position of a seek over a source of `size` bytes at `pos`:
// "bad whence" and "negative position" as errors, positions past the end
// allowed.
Result<int64_t> seekTarget(int64_t pos, int64_t size, int64_t offset, int whence);

// Bytes in memory; the view must outlive the reader unless it owns them.
class memReadSeeker final : public readSeeker {
 public:
  explicit memReadSeeker(std::span<const uint8_t> data) : data_(data) {}
  explicit memReadSeeker(Bytes owned) : owned_(std::move(owned)), data_(owned_) {}
  readOutcome Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  Bytes owned_;
  std::span<const uint8_t> data_;
  int64_t pos_ = 0;
};

// A local file opened for reading.
class fileReadSeeker final : public readSeeker {
 public:
  static Result<std::unique_ptr<fileReadSeeker>> open(const std::string& path);
  ~fileReadSeeker() override;
  fileReadSeeker(const fileReadSeeker&) = delete;
  fileReadSeeker& operator=(const fileReadSeeker&) = delete;

  readOutcome Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<int64_t> size() const;

 private:
  explicit fileReadSeeker(int fd) : fd_(fd) {}
  int fd_;
};

// Seeks to `offset` from the start and reads exactly `n` bytes; an early end
// of file is an error ("unexpected end of file"). `n` must already be
// bounded by the caller: this allocates it.
Result<Bytes> readAtSeeker(readSeeker& r, int64_t offset, int64_t n);

}  // namespace lumen
