// Process-wide AFC tuning from the environment (read chunk, receive buffer,
// stat pipeline size) and the receive-buffer sizing of network connections.
#include <cxxabi.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "frame/numbers.h"
#include "frame/debuglog.h"
#include "frame/format.h"
#include "protocol/afc.h"

namespace lumen {
namespace {

// Reads the AFC settings from environment variables the first time they are asked for and keeps
// them in plain globals for the life of the process. Raw text goes through parseRange, which
// refuses a bad value instead of clamping it, so the default stands and a debug line reports any
// text that was not blank. The accessors pass through std::call_once before they read, which
// orders the write before the read without a lock. Separately, setReadBuffer applies a size to a
// connection once underlyingTCPConn has found a TCP socket beneath it.
constexpr int64_t kDefaultReadChunk = 4 * afcMiB;
constexpr int kDefaultPipeline = 24;
constexpr int64_t kMaxChunkMB = 32;
constexpr int64_t kMinRcvKB = 16, kMaxRcvKB = 65536;
constexpr int kMaxPipeline = 96;

std::once_flag tuningOnce;
int64_t readChunkBytes = kDefaultReadChunk;
// Zero means no size was asked for; setReadBuffer returns at once when given it, so the socket
// keeps its current buffer.
int64_t recvBufBytes = 0;

std::once_flag pipelineOnce;
int pipelineSize = kDefaultPipeline;

// Both bounds are inclusive: with 1..32, "32" passes, while "33", "0" and blank text all give
// nullopt.
std::optional<int64_t> parseRange(std::string_view raw, int64_t lo, int64_t hi) {
  std::string t = trimSpace(raw);
  if (t.empty()) return std::nullopt;
  auto v = parseInteger<int64_t>(t);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string typeName(const Stream& s) {
  const char* mangled = typeid(s).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  // __cxa_demangle returns malloc'd memory, so the text is copied into out before it is freed;
  // free accepts the null of a failed call.
  std::free(d);
  return "*" + out;
}

}  // namespace

std::optional<int64_t> parseAFCReadChunkMB(std::string_view raw) { return parseRange(raw, 1, kMaxChunkMB); }
std::optional<int64_t> parseAFCRecvBufKB(std::string_view raw) { return parseRange(raw, kMinRcvKB, kMaxRcvKB); }
std::optional<int> parseAFCPipeline(std::string_view raw) {
  auto v = parseRange(raw, 1, kMaxPipeline);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

void initAFCTuning() {
  std::call_once(tuningOnce, [] {
    const std::string chunk = envValue("LUMENBOX_AFC_READ_CHUNK");
    if (auto v = parseAFCReadChunkMB(chunk)) {
      readChunkBytes = *v * afcMiB;
      Debugf("AFC: read chunk = {} MB (from {})", *v, "LUMENBOX_AFC_READ_CHUNK");
    } else if (!trimSpace(chunk).empty()) {
      Debugf("AFC: ignoring {}={} (want an integer 1..{}, in MB)", "LUMENBOX_AFC_READ_CHUNK", quote(chunk),
             kMaxChunkMB);
    }
    const std::string rcv = envValue("LUMENBOX_AFC_RCVBUF");
    if (auto v = parseAFCRecvBufKB(rcv)) {
      recvBufBytes = *v * 1024;
      Debugf("AFC: receive buffer = {} KB (from {})", *v, "LUMENBOX_AFC_RCVBUF");
    } else if (!trimSpace(rcv).empty()) {
      Debugf("AFC: ignoring {}={} (want an integer {}..{}, in KB)", "LUMENBOX_AFC_RCVBUF", quote(rcv), kMinRcvKB,
             kMaxRcvKB);
    }
  });
}

int64_t afcDefaultReadChunk() {
  initAFCTuning();
  return readChunkBytes;
}

int64_t afcRecvBufferBytes() {
  initAFCTuning();
  return recvBufBytes;
}

// Has its own once flag, so asking for the pipeline size does not read the two buffer settings. A
// size of 1 is accepted but not logged.
int afcPipelineSize() {
  std::call_once(pipelineOnce, [] {
    const std::string raw = envValue("LUMENBOX_AFC_PIPELINE");
    if (auto v = parseAFCPipeline(raw)) {
      pipelineSize = *v;
    } else if (!trimSpace(raw).empty()) {
      Debugf("AFC: ignoring {}={} (want an integer 1..{})", "LUMENBOX_AFC_PIPELINE", quote(raw), kMaxPipeline);
    }
    if (pipelineSize >= 2) Debugf("AFC: stat pipeline = {} request(s) per write", pipelineSize);
  });
  return pipelineSize;
}

int underlyingTCPConn(Stream& s) {
  // A TLS layer runs on the same descriptor as the socket under it, so one
  // look at the descriptor sees through exactly that one level.
  const int fd = s.fd();
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // getsockname fails on a descriptor that is no socket, such as a pipe, and the family test below
  // drops Unix-domain sockets.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return -1;
  int type = 0;
  socklen_t tlen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) return -1;
  return fd;
}

void afcClient::setReadBuffer(int64_t bytes) {
  if (bytes <= 0 || !conn_) return;
  const int fd = underlyingTCPConn(*conn_);
  if (fd < 0) {
    Debugf("AFC: cannot tune the receive buffer on {}", typeName(*conn_));
    return;
  }
  // The socket option is an int, so a larger request is cut to 2147483647 instead of wrapping to a
  // negative size.
  const int v = static_cast<int>(std::min<int64_t>(bytes, INT32_MAX));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0) {
    Debugf("AFC: SetReadBuffer({}) failed: {}", bytes, errnoText(errno));
    return;
  }
  Debugf("AFC: receive buffer = {} KB", bytes / 1024);
}

}  // namespace lumen
