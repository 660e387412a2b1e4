// Multipart framing over a response writer.
#include "service/multipart.h"

#include <openssl/rand.h>

#include "frame/hex.h"

namespace lumen {

// 30 bytes become 60 digits, within the 70 characters a multipart boundary may have.
std::string randomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (size_t i = 0; i < sizeof b; i++) b[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  return hexLower(b, sizeof b);
}

// The response writer is kept by reference and must outlive this object.
multipartWriter::multipartWriter(ResponseWriter& w, std::string boundary)
    : w_(w), boundary_(boundary.empty() ? randomBoundary() : std::move(boundary)) {}

std::string multipartWriter::contentType(std::string_view subtype) const {
  return "multipart/" + std::string(subtype) + "; boundary=" + boundary_;
}

std::string multipartWriter::partHead(const partHeaders& h, bool first) const {
  // The line break before a later delimiter belongs to the delimiter, so part data is sent without
  // one of its own.
  std::string out = first ? "--" : "\r\n--";
  out += boundary_;
  out += "\r\n";
  for (const auto& [k, v] : h) {
    out += headerSafe(k);
    out += ": ";
    out += headerSafe(v);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// With no part begun this is "--b--" and a line break for boundary "b"; after a part, a line break
// comes first.
std::string multipartWriter::closing() const { return (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n"; }

Result<> multipartWriter::beginPart(const partHeaders& h) {
  std::string head = partHead(h, first_);
  // Cleared before the write, so a failed write also counts as the first part.
  first_ = false;
  return w_.write(head);
}

Result<> multipartWriter::writePart(const partHeaders& h, std::string_view data) {
  TRY(beginPart(h));
  return w_.write(data);
}

Result<> multipartWriter::close() { return w_.write(closing()); }

}  // namespace lumen
