// Inside the HTTP server: the shared core (I/O context, listener, request
// tasks, connection registry) and the connection kinds that run on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>

#include "frame/context.h"
#include "service/http_server.h"
#include "service/task_pool.h"

namespace lumen {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One open connection as the registry sees it.
class connBase {
 public:
  virtual ~connBase() = default;
  // Ends the connection from any thread: its socket closes on its own strand.
  virtual void abort() = 0;
};

struct httpServer::core {
  core(httpApp a, httpServerConfig c) : app(std::move(a)), cfg(c) {}

  httpApp app;
  const httpServerConfig cfg;
  Context base = Context::withCancel(Context::background());  // parent of every request context
  std::atomic<bool> closed{false};
  taskPool tasks{"http request"};

  std::mutex regMu;
  std::unordered_map<connBase*, std::weak_ptr<connBase>> conns;
  void add(const std::shared_ptr<connBase>& c);
  void remove(connBase* c);

  // Declared last: destroyed first, while the registry still exists for the
  // connections that its pending handlers still hold.
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
};

// One write handed from a request task to a connection's strand: the task
// waits until the bytes are out, the connection fails, or its context ends.
struct pendingSend : std::enable_shared_from_this<pendingSend> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  void finish(Error e);
  // Waits; false when the context ended first and the write did not finish
  // within `grace` after that.
  bool wait(const Context& ctx, Duration grace = Duration::zero());
};

// The error of a write on a connection that is closed.
const Error& errConnClosed();

// Takes over an accepted socket: HTTP/1.1, or HTTP/2 when it opens with the
// preface (then `startHTTP2` gets the socket and the bytes read so far).
void startConnection(httpServer::core& core, tcp::socket sock);
void startHTTP2(httpServer::core& core, tcp::socket sock, std::string preread);

// A Date header value for now ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDateNow();
// Splits a request target into decoded path and raw query; false when it
// is not an origin-form target.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace lumen
