// Test helpers for the SQLite reader: databases made by the sqlite3 program
// into a private folder, a read function over a local file, and sqlite3's
// own answer to a query.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../frame/scoped_env.h"
#include "library/sqlite_reader.h"
#include "tests/support/process.h"

namespace lumen::testing {

// Runs the sqlite3 program on `db` with `script` on its standard input and
// returns what it printed; a failure is recorded in the test.
inline std::string runSQLite(const std::string& db, const std::string& script, bool expectOK = true) {
  auto r = runProcess({"sqlite3", "-batch", db}, {.input = script});
  if (r.status < 0) ADD_FAILURE() << "cannot run sqlite3";
  std::string out = r.out + r.err;
  if (expectOK) {
    EXPECT_EQ(r.status, 0) << "sqlite3 failed: " << out.substr(0, 2000);
  }
  return out;
}

// Reads a local file at an offset, as the phone's file service would.
inline sqliteReadFn localReader(const std::string& path) {
  return [path](int64_t off, int len) -> Result<std::string> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(newError("cannot open " + path));
    std::string out(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::pread(fd, out.data() + got, out.size() - got, off + static_cast<off_t>(got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    out.resize(got);
    return out;
  };
}

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace lumen::testing
