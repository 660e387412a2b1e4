// Multipart bodies written part by part to a response: byte ranges
// (multipart/byteranges) and live picture streams
// (multipart/x-mixed-replace). The framing is the usual one: each part opens
// with "--boundary" and its header fields, parts are separated by CRLF, and
// the closing delimiter is "--boundary--".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.h"
#include "service/http_types.h"

namespace lumen {

using partHeaders = std::vector<std::pair<std::string, std::string>>;

class multipartWriter {
 public:
  // A random boundary of 60 hexadecimal digits unless one is given.
  explicit multipartWriter(ResponseWriter& w, std::string boundary = {});
  const std::string& boundary() const { return boundary_; }
  // "multipart/<subtype>; boundary=<boundary>".
  std::string contentType(std::string_view subtype) const;

  // Starts a part: its delimiter and header fields (values made header-safe).
  Result<> beginPart(const partHeaders& h);
  // Body bytes of the current part.
  Result<> write(std::string_view data) { return w_.write(data); }
  // A whole part at once.
  Result<> writePart(const partHeaders& h, std::string_view data);
  // The closing delimiter.
  Result<> close();

  // The bytes beginPart writes for these fields (the first part or a later one).
  std::string partHead(const partHeaders& h, bool first) const;
  std::string closing() const;

 private:
  ResponseWriter& w_;
  std::string boundary_;
  bool first_ = true;
};

std::string randomBoundary();

}  // namespace lumen
