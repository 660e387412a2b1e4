// Exact-path routing with HEAD-for-GET, the "/" fallback and 405 answers.
#include "service/http_router.h"

namespace lumen {

// Keeps routes in a map from exact path to a list of per-method entries and picks one entry for a
// request. A request enters at serve, which asks match; a null answer becomes a 405, and a found
// route runs directly when it is open or no guard is set, otherwise through the guard. The lookups
// return pointers into the table and take no lock, so routes and guard must be in place before
// requests are served.
void httpRouter::handle(std::string method, std::string path, httpHandler h, routeOptions o) {
  auto& list = byPath_[path];
  // Dropping the old entry first keeps at most one route per method, so find can stop at its first
  // hit.
  std::erase_if(list, [&](const route& r) { return r.method == method; });
  list.push_back(route{std::move(method), std::move(path), std::move(h), o});
}

const httpRouter::route* httpRouter::find(std::string_view method, std::string_view path) const {
  auto it = byPath_.find(std::string(path));
  if (it == byPath_.end()) return nullptr;
  std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& r : it->second) {
    if (r.method == want) return &r;
  }
  return nullptr;
}

const httpRouter::route* httpRouter::match(std::string_view method, std::string_view path) const {
  if (const route* r = find(method, path)) return r;
  if (method == "GET" || method == "HEAD") return find("GET", "/");
  return nullptr;
}

size_t httpRouter::bodyLimitFor(std::string_view method, std::string_view path) const {
  const route* r = match(method, path);
  return r ? r->opt.bodyLimit : 0;
}

std::string httpRouter::allowedMethods(std::string_view path) const {
  std::string out;
  auto add = [&](std::string_view m) {
    if (!out.empty()) out += ", ";
    out += m;
  };
  if (auto it = byPath_.find(std::string(path)); it != byPath_.end()) {
    for (const auto& r : it->second) {
      add(r.method);
      if (r.method == "GET") add("HEAD");
    }
  }
  // An unknown path still allows "GET, HEAD" when "/" has a GET route, because match would send
  // those there.
  if (out.find("GET") == std::string::npos && find("GET", "/")) add("GET, HEAD");
  return out;
}

void httpRouter::runRoute(const route& r, Request& req, ResponseWriter& w) {
  if (r.opt.timeLimit > Duration::zero()) req.ctx = Context::withTimeout(req.ctx, r.opt.timeLimit);
  r.handler(req, w);
}

void httpRouter::serve(Request& req, ResponseWriter& w) const {
  const route* r = match(req.method, req.path);
  if (!r) {
    std::string allow = allowedMethods(req.path);
    if (!allow.empty()) w.header().set("Allow", allow);
    httpError(w, "method not allowed", 405);
    return;
  }
  if (r->opt.open || !guard_) {
    runRoute(*r, req, w);
    return;
  }
  // The time limit starts only when the guard calls this closure, so the guard's own work does not
  // use it up.
  guard_(req, w, [r](Request& rq, ResponseWriter& rw) { runRoute(*r, rq, rw); });
}

}  // namespace lumen
