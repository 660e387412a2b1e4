// Small pieces the media benchmarks share: timing, running the real tools
// that make their fixtures (their messages go to the terminal), reading a
// file whole, and growing a movie to a test size without writing its bulk.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "media/mp4parse.h"

namespace lumen::bench {

using steady = std::chrono::steady_clock;

inline double since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// Runs a command and waits for it; its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs a command; its standard output.
inline std::string capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return out;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// The movie `src` grown to `size` bytes at `dst` with a hole in its media
// data: the movie box stays at the end and every sample keeps its offset.
inline bool grow(const std::string& src, const std::string& dst, int64_t size) {
  std::string f = readAll(src);
  auto boxes = splitBoxes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
  if (!boxes) return false;
  std::string head, moov;
  size_t pos = 0;
  int64_t mdatOff = -1;
  for (const auto& b : *boxes) {
    size_t end = static_cast<size_t>(b.payload.data() + b.payload.size() - reinterpret_cast<const uint8_t*>(f.data()));
    std::string whole = f.substr(pos, end - pos);
    if (b.typ == "moov") {
      moov = whole;
    } else {
      if (b.typ == "mdat") mdatOff = static_cast<int64_t>(head.size());
      head += whole;
    }
    pos = end;
  }
  if (mdatOff < 0 || moov.empty()) return false;
  int64_t mdatLen = size - static_cast<int64_t>(moov.size()) - mdatOff;
  if (mdatLen > 0xFFFFFFFFll) return false;
  head.replace(static_cast<size_t>(mdatOff), 4, be32(static_cast<uint32_t>(mdatLen)));
  { std::ofstream(dst, std::ios::binary) << head; }
  std::filesystem::resize_file(dst, static_cast<uintmax_t>(size - static_cast<int64_t>(moov.size())));
  std::ofstream(dst, std::ios::binary | std::ios::app) << moov;
  return true;
}

}  // namespace lumen::bench
