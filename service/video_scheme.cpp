// The Server's HTTP entry and the in-process URL scheme: the scheme answers
// only the two video paths, through the handlers their parts registered, with
// no token and no request log (the window's own web view is its only client).
#include "service/api_frame.h"
#include "service/server.h"

#include "frame/format.h"

namespace lumen {

void Server::serveHTTP(Request& req, ResponseWriter& w) {
  withRequestLog(req, w, [this](Request& rq, ResponseWriter& rw) { router_.serve(rq, rw); });
}

void Server::handleVideoScheme(Request& req, ResponseWriter& w) {
  videoHTTPDiagf("scheme 请求到达 {}（Range={}）", req.path, quote(req.header("Range")));
  if (isVideoStreamPath(req.path)) {
    if (const httpRouter::route* r = router_.find("GET", req.path)) {
      httpRouter::runRoute(*r, req, w);
      return;
    }
  }
  httpError(w, "404 page not found", 404);
}

}  // namespace lumen
