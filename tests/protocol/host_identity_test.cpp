// The host pairing identity: creation with private file modes, reuse,
// replacement of inconsistent files, device certificates for every public
// key encoding, and retiring a used-up identity.
#include "protocol/host_identity.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/frame/scoped_env.h"
#include "tests/protocol/tls_fixtures.h"

namespace lumen {
namespace {

using testing::keyFixtures;

keyFixtures& fx() {
  static keyFixtures f;
  return f;
}

struct homeEnv {
  testing::scopedEnv env;
  testing::tempDir dir;
  homeEnv() { testing::isolateHome(env, dir); }
  std::string identityFile() const { return dir / "config/LumenBox/host-identity.plist"; }
};

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One identity for the tests that only read it (RSA key generation is slow
// under the sanitizers).
const pairingIdentity& shared() {
  static pairingIdentity id = *newPairingIdentity();
  return id;
}

TEST(RandomUUID, Version4UpperCase) {
  std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::string a = randomUUID(), b = randomUUID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(HostIdentity, CreatedOnceWithPrivateModesThenReused) {
  homeEnv h;
  auto id = loadOrCreateIdentity();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(id->ready());
  EXPECT_EQ(id->HostID.size(), 36u);
  EXPECT_NE(id->HostID, id->SystemBUID);
  EXPECT_EQ(modeOf(h.identityFile()), 0600u);
  EXPECT_EQ(modeOf(h.dir / "config/LumenBox"), 0700u);
  EXPECT_NE(id->HostKeyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(id->HostCertPEM.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(verifyPairing(*id));
  auto again = loadOrCreateIdentity();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->HostID, id->HostID);
  EXPECT_EQ(again->HostKeyPEM, id->HostKeyPEM);
}

TEST(HostIdentity, InconsistentFilesAreReplaced) {
  ASSERT_TRUE(fx().ok);
  pairingIdentity other = *newPairingIdentity();
  struct row {
    const char* name;
    std::function<void(pairingIdentity&)> spoil;
    const char* verifyText;
  } rows[] = {
      {"host cert from another root", [&](pairingIdentity& i) { i.RootCertPEM = other.RootCertPEM, i.RootKeyPEM = other.RootKeyPEM; },
       "the host certificate is not signed by that root certificate: "},
      {"host key of another certificate", [&](pairingIdentity& i) { i.HostKeyPEM = other.HostKeyPEM; },
       "the host certificate and the host private key are not a pair"},
      {"incomplete", [](pairingIdentity& i) { i.RootKeyPEM.clear(); }, "the pairing identity is incomplete"},
  };
  for (const auto& r : rows) {
    homeEnv h;
    pairingIdentity spoilt = shared();
    r.spoil(spoilt);
    auto v = verifyPairing(spoilt);
    ASSERT_FALSE(v) << r.name;
    EXPECT_EQ(v.error().text().rfind(r.verifyText, 0), 0u) << r.name << ": " << v.error().text();
    ASSERT_TRUE(saveIdentity(h.identityFile(), spoilt));
    auto fresh = loadOrCreateIdentity();
    ASSERT_TRUE(fresh) << r.name;
    EXPECT_NE(fresh->HostID, spoilt.HostID) << r.name;
    EXPECT_TRUE(verifyPairing(*fresh)) << r.name;
  }
}

TEST(ChainFor, EveryPublicKeyEncodingGivesACertificateForThatKey) {
  ASSERT_TRUE(fx().ok);
  const pairingIdentity& id = shared();
  auto root = parseCertDER(*certDER(id.RootCertPEM));
  ASSERT_TRUE(root);
  std::string want = publicKeyDER(parsePrivateKey(fx().file("dev.key"))->get());
  for (const char* f : {"dev.pub.pem", "dev.pub.der", "dev.pub.p1.der", "dev.pub.p1.pem"}) {
    auto chain = chainFor(id, fx().file(f));
    ASSERT_TRUE(chain) << f << ": " << chain.error().text();
    auto cert = parseCertDER(*certDER(chain->DeviceCertPEM));
    ASSERT_TRUE(cert) << f;
    EXPECT_EQ(publicKeyDER(X509_get0_pubkey(cert->get())), want) << f;
    EXPECT_TRUE(checkSignatureAllowSHA1(cert->get(), root->get())) << f;
    EXPECT_EQ(X509_get_signature_nid(cert->get()), NID_sha1WithRSAEncryption);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert->get())), 1);
    EXPECT_EQ(chain->HostCertPEM, id.HostCertPEM);
  }
  auto ec = chainFor(id, fx().file("ec.pub.pem"));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().text(), "the device public key is not RSA (EC); pairing only supports RSA");
  EXPECT_EQ(chainFor(id, "nonsense").error().text(), "cannot parse the device public key (neither PKIX nor PKCS#1)");
  EXPECT_EQ(chainFor(pairingIdentity{}, fx().file("dev.pub.pem")).error().text(),
            "the host pairing identity is incomplete (certificate material missing)");
}

TEST(InvalidateIdentity, RenamesAsideAndDoesNothingWithoutAFile) {
  homeEnv h;
  invalidateIdentity();  // no file: nothing happens
  EXPECT_FALSE(std::filesystem::exists(h.dir / "config/LumenBox"));
  ASSERT_TRUE(saveIdentity(h.identityFile(), shared()));
  invalidateIdentity();
  EXPECT_FALSE(std::filesystem::exists(h.identityFile()));
  int stale = 0;
  for (auto& e : std::filesystem::directory_iterator(h.dir / "config/LumenBox")) {
    std::string n = e.path().filename().string();
    if (n.rfind("host-identity.plist.stale-", 0) == 0) {
      stale++;
      EXPECT_EQ(n.size(), std::string("host-identity.plist.stale-").size() + 15) << n;
    }
  }
  EXPECT_EQ(stale, 1);
}

}  // namespace
}  // namespace lumen
