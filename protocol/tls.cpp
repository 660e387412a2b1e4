// TLS client over a socket stream: OpenSSL on the same non-blocking
// descriptor, waiting through the socket so its deadlines, context and
// close() govern every TLS call. The phone is accepted only when it presents
// exactly the pinned certificate from the pair record.
#include "protocol/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include <fmt/format.h>

#include "frame/format.h"

namespace lumen {

// The pinned certificate and the peer check's verdict; lives as long as the
// SSL object that calls back into it.
struct tlsStream::peerPin {
  std::string der;
  Error err;
};

namespace {

// Replaces OpenSSL's chain validation: the phone's certificates are issued by
// its own root, so trust comes from comparing with the recorded certificate.
int pinCheck(X509_STORE_CTX* x, void* arg) {
  auto* pin = static_cast<tlsStream::peerPin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (!leaf) {
    pin->err = newError("the device presented no certificate");
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (certToDER(leaf) != pin->der) {
    pin->err = newError("the device certificate does not match the pair record (possibly a different device)");
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

std::string opensslReason() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "unknown TLS failure";
  const char* r = ERR_reason_error_string(e);
  return r ? fmt::format("tls: {}", r) : fmt::format("tls: error {:#x}", e);
}

}  // namespace

tlsStream::tlsStream(std::shared_ptr<SocketStream> sock, SSL_CTX* ctx, SSL* ssl, std::unique_ptr<peerPin> pin)
    : sock_(std::move(sock)), pin_(std::move(pin)), ctx_(ctx), ssl_(ssl) {}

tlsStream::~tlsStream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Turns the outcome of a failed SSL call into an error (the caller already
// handled WANT_READ/WANT_WRITE).
Error tlsStream::sslError(int ret, const char* op) {
  int code = SSL_get_error(ssl_, ret);
  int sysErr = errno;
  Error out;
  switch (code) {
    case SSL_ERROR_ZERO_RETURN:
      out = errEOF();
      break;
    case SSL_ERROR_SYSCALL:
      if (sock_->closed()) {
        out = errClosed();
      } else if (sysErr == 0 || ERR_peek_last_error() != 0) {
        out = errUnexpectedEOF();
      } else {
        out = socketError(op, sysErr);
      }
      break;
    case SSL_ERROR_SSL:
      if (pin_ && pin_->err) {
        out = pin_->err;
      } else if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        out = errUnexpectedEOF();
      } else if (sock_->closed()) {
        out = errClosed();
      } else {
        out = newError(opensslReason());
      }
      break;
    default:
      out = errorf("tls: {} failed (code {})", op, code);
  }
  ERR_clear_error();
  return out;
}

Result<std::shared_ptr<tlsStream>> tlsStream::clientHandshake(std::shared_ptr<SocketStream> sock,
                                                              const tlsClientConfig& cfg) {
  if (!sock) return fail(errClosed());
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(newError(opensslReason()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Phone and pair-record certificates are SHA-1 signed (older phones also
  // use 1024-bit keys); the peer is authenticated by the exact pin below, so
  // the library's strength rules for chains would only refuse real phones.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto pin = std::make_unique<peerPin>();
  pin->der = cfg.pinnedPeerDER;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, pinCheck, pin.get());
  if (SSL_CTX_use_certificate(ctx, cfg.cert.leaf.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, cfg.cert.key.get()) != 1) {
    Error e = newError("tls: the client certificate cannot be used: " + opensslReason());
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return fail(e);
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, sock->fd()) != 1) {
    Error e = newError(opensslReason());
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(ctx);
    return fail(e);
  }
  // No server name is sent: phones are addressed by pin, not by name.
  std::shared_ptr<tlsStream> t(new tlsStream(sock, ctx, ssl, std::move(pin)));

  // A silent phone must not hang the caller: the handshake shares the
  // lockdown message limit.
  Clock& clock = sock->clock();
  if (cfg.handshakeTimeout > Duration::zero()) sock->setDeadline(clock.now() + cfg.handshakeTimeout);
  Result<> res;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int code = SSL_get_error(ssl, r);
    if (code == SSL_ERROR_WANT_READ) {
      res = sock->waitReadable();
    } else if (code == SSL_ERROR_WANT_WRITE) {
      res = sock->waitWritable();
    } else {
      res = fail(t->sslError(r, "handshake"));
    }
    if (!res) break;
  }
  sock->setDeadline(std::nullopt);
  if (!res) {
    // The socket stays its owner's; the TLS objects go with `t`.
    SSL_set_fd(ssl, -1);
    return fail(res.error());
  }
  return t;
}

Result<size_t> tlsStream::readSome(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(mu_);
  for (;;) {
    if (sock_->closed()) return fail(errClosed());
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) return n;
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      lk.unlock();
      auto w = code == SSL_ERROR_WANT_READ ? sock_->waitReadable() : sock_->waitWritable();
      lk.lock();
      if (!w) return fail(w.error());
      continue;
    }
    Error e = sslError(r, "read");
    // A peer that hangs up (with or without close_notify) is the end of the stream.
    if (is(e, errEOF()) || is(e, errUnexpectedEOF())) return size_t{0};
    return fail(e);
  }
}

Result<> tlsStream::writeAll(std::span<const uint8_t> buf) {
  std::unique_lock lk(mu_);
  size_t done = 0;
  while (done < buf.size()) {
    if (sock_->closed()) return fail(errClosed());
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      lk.unlock();
      auto w = code == SSL_ERROR_WANT_READ ? sock_->waitReadable() : sock_->waitWritable();
      lk.lock();
      if (!w) return fail(w.error());
      continue;
    }
    return fail(sslError(r, "write"));
  }
  return ok();
}

void tlsStream::close() { sock_->close(); }

std::string tlsHandshakeHint(const Error& err) {
  if (!err) return "";
  bool hungUp = is(err, errEOF()) || is(err, errUnexpectedEOF()) || is(err, errConnReset());
  if (!hungUp) return "";
  return "\n  · the phone hung up mid-handshake without a TLS alert. The cable/network is fine and it already accepted "
         "our HostID, so the usual causes are: the certificate in this pair record is not the one the phone has on "
         "record (pair again over the cable), the system clock is outside the certificate's validity window, or "
         "something on the network is intercepting the connection (corporate proxy / antivirus HTTPS scanning)";
}

}  // namespace lumen
