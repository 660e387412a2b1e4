// GET /api/video-remux: a phone video served as an MP4 that plays from its
// start, without copying it. A file whose movie box lies after its data is
// presented with a rewritten movie box right after "ftyp" (the plan cached
// on the Server); a file whose movie box comes first is served with its
// QuickTime brand and HEVC sample-entry type patched, or as it is.
#include <atomic>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "media/mp4remux.h"
#include "media/thumb.h"
#include "media/video_seg_cache.h"
#include "media/videostream.h"
#include "service/api_frame.h"
#include "service/listing.h"
#include "service/media_ids.h"
#include "service/route_table.h"
#include "service/seeker_source.h"
#include "service/server.h"

namespace lumen {
namespace {

constexpr auto kRemuxLimit = std::chrono::minutes(30);

std::atomic<int64_t>& remuxRequests() {
  static std::atomic<int64_t> n{0};
  return n;
}

// The cached or newly built fast-start plan; nullptr when the file needs none.
Result<std::shared_ptr<const fastStartPlan>> fastStartPlanFor(Server& s, const std::string& id, readSeeker& r,
                                                              const MediaFile& f) {
  int64_t modNs = std::chrono::duration_cast<std::chrono::nanoseconds>(f.ModTime.time_since_epoch()).count();
  if (auto cache = s.media.remuxPlans) return cache->planFor(id, r, f.Size, modNs);
  auto built = TRY(buildFastStartPlan(r, f.Size));
  if (!built) return std::shared_ptr<const fastStartPlan>();
  return std::make_shared<const fastStartPlan>(std::move(*built));
}

void serveMP4(Request& req, ResponseWriter& w, const MediaFile& f, readSeeker& body) {
  w.header().set("Content-Type", "video/mp4");
  w.header().set("Cache-Control", "private, max-age=3600");
  auto src = seekerSource::over(body);
  if (!src) return httpError(w, "cannot remux this video", 415);
  serveContent(w, req, f.Name, f.ModTime, *src);
}

void serveRemuxed(Server& s, const Context& ctx, Request& req, ResponseWriter& w, const std::string& id,
                  const MediaFile& f) {
  std::string device = s.media.thumbs ? s.media.thumbs->deviceID() : std::string();
  videoStream vs(ctx, s.worker, f, videoFileKey(device, f));

  auto plan = fastStartPlanFor(s, id, vs, f);
  if (plan && *plan) {
    Debugf("video remux: {} faststart moov={} chunks={}", id, (*plan)->moovLen, (*plan)->chunks);
    fastStartStream fs(vs, *plan);
    return serveMP4(req, w, f, fs);
  }
  auto patch = buildRemuxPlan(vs, f.Size);
  if (!patch) {
    Debugf("video remux: {}: {}", id, patch.error().text());
    return httpError(w, "cannot remux this video", 415);
  }
  if (!patch->changed) {
    Debugf("video remux: {} already playable; streaming as-is", id);
    return serveMP4(req, w, f, vs);
  }
  Debugf("video remux: {} patches={} ({})", id, patch->patches.size(), patch->describe());
  patchedStream ps(vs, patch->patches);
  serveMP4(req, w, f, ps);
}

void handleVideoRemux(Server& s, Request& req, ResponseWriter& w) {
  std::string id = req.query("id");
  if (isCloudOnlyID(id)) return writeCloudOnly(w);
  auto f = lookupFile(s, id);
  if (!f) {
    return writeError(w, 404, withCode("item_gone", newError("item no longer available; reopen the folder and retry")));
  }
  if (!f->Kind.isVideo() || f->Size <= 0) return httpError(w, "not a video with a known size", 415);
  if (!s.worker) return httpError(w, "cannot remux this video", 415);

  Context ctx = Context::withTimeout(req.ctx, kRemuxLimit);
  const std::string range = req.header("Range");
  videoHTTPDiagf("请求到达 {}（Range={}），解析容器中", req.path, quote(range));
  int64_t n = ++remuxRequests();
  if (n <= 30 || n % 100 == 0) Debugf("video remux req #{} id={} range={}", n, id, quote(range));
  serveRemuxed(s, ctx, req, w, id, *f);
  ctx.cancel();
}

}  // namespace

void registerRemuxRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/video-remux", [&s](Request& req, ResponseWriter& w) { handleVideoRemux(s, req, w); });
}

}  // namespace lumen
