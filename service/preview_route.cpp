// GET /api/preview: a screen-sized JPEG of a listed item, else its
// thumbnail. Only ids a listing registered are served.
#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "media/preview_image.h"
#include "media/thumb.h"
#include "service/api_frame.h"
#include "service/listing.h"
#include "service/media_ids.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

// 600 seconds, ten minutes, for making the preview only. The thumbnail fallback is not bound by
// it.
constexpr auto kPreviewLimit = std::chrono::seconds(600);
constexpr const char* kMediaCache = "private, max-age=3600";

// Headers go in before writeHeader sends the status. After that a failed write cannot be reported
// to the client, so its result is dropped.
void writeBytes(ResponseWriter& w, const std::string& ctype, const Bytes& data) {
  w.header().set("Content-Type", ctype);
  w.header().set("Cache-Control", kMediaCache);
  w.writeHeader(200);
  (void)w.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void handlePreview(Server& s, Request& req, ResponseWriter& w) {
  std::string id = req.query("id");
  if (id.empty()) return httpError(w, "missing id", 400);
  if (isCloudOnlyID(id)) return writeCloudOnly(w);
  auto f = lookupFile(s, id);
  if (!f) return httpError(w, "that item no longer exists; reopen the folder", 404);

  // Starts as a failure, so a missing cache takes the same fallback path as a preview that could
  // not be made.
  Result<Bytes> preview = fail(newError("no preview-image cache"));
  if (auto pc = s.media.previews) {
    auto ctx = Context::withTimeout(req.ctx, kPreviewLimit);
    preview = pc->GetWith(ctx, *f, bulkForRequest(req));
    // The preview's bytes are already held in `preview`, so ending its context here loses nothing.
    ctx.cancel();
  }
  if (preview) {
    Debugf("clear preview: id={} name={} {} bytes", id, quote(f->Name), preview->size());
    return writeBytes(w, "image/jpeg", *preview);
  }
  Debugf("clear preview: id={} name={} failed ({}); falling back to the device thumbnail", id, quote(f->Name),
         preview.error().text());
  auto tc = s.media.thumbs;
  if (!tc) return httpError(w, "no preview", 404);
  // Runs under the request's own context: a preview that used up its ten minutes would otherwise
  // leave the thumbnail no time at all.
  auto th = tc->get(req.ctx, id, defaultThumbH, false);
  if (!th) return httpError(w, "no preview", 404);
  // The thumbnail brings its own content type, whereas the preview above is sent as JPEG.
  writeBytes(w, th->ctype, th->data);
}

}  // namespace

void registerPreviewRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/preview", [&s](Request& req, ResponseWriter& w) { handlePreview(s, req, w); });
}

}  // namespace lumen
