// HTTP/2 over cleartext with prior knowledge, on the HTTP/1.1 port, through
// libnghttp2. The session lives on the connection's strand; each stream's
// request runs on a request task like any other, and its answer travels
// through a bounded per-stream buffer that the session drains as the peer's
// flow control allows, so a stream whose client stops reading holds at most
// one buffer and never blocks the other streams.
#include <nghttp2/nghttp2.h>

#include <map>

#include "frame/debuglog.h"
#include "service/http_conn.h"

namespace lumen {
namespace {

using errc = boost::system::error_code;

// The size in bytes that pending may reach before a body write starts to wait for the client.
constexpr size_t kStreamBuffer = 256 * 1024;
// Serves twice: pump stops gathering frames once a write holds this much, and h2Writer holds back
// the status until this much body has built up.
constexpr size_t kWriteBatch = 64 * 1024;

// One request and its answer, shared by the strand and the request task. The strand fills req,
// head and bodyLimit before dispatch and leaves them alone while the handler runs. From then on mu
// guards status, headers, pending, eof and closed, which the two sides exchange.
struct h2Stream {
  int32_t id = 0;
  Request req;
  size_t bodyLimit = 0;
  Context ctx = Context::withCancel(Context::background());

  // Shared with the request task.
  std::mutex mu;
  // Signalled when readBody takes bytes out of pending and when the stream ends, the two events a
  // blocked write waits for.
  std::condition_variable cv;
  // Zero until the writer commits; service submits nothing while it is zero.
  int status = 0;
  headerMap headers;
  std::string pending;
  bool eof = false;       // the handler finished
  bool closed = false;    // the stream ended (reset, connection gone)
  bool submitted = false; // strand only
  // Set when readBody found nothing to send. The session then leaves this body alone until service
  // resumes it.
  bool deferred = false;  // strand only
  bool head = false;
};

class http2Conn;

// Runs on the request task and does not touch the nghttp2 session: it changes the stream under its
// lock, then kicks the connection so that the strand picks the change up. The body gathers in
// early_ before the commit and goes straight to pending after it.
class h2Writer final : public ResponseWriter {
 public:
  h2Writer(std::shared_ptr<http2Conn> c, std::shared_ptr<h2Stream> s)
      : conn_(std::move(c)), s_(std::move(s)), ctx_(s_->ctx) {}
  headerMap& header() override { return h_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<> write(std::string_view data) override;
  Result<> flush() override;
  bool canFlush() const override { return true; }
  void limitWrites(const Context& ctx) override { ctx_ = ctx; }
  void finish();

 private:
  void commit();
  bool noBody() const { return s_->head || bodylessStatus(status_); }

  std::shared_ptr<http2Conn> conn_;
  std::shared_ptr<h2Stream> s_;
  Context ctx_;  // what a write waiting for room gives up with
  headerMap h_;
  int status_ = 0;
  bool committed_ = false;
  int64_t counted_ = 0;
  std::string early_;  // body bytes kept until the status goes out, for a length and a type
};

// Bytes read from the socket go through feed into the session, whose callbacks build a stream and
// dispatch it once the request is complete. Answers come back through kick and service, and pump
// turns them into socket writes. The session is not thread safe, so request tasks reach it by
// posting to the strand. Pending handlers and running tasks hold a shared_ptr, which keeps the
// session alive until the last of them is done.
class http2Conn final : public connBase, public std::enable_shared_from_this<http2Conn> {
 public:
  http2Conn(httpServer::core& core, tcp::socket sock) : core_(core), sock_(std::move(sock)), timer_(sock_.get_executor()) {}
  ~http2Conn() override {
    if (sess_) nghttp2_session_del(sess_);
    core_.remove(this);
  }

  void start(std::string preread) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_server_new(&sess_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    // Queued before any input is fed, because SETTINGS has to be the first frame a server sends.
    nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, 2);
    // The preread bytes begin with the client preface, which a server session expects first, so
    // they go in before anything from the socket. They may already hold whole requests, and
    // streams can therefore be open when the idle timer is armed below.
    if (!feed(preread.data(), preread.size())) return closeNow();
    armIdle();
    pump();
    readMore();
  }

