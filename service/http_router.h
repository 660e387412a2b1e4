// The route table of the local HTTP API: exact method and path pairs (no
// patterns), each with its time limit and body limit. GET routes also answer
// HEAD; a GET or HEAD of a path without a GET route goes to the fallback (the
// notice at "/"); any other method without a route gets 405.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/clock.h"
#include "service/http_types.h"

namespace lumen {

using httpHandler = std::function<void(Request&, ResponseWriter&)>;
// Runs `next` or answers the request itself (the host and token check).
using httpGuard = std::function<void(Request&, ResponseWriter&, const httpHandler& next)>;

struct routeOptions {
  Duration timeLimit{0};                  // the deadline put on the handler's work; 0 for none
  size_t bodyLimit = kDefaultBodyLimit;   // the most body bytes the route reads
  bool open = false;                      // served without the guard
};

class httpRouter {
 public:
  struct route {
    std::string method;
    std::string path;
    httpHandler handler;
    routeOptions opt;
  };

  // Adds a route; a second route of the same method and path replaces the first.
  void handle(std::string method, std::string path, httpHandler h, routeOptions o = {});
  // The guard that every route but the open ones runs behind.
  void setGuard(httpGuard g) { guard_ = std::move(g); }

  // The route of exactly this method and path (HEAD finds GET), or nullptr.
  const route* find(std::string_view method, std::string_view path) const;
  // The route a request goes to under the fallback rules, or nullptr for 405.
  const route* match(std::string_view method, std::string_view path) const;
  // The body limit of the route a request goes to (0 when none reads one).
  size_t bodyLimitFor(std::string_view method, std::string_view path) const;

  // Serves one request: 405 when nothing matches, else the route's handler
  // behind the guard, with the route's time limit on the request's context.
  void serve(Request& req, ResponseWriter& w) const;
  // Runs a route's handler directly (no guard) with its time limit.
  static void runRoute(const route& r, Request& req, ResponseWriter& w);

 private:
  std::string allowedMethods(std::string_view path) const;

  std::unordered_map<std::string, std::vector<route>> byPath_;
  httpGuard guard_;
};

}  // namespace lumen
