// What the window needs of the session service, as a small interface of its
// own: the API's base address, the stored settings, the language setter, the
// UI-client counter and the handler of the "lumenbox" URL scheme. The real
// session service is adapted to it; tests use a fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "frame/settings_store.h"

namespace lumen {

using headerList = std::vector<std::pair<std::string, std::string>>;

// One request of the "lumenbox" scheme, as an HTTP handler sees it.
struct schemeRequest {
  std::string method;  // "GET"
  std::string url;     // "lumenbox://app/api/original?id=..."
  headerList headers;  // "Range" and the like
  Context ctx = Context::background();  // ends when the web view drops the request
};

// Where a scheme handler writes its answer, like an HTTP response writer:
// the head once, then the body in pieces. A write blocks while the reader
// is behind and fails once the web view has dropped the request.
class schemeWriter {
 public:
  virtual ~schemeWriter() = default;
  virtual void writeHead(int status, const headerList& headers) = 0;
  virtual Result<> write(std::string_view bytes) = 0;
};

class windowService {
 public:
  virtual ~windowService() = default;
  // The local API's base address without its token ("http://127.0.0.1:PORT/").
  virtual std::string apiBase() const = 0;
  // The stored settings, read under the service's settings lock.
  virtual Settings settings() const = 0;
  // Stores the UI language code.
  virtual Result<> setLang(const std::string& code) = 0;
  // The UI-client counter: +1 while the window lives, -1 after.
  virtual void addUIClients(int64_t delta) = 0;
  // Whether the service publishes events (the window's transfer listener
  // starts only then).
  virtual bool hasEventBus() const = 0;
  // Answers one request of the "lumenbox" scheme on the calling task.
  virtual void serveScheme(const schemeRequest& req, schemeWriter& w) = 0;
};

}  // namespace lumen
