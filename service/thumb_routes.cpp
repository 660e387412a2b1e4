// GET /api/thumb and GET /api/thumbs: thumbnails of listed items, one by one
// (with the Live Photo still standing in for a clip without one) or in
// batches of at most 50 as one multipart body. Only ids that a listing or
// the window registered are served; any other id never reaches the phone.
#include <fmt/format.h>

#include "discovery/device.h"
#include "frame/errcode.h"
#include "media/thumb.h"
#include "service/api_frame.h"
#include "service/listing.h"
#include "service/media_ids.h"
#include "service/multipart.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

// Serves thumbnails from the shared cache after checking each id against the registered files. A
// single request tries the wanted variant, then the companion photo, and carries an ETag for
// revalidation. A batch asks the cache once for all its known ids and writes the pictures found as
// parts, in the order requested.
constexpr size_t kMaxBatch = 50;
// A browser may reuse a picture for 3600 seconds, one hour, without asking again; "private" keeps
// shared caches from storing it.
constexpr const char* kMediaCache = "private, max-age=3600";

bool registered(const Server& s, const std::string& id) { return lookupFile(s, id).has_value(); }

// The fast variant when the device has one, else the ordinary thumbnail.
Result<thumbEntry> fastOrPlain(thumbCache& tc, const Context& ctx, const std::string& id, int h) {
  auto r = tc.GetFast(ctx, id, h);
  // Only a missing fast variant leads to the second try; any other error is returned as it is.
  if (!r && is(r.error(), errNoFastThumb())) return tc.get(ctx, id, h, false);
  return r;
}

Result<thumbEntry> liveMateThumbnail(Server& s, thumbCache& tc, const Context& ctx, const std::string& id, int h,
                                     bool lo) {
  // An item without a companion gives the same error as a missing thumbnail.
  std::string mate = companionPhotoFor(s, id);
  if (mate.empty()) return fail(errNoThumbnail());
  return lo ? fastOrPlain(tc, ctx, mate, h) : tc.get(ctx, mate, h, false);
}

void handleThumb(Server& s, Request& req, ResponseWriter& w) {
  std::string id = req.query("id");
  if (id.empty()) return httpError(w, "missing id", 400);
  auto tc = s.media.thumbs;
  if (!tc || !registered(s, id)) return httpError(w, "no thumbnail", 404);
  int h = parseThumbH(req.query("h"));
  bool lo = !req.query("lo").empty();
  bool poster = !req.query("poster").empty();

  // A poster request wins over "lo" when both are given.
  Result<thumbEntry> r = poster ? tc->GetPoster(req.ctx, id, h) : lo ? fastOrPlain(*tc, req.ctx, id, h)
                                                                     : tc->get(req.ctx, id, h, false);
  // Real failures leave here with 502, so only a missing thumbnail goes on to the companion photo.
  if (!r && !is(r.error(), errNoThumbnail())) return httpError(w, describeDeviceError(r.error()), 502);
  if (!r) {
    r = liveMateThumbnail(s, *tc, req.ctx, id, h, lo);
    if (!r) return httpError(w, "no thumbnail", 404);
  }
  // The size is part of the tag: with key K and 5120 bytes it is "K-5120", or "K@lo-5120" for the
  // fast variant.
  std::string tag = fmt::format("\"{}-{}\"", tc->thumbKey(id, h) + (lo ? "@lo" : ""), r->data.size());
  w.header().set("Content-Type", r->ctype);
  w.header().set("Cache-Control", kMediaCache);
  w.header().set("ETag", tag);
  // The picture has already been fetched by now, so a 304 saves sending it, not reading it.
  if (req.header("If-None-Match") == tag) return w.writeHeader(304);
  w.writeHeader(200);
  (void)w.write(std::string_view(reinterpret_cast<const char*>(r->data.data()), r->data.size()));
}

void handleThumbs(Server& s, Request& req, ResponseWriter& w) {
  auto ids = splitIDList(req.query("ids"));
  if (ids.empty()) return httpError(w, "missing ids", 400);
  // Ids past the limit are dropped without an error: of 60, the first 50 are looked up. The cut
  // comes before the registration check, so unknown ids use up places too.
  if (ids.size() > kMaxBatch) ids.resize(kMaxBatch);
  if (!req.query("poster").empty()) return httpError(w, "poster is single-only", 400);
  int h = parseThumbH(req.query("h"));
  bool lo = !req.query("lo").empty();
  auto tc = s.media.thumbs;
  std::vector<std::string> known;
  for (const auto& id : ids)
    if (registered(s, id)) known.push_back(id);
  if (!tc || known.empty()) return httpError(w, "no thumbnail", 404);

  auto found = tc->GetMany(req.ctx, known, h, lo);
  if (found.empty()) return httpError(w, "no thumbnail", 404);
  multipartWriter mp(w);
  w.header().set("Content-Type", mp.contentType("mixed"));
  w.header().set("Cache-Control", kMediaCache);
  // From here the status is fixed; a later failure can only cut the body short.
  w.writeHeader(200);
  for (const auto& id : known) {
    auto it = found.find(id);
    // An id without a picture gets no part, so clients must match parts by Content-Id and not by
    // position.
    if (it == found.end()) continue;
    std::string_view bytes(reinterpret_cast<const char*>(it->second.data.data()), it->second.data.size());
    if (!mp.writePart({{"Content-Id", "<" + id + ">"}, {"Content-Type", it->second.ctype}}, bytes)) return;
  }
  (void)mp.close();
}

}  // namespace

void registerThumbRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/thumb", [&s](Request& req, ResponseWriter& w) { handleThumb(s, req, w); });
  r.handle("GET", "/api/thumbs", [&s](Request& req, ResponseWriter& w) { handleThumbs(s, req, w); });
}

}  // namespace lumen
