// TLS over a device stream against independent peers (`openssl s_server`
// and raw sockets), and the pair record's certificates and keys in every
// encoding they come in (fixtures made by the openssl command).
#include "protocol/tls.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "protocol/lockdown.h"
#include "protocol/pair_record.h"
#include "protocol/tls_keys.h"
#include "tests/protocol/tls_fixtures.h"
#include "tests/support/moving_clock.h"

namespace lumen {
namespace {

using testing::keyFixtures;
using testing::sServer;

// The static is built on the first call and shared by the tests in this file, so the slow key
// generation runs once per process and the folder stays until exit. The commands are chained with
// &&, so one failure leaves the later files absent, and an absent file reads as an empty string.
// That is why each test that uses the fixtures asserts ok before anything else.
keyFixtures& fx() {
  static keyFixtures f;
  return f;
}

// Builds a record whose host half is complete and matching, so a test varies just the device
// certificate. An empty name gives an empty certificate instead of reading a file, which is how
// the missing-certificate case is made.
pairRecord recordFor(const std::string& deviceCertFile) {
  pairRecord r;
  r.HostID = "HOST";
  r.SystemBUID = "BUID";
  r.HostCertificate = fx().file("host.crt");
  r.HostPrivateKey = fx().file("host.p8.pem");
  r.DeviceCertificate = deviceCertFile.empty() ? "" : fx().file(deviceCertFile);
  return r;
}

// A failed dial records a test failure but does not stop the test, and the caller then receives
// null. The clock goes into the dialled stream, so a test that passes its own clock controls the
// timeouts on it.
std::shared_ptr<SocketStream> dialLoopback(uint16_t port, Clock& clock = systemClock()) {
  auto s = dialTCP("127.0.0.1", port, Context::background(), std::chrono::seconds(5), clock);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::shared_ptr<SocketStream>(std::move(*s)) : nullptr;
}

TEST(PrivateKeys, EveryEncodingParsesToTheSameKey) {
  ASSERT_TRUE(fx().ok);
  // The DER form of the public key is the common measure here: the input files differ byte for
  // byte, yet they must yield one key. RSA and EC keys each get their own reference value.
  std::string want = publicKeyDER(parsePrivateKey(fx().file("host.p8.pem"))->get());
  ASSERT_FALSE(want.empty());
  for (const char* f : {"host.p8.pem", "host.p8.der", "host.p1.pem", "host.p1.der"}) {
    auto k = parsePrivateKey(fx().file(f));
    ASSERT_TRUE(k) << f << ": " << k.error().text();
    EXPECT_EQ(publicKeyDER(k->get()), want) << f;
    auto cc = makeClientCertificate(fx().file("host.crt"), fx().file(f));
    EXPECT_TRUE(cc) << f << ": " << (cc ? "" : cc.error().text());
  }
  std::string ecWant = publicKeyDER(parsePrivateKey(fx().file("ec.sec1.pem"))->get());
  for (const char* f : {"ec.sec1.pem", "ec.sec1.der", "ec.p8.pem"}) {
    auto k = parsePrivateKey(fx().file(f));
    ASSERT_TRUE(k) << f;
    EXPECT_EQ(publicKeyDER(k->get()), ecWant) << f;
    EXPECT_TRUE(makeClientCertificate(fx().file("ec.crt"), fx().file(f))) << f;
  }
  auto bad = parsePrivateKey("not a key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the private key in the pair record cannot be parsed (not PKCS#1, PKCS#8 or EC)");
}

TEST(CertDER, PemAndDerGiveTheSameChain) {
  ASSERT_TRUE(fx().ok);
  auto fromPEM = certDER(fx().file("host.crt"));
  auto fromDER = certDER(fx().file("host.der"));
  ASSERT_TRUE(fromPEM && fromDER);
  // Equal results mean the PEM armour is removed down to the same DER bytes, so code further on
  // need not know which form the record held.
  EXPECT_EQ(*fromPEM, *fromDER);
  auto a = makeClientCertificate(fx().file("host.crt"), fx().file("host.p1.pem"));
  auto b = makeClientCertificate(fx().file("host.der"), fx().file("host.p1.der"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->certDER, b->certDER);
  EXPECT_FALSE(certDER("garbage"));
}

TEST(HostCertificate, RecordTexts) {
  ASSERT_TRUE(fx().ok);
  pairRecord r = recordFor("dev.crt");
  // This is a well-formed RSA key that belongs to another certificate. Parsing therefore succeeds,
  // and only the check that the two halves fit together can fail.
  r.HostPrivateKey = fx().file("other.key");
  auto notPair = hostCertificate(r);
  ASSERT_FALSE(notPair);
  EXPECT_EQ(notPair.error().text(),
            "the pair record's host certificate and host private key are not a pair: the record was rewritten, restored "
            "from another machine, or two records were mixed up\n"
            "  · pair again from this app: drovelin -pair (tap Trust on the phone once)");
  r.HostPrivateKey.clear();
  EXPECT_EQ(hostCertificate(r).error().text(), "the pair record is missing the host certificate or private key");
  r = recordFor("dev.crt");
  // The PEM markers are valid, but AAAA decodes to three zero bytes, which are not a certificate.
  // Only the start of the message is compared, because the rest is the parser's own wording.
  r.HostCertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(hostCertificate(r).error().text().rfind("parsing the host certificate failed: ", 0), 0u);
}

TEST(EnableTLS, ThePinnedDeviceCertificateCompletesTheSession) {
  ASSERT_TRUE(fx().ok);
  // With -rev the server sends each line back reversed, so "hello\n" returns as "olleh\n". A match
  // proves that data was decrypted in both directions, which a plain echo of the ciphertext could
  // not.
  sServer srv({"-cert", fx().path("dev.crt"), "-key", fx().path("dev.key"), "-rev"});
  ASSERT_NE(srv.port, 0);
  lockdownClient c(dialLoopback(srv.port));
  auto r = c.enableTLS(recordFor("dev.crt"));
  ASSERT_TRUE(r) << r.error().text();
  // After a successful upgrade the client's own stream must be the TLS one. Otherwise later
  // requests would go out in plain text on the old stream.
  ASSERT_NE(dynamic_cast<tlsStream*>(c.stream().get()), nullptr);
  ASSERT_TRUE(c.stream()->writeAll(std::string_view("hello\n")));
  std::string got(6, '\0');
  ASSERT_TRUE(c.stream()->readFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, "olleh\n");
}

TEST(EnableTLS, ServiceStreamsUpgradeToo) {
  ASSERT_TRUE(fx().ok);
  // The same exchange with the server held to TLS 1.3. Here the upgraded stream is returned to the
  // caller instead of being swapped inside a client.
  sServer srv({"-cert", fx().path("dev.crt"), "-key", fx().path("dev.key"), "-rev", "-tls1_3"});
  ASSERT_NE(srv.port, 0);
  auto s = enableServiceTLS(dialLoopback(srv.port), recordFor("dev.crt"), "AFC service");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->writeAll(std::string_view("abc\n")));
  std::string got(4, '\0');
  ASSERT_TRUE((*s)->readFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, "cba\n");
}

TEST(EnableTLS, AnotherDeviceCertificateAbortsTheHandshake) {
  ASSERT_TRUE(fx().ok);
  // The certificate and key fit each other, so the handshake is sound in itself, and the
  // comparison with the record's device certificate is what has to reject it.
  sServer srv({"-cert", fx().path("other.crt"), "-key", fx().path("other.key"), "-rev"});
  ASSERT_NE(srv.port, 0);
  // The test keeps its own reference to the socket so that it can check afterwards that the failed
  // upgrade left the client holding this very stream.
  auto sock = dialLoopback(srv.port);
  lockdownClient c(sock, "drovelin", "AFC service");
  auto r = c.enableTLS(recordFor("dev.crt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "establishing TLS with the device failed (AFC service): the device certificate does not match the pair "
            "record (possibly a different device)");
  // The client keeps its plain stream; the caller closes it.
  EXPECT_EQ(c.stream().get(), sock.get());
}

// TLS 1.2 matters here: the server judges the client's certificate before it sends its Finished
// message, so the alert arrives inside the handshake. In TLS 1.3 the client can finish first and
// would see the alert only on a later read.
TEST(EnableTLS, AnAlertGivesNoHint) {
  ASSERT_TRUE(fx().ok);
  // The server insists on a client certificate from a CA ours is not from.
  sServer srv({"-cert", fx().path("dev.crt"), "-key", fx().path("dev.key"), "-Verify", "1", "-CAfile",
               fx().path("other.crt"), "-verify_return_error", "-tls1_2"});
  ASSERT_NE(srv.port, 0);
  lockdownClient c(dialLoopback(srv.port));
  auto r = c.enableTLS(recordFor("dev.crt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("establishing TLS with the device failed (lockdown): tls: ", 0), 0u)
      << r.error().text();
  EXPECT_NE(r.error().text().find("alert"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("hung up"), std::string::npos) << r.error().text();
}

// A raw loopback listener for peers that misbehave.
struct rawListener {
  int fd = -1;
  uint16_t port = 0;
  rawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which lets the kernel choose a free one, and
    // getsockname then reads the choice back. Once listening, the kernel completes connections by
    // itself, so a client can connect before accept is called.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Closes only the listening socket. An accepted connection belongs to the thread that accepted
  // it.
  ~rawListener() { ::close(fd); }
};

TEST(EnableTLS, HangUpAfterClientHelloGivesTheHint) {
  ASSERT_TRUE(fx().ok);
  rawListener l;
  // The thread is declared after the listener, so it is joined before the listener's descriptor is
  // closed. It sends nothing back, neither a server reply nor an alert, so the client sees just
  // the connection ending.
  std::jthread peer([&] {
    int c = ::accept(l.fd, nullptr, nullptr);
    char buf[512];
    (void)!::read(c, buf, sizeof buf);  // the ClientHello
    ::close(c);
  });
  lockdownClient c(dialLoopback(l.port));
  auto r = c.enableTLS(recordFor("dev.crt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("establishing TLS with the device failed (lockdown): ", 0), 0u);
  EXPECT_NE(r.error().text().find("\n  · the phone hung up mid-handshake without a TLS alert."), std::string::npos)
      << r.error().text();
}

TEST(EnableTLS, SilentPeerHitsTheHandshakeDeadline) {
  ASSERT_TRUE(fx().ok);
  rawListener l;
  // Written by the peer thread and read after the explicit join below, which is what orders the
  // two accesses. The accepted socket stays open until then, as closing it earlier would turn the
  // silence into a hang-up.
  int accepted = -1;
  std::jthread peer([&] { accepted = ::accept(l.fd, nullptr, nullptr); });
  fakeClock clock;
  lockdownClient c(dialLoopback(l.port, clock));
  // Taken after the dial, so the difference checked later covers the handshake alone. It must
  // equal the limit exactly, since no real time enters into it.
  const TimePoint t0 = clock.now();
  Result<> r = ok();
  // The handshake's limit runs out as soon as it is waited for.
  testing::runMovingClock(clock, tlsClientConfig{}.handshakeTimeout, [&] { r = c.enableTLS(recordFor("dev.crt")); });
  EXPECT_EQ(clock.now() - t0, tlsClientConfig{}.handshakeTimeout);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errTimeout())) << r.error().text();
  EXPECT_EQ(r.error().text(), "establishing TLS with the device failed (lockdown): i/o timeout");
  peer.join();
  if (accepted >= 0) ::close(accepted);
}

TEST(EnableTLS, MissingDeviceCertificateFailsBeforeAnyByte) {
  ASSERT_TRUE(fx().ok);
  // One end goes to the client's stream, and the test keeps and closes the other, on which it can
  // see whether anything was written.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  lockdownClient c(std::make_shared<SocketStream>(sv[0]));
  auto r = c.enableTLS(recordFor(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("the device certificate in the pair record cannot be parsed: ", 0), 0u);
  // A zero timeout makes poll report the present state. The client still holds its end open, so a
  // result of 0 means that neither data nor a hang-up is waiting.
  pollfd p{sv[1], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing may be sent";
  ::close(sv[1]);
}

TEST(TlsHandshakeHint, OnlyForHangUps) {
  // End of stream, a wrapped unexpected end and a connection reset all count as hang-ups. The
  // wrapped case shows that the error is looked for inside its wrapping.
  EXPECT_FALSE(tlsHandshakeHint(errEOF()).empty());
  EXPECT_FALSE(tlsHandshakeHint(wrap(errUnexpectedEOF(), "x")).empty());
  EXPECT_FALSE(tlsHandshakeHint(socketError("read", ECONNRESET)).empty());
  // Only the identity counts, not a text that reads alike.
  EXPECT_TRUE(tlsHandshakeHint(newError("read: connection reset by peer")).empty());
  EXPECT_TRUE(tlsHandshakeHint(newError("tls: sslv3 alert handshake failure")).empty());
  EXPECT_TRUE(tlsHandshakeHint(Error()).empty());
}

}  // namespace
}  // namespace lumen
