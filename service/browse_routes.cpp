// GET /api/browse: one folder of the phone, whole, through the listing cache.
#include <fmt/format.h>

#include "discovery/device.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "library/media.h"
#include "service/api_frame.h"
#include "service/listing.h"
#include "service/listing_json.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

// Answers a browse request with the whole folder in one JSON reply. It needs a connected phone,
// lists the folder within 300 seconds and records the entries as the current listing before
// replying.
constexpr auto kBrowseLimit = std::chrono::seconds(300);

void handleBrowse(Server& s, Request& req, ResponseWriter& w) {
  auto [root, connected] = connectedRoot(s);
  if (!connected) return writeError(w, 409, notConnectedError());
  const std::string path = normalizeDevPath(req.query("path"));
  auto ctx = Context::withTimeout(req.ctx, kBrowseLimit);
  auto listed = listDir(s, ctx, path);
  ctx.cancel();
  if (!listed) {
    Debugf("browse failed: path={} err={}", quote(path), listed.error().text());
    auto c = classifyError(listed.error());
    // The text is the readable description, while code and args come from the original error, so
    // the client can still tell the cases apart.
    return writeErrorPayload(w, 502, newError(describeDeviceError(listed.error())), c.code, c.args);
  }
  const auto& page = listed->page;
  Debugf("browse path={} → {} entries (layer has {} objects, cache hit={})", quote(path), page.entries.size(), page.total,
         listed->cached);
  // Comes before the reply, so the ids are recorded by the time the client can ask for them.
  setListing(s, root, path, true, page.entries);
  writeJSON(w, 200, listingPayload(s, root, path, page.entries, page.total, true));
}

}  // namespace

void registerBrowseRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/browse", [&s](Request& req, ResponseWriter& w) { handleBrowse(s, req, w); });
}

}  // namespace lumen
