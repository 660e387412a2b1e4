// Byte streams over sockets. A Stream has absolute read and write deadlines
// read from an injectable Clock, an optional Context that unblocks it when
// cancelled, and a close() that any thread may call to wake blocked calls.
// TLS (protocol/) implements the same interface over the same descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"

namespace lumen {

const Error& errTimeout();        // "i/o timeout"
const Error& errClosed();         // "use of closed network connection"
const Error& errEOF();            // "EOF": the peer closed before any byte
const Error& errUnexpectedEOF();  // "unexpected EOF": the peer closed mid-message
const Error& errConnReset();      // the peer reset the connection (ECONNRESET)
const Error& errConnRefused();    // nothing listens there (ECONNREFUSED)
const Error& errConnAborted();    // the connection was aborted (ECONNABORTED, EPIPE)

// A failed system call on a socket, "<op>: <errno text>", that equals the
// fixed error of its errno above where there is one, so callers classify
// it by identity.
Error socketError(std::string_view op, int errnum);

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte; 0 means the peer closed the stream.
  virtual Result<size_t> readSome(std::span<uint8_t> buf) = 0;
  virtual Result<> writeAll(std::span<const uint8_t> buf) = 0;
  // Shuts the stream down; blocked calls on other threads return errClosed.
  virtual void close() = 0;
  virtual bool closed() const = 0;
  virtual int fd() const = 0;

  // Absolute deadlines on the stream's clock; nullopt means none.
  virtual void setReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void setWriteDeadline(std::optional<TimePoint> t) = 0;
  void setDeadline(std::optional<TimePoint> t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  // Deadline `d` from now, or none for a zero duration.
  void setTimeout(Duration d);
  // A context whose end fails every blocked and later call with its reason.
  virtual void setContext(Context ctx) = 0;
  virtual Clock& clock() const = 0;

  // Fills buf entirely: errEOF when the peer closed before the first byte,
  // errUnexpectedEOF when it closed after some.
  Result<> readFull(std::span<uint8_t> buf);
  Result<> writeAll(std::string_view s) {
    return writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT), the context ends,
// the deadline passes or `closedFlag` is set. Shared by socket and TLS streams.
Result<> waitFd(int fd, short events, const Context& ctx, std::optional<TimePoint> deadline, Clock& clock,
                const std::atomic<bool>& closedFlag);

// A plain socket. The descriptor is non-blocking and is closed only by the
// destructor, so a concurrent close() cannot make another call touch a
// reused descriptor.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd, Clock& clock = systemClock());
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Result<size_t> readSome(std::span<uint8_t> buf) override;
  using Stream::writeAll;
  Result<> writeAll(std::span<const uint8_t> buf) override;
  void close() override;
  bool closed() const override { return closed_.load(); }
  int fd() const override { return fd_; }
  void setReadDeadline(std::optional<TimePoint> t) override;
  void setWriteDeadline(std::optional<TimePoint> t) override;
  void setContext(Context ctx) override;
  Clock& clock() const override { return clock_; }

  // Waits for readability/writability honouring this stream's deadlines,
  // context and close flag; for layers (TLS) that drive the descriptor.
  Result<> waitReadable();
  Result<> waitWritable();
  const std::atomic<bool>& closedFlag() const { return closed_; }

  // SO_RCVBUF; best effort.
  void setRecvBuffer(int bytes);

 private:
  int fd_;
  Clock& clock_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // guards the deadlines and the context
  std::optional<TimePoint> readDeadline_, writeDeadline_;
  Context ctx_ = Context::background();
};

// Dials a Unix-domain socket; `timeout` bounds the connect.
Result<std::unique_ptr<SocketStream>> dialUnix(const std::string& path, const Context& ctx, Duration timeout,
                                               Clock& clock = systemClock());
// Dials host:port over TCP (IPv4 or IPv6 literal, or a name resolved once).
Result<std::unique_ptr<SocketStream>> dialTCP(const std::string& host, uint16_t port, const Context& ctx,
                                              Duration timeout, Clock& clock = systemClock());
// Connects an already created socket to `addr` without blocking past the timeout.
Result<std::unique_ptr<SocketStream>> dialAddr(int family, const void* addr, unsigned addrLen, const Context& ctx,
                                               Duration timeout, Clock& clock);

}  // namespace lumen