  void abort() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // From a request task: ends the stream with an internal error.
  void reset(const std::shared_ptr<h2Stream>& s) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), s] {
      // The stream may have closed between the post and this point; its id is then gone from the
      // map and there is nothing to reset.
      if (self->closed_ || !self->streams_.count(s->id)) return;
      nghttp2_submit_rst_stream(self->sess_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      self->pump();
    });
  }

  // From a request task: the stream has news (status, data or its end).
  void kick(const std::shared_ptr<h2Stream>& s) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), s] { self->service(s); });
  }

 private:
  static http2Conn* self(void* p) { return static_cast<http2Conn*>(p); }

  std::shared_ptr<h2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<h2Stream>();
    s->id = f->hd.stream_id;
    s->req.protoMajor = 2;
    s->req.protoMinor = 0;
    s->req.remoteAddr = self(ud)->remote_;
    self(ud)->streams_[s->id] = s;
    // The idle limit does not run while a stream is open; onStreamClose arms it again when the
    // last one ends.
    self(ud)->timer_.cancel();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
                      size_t vlen, uint8_t, void* ud) {
    auto s = self(ud)->find(f->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), nlen), v(reinterpret_cast<const char*>(value), vlen);
    Request& r = s->req;
    // The :authority value wins over a host field, which fills r.host only if that is still empty
    // and otherwise joins the ordinary headers. Other pseudo-headers, such as :scheme, are
    // dropped. Trailer fields also pass through here and land in the same header map.
    if (n == ":method") r.method = v;
    else if (n == ":path") r.target = v;
    else if (n == ":authority") r.host = v;
    else if (n == "host" && r.host.empty()) r.host = v;
    else if (!n.empty() && n[0] != ':') r.headers.add(n, v);
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto s = self(ud)->find(id);
    if (!s || s->req.bodyTooLarge) return 0;
    // A body of exactly bodyLimit bytes passes. With a limit of 10 and 8 bytes held, a chunk of 3
    // makes 11: the body is emptied, the flag is set and later chunks are ignored. The request
    // still reaches the handler, at the end of the stream, with the flag to tell it why the body
    // is empty.
    if (s->req.body.size() + len > s->bodyLimit) {
      s->req.bodyTooLarge = true;
      s->req.body.clear();
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = self(ud);
    auto s = c->find(f->hd.stream_id);
    if (!s) return 0;
    // Runs once the whole header block is in, so the method and path are known. The body limit has
    // to be set here, before the first DATA frame is measured against it.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Request& r = s->req;
      if (!splitTarget(r.target, r.path, r.rawQuery)) {
        nghttp2_submit_rst_stream(c->sess_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      s->head = r.method == "HEAD";
      s->bodyLimit = c->core_.app.bodyLimit ? c->core_.app.bodyLimit(r.method, r.path) : kDefaultBodyLimit;
      r.hasBody = !(f->hd.flags & NGHTTP2_FLAG_END_STREAM);
    }
    // The handler starts when the client has ended its side, which may be on the request's header,
    // on the last DATA frame or on trailers. It therefore sees the complete body.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->dispatch(s);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* c = self(ud);
    auto s = c->find(id);
    if (!s) return 0;
    // Drops the map's reference only. A handler still running holds its own, finds closed set at
    // its next write and sees its context cancelled.
    c->streams_.erase(id);
    endStream(*s);
    if (c->streams_.empty()) c->armIdle();
    return 0;
  }

  static void endStream(h2Stream& s) {
    {
      std::lock_guard l(s.mu);
      s.closed = true;
      s.cv.notify_all();
    }
    s.ctx.cancel();
  }

  // Called by the session from within pump, on the strand, to fill one DATA frame. It must not
  // block, so an empty buffer defers the stream instead of waiting. No wakeup is lost: the writer
  // kicks after it appends, and that service call runs on the same strand after the deferral.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<h2Stream*>(src->ptr);
    std::lock_guard l(s->mu);
    if (s->pending.empty()) {
      if (s->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, s->pending.size());
    std::memcpy(buf, s->pending.data(), n);
    s->pending.erase(0, n);
    s->cv.notify_all();
    // Marks the end on the last bytes, which saves an empty closing frame. With 20000 bytes
    // pending, eof set and a length of 16384, the first call takes 16384 and the second takes 3616
    // and sets the flag.
    if (s->pending.empty() && s->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  void dispatch(const std::shared_ptr<h2Stream>& s) {
    // Replaces the placeholder context with one under the server's base context. This comes before
    // the task starts because h2Writer copies it as its first write limit.
    s->ctx = Context::withCancel(core_.base);
    s->req.ctx = s->ctx;
    auto conn = shared_from_this();
    core_.tasks.run([conn, s] {
      h2Writer w(conn, s);
      // A handler that faults leaves its answer unfinished: the stream is reset.
      if (RecoverPanic("http handler", [&] { conn->core_.app.serve(s->req, w); })) {
        w.finish();
      } else {
        conn->reset(s);
      }
    });
  }

  // Submits the answer's header once its status is known, and wakes a
  // deferred body.
  void service(const std::shared_ptr<h2Stream>& s) {
    if (closed_ || !streams_.count(s->id)) return;
    if (!s->submitted) {
      int status;
      headerMap h;
      bool bodyless;
      {
        std::lock_guard l(s->mu);
        if (s->status == 0) return;
        status = s->status;
        h = s->headers;
        // With the handler finished and no bytes left, the answer is submitted without a data
        // provider, so the header frame itself ends the stream.
        bodyless = s->eof && s->pending.empty();
      }
      std::string code = std::to_string(status);
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& [k, v] : h.items()) {
        std::string name;
        // HTTP/2 requires lowercase field names and forbids the connection-level fields skipped
        // below, which handlers shared with HTTP/1.1 may set.
        for (char ch : k) name += char(std::tolower(static_cast<unsigned char>(ch)));
        if (name.empty() || name[0] == ':' || name == "connection" || name == "keep-alive" ||
            name == "transfer-encoding" || name == "upgrade" || name == "proxy-connection")
          continue;
        fields.emplace_back(std::move(name), v);
      }
      // These entries point into code and fields, so fields must be complete first: growing it
      // later could move the strings. The submit call copies names and values, and the locals may
      // go afterwards.
      std::vector<nghttp2_nv> nva;
      auto add = [&](const std::string& n, const std::string& v) {
        nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      };
      static const std::string statusName = ":status";
      add(statusName, code);
      for (const auto& [n, v] : fields) add(n, v);
      s->submitted = true;
      if (bodyless) {
        nghttp2_submit_response(sess_, s->id, nva.data(), nva.size(), nullptr);
      } else {
        nghttp2_data_provider dp;
        // A plain pointer, valid because streams_ owns the stream until the session reports it
        // closed; after closeNow empties the map, pump no longer runs the session.
        dp.source.ptr = s.get();
        dp.read_callback = readBody;
        nghttp2_submit_response(sess_, s->id, nva.data(), nva.size(), &dp);
      }
    } else if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(sess_, s->id);
    }
    pump();
  }

  bool feed(const char* data, size_t n) {
    ssize_t r = nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(data), n);
    return r >= 0;
  }

  void readMore() {
    sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](const errc& ec, size_t n) {
      if (self->closed_) return;
      if (ec || !self->feed(self->rbuf_.data(), n)) return self->closeNow();
      self->pump();
      self->readMore();
    });
  }

  // Sends what the session has to send, one write at a time.
  void pump() {
    // out_ backs the write in progress and must not change until it completes. A call made
    // meanwhile can return at once, since the completion handler pumps again.
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(sess_, &data);
      if (n < 0) return closeNow();
      if (n == 0) break;
      // The session's block is valid only until the next mem_send call, hence the copy. The last
      // block may carry out_ past the batch size.
      out_.append(reinterpret_cast<const char*>(data), size_t(n));
    }
    if (out_.empty()) {
      // Nothing to send and nothing more expected, as after a finished shutdown exchange, means
      // the connection is over.
      if (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) closeNow();
      return;
    }
    writing_ = true;
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](const errc& ec, size_t) {
      self->writing_ = false;
      if (ec) return self->closeNow();
      self->pump();
    });
  }

  void armIdle() {
    timer_.expires_after(core_.cfg.timeouts.idle);
    timer_.async_wait([self = shared_from_this()](const errc& ec) {
      // Re-arming or cancelling the timer ends the old wait with an error. The check for streams
      // covers a timer that was armed or fired while a request was open.
      if (!ec && self->streams_.empty()) self->closeNow();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    errc ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    // Wakes writers blocked on a full buffer and cancels their contexts, so that request tasks do
    // not wait on a dead connection.
    for (auto& [_, s] : streams_) endStream(*s);
    streams_.clear();
  }

  friend void lumen::startHTTP2(httpServer::core&, tcp::socket, std::string);

  httpServer::core& core_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  nghttp2_session* sess_ = nullptr;
  std::map<int32_t, std::shared_ptr<h2Stream>> streams_;
  std::array<char, 16384> rbuf_{};
  std::string out_;
  std::string remote_;
  bool writing_ = false;
  bool closed_ = false;
};

// Publishes status, headers and early body under one lock, so service sees them together. Later
// changes to h_ have no effect on the answer. The content type is guessed from at most the first
// 512 bytes, while early_ still holds them.
void h2Writer::commit() {
  if (committed_) return;
  committed_ = true;
  if (!noBody() && !h_.has("Content-Type") && counted_ > 0)
    h_.set("Content-Type", detectContentType(std::string_view(early_).substr(0, 512)));
  if (!h_.has("Date")) h_.set("Date", httpDateNow());
  std::lock_guard l(s_->mu);
  s_->status = status_;
  s_->headers = h_;
  s_->pending += early_;
  early_.clear();
}

Result<> h2Writer::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  // Counted even when the body is dropped, so that finish can give a HEAD answer the length its
  // body would have had.
  counted_ += int64_t(data.size());
  if (noBody()) return ok();
  if (!committed_) {
    early_.append(data);
    if (early_.size() < kWriteBatch) return ok();
    commit();
    conn_->kick(s_);
    return ok();
  }
  {
    std::unique_lock l(s_->mu);
    if (s_->closed) return fail(errConnClosed());
    s_->pending.append(data);
  }
  conn_->kick(s_);
  // Keeps at most one buffer per stream: waits while the client is behind.
  std::unique_lock l(s_->mu);
  while (s_->pending.size() > kStreamBuffer && !s_->closed && !ctx_.done()) {
    // The end of ctx_ does not signal cv, so the wait is cut into 250 ms steps, and a passed limit
    // is noticed within about that time.
    s_->cv.wait_for(l, std::chrono::milliseconds(250));
  }
  if (s_->closed) return fail(errConnClosed());
  if (ctx_.done()) return fail(ctx_.err());
  return ok();
}

