// The loopback HTTP server: Boost.Asio and Beast underneath, HTTP/1.1 and
// HTTP/2 over cleartext (prior knowledge) on the same port. Every request
// runs on a task of its own with a context that ends when the client leaves,
// the server closes or the route's deadline passes. Open connections are
// kept in a registry, so closing the server ends them all at once, event
// streams and downloads included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/error.h"
#include "service/http_types.h"

namespace lumen {

struct httpTimeouts {
  Duration readHeader = std::chrono::seconds(10);  // from the first byte (or the accept) to the end of the header
  Duration read = std::chrono::seconds(60);        // the same to the end of the body
  Duration idle = std::chrono::seconds(120);       // a kept-alive connection waiting for its next request
};

struct httpServerConfig {
  httpTimeouts timeouts;
  int ioThreads = 4;
  bool h2c = true;  // answer the HTTP/2 preface on the same port
};

// What the server serves: the body limit of the route a request will reach
// (read before the body) and the handler.
struct httpApp {
  std::function<size_t(std::string_view method, std::string_view path)> bodyLimit;
  std::function<void(Request&, ResponseWriter&)> serve;
};

// "http: Server closed": the result of serving once close() was called.
const Error& errServerClosed();

class httpServer {
 public:
  explicit httpServer(httpApp app, httpServerConfig cfg = {});
  // Closes, then waits for the request tasks still running.
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Listens on host:port (port 0: the system picks one).
  Result<> listen(const std::string& host, uint16_t port);
  // "127.0.0.1:41234" once listening.
  std::string address() const;
  // Serves until close(); then errServerClosed.
  Result<> serve();
  // Closes the listener and every open connection at once; request
  // contexts end. Safe to call more than once and from any thread.
  void close();
  // Closes the listener only (harmless after close()).
  void closeListener();
  size_t openConnections() const;

  struct core;

 private:
  std::shared_ptr<core> core_;
};

}  // namespace lumen
