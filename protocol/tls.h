// TLS over an open socket stream (OpenSSL 3 on the same descriptor), with
// the Stream interface, so lockdown sessions and the services it starts
// (AFC, heartbeat, syslog relay) read and write through it unchanged. The
// SSL object is non-blocking and waits through the socket's own
// waitReadable/waitWritable, so deadlines, cancellation and close() work as
// they do on the plain socket. The phone is authenticated by pinning: the
// certificate it presents must be byte for byte the one in the pair record.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "frame/error.h"
#include "frame/stream.h"
#include "protocol/tls_keys.h"

namespace lumen {

// What a client handshake needs.
struct tlsClientConfig {
  clientCertificate cert;      // our certificate and key (hostCertificate)
  std::string pinnedPeerDER;   // the only certificate the peer may present
  Duration handshakeTimeout = std::chrono::seconds(15);
};

class tlsStream final : public Stream {
 public:
  // Runs the client handshake over `sock`. On failure `sock` is untouched
  // (still usable by its owner, who closes it). Handshake errors are the
  // peer check's error, errEOF/errUnexpectedEOF for a hang-up, or the TLS
  // library's reason (an alert).
  static Result<std::shared_ptr<tlsStream>> clientHandshake(std::shared_ptr<SocketStream> sock,
                                                            const tlsClientConfig& cfg);
  ~tlsStream() override;

  Result<size_t> readSome(std::span<uint8_t> buf) override;
  using Stream::writeAll;
  Result<> writeAll(std::span<const uint8_t> buf) override;
  void close() override;
  bool closed() const override { return sock_->closed(); }
  int fd() const override { return sock_->fd(); }
  void setReadDeadline(std::optional<TimePoint> t) override { sock_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { sock_->setWriteDeadline(t); }
  void setContext(Context ctx) override { sock_->setContext(std::move(ctx)); }
  Clock& clock() const override { return sock_->clock(); }

  const std::shared_ptr<SocketStream>& socket() const { return sock_; }

  // The pinned certificate and the verdict of the peer check.
  struct peerPin;

 private:
  tlsStream(std::shared_ptr<SocketStream> sock, SSL_CTX* ctx, SSL* ssl, std::unique_ptr<peerPin> pin);
  Error sslError(int ret, const char* op);
  std::shared_ptr<SocketStream> sock_;
  std::unique_ptr<peerPin> pin_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  // OpenSSL allows one call on an SSL object at a time; the lock is dropped
  // while waiting for the socket so a reader never blocks a writer.
  std::mutex mu_;
};

// The user-facing hint for a handshake that ended in a hang-up; "" otherwise.
std::string tlsHandshakeHint(const Error& handshakeErr);

}  // namespace lumen