// Sends the status even with no body yet, after which finish can no longer add a length. It does
// not wait for the client to receive anything.
Result<> h2Writer::flush() {
  if (status_ == 0) writeHeader(200);
  commit();
  conn_->kick(s_);
  std::lock_guard l(s_->mu);
  if (s_->closed) return fail(errConnClosed());
  return ok();
}

void h2Writer::finish() {
  if (status_ == 0) writeHeader(200);
  // If nothing was flushed, the whole body is still in early_ and its length is exact. A HEAD
  // handler that wrote 1200 bytes has an empty early_, so the 1200 comes from counted_.
  if (!committed_ && !h_.has("Content-Length") && !bodylessStatus(status_))
    h_.set("Content-Length", std::to_string(noBody() ? counted_ : int64_t(early_.size())));
  commit();
  {
    std::lock_guard l(s_->mu);
    // Set after the commit and before the kick, so that one service call can see the status and
    // the end together and submit a short answer whole.
    s_->eof = true;
  }
  conn_->kick(s_);
}

}  // namespace

void startHTTP2(httpServer::core& core, tcp::socket sock, std::string preread) {
  auto c = std::make_shared<http2Conn>(core, std::move(sock));
  errc ec;
  auto ep = c->sock_.remote_endpoint(ec);
  // Set before start, because onBeginHeaders copies it into each request and the preread bytes may
  // already open one. If the lookup fails, the address stays empty.
  if (!ec) c->remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  core.add(c);
  if (core.closed) return c->abort();
  c->start(std::move(preread));
}

}  // namespace lumen
