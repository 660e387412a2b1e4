// One HTTP/1.1 connection: the header and body reads under their time
// limits, the idle wait between requests, the watch for a client that leaves
// while its handler runs, and the response writer that handlers stream
// through (fixed length when the whole body is known, chunked once flushed).
#include <sys/socket.h>

#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/numbers.h"
#include "service/http_conn.h"

namespace lumen {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using errc = boost::system::error_code;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
// How long a write already handed to the socket may still take once its
// context ends: a client that reads gets the piece whole, one that does not
// read is cut.
constexpr Duration kEndGrace = std::chrono::seconds(1);

class http1Conn;

// The response writer of one request on an HTTP/1.1 connection. It keeps the
// body until it is flushed or grows past one chunk, so a short answer goes
// out in one write with its exact length.
class http1Writer final : public ResponseWriter {
 public:
  http1Writer(std::shared_ptr<http1Conn> c, const Request& req, bool keepAlive)
      : conn_(std::move(c)), ctx_(req.ctx), head_(req.method == "HEAD"), http10_(req.protoMajor == 1 && req.protoMinor == 0),
        keepAlive_(keepAlive) {}

  headerMap& header() override { return h_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<> write(std::string_view data) override;
  Result<> flush() override;
  bool canFlush() const override { return true; }
  void limitWrites(const Context& ctx) override { ctx_ = ctx; }

  // The bytes still to send (header and body as needed, or the last chunk)
  // go to `rest`; whether the connection may serve another request.
  bool finish(std::string& rest);

 private:
  Result<> sendOut(std::string out);
  std::string headBlock(bool final);
  bool noBody() const { return head_ || bodylessStatus(status_); }

  std::shared_ptr<http1Conn> conn_;
  Context ctx_;
  const bool head_;
  const bool http10_;
  bool keepAlive_;
  headerMap h_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;
  int64_t counted_ = 0;  // body bytes the handler wrote
  std::string buf_;
  Error err_;
};

class http1Conn final : public connBase, public std::enable_shared_from_this<http1Conn> {
 public:
  // `headerBy` is when the first request's header must be in (the protocol
  // check already spent part of that time); unset for the full limit.
  http1Conn(httpServer::core& core, tcp::socket sock, std::string preread,
            std::optional<std::chrono::steady_clock::time_point> headerBy = std::nullopt)
      : core_(core), sock_(std::move(sock)), timer_(sock_.get_executor()), firstHeaderBy_(headerBy) {
    auto b = buf_.prepare(preread.size());
    std::memcpy(b.data(), preread.data(), preread.size());
    buf_.commit(preread.size());
  }
  ~http1Conn() override { core_.remove(this); }

  void start() { beginRequest(); }

  void abort() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Called from a request task: hands the bytes to the strand and waits.
  Result<> send(std::string data, const Context& ctx) {
    if (closed_) return fail(errConnClosed());
    auto op = std::make_shared<pendingSend>();
    auto bytes = std::make_shared<std::string>(std::move(data));
    asio::post(sock_.get_executor(), [self = shared_from_this(), op, bytes] {
      if (self->closed_) return op->finish(errConnClosed());
      asio::async_write(self->sock_, asio::buffer(*bytes), [self, op, bytes](const errc& ec, size_t) {
        if (ec) {
          self->closeNow();
          return op->finish(errorf("write: {}", ec.message()));
        }
        op->finish(Error());
      });
    });
    if (!op->wait(ctx, kEndGrace)) {
      // A half-written answer leaves the stream unusable.
      abort();
      return fail(ctx.err() ? ctx.err() : errConnClosed());
    }
    if (op->err) return fail(op->err);
    return ok();
  }

 private:
  void armTimer(Duration d) {
    uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](const errc& ec) {
      if (ec || gen != self->timerGen_) return;
      self->closeNow();
    });
  }
  void stopTimer() {
    ++timerGen_;
    timer_.cancel();
  }

