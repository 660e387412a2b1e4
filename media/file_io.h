// Small file helpers for the converters: whole-file reads and writes and
// private temporary folders that remove themselves with their contents.
#pragma once

#include <span>
#include <string>

#include "frame/error.h"
#include "media/image.h"

namespace lumen {

Result<Bytes> readWholeFile(const std::string& path);
// Creates or truncates `path` with `mode` and writes `data`.
Result<> writeWholeFile(const std::string& path, std::span<const uint8_t> data, int mode);

// A new folder "<prefix>XXXXXX" in the system's temporary folder (TMPDIR,
// else /tmp), removed with everything in it when this object ends.
class tempFolder {
 public:
  static Result<tempFolder> make(const std::string& prefix);
  tempFolder() = default;
  tempFolder(tempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  tempFolder& operator=(tempFolder&& o) noexcept;
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
  ~tempFolder();
  const std::string& path() const { return path_; }
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace lumen
