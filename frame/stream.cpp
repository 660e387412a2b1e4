// Socket streams: non-blocking I/O waited on with poll(2) together with the
// context's eventfd, so deadlines, cancels and close() all wake a blocked call.
#include "frame/stream.h"

#include "frame/format.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumen {

// Connects sockets and moves bytes over them without letting a system call block: each operation
// is tried at once, and only when the kernel has nothing to give or no room does it go to waitFd,
// after which it is tried again. Deadlines and the context are copied under a mutex for each wait,
// while the closed flag is atomic and checked around every wait. The dial functions hand back a
// stream that owns its descriptor. Failures compare equal to the fixed errors here by node
// identity, which is why each is a single static object.
const Error& errTimeout() {
  static const Error e = fixedError("i/o timeout");
  return e;
}
const Error& errClosed() {
  static const Error e = fixedError("use of closed network connection");
  return e;
}
const Error& errEOF() {
  static const Error e = fixedError("EOF");
  return e;
}
const Error& errUnexpectedEOF() {
  static const Error e = fixedError("unexpected EOF");
  return e;
}

const Error& errConnReset() {
  static const Error e = fixedError("connection reset by peer");
  return e;
}
const Error& errConnRefused() {
  static const Error e = fixedError("connection refused");
  return e;
}
const Error& errConnAborted() {
  static const Error e = fixedError("connection aborted");
  return e;
}

namespace {

// Keeps the errno beside the text, so a message such as "read: ..." names the operation while the
// error can still be matched against a fixed one.
class socketErrorNode final : public errorNode {
 public:
  socketErrorNode(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}
  std::string text() const override { return text_; }
  bool equals(const errorNode* fixed) const override {
    if (fixed == this) return true;
    // Two errnos share one class: a write failing with EPIPE matches errConnAborted just as
    // ECONNABORTED does. An errno without a case matches only its own node.
    switch (errnum_) {
      case ECONNRESET: return fixed == errConnReset().node();
      case ECONNREFUSED: return fixed == errConnRefused().node();
      case ECONNABORTED:
      case EPIPE: return fixed == errConnAborted().node();
      case ETIMEDOUT: return fixed == errTimeout().node();
      default: return false;
    }
  }

 private:
  std::string text_;
  int errnum_;
};

}  // namespace

Error socketError(std::string_view op, int errnum) {
  return Error(std::make_shared<socketErrorNode>(fmt::format("{}: {}", op, errnoText(errnum)), errnum));
}

void Stream::setTimeout(Duration d) {
  if (d <= Duration::zero()) {
    setDeadline(std::nullopt);
  } else {
    setDeadline(clock().now() + d);
  }
}

// Loops because one read may return less than asked: an 8-byte buffer can fill as 3 and then 5. An
// empty buffer succeeds without reading, so it is not mistaken for the end of the stream.
Result<> Stream::readFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = TRY(readSome(buf.subspan(got)));
    if (n == 0) return fail(got == 0 ? errEOF() : errUnexpectedEOF());
    got += n;
  }
  return ok();
}

// Success means only that poll reported something on the descriptor, which includes an error or
// hang-up. The caller must repeat its own system call to learn the outcome.
Result<> waitFd(int fd, short events, const Context& ctx, std::optional<TimePoint> deadline, Clock& clock,
                const std::atomic<bool>& closedFlag) {
  int cfd = ctx.pollFd();
  for (;;) {
    if (closedFlag.load()) return fail(errClosed());
    if (Error e = ctx.err()) return fail(e);
    int timeoutMs = -1;
    if (deadline) {
      auto w = clock.realWait(*deadline);
      if (w <= Duration::zero()) return fail(errTimeout());
      // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop spin
      // until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(w).count();
      // A longer wait is split into rounds of at most a minute, which also keeps the value within
      // int; the remaining time is computed afresh each round.
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, 60'000));
    }
    // The context's own deadline also ends the wait, looked at once a second.
    if (ctx.deadline() && (timeoutMs < 0 || timeoutMs > 1000)) {
      auto w = ctx.clock().realWait(*ctx.deadline());
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(w).count();
      // The upper bound is 1000 ms when the caller gave no deadline, otherwise the wait computed
      // above. A context with 5000 ms left thus gives 1000 in the first case and 5000 against a
      // 60000 ms wait; one already past gives 0.
      timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, timeoutMs < 0 ? 1000 : timeoutMs));
    }
    pollfd pfds[2] = {{fd, events, 0}, {cfd, POLLIN, 0}};
    // The context's descriptor only wakes the call; its reason is read from ctx.err() at the top
    // of the next round. With a negative descriptor it is left out of the set.
    int n = ::poll(pfds, cfd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("poll: {}", errnoText(errno)));
    }
    // Looked at before revents, since the shutdown in close() itself makes the socket ready and
    // would otherwise pass for success.
    if (closedFlag.load()) return fail(errClosed());
    if (pfds[0].revents != 0) return ok();
  }
}

