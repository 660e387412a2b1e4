// Small helpers shared by the backup tests: temporary folders, whole-file
// reads and writes, and running a real tool for its output.
#pragma once

#include <filesystem>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "frame/statefile.h"
#include "tests/frame/scoped_env.h"
#include "tests/support/process.h"

namespace lumen {

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Standard output of a test tool's command line, run by /bin/sh (tests
// only); `status` gets its exit status.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
  auto r = testing::runProcess({"/bin/sh", "-c", cmd});
  if (status) *status = r.status;
  return r.out;
}

// The tests' one temporary folder, with its path as a member.
struct tempDir {
  testing::tempDir dir;
  const std::string path = dir.path();
};

inline void writeText(const std::string& path, const std::string& text) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) (void)makeDirs(path.substr(0, slash));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool fileExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

inline int64_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace lumen

namespace lumen {

// A file of `size` deterministic pseudo-random bytes with modification time
// `mtimeSecs` (seconds since 1970; 0 leaves it alone).
inline void makeMediaFile(const std::string& path, size_t size, uint32_t seed, int64_t mtimeSecs = 0) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  writeText(path, data);
  if (mtimeSecs != 0) {
    struct timespec ts[2] = {{static_cast<time_t>(mtimeSecs), 0}, {static_cast<time_t>(mtimeSecs), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

// `diff -r` of two trees ignoring the journal and partial files; empty when
// the trees hold the same files with the same bytes.
inline std::string treeDiff(const std::string& a, const std::string& b) {
  return runCommand("diff -r -x .drovelin.json -x '*.part' -x '*.part.meta' " + shellQuote(a) + " " + shellQuote(b) +
                    " 2>&1");
}

}  // namespace lumen