  void beginRequest() {
    if (closed_ || core_.closed) return closeNow();
    auto now = std::chrono::steady_clock::now();
    readDeadline_ = now + core_.cfg.timeouts.read;
    Duration headerLimit = core_.cfg.timeouts.readHeader;
    if (firstHeaderBy_) {
      headerLimit = std::chrono::duration_cast<Duration>(*firstHeaderBy_ - now);
      firstHeaderBy_.reset();
    }
    armTimer(headerLimit);
    headParser_.emplace();
    headParser_->header_limit(kHeaderLimit);
    headParser_->eager(false);
    headParser_->body_limit(boost::none);  // the route's limit applies once the route is known
    bhttp::async_read_header(sock_, buf_, *headParser_,
                             [self = shared_from_this()](const errc& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const errc& ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) return answerAndClose(431);
      if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == bhttp::error::end_of_stream)
        return closeNow();
      return answerAndClose(400);
    }
    auto& msg = headParser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!splitTarget(req.target, req.path, req.rawQuery)) return answerAndClose(400);
    req.protoMajor = 1;
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.protoMinor = msg.version() % 10;
    req.host = std::string(msg[bhttp::field::host]);
    if (msg.version() == 11 && !msg.count(bhttp::field::host)) return answerAndClose(400);
    boost::system::error_code rec;
    auto remote = sock_.remote_endpoint(rec);
    if (!rec) req.remoteAddr = remote.address().to_string() + ":" + std::to_string(remote.port());
    keepAlive_ = msg.keep_alive();

    const bool chunked = msg.chunked();
    const auto length = headParser_->content_length();
    req.hasBody = chunked || (length && *length > 0) || msg.count(bhttp::field::content_length);
    if (!chunked && (!length || *length == 0)) return dispatch(std::move(req));

    size_t limit = core_.app.bodyLimit ? core_.app.bodyLimit(req.method, req.path) : kDefaultBodyLimit;
    if (length && *length > limit) {
      // Not read: the connection closes after the answer.
      req.bodyTooLarge = true;
      keepAlive_ = false;
      return dispatch(std::move(req));
    }
    if (equalFold(std::string(msg[bhttp::field::expect]), "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(sock_, asio::buffer(*cont), [cont](const errc&, size_t) {});
    }
    bodyParser_.emplace(std::move(*headParser_));
    bodyParser_->body_limit(limit);
    pendingReq_ = std::move(req);
    armTimer(std::chrono::duration_cast<Duration>(readDeadline_ - std::chrono::steady_clock::now()));
    bhttp::async_read(sock_, buf_, *bodyParser_, [self = shared_from_this()](const errc& ec, size_t) { self->onBody(ec); });
  }

  void onBody(const errc& ec) {
    if (closed_) return;
    Request req = std::move(pendingReq_);
    if (ec == bhttp::error::body_limit) {
      req.bodyTooLarge = true;
      keepAlive_ = false;
      return dispatch(std::move(req));
    }
    if (ec) return closeNow();  // timed out or the client left mid-body
    req.body = std::move(bodyParser_->get().body());
    bodyParser_.reset();
    dispatch(std::move(req));
  }

  void dispatch(Request req) {
    stopTimer();
    headParser_.reset();
    reqCtx_ = Context::withCancel(core_.base);
    req.ctx = reqCtx_;
    running_ = true;
    watchPeer();
    auto self = shared_from_this();
    bool ka = keepAlive_ && !core_.closed;
    core_.tasks.run([self, ka, req = std::move(req)]() mutable {
      std::string rest;
      bool again = false;
      // A handler that faults leaves its answer unfinished: the connection closes.
      RecoverPanic("http handler", [&] {
        http1Writer w(self, req, ka);
        self->core_.app.serve(req, w);
        again = w.finish(rest);
      });
      // The last bytes go out from the strand; the request task is free at once.
      asio::post(self->sock_.get_executor(),
                 [self, again, rest = std::move(rest)]() mutable { self->finalWrite(std::move(rest), again); });
    });
  }

  // While a handler runs, a readable socket means the client sent more (a
  // pipelined request, left in the kernel) or went away; the latter ends
  // the request's context.
  void watchPeer() {
    if (buf_.size() > 0) return;  // pipelined bytes already read: nothing to learn
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const errc& ec) { self->onPeer(ec); });
  }

  void onPeer(const errc& ec) {
    watching_ = false;
    if (nextPending_) {
      nextPending_ = false;
      return next();
    }
    if (closed_ || !running_) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) return reqCtx_.cancel();
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      reqCtx_.cancel();
      return;
    }
    if (n < 0) return watchPeer();
    // More data waits; the next request read will see it.
  }

  void finalWrite(std::string rest, bool again) {
    if (closed_ || rest.empty()) return handlerDone(again);
    auto bytes = std::make_shared<std::string>(std::move(rest));
    asio::async_write(sock_, asio::buffer(*bytes), [self = shared_from_this(), bytes, again](const errc& ec, size_t) {
      self->handlerDone(again && !ec);
    });
  }

  void handlerDone(bool again) {
    running_ = false;
    reqCtx_.cancel();
    if (closed_) return;
    if (!again || core_.closed) return closeNow();
    if (watching_) {
      nextPending_ = true;
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      return;
    }
    next();
  }

  void next() {
    if (closed_) return;
    if (buf_.size() > 0) return beginRequest();
    armTimer(core_.cfg.timeouts.idle);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const errc& ec) {
      if (ec || self->closed_) return self->closeNow();
      self->beginRequest();
    });
  }

  void answerAndClose(int status) {
    stopTimer();
    auto text = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}", status,
        statusText(status), status, statusText(status)));
    asio::async_write(sock_, asio::buffer(*text),
                      [self = shared_from_this(), text](const errc&, size_t) { self->closeNow(); });
  }

  void closeNow() {
    if (closed_.exchange(true)) return;
    stopTimer();
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    reqCtx_.cancel();
  }

  httpServer::core& core_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> headParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> bodyParser_;
  Request pendingReq_;
  std::chrono::steady_clock::time_point readDeadline_{};
  Context reqCtx_ = Context::withCancel(Context::background());
  bool keepAlive_ = true;
  bool running_ = false;
  bool watching_ = false;
  bool nextPending_ = false;
  std::atomic<bool> closed_{false};
  std::optional<std::chrono::steady_clock::time_point> firstHeaderBy_;
};