// Takes ownership of the descriptor, which the destructor closes.
SocketStream::SocketStream(int fd, Clock& clock) : fd_(fd), clock_(clock) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketStream::close() {
  // The flag is set before the shutdown, so a call woken by it already sees the stream as closed.
  // The exchange lets only the first of several callers shut the socket down.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void SocketStream::setReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
}

void SocketStream::setWriteDeadline(std::optional<TimePoint> t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
}

void SocketStream::setContext(Context ctx) {
  std::lock_guard lk(mu_);
  ctx_ = std::move(ctx);
}

Result<> SocketStream::waitReadable() {
  std::unique_lock lk(mu_);
  auto dl = readDeadline_;
  Context ctx = ctx_;
  // Released before waiting, so the setters do not block behind a long poll. A deadline or context
  // set meanwhile applies from the next wait on.
  lk.unlock();
  return waitFd(fd_, POLLIN, ctx, dl, clock_, closed_);
}

Result<> SocketStream::waitWritable() {
  std::unique_lock lk(mu_);
  auto dl = writeDeadline_;
  Context ctx = ctx_;
  lk.unlock();
  return waitFd(fd_, POLLOUT, ctx, dl, clock_, closed_);
}

Result<size_t> SocketStream::readSome(std::span<uint8_t> buf) {
  // This 0 does not mean that the peer closed; callers should pass room for at least one byte.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return fail(errClosed());
    // Reading comes before waiting, so bytes that have already arrived are returned even when the
    // deadline has passed.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // An error that follows a local close is reported as errClosed, not as whatever the socket
      // gave.
      if (closed_.load()) return fail(errClosed());
      return fail(socketError("read", errno));
    }
    TRY(waitReadable());
  }
}

// A failure may come after part of the buffer was sent, and the count is not returned, so the same
// buffer cannot simply be sent again on this stream.
Result<> SocketStream::writeAll(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_.load()) return fail(errClosed());
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; the default SIGPIPE would end the
    // process.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return fail(errClosed());
      return fail(socketError("write", errno));
    }
    TRY(waitWritable());
  }
  return ok();
}

void SocketStream::setRecvBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Result<std::unique_ptr<SocketStream>> dialAddr(int family, const void* addr, unsigned addrLen, const Context& ctx,
                                               Duration timeout, Clock& clock) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errorf("socket: {}", errnoText(errno)));
  // The stream owns the descriptor from here, so each return below closes it on failure.
  auto s = std::make_unique<SocketStream>(fd, clock);
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, static_cast<const sockaddr*>(addr), addrLen) == 0) return s;
  if (errno != EINPROGRESS && errno != EAGAIN) return fail(socketError("connect", errno));
  // The stream has not been handed out yet, so nobody can close it; the wait still needs a flag,
  // and this one stays false.
  std::atomic<bool> never{false};
  auto w = waitFd(fd, POLLOUT, ctx, clock.now() + timeout, clock, never);
  if (!w) return fail(wrap(w.error(), "connect"));
  // Poll reports a failed connect as ready too; SO_ERROR tells the two apart, and a refusal found
  // here matches errConnRefused.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return fail(socketError("connect", soerr));
  return s;
}

Result<std::unique_ptr<SocketStream>> dialUnix(const std::string& path, const Context& ctx, Duration timeout,
                                               Clock& clock) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equal length is refused as well, to keep a terminating zero: with the 108 bytes Linux has, 107
  // fit. The zeroed structure supplies that zero.
  if (path.size() >= sizeof sa.sun_path) return fail(errorf("socket path too long: {}", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto r = dialAddr(AF_UNIX, &sa, sizeof sa, ctx, timeout, clock);
  if (!r) return fail(wrapText(r.error(), "dial unix " + path + ": " + r.error().text()));
  return r;
}

Result<std::unique_ptr<SocketStream>> dialTCP(const std::string& host, uint16_t port, const Context& ctx,
                                              Duration timeout, Clock& clock) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string svc = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), svc.c_str(), &hints, &res);
  if (rc != 0) return fail(errorf("dial tcp {}:{}: {}", host, port, gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  Error last;
  // Addresses are tried in the resolver's order and the first that connects wins. Each attempt
  // gets the full timeout, so two silent addresses at 3 s can take 6 s. Only the last failure is
  // reported.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto r = dialAddr(ai->ai_family, ai->ai_addr, ai->ai_addrlen, ctx, timeout, clock);
    if (r) return r;
    last = r.error();
  }
  return fail(wrapText(last, fmt::format("dial tcp {}:{}: {}", host, port, last.text())));
}

}  // namespace lumen
