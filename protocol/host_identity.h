// The host's pairing identity: two identifiers, a root certificate authority
// of our own and a host certificate signed by it, kept in one file in the
// configuration folder (mode 0600) and made once; and the certificate chain
// signed for one phone's public key for a Pair request.
#pragma once

#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "frame/error.h"
#include "protocol/tls_keys.h"

namespace lumen {

struct pairingIdentity {
  std::string HostID;
  std::string SystemBUID;
  std::string RootKeyPEM;  // PKCS#8 PEM
  std::string RootCertPEM;
  std::string HostKeyPEM;  // PKCS#8 PEM
  std::string HostCertPEM;

  bool ready() const {
    return !HostID.empty() && !SystemBUID.empty() && !RootKeyPEM.empty() && !RootCertPEM.empty() &&
           !HostKeyPEM.empty() && !HostCertPEM.empty();
  }
};

// What one Pair request needs (all PEM).
struct pairingCertChain {
  std::string HostCertPEM;
  std::string HostKeyPEM;
  std::string DeviceCertPEM;
  std::string RootCertPEM;
  std::string RootKeyPEM;
};

inline constexpr const char* kIdentityFileName = "host-identity.plist";

Result<std::string> identityPath();
Result<pairingIdentity> loadOrCreateIdentity();
Result<pairingCertChain> chainFor(const pairingIdentity& id, std::string_view devicePublicKey);
// Renames the identity file aside ("<path>.stale-YYYYMMDD-HHMMSS").
void invalidateIdentity();

Result<> saveIdentity(const std::string& path, const pairingIdentity& id);
Result<pairingIdentity> parseIdentity(std::string_view bytes);
std::string identityToPlist(const pairingIdentity& id);
Result<pairingIdentity> newPairingIdentity();
Result<> fill(pairingIdentity& id);
Result<> verifyPairing(const pairingIdentity& id);
// Verifies a SHA-1-with-RSA signature even where the platform refuses SHA-1.
Result<> checkSignatureAllowSHA1(X509* cert, X509* parent);
Result<pkeyPtr> parseDevicePublicKey(std::string_view bytes);
// Version-4 UUID text in upper case (36 characters).
std::string randomUUID();

}  // namespace lumen
