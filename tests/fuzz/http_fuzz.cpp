// The local API's own HTTP layer over whatever a local client sends: query
// strings, the Host and token checks, Range and conditional headers served
// over a body, JSON bodies with their checked field reads, and route lookup.
// The input is split into fields at newlines: method, target, Host, token,
// Range, If-None-Match, If-Modified-Since, If-Range, then the body.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "service/api_frame.h"
#include "service/http_router.h"
#include "service/serve_content.h"

using namespace lumen;

namespace {

// A writer that keeps what a handler answers, as a client would see it.
class memoryWriter final : public ResponseWriter {
 public:
  headerMap& header() override { return h_; }
  void writeHeader(int status) override {
    if (!status_) status_ = status;
  }
  Result<> write(std::string_view data) override {
    writeHeader(200);
    body_.append(data);
    return ok();
  }

 private:
  headerMap h_;
  int status_ = 0;
  std::string body_;
};

std::string_view nextField(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view f = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::asView(data, size);
  Request req;
  req.method = std::string(nextField(rest));
  req.target = std::string(nextField(rest));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  req.host = std::string(nextField(rest));
  req.headers.set("Host", req.host);
  req.headers.set("X-Auth-Token", nextField(rest));
  req.headers.set("Range", nextField(rest));
  req.headers.set("If-None-Match", nextField(rest));
  req.headers.set("If-Modified-Since", nextField(rest));
  req.headers.set("If-Range", nextField(rest));
  req.body = std::string(rest);
  req.hasBody = !req.body.empty();

  (void)req.query("id");
  (void)req.queryAll("t");
  (void)req.hasQuery("path");
  (void)localHost(req.host);
  (void)tokenMatches(req.header("X-Auth-Token"), "0123456789abcdef0123456789abcdef");
  (void)stripToken(req.target);
  (void)headerSafe(req.target);
  (void)parseHTTPDate(req.header("If-Modified-Since"));

  rangeError err = rangeError::none;
  (void)parseRange(req.header("Range"), int64_t(req.body.size()), err);
  {
    bytesSource src(req.body);
    memoryWriter w;
    serveContent(w, req, "IMG_0001.MOV", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                 src);
  }

  nlohmann::json doc;
  if (!decodeJSON(req, doc)) {
    (void)jsonString(doc, "id");
    (void)jsonBool(doc, "overwrite");
    (void)jsonInt(doc, "limit");
    (void)jsonStrings(doc, "ids");
  }

  httpRouter router;
  for (const char* p : {"/api/settings", "/api/events", "/api/original"}) {
    router.handle("GET", p, [](Request&, ResponseWriter& w) { w.writeHeader(204); });
  }
  router.handle("POST", "/api/settings", [](Request&, ResponseWriter& w) { w.writeHeader(204); });
  memoryWriter w;
  router.serve(req, w);
  return 0;
}
