// The host pairing identity: load, check, create and save it; sign a
// certificate for a phone's public key; retire an identity a phone refused.
// Private keys are written only into the 0600 identity file, never logged.
#include "protocol/host_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/statefile.h"
#include "protocol/plist.h"

namespace lumen {

namespace {

// Keeps a self-signed root certificate, a host certificate signed by that root, both private keys
// and two random ids in one plist file. loadOrCreateIdentity reuses the saved set only when
// verifyPairing finds that its parts belong together; otherwise it builds a new set and tries to
// save it. chainFor issues a certificate for a phone's public key under the same root, and
// invalidateIdentity moves the file aside so that the next load starts afresh.
constexpr size_t kIdentityMaxBytes = 1u << 20;

// Call this straight after the OpenSSL call that failed: it reports the newest entry of the
// thread's error queue, then empties the queue so that an old entry cannot be blamed for a later
// failure.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  std::string s = r ? r : "unknown failure";
  ERR_clear_error();
  return s;
}

Result<pkeyPtr> newRSAKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return fail(newError(sslReason()));
  return pkeyPtr(k);
}

// Serial 1, valid from a minute ago for 365 days, empty subject, SHA-1 with
// RSA: the template of the root and of both leaf certificates.
Result<x509Ptr> leafTemplate(EVP_PKEY* subjectKey) {
  x509Ptr x(X509_new());
  if (!x) return fail(newError(sslReason()));
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the extension
  // fill adds to the root.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  // The certificate takes its own reference to the key, so the caller still owns subjectKey.
  if (X509_set_pubkey(x.get(), subjectKey) != 1) return fail(newError(sslReason()));
  return x;
}

// A null issuer means self-signed: the certificate's own subject becomes its issuer name, and
// issuerKey must be the private half of the key it carries. The name is set before signing because
// the signature covers it; a field changed afterwards would no longer verify.
Result<x509Ptr> signCert(x509Ptr x, X509* issuer, EVP_PKEY* issuerKey) {
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer ? issuer : x.get()));
  // X509_sign returns the signature's length, so success is a positive number, not 1: a 2048-bit
  // RSA key gives 256.
  if (X509_sign(x.get(), issuerKey, EVP_sha1()) <= 0) return fail(newError(sslReason()));
  return x;
}

Result<x509Ptr> parseCertAny(std::string_view bytes) {
  std::string der = TRY(certDER(bytes));
  return parseCertDER(der);
}

}  // namespace

std::string randomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    ERR_clear_error();
    auto ns = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", ns, ns);
  }
  // Sets the version digit to 4 and keeps the low four random bits: 0xA7 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, the standard UUID variant: 0xE5 becomes 0xA5, so the
  // fourth group starts with 8, 9, A or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02X}", b[i]);
  }
  return hex;
}

Result<std::string> identityPath() {
  std::string cfg = appConfigDir();
  if (cfg.empty()) return fail(newError("cannot locate the user config directory; cannot save the host pairing identity"));
  return joinPath(cfg, kIdentityFileName);
}

// Both ids are written even when empty, but empty key material is left out; parseIdentity turns a
// missing entry back into an empty string, so the two functions agree on incomplete identities.
std::string identityToPlist(const pairingIdentity& id) {
  plistPtr d = newDict();
  dictSetString(d.get(), "HostID", id.HostID);
  dictSetString(d.get(), "SystemBUID", id.SystemBUID);
  if (!id.RootKeyPEM.empty()) dictSetData(d.get(), "RootKeyPEM", id.RootKeyPEM);
  if (!id.RootCertPEM.empty()) dictSetData(d.get(), "RootCertPEM", id.RootCertPEM);
  if (!id.HostKeyPEM.empty()) dictSetData(d.get(), "HostKeyPEM", id.HostKeyPEM);
  if (!id.HostCertPEM.empty()) dictSetData(d.get(), "HostCertPEM", id.HostCertPEM);
  return plistToXML(d.get());
}

// Succeeds for any dictionary it can parse, however few entries it has, so callers must test
// ready() before using the keys.
Result<pairingIdentity> parseIdentity(std::string_view bytes) {
  plistPtr d = TRY(parsePlistDict(bytes, kIdentityMaxBytes));
  pairingIdentity id;
  id.HostID = dictString(d.get(), "HostID").value_or("");
  id.SystemBUID = dictString(d.get(), "SystemBUID").value_or("");
  id.RootKeyPEM = dictBytes(d.get(), "RootKeyPEM").value_or("");
  id.RootCertPEM = dictBytes(d.get(), "RootCertPEM").value_or("");
  id.HostKeyPEM = dictBytes(d.get(), "HostKeyPEM").value_or("");
  id.HostCertPEM = dictBytes(d.get(), "HostCertPEM").value_or("");
  return id;
}