Result<> http1Writer::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (err_) return fail(err_);
  counted_ += int64_t(data.size());
  if (noBody()) return ok();
  buf_.append(data);
  if (buf_.size() >= kWriteChunk) return flush();
  return ok();
}

Result<> http1Writer::flush() {
  if (status_ == 0) writeHeader(200);
  if (err_) return fail(err_);
  std::string out;
  if (!committed_) out = headBlock(false);
  if (!buf_.empty()) {
    if (chunked_) out += fmt::format("{:x}\r\n", buf_.size());
    out += buf_;
    if (chunked_) out += "\r\n";
    buf_.clear();
  }
  if (out.empty()) return ok();
  return sendOut(std::move(out));
}

Result<> http1Writer::sendOut(std::string out) {
  auto r = conn_->send(std::move(out), ctx_);
  if (!r) err_ = r.error();
  return r;
}

std::string http1Writer::headBlock(bool final) {
  committed_ = true;
  if (!noBody()) {
    if (!h_.has("Content-Type") && counted_ > 0 && !h_.has("Transfer-Encoding"))
      h_.set("Content-Type", detectContentType(std::string_view(buf_).substr(0, 512)));
    if (h_.has("Content-Length")) {
      if (auto n = parseInteger<int64_t>(trimSpace(h_.get("Content-Length"))); n && *n >= 0) {
        declared_ = *n;
      } else {
        h_.del("Content-Length");
      }
    }
    if (declared_ < 0) {
      if (final) {
        h_.set("Content-Length", std::to_string(buf_.size()));
      } else if (http10_) {
        keepAlive_ = false;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
        h_.set("Transfer-Encoding", "chunked");
      }
    }
  } else if (head_ && final && !h_.has("Content-Length") && !bodylessStatus(status_) && counted_ > 0) {
    h_.set("Content-Length", std::to_string(counted_));
  }
  if (!h_.has("Date")) h_.set("Date", httpDateNow());
  if (!keepAlive_) {
    h_.set("Connection", "close");
  } else if (http10_) {
    h_.set("Connection", "keep-alive");
  }
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", http10_ ? 0 : 1, status_, statusText(status_));
  for (const auto& [k, v] : h_.items()) {
    if (!k.empty() && k[0] == ':') continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool http1Writer::finish(std::string& rest) {
  if (status_ == 0) writeHeader(200);
  if (!err_) {
    std::string out;
    if (!committed_) out = headBlock(true);
    if (chunked_) {
      if (!buf_.empty()) out += fmt::format("{:x}\r\n{}\r\n", buf_.size(), buf_);
      out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
    buf_.clear();
    rest = std::move(out);
  }
  if (declared_ >= 0 && !noBody() && counted_ != declared_) keepAlive_ = false;
  return keepAlive_ && !err_;
}

// Reads the first bytes of a new connection to tell HTTP/2's preface from an
// HTTP/1.1 request, under the header time limit.
class protocolSniffer final : public connBase, public std::enable_shared_from_this<protocolSniffer> {
 public:
  protocolSniffer(httpServer::core& core, tcp::socket sock)
      : core_(core), sock_(std::move(sock)), timer_(sock_.get_executor()) {}
  ~protocolSniffer() override { core_.remove(this); }

  void abort() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->timer_.cancel();
      boost::system::error_code ignored;
      self->sock_.close(ignored);
    });
  }

  void start() {
    headerBy_ = std::chrono::steady_clock::now() + core_.cfg.timeouts.readHeader;
    timer_.expires_at(headerBy_);
    timer_.async_wait([self = shared_from_this()](const errc& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      self->sock_.close(ignored);
    });
    readMore();
  }

 private:
  void readMore() {
    size_t have = got_.size();
    got_.resize(have + 1024);
    sock_.async_read_some(asio::buffer(got_.data() + have, 1024),
                          [self = shared_from_this(), have](const errc& ec, size_t n) { self->onRead(ec, have, n); });
  }

  void onRead(const errc& ec, size_t have, size_t n) {
    got_.resize(have + n);
    if (ec || core_.closed) {
      timer_.cancel();
      boost::system::error_code ignored;
      sock_.close(ignored);
      return;
    }
    size_t cmp = std::min(got_.size(), kPreface.size());
    bool prefix = std::string_view(got_).substr(0, cmp) == kPreface.substr(0, cmp);
    if (prefix && got_.size() < kPreface.size()) return readMore();
    timer_.cancel();
    core_.remove(this);
    if (prefix) return startHTTP2(core_, std::move(sock_), std::move(got_));
    auto c = std::make_shared<http1Conn>(core_, std::move(sock_), std::move(got_), headerBy_);
    core_.add(c);
    if (core_.closed) return c->abort();
    c->start();
  }

  httpServer::core& core_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string got_;
  std::chrono::steady_clock::time_point headerBy_{};
};

}  // namespace

void startConnection(httpServer::core& core, tcp::socket sock) {
  if (!core.cfg.h2c) {
    auto c = std::make_shared<http1Conn>(core, std::move(sock), std::string());
    core.add(c);
    c->start();
    return;
  }
  auto s = std::make_shared<protocolSniffer>(core, std::move(sock));
  core.add(s);
  if (core.closed) return s->abort();
  s->start();
}

}  // namespace lumen
