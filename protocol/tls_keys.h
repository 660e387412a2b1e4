// Certificates and keys in the encodings pair records hold them in (PEM or
// DER; PKCS#1, PKCS#8 or SEC 1 keys), the client certificate built from a
// pair record, and the key/certificate pair check shared with the host
// identity. OpenSSL objects are held by small owning pointers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "frame/error.h"

namespace lumen {

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// The client certificate handed to TLS: one DER certificate, its key, the leaf.
struct clientCertificate {
  std::string certDER;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;
};

// The first PEM block's decoded bytes (any label), or the bytes themselves
// when they parse as an X.509 certificate.
Result<std::string> certDER(std::string_view bytes);
// PKCS#1, then PKCS#8, then SEC 1; PEM or DER.
Result<pkeyPtr> parsePrivateKey(std::string_view bytes);
Result<x509Ptr> parseCertDER(std::string_view der);
// The first PEM block's decoded bytes, or nullopt when there is none.
std::optional<std::string> firstPEMBlock(std::string_view bytes);

// Whether the certificate's public key and the key's public half have
// identical SubjectPublicKeyInfo encodings.
bool certMatchesKey(X509* cert, EVP_PKEY* key);
// The SubjectPublicKeyInfo DER of a key ("" on failure).
std::string publicKeyDER(EVP_PKEY* key);

// PEM encodings: "CERTIFICATE" and PKCS#8 "PRIVATE KEY".
std::string certToPEM(X509* cert);
Result<std::string> marshalPrivateKeyPEM(EVP_PKEY* key);
std::string certToDER(X509* cert);

// A host certificate and key (PEM or DER) as a TLS client certificate; the
// checks and texts of a pair record's host certificate (hostCertificate).
Result<clientCertificate> makeClientCertificate(std::string_view hostCertificate, std::string_view hostPrivateKey);

// The type name of a key ("*rsa.PublicKey"-style names are not ours: we
// print "RSA", "EC", "ED25519", ...).
std::string keyTypeName(EVP_PKEY* key);

}  // namespace lumen