Result<> saveIdentity(const std::string& path, const pairingIdentity& id) {
  TRY(makeDirs(dirName(path), 0700));
  // Created 0600: the private keys must never sit in a readable file.
  return writeFileAtomic(path, identityToPlist(id), 0600);
}

// Tests the signature only: dates, issuer name and the CA flag are not looked at. The parent's key
// is borrowed from its certificate and must not be freed here.
Result<> checkSignatureAllowSHA1(X509* cert, X509* parent) {
  EVP_PKEY* pk = X509_get0_pubkey(parent);
  if (X509_get_signature_nid(cert) == NID_sha1WithRSAEncryption) {
    if (!pk || EVP_PKEY_get_base_id(pk) != EVP_PKEY_RSA) {
      return fail(errorf("unexpected parent key type: {}", keyTypeName(pk)));
    }
  }
  if (!pk || X509_verify(cert, pk) != 1) {
    ERR_clear_error();
    return fail(newError("crypto/rsa: verification error"));
  }
  return ok();
}

// Parts that each parse may still come from different identities. The two key matches and the
// signature test catch that, and the checks run from root to host so that the error names the
// first part that does not fit.
Result<> verifyPairing(const pairingIdentity& id) {
  if (!id.ready()) return fail(newError("the pairing identity is incomplete"));
  auto root = parseCertAny(id.RootCertPEM);
  if (!root) return fail(wrap(root.error(), "the root certificate cannot be parsed"));
  auto rootKey = parsePrivateKey(id.RootKeyPEM);
  if (!rootKey) return fail(wrap(rootKey.error(), "the root private key cannot be parsed"));
  if (!certMatchesKey(root->get(), rootKey->get())) {
    return fail(newError("the root certificate and the root private key are not a pair"));
  }
  auto host = parseCertAny(id.HostCertPEM);
  if (!host) return fail(wrap(host.error(), "the host certificate cannot be parsed"));
  auto hostKey = parsePrivateKey(id.HostKeyPEM);
  if (!hostKey) return fail(wrap(hostKey.error(), "the host private key cannot be parsed"));
  if (!certMatchesKey(host->get(), hostKey->get())) {
    return fail(newError("the host certificate and the host private key are not a pair"));
  }
  if (auto s = checkSignatureAllowSHA1(host->get(), root->get()); !s) {
    return fail(wrap(s.error(), "the host certificate is not signed by that root certificate"));
  }
  return ok();
}

// Leaves HostID and SystemBUID alone and writes to id only once both certificates exist. Encoding
// a key can still fail after that, so a caller must drop id on error, as newPairingIdentity does.
Result<> fill(pairingIdentity& id) {
  auto rootKey = newRSAKey();
  if (!rootKey) return fail(wrap(rootKey.error(), "generating the root key failed"));
  x509Ptr rootTpl = TRY(leafTemplate(rootKey->get()));
  // The root alone is a certificate authority.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  // X509_add_ext stores a copy, so bc is freed on success and failure alike. The extension has to
  // go in before signCert, as the signature covers it.
  if (!bc || X509_add_ext(rootTpl.get(), bc, -1) != 1) {
    if (bc) X509_EXTENSION_free(bc);
    return fail(wrap(newError(sslReason()), "signing the root certificate failed"));
  }
  X509_EXTENSION_free(bc);
  auto root = signCert(std::move(rootTpl), nullptr, rootKey->get());
  if (!root) return fail(wrap(root.error(), "signing the root certificate failed"));
  // Reading the root back from its DER form means the host certificate is issued from, and the
  // saved PEM made from, the root as it was encoded.
  x509Ptr rootParsed = TRY(parseCertDER(certToDER(root->get())));

  auto hostKey = newRSAKey();
  if (!hostKey) return fail(wrap(hostKey.error(), "generating the host key failed"));
  x509Ptr hostTpl = TRY(leafTemplate(hostKey->get()));
  auto host = signCert(std::move(hostTpl), rootParsed.get(), rootKey->get());
  if (!host) return fail(wrap(host.error(), "signing the host certificate failed"));

  id.RootKeyPEM = TRY(marshalPrivateKeyPEM(rootKey->get()));
  id.HostKeyPEM = TRY(marshalPrivateKeyPEM(hostKey->get()));
  id.RootCertPEM = certToPEM(rootParsed.get());
  id.HostCertPEM = certToPEM(host->get());
  return ok();
}

Result<pairingIdentity> newPairingIdentity() {
  pairingIdentity id;
  id.HostID = randomUUID();
  id.SystemBUID = randomUUID();
  TRY(fill(id));
  return id;
}

