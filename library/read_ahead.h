// A device that reads the files of a run one after another can be told which
// files come next, so that their requests go out while the current file's
// data still arrives and the link never waits between files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumen {

// One file a later download will read from its start.
struct readAheadFile {
  std::string path;  // as the download names it
  int64_t size = 0;  // the listed size; 0 or less: unknown
};

class fileReadAhead {
 public:
  virtual ~fileReadAhead() = default;
  // The files the next downloads will read, in order, each from offset 0;
  // the first is normally the very next download. Files announced before
  // and missing now are given up. A download of any other file, or from
  // another offset, still works as always; it only gains nothing.
  virtual void readAhead(const std::vector<readAheadFile>& files) = 0;
};

}  // namespace lumen
