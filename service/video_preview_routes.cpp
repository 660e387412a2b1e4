// GET /api/video-preview: a listed HEVC video played as a motion-JPEG
// stream ("multipart/x-mixed-replace"), decoded on the fly while the phone's
// file is read, so a plain image element can show it. POST
// /api/video-preview/stop ends every running preview of an item at once.
//
// Each preview runs on its request's task and ends with the first of: the
// end of its pictures, the client leaving, 30 minutes, a stop for its id,
// the phone's disconnect or the server's shutdown, even while a frame write
// waits on a client that has stopped reading. A slow client only slows its
// own preview: its task holds no lock and no device while it writes.
#include <fmt/format.h>

#include "frame/debuglog.h"
#include "media/live_preview.h"
#include "media/mp4parse.h"
#include "media/thumb.h"
#include "media/video_seg_cache.h"
#include "media/videostream.h"
#include "service/api_frame.h"
#include "service/listing.h"
#include "service/media_ids.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

constexpr auto kPreviewLife = std::chrono::minutes(30);
constexpr std::string_view kBoundary = "hevcpreview";

// Runs a step when the scope ends.
template <typename F>
struct atEnd {
  F f;
  ~atEnd() { f(); }
};
template <typename F>
atEnd(F) -> atEnd<F>;

// One part of the stream, pushed out at once. Write errors are left to the
// connection: a client that is gone ends the request's context.
void writeMJPEGFrame(ResponseWriter& w, std::span<const uint8_t> jpeg, ResponseWriter& flusher) {
  (void)w.write(fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kBoundary, jpeg.size()));
  (void)w.write(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  (void)w.write("\r\n");
  (void)flusher.flush();
}

// The answers before streaming begins, by the track reader's error.
void refuseTrack(ResponseWriter& w, const std::string& id, const Error& err) {
  if (is(err, errNotHEVC())) return httpError(w, "not a HEVC video", 415);
  if (is(err, errHEVCProfile())) {
    Debugf("video preview: {} needs the system player: {}", id, err.text());
    return httpError(w, "this HEVC profile needs the system player", 415);
  }
  Debugf("video preview: parse {} failed: {}", id, err.text());
  httpError(w, "cannot parse this video", 502);
}

void handleVideoPreview(Server& s, Request& req, ResponseWriter& w) {
  const std::string id = req.query("id");
  if (isCloudOnlyID(id)) return writeCloudOnly(w);
  auto f = lookupFile(s, id);
  if (!f) return httpError(w, "that item no longer exists; reopen the folder", 404);
  if (!f->Kind.isVideo()) return httpError(w, "not a video", 400);
  auto worker = s.worker;
  if (!worker) return writeError(w, 409, notConnectedError());

  // The stream's own context: the request's, at most 30 minutes, ended by
  // a stop or when this handler returns. (One level: a context's parent
  // must stay alive for cancels to pass through it.)
  const Context ctx = Context::withTimeout(req.ctx, kPreviewLife);
  // Frame writes end with the stream too, so a stop, a disconnect or the
  // time limit also ends a write blocked on a client that stopped reading.
  w.limitWrites(ctx);
  const uint64_t number = s.media.previewStops.add(id, [ctx] { ctx.cancel(); });
  atEnd forget{[&] {
    s.media.previewStops.drop(id, number);
    ctx.cancel();
  }};

  auto thumbs = s.media.thumbs;
  videoStream stream(ctx, worker, *f, videoFileKey(thumbs ? thumbs->deviceID() : "", *f));
  auto track = parseHEVCTrack(stream, f->Size);
  if (!track) return refuseTrack(w, id, track.error());
  if (track->samples.empty()) return httpError(w, "no video samples", 502);
  ResponseWriter* flusher = flusherOf(w);
  if (!flusher) return httpError(w, "streaming unsupported", 500);

  w.header().set("Content-Type", fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary));
  w.header().set("Cache-Control", "no-store");
  const livePreviewTuning& tune = livePreviewSettings();
  hevcParamSets params;
  params.nalLenSize = track->nalLenSize;
  params.paramNals = track->paramNals;
  hevcDecoder dec(params, tune.threads);
  if (auto r = dec.init(); !r) {
    Debugf("video preview: init decoder failed for {}: {}", id, r.error().text());
    return httpError(w, "cannot init decoder", 502);
  }

  livePreview preview(id, *track, stream, dec, tune,
                      [&](std::span<const uint8_t> jpeg) { writeMJPEGFrame(w, jpeg, *flusher); });
  preview.run(ctx);
}

void handleVideoPreviewStop(Server& s, Request& req, ResponseWriter& w) {
  const std::string id = req.query("id");
  if (id.empty()) return httpError(w, "missing id", 400);
  if (int n = s.media.previewStops.stop(id); n > 0) Debugf("video preview: {} stopped by client ({} stream)", id, n);
  w.writeHeader(204);
}

}  // namespace

void registerVideoPreviewRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/video-preview", [&s](Request& req, ResponseWriter& w) { handleVideoPreview(s, req, w); });
  r.handle("POST", "/api/video-preview/stop",
           [&s](Request& req, ResponseWriter& w) { handleVideoPreviewStop(s, req, w); });
}

}  // namespace lumen