// A file that cannot be read leads to a new identity without a log line, while unusable contents
// are logged first. A new identity changes the ids as well as the keys, so nothing carries over
// from the old one.
Result<pairingIdentity> loadOrCreateIdentity() {
  std::string path = TRY(identityPath());
  if (auto bytes = readFileLimited(path, kIdentityMaxBytes)) {
    auto id = parseIdentity(*bytes);
    if (!id) {
      Debugf("cannot read the host pairing identity; regenerating: {} ({})", path, id.error());
    } else if (!id->ready()) {
      Debugf("host pairing identity lacks certificate material; regenerating: {}", path);
    } else if (auto v = verifyPairing(*id); !v) {
      Debugf("the host pairing identity is inconsistent (regenerating; the device will ask for Trust again): {}: {}",
             path, v.error());
    } else {
      return std::move(*id);
    }
  }
  pairingIdentity fresh = TRY(newPairingIdentity());
  // A failed save is not an error for the caller: the fresh identity is still returned, but the
  // next call will create a different one.
  if (auto s = saveIdentity(path, fresh); !s) {
    Debugf("cannot save the host identity (it will be regenerated next time; the device may refuse): {}", s.error());
  }
  return fresh;
}

Result<pkeyPtr> parseDevicePublicKey(std::string_view bytes) {
  std::string der = firstPEMBlock(bytes).value_or(std::string(bytes));
  if (der.empty() || der.size() > INT32_MAX) {
    return fail(newError("cannot parse the device public key (neither PKIX nor PKCS#1)"));
  }
  // The mark lets the errors of a failed first parse be dropped without touching entries queued
  // earlier.
  ERR_set_mark();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (k) {
    ERR_pop_to_mark();
    pkeyPtr key(k);
    if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
      return fail(errorf("the device public key is not RSA ({}); pairing only supports RSA", keyTypeName(k)));
    }
    return key;
  }
  // The d2i functions may advance the pointer they are given, so the second attempt starts again
  // from the first byte. It asks for RSA outright and needs no type check afterwards.
  p = reinterpret_cast<const unsigned char*>(der.data());
  k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ERR_pop_to_mark();
  if (!k) return fail(newError("cannot parse the device public key (neither PKIX nor PKCS#1)"));
  return pkeyPtr(k);
}

// Only the device certificate is new on each call; host and root material is copied from id
// unchanged. This tests that id is complete, while whether its parts match is left to
// verifyPairing.
Result<pairingCertChain> chainFor(const pairingIdentity& id, std::string_view devicePublicKey) {
  if (!id.ready()) return fail(newError("the host pairing identity is incomplete (certificate material missing)"));
  pkeyPtr devKey = TRY(parseDevicePublicKey(devicePublicKey));
  auto rootDER = certDER(id.RootCertPEM);
  if (!rootDER) return fail(wrap(rootDER.error(), "the host root certificate cannot be parsed"));
  x509Ptr root = TRY(parseCertDER(*rootDER));
  auto rootKey = parsePrivateKey(id.RootKeyPEM);
  if (!rootKey) return fail(wrap(rootKey.error(), "the host root private key cannot be parsed"));
  if (EVP_PKEY_get_base_id(rootKey->get()) != EVP_PKEY_RSA) {
    return fail(errorf("unexpected host root key type: {}", keyTypeName(rootKey->get())));
  }
  if (publicKeyDER(devKey.get()).empty()) {
    return fail(newError("serializing the device public key failed: cannot encode it as SubjectPublicKeyInfo"));
  }
  auto tpl = leafTemplate(devKey.get());
  if (!tpl) return fail(wrap(tpl.error(), "signing the device certificate failed"));
  // The root key signs here, not the host key, so the host and device certificates are siblings
  // under one root.
  auto dev = signCert(std::move(*tpl), root.get(), rootKey->get());
  if (!dev) return fail(wrap(dev.error(), "signing the device certificate failed"));
  pairingCertChain c;
  c.HostCertPEM = id.HostCertPEM;
  c.HostKeyPEM = id.HostKeyPEM;
  c.DeviceCertPEM = certToPEM(dev->get());
  c.RootCertPEM = id.RootCertPEM;
  c.RootKeyPEM = id.RootKeyPEM;
  return c;
}

// Best effort: a failure is at most logged. The file is renamed, not deleted, so the old keys stay
// on disk with the same file mode, and an identity already loaded in memory is unaffected.
void invalidateIdentity() {
  auto path = identityPath();
  if (!path) return;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string to = fmt::format("{}.stale-{}", *path, stamp);
  if (std::rename(path->c_str(), to.c_str()) != 0) {
    Debugf("cannot invalidate the host pairing identity ({}): {}", *path, std::strerror(errno));
    return;
  }
  Debugf("host pairing identity used up: next pairing will generate a fresh HostID ({})", to);
}

}  // namespace lumen
