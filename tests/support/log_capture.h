// The debug log of one test, captured into a file the test reads back: in a
// private folder removed at the end, or in a folder the test already owns
// (so a wait that watches that folder wakes on every line).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "frame/debuglog.h"

namespace lumen::testing {

class logCapture {
 public:
  logCapture() {
    std::string t = (std::filesystem::temp_directory_path() / "test-log-XXXXXX").string();
    if (::mkdtemp(t.data())) {
      dir_ = t;
      owned_ = true;
    }
    start();
  }
  explicit logCapture(std::string folder) : dir_(std::move(folder)) { start(); }
  ~logCapture() {
    StopDebugLog();
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  const std::string& path() const { return path_; }
  // The log's whole text so far.
  std::string text() const {
    std::ifstream f(path_);
    std::ostringstream out;
    out << f.rdbuf();
    return out.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream f(path_);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // The lines that contain `part`.
  std::vector<std::string> grep(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool has(const std::string& part) const { return !grep(part).empty(); }

 private:
  void start() {
    path_ = dir_ + "/debug.log";
    EXPECT_TRUE(StartDebugLog(path_));
  }

  std::string dir_, path_;
  bool owned_ = false;
};

}  // namespace lumen::testing
