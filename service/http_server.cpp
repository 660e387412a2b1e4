// The server's life: listening, the accept loop, serving on the I/O threads,
// closing every connection at once, and the small helpers its connections
// share (send hand-off, Date header, target splitting, type detection).
#include "service/http_conn.h"

#include <netinet/tcp.h>

#include <ctime>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "frame/debuglog.h"
#include "frame/task.h"
#include "service/serve_content.h"

namespace lumen {

// Owns the listening socket, the I/O threads and the registry of open connections. After listen
// has set up the acceptor, serve queues the first accept and runs the I/O loop; each accepted
// socket gets a strand of its own and goes to startConnection, and then the next accept is queued.
// close, from whichever thread calls it first, marks the core closed, ends the base context, posts
// the closing of the listener and aborts the registered connections, after which serve reports
// errServerClosed once its loop has run out.
const Error& errServerClosed() {
  static const Error e = fixedError("http: Server closed");
  return e;
}

const Error& errConnClosed() {
  static const Error e = fixedError("the connection is closed");
  return e;
}

void httpServer::core::add(const std::shared_ptr<connBase>& c) {
  std::lock_guard l(regMu);
  // The registry holds weak pointers, so being listed does not keep a connection alive; the raw
  // address is the key, which lets remove work without a shared_ptr.
  conns[c.get()] = c;
}

void httpServer::core::remove(connBase* c) {
  std::lock_guard l(regMu);
  conns.erase(c);
}

void pendingSend::finish(Error e) {
  std::lock_guard l(mu);
  // The first result wins: a later finish, say from a connection failing after the write went out,
  // leaves err as it is.
  if (done) return;
  done = true;
  err = std::move(e);
  cv.notify_all();
}

bool pendingSend::wait(const Context& ctx, Duration grace) {
  // Registered before the lock: a context that has already ended runs the
  // callback at once, and it takes the same lock.
  // The callback may run on the cancelling thread after this returns, so it
  // holds the record.
  auto token = ctx.onCancel([self = shared_from_this()] {
    // Taking the lock before notifying keeps the signal from falling between the waiter's
    // ctx.done() check and its sleep, where it would be lost.
    std::lock_guard l(self->mu);
    self->cv.notify_all();
  });
  std::unique_lock l(mu);
  while (!done) {
    // Once the context has ended there is one last wait of at most `grace`; with a grace of zero
    // it returns the current value of done.
    if (ctx.done()) return cv.wait_for(l, grace, [this] { return done; });
    auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    // A deadline nearer than 250 ms shortens the slice: with 100 ms left the loop wakes after 100
    // ms and sees the context's end, not after the full slice.
    if (auto dl = ctx.deadline(); dl && *dl < slice) slice = *dl;
    cv.wait_until(l, slice);
  }
  return true;
}

std::string httpDateNow() {
  static std::mutex mu;
  static std::time_t last = 0;
  static std::string text;
  std::time_t now = std::time(nullptr);
  std::lock_guard l(mu);
  // The text is rebuilt only when the second changes, so a burst of answers formats the date once.
  if (now != last) {
    text = httpDate(std::chrono::system_clock::from_time_t(now));
    last = now;
  }
  return text;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.empty()) return false;
  if (target.front() == '/') {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return false;
    path = u->path();
    rawQuery = std::string(u->encoded_query());
    return true;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  path = u->path();
  if (path.empty()) path = "/";
  rawQuery = std::string(u->encoded_query());
  return true;
}

std::string detectContentType(std::string_view head) {
  auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The size check comes first because substr throws when its start lies past the end; bytes 4 to
  // 7 hold the RIFF length and are skipped.
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (starts("%PDF-")) return "application/pdf";
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) i++;
  std::string_view rest = head.substr(i);
  auto startsFold = [&](std::string_view p) { return rest.size() >= p.size() && equalFold(rest.substr(0, p.size()), p); };
  if (startsFold("<!DOCTYPE HTML") || startsFold("<html") || startsFold("<head") || startsFold("<body"))
    return "text/html; charset=utf-8";
  if (startsFold("<?xml")) return "text/xml; charset=utf-8";
  // Reading the bytes as unsigned matters: as signed chars, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters. An empty head falls through to plain text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0C && c != 0x1B) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

namespace {

void acceptNext(httpServer::core& c);

void retryAcceptSoon(httpServer::core& c) {
  // Out of descriptors or a passing fault: try again shortly instead of
  // spinning on the error.
  c.acceptRetry->expires_after(std::chrono::milliseconds(20));
  c.acceptRetry->async_wait([&c](const boost::system::error_code& ec) {
    if (!ec && !c.closed) acceptNext(c);
  });
}

void acceptNext(httpServer::core& c) {
  // The strand keeps the handlers of one connection from running at the same time although several
  // threads run the loop.
  c.acceptor->async_accept(asio::make_strand(c.io), [&c](const boost::system::error_code& ec, tcp::socket sock) {
    if (c.closed) return;
    if (ec) {
      // Closing the listener aborts the pending accept, which ends the chain here; other errors go
      // on to the delayed retry.
      if (ec == asio::error::operation_aborted) return;
      Debugf("http: accept failed: {}", ec.message());
      retryAcceptSoon(c);
      return;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    startConnection(c, std::move(sock));
    acceptNext(c);
  });
}

}  // namespace

httpServer::httpServer(httpApp app, httpServerConfig cfg) : core_(std::make_shared<core>(std::move(app), cfg)) {}

httpServer::~httpServer() {
  close();
  // Request tasks may still run (a handler blocked on the device); they end
  // with their contexts and connections, and are joined here.
  core_->tasks.stopAndJoin();
}

Result<> httpServer::listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail(errorf("listen tcp {}:{}: {}", host, port, ec.message()));
  auto acc = std::make_unique<tcp::acceptor>(core_->io);
  tcp::endpoint ep(addr, port);
  acc->open(ep.protocol(), ec);
  // The option has to be set between open and bind to have an effect on the bind.
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp {}:{}: {}", host, port, ec.message()));
  // Stored only after each step has succeeded, so a non-null acceptor means listening, which
  // address and serve rely on.
  core_->acceptor = std::move(acc);
  core_->acceptRetry = std::make_unique<asio::steady_timer>(core_->io);
  return ok();
}

std::string httpServer::address() const {
  if (!core_->acceptor) return {};
  boost::system::error_code ec;
  auto ep = core_->acceptor->local_endpoint(ec);
  if (ec) return {};
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Result<> httpServer::serve() {
  if (!core_->acceptor) return fail(newError("http: serve called before listen"));
  if (core_->closed) return fail(errServerClosed());
  acceptNext(*core_);
  // The calling thread runs the loop too: ioThreads of 4 starts 3 helpers, and 1 or less starts
  // none.
  int extra = std::max(0, core_->cfg.ioThreads - 1);
  {
    // Leaving this block joins the helpers, so no I/O thread of this call is still running when
    // the result is chosen.
    std::vector<std::jthread> helpers;
    for (int i = 0; i < extra; i++) {
      helpers.push_back(spawnTask("http io", [c = core_] { c->io.run(); }));
    }
    core_->io.run();
  }
  if (core_->closed) return fail(errServerClosed());
  return fail(newError("http: the server stopped"));
}

void httpServer::closeListener() {
  // A raw pointer: a handler left queued after the loop ended must not keep
  // the core (which owns the queue) alive.
  core* c = core_.get();
  asio::post(c->io, [c] {
    boost::system::error_code ec;
    if (c->acceptor) c->acceptor->close(ec);
    if (c->acceptRetry) c->acceptRetry->cancel();
  });
}

void httpServer::close() {
  if (core_->closed.exchange(true)) return;
  core_->base.cancel();
  closeListener();
  // Strong references are gathered under the lock and aborted after it is released, since remove
  // takes the same non-recursive mutex.
  std::vector<std::shared_ptr<connBase>> open;
  {
    std::lock_guard l(core_->regMu);
    for (auto& [_, weak] : core_->conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->abort();
}

size_t httpServer::openConnections() const {
  std::lock_guard l(core_->regMu);
  return core_->conns.size();
}

}  // namespace lumen
