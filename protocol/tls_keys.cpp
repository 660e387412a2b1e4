// Certificate and key decoding (PEM or DER; PKCS#1, PKCS#8, SEC 1), the
// public-key pair check, PEM encoding, and the TLS client certificate built
// from a pair record's host certificate and key.
#include "protocol/tls_keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>

#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/format.h"

namespace lumen {

namespace {

// Input bytes first pass firstPEMBlock, which strips a PEM wrapping if there is one, and the DER
// that results goes to OpenSSL's d2i parsers. makeClientCertificate drives that path for a host
// certificate and key, compares their public halves, and hands both over in shared ownership for
// the TLS handshake. The encoders go the other way and return strings copied out of OpenSSL's
// memory. Parsers empty or rewind OpenSSL's per-thread error queue, so a format that merely did
// not fit is not reported later as the reason of another failure.
struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

// BIO_get_mem_data points p into the BIO's own buffer, so the text is copied here before the
// caller's bioPtr frees it.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The whole of `der` must be one structure: trailing bytes are refused.
X509* d2iWholeCert(std::string_view der) {
  if (der.empty() || der.size() > INT32_MAX) return nullptr;
  const unsigned char* p = bytesOf(der);
  // d2i_X509 moves p past what it parsed. A 900-byte certificate in a 905-byte input leaves p five
  // bytes short of the end, so the object is freed and the input refused.
  X509* v = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (v && p != bytesOf(der) + der.size()) {
    X509_free(v);
    return nullptr;
  }
  return v;
}

}  // namespace

std::optional<std::string> firstPEMBlock(std::string_view bytes) {
  // DER input normally lacks this marker and leaves here, which callers read as "use the bytes as
  // they are".
  if (bytes.find("-----BEGIN") == std::string_view::npos) return std::nullopt;
  if (bytes.size() > INT32_MAX) return std::nullopt;
  // The BIO reads `bytes` in place and takes its length as an int, hence the size bound above.
  bioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The mark lets the pop below drop the errors of this read while keeping entries queued earlier.
  ERR_set_mark();
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  ERR_pop_to_mark();
  if (!ok) return std::nullopt;
  // On success OpenSSL has allocated name, header and data; the bytes are copied out before the
  // three are freed.
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

Result<x509Ptr> parseCertDER(std::string_view der) {
  x509Ptr x(d2iWholeCert(der));
  ERR_clear_error();
  if (!x) return fail(newError("x509: malformed certificate"));
  return x;
}

// A PEM block is returned without checking that it holds a certificate, so makeClientCertificate
// still parses the result. Bytes without a PEM block must parse here, and the parse error is
// returned if they don't.
Result<std::string> certDER(std::string_view bytes) {
  if (auto block = firstPEMBlock(bytes)) return std::move(*block);
  TRY(parseCertDER(bytes));
  return std::string(bytes);
}

Result<pkeyPtr> parsePrivateKey(std::string_view bytes) {
  // Without a PEM block the input itself is taken as DER.
  std::string der = firstPEMBlock(bytes).value_or(std::string(bytes));
  ERR_set_mark();
  // PKCS#1 (RSA), then PKCS#8 (any type), then SEC 1 (EC).
  const unsigned char* p = bytesOf(der);
  EVP_PKEY* k = der.empty() ? nullptr : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!k && !der.empty()) {
    // Every attempt starts again from the first byte, because a d2i call may move p.
    p = bytesOf(der);
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info) {
      // The EVP_PKEY is built separately from info, so info is freed whether or not the conversion
      // succeeds.
      k = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  if (!k && !der.empty()) {
    p = bytesOf(der);
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  }
  ERR_pop_to_mark();
  if (!k) return fail(newError("the private key in the pair record cannot be parsed (not PKCS#1, PKCS#8 or EC)"));
  return pkeyPtr(k);
}

std::string publicKeyDER(EVP_PKEY* key) {
  if (!key) return {};
  // With a null `out`, i2d_PUBKEY allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

bool certMatchesKey(X509* cert, EVP_PKEY* key) {
  if (!cert || !key) return false;
  std::string a = publicKeyDER(X509_get0_pubkey(cert));
  std::string b = publicKeyDER(key);
  // publicKeyDER returns "" on failure, so without the emptiness test two failed encodings would
  // compare equal and count as a pair.
  return !a.empty() && a == b;
}

std::string certToPEM(X509* cert) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return {};
  return bioText(bio.get());
}

// The peer check in tls.cpp compares this encoding with the pinned certificate byte for byte.
std::string certToDER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

Result<std::string> marshalPrivateKeyPEM(EVP_PKEY* key) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes an unencrypted PKCS#8 "PRIVATE KEY" block.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    ERR_clear_error();
    return fail(newError("serializing the private key failed: cannot encode the key as PKCS#8"));
  }
  return bioText(bio.get());
}

std::string keyTypeName(EVP_PKEY* key) {
  if (!key) return "<nil>";
  const char* n = EVP_PKEY_get0_type_name(key);
  return n ? n : "unknown";
}

namespace {

// The certificate's validity bounds as system-clock points.
std::optional<std::chrono::system_clock::time_point> asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // ASN1_TIME_to_tm gives UTC fields, so timegm is needed; mktime would shift the bounds by the
  // local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Result<clientCertificate> makeClientCertificate(std::string_view hostCert, std::string_view hostKey) {
  if (hostCert.empty() || hostKey.empty()) {
    return fail(newError("the pair record is missing the host certificate or private key"));
  }
  auto der = certDER(hostCert);
  if (!der) return fail(wrap(der.error(), "parsing the host certificate failed"));
  pkeyPtr key = TRY(parsePrivateKey(hostKey));
  auto leaf = parseCertDER(*der);
  if (!leaf) return fail(wrap(leaf.error(), "parsing the host certificate failed"));
  auto from = asn1Time(X509_get0_notBefore(leaf->get()));
  auto until = asn1Time(X509_get0_notAfter(leaf->get()));
  auto now = std::chrono::system_clock::now();
  // A clock outside the validity period is logged and does not stop the build. The test is skipped
  // when either bound cannot be read.
  if (from && until && (now < *from || now > *until)) {
    Debugf(
        "lockdown: the pair record's host certificate is valid {} .. {} but this computer's clock says {} — the phone "
        "will hang up during TLS until the clock is fixed",
        rfc3339(*from), rfc3339(*until), rfc3339(now));
  }
  if (!certMatchesKey(leaf->get(), key.get())) {
    return fail(newError(
        "the pair record's host certificate and host private key are not a pair: the record was rewritten, restored "
        "from another machine, or two records were mixed up\n"
        "  · pair again from this app: drovelin -pair (tap Trust on the phone once)"));
  }
  clientCertificate cc;
  // `der` may be moved out now because the leaf has already been parsed from it. release() passes
  // the key and the leaf to shared pointers that free them with the same deleters.
  cc.certDER = std::move(*der);
  cc.key = std::shared_ptr<EVP_PKEY>(key.release(), pkeyFree{});
  cc.leaf = std::shared_ptr<X509>(leaf->release(), x509Free{});
  return cc;
}

}  // namespace lumen
