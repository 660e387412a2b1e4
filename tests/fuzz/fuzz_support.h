// Shared plumbing of the fuzz targets: feeding a fuzzer's bytes to a reader
// through a real socket (so the same stream code runs as with a phone), and
// through a real file (for readers that take a path).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "frame/stream.h"

namespace lumen::fuzz {

inline std::string_view asView(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A socket whose peer has sent `bytes` (as many as fit in the socket buffer)
// and then shut its sending side, so the reader meets end of stream after the
// bytes instead of waiting. The peer keeps reading nothing: requests the
// reader writes stay in the buffer.
class fedSocket {
 public:
  explicit fedSocket(std::string_view bytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    int size = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(sv[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(sv[1], SHUT_WR);
    peer_ = sv[1];
    stream = std::make_shared<SocketStream>(sv[0]);
  }
  ~fedSocket() {
    stream.reset();
    ::close(peer_);
  }
  fedSocket(const fedSocket&) = delete;
  fedSocket& operator=(const fedSocket&) = delete;

  std::shared_ptr<SocketStream> stream;

 private:
  int peer_ = -1;
};

// The path of this process's input file: one fixed name, so that readers
// pointed at it through the environment see the same setting every run.
inline const std::string& fedFilePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("LUMENBOX_FUZZ_TMP");
    return std::string(dir && *dir ? dir : "/dev/shm") + "/lumenbox-fuzz-" + std::to_string(getpid());
  }();
  return path;
}

// A file in memory-backed storage holding `bytes`, removed on destruction.
class fedFile {
 public:
  explicit fedFile(std::string_view bytes) {
    const std::string& tmpl = fedFilePath();
    int fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) std::abort();
      off += size_t(n);
    }
    ::close(fd);
    path = tmpl;
  }
  ~fedFile() { ::unlink(path.c_str()); }
  fedFile(const fedFile&) = delete;
  fedFile& operator=(const fedFile&) = delete;

  std::string path;
};

}  // namespace lumen::fuzz
