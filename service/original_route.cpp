// GET /api/original and POST /api/open: the original of a listed item.
// Videos of known size are served with byte ranges straight from the phone
// through a seekable stream (never copied whole to disk); pictures a browser
// shows come from the original cache's local copy; any other picture as a
// full-size JPEG conversion. Opening hands the local copy to the system's
// default application, for media types only.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "media/original_cache.h"
#include "media/preview_image.h"
#include "media/system_open.h"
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

// One deadline for the whole request, including the time a video takes to stream, since every
// branch of handleOriginal works under the same context.
constexpr auto kOriginalLimit = std::chrono::minutes(30);
// The browser may reuse the reply for 3600 seconds, one hour, without asking again; "private"
// keeps it out of shared caches.
constexpr const char* kMediaCache = "private, max-age=3600";
constexpr const char* kItemGone = "that item no longer exists; reopen the folder";

// Decided by the extension alone, without reading the picture. "a.png" is in the list and is
// served as it is; "a.heic" is not, so handleOriginal converts it.
bool browserShows(const std::string& name) {
  static const char* const shown[] = {".jpg", ".jpe", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".avif"};
  std::string ext = safeExt(name);
  for (const char* e : shown)
    if (ext == e) return true;
  return false;
}

// An unknown type leaves Content-Type unset here. The headers have to be in place before the body
// is started.
void setMediaHeaders(ResponseWriter& w, const std::string& name) {
  if (std::string ct = previewContentType(name); !ct.empty()) w.header().set("Content-Type", ct);
  w.header().set("Cache-Control", kMediaCache);
}

// The local copy served as a file: ranges and conditional requests by its
// own modification time.
void serveCopy(ResponseWriter& w, const Request& req, const MediaFile& f, const previewFile& copy) {
  // Opened before any media header is set, so a failure can still be answered as a plain 502.
  auto src = fileSource::open(copy.path);
  if (!src) return httpError(w, "reading the original failed: " + src.error().text(), 502);
  setMediaHeaders(w, f.Name);
  serveContent(w, req, f.Name, (*src)->modTime(), **src);
}

// The local shared pointer keeps the cache alive for as long as the fetch runs. A missing cache
// comes back as an ordinary error, so callers have one failure path.
Result<previewFile> localCopy(Server& s, const Context& ctx, const MediaFile& f, bulkPriority prio) {
  auto oc = s.media.originals;
  if (!oc) return fail(newError("no original cache"));
  return oc->GetWith(ctx, f, prio);
}

// Streams a video from the phone window by window, with ranges.
void streamVideo(Server& s, const Context& ctx, Request& req, ResponseWriter& w, const MediaFile& f) {
  const std::string range = req.header("Range");
  videoHTTPDiagf("请求到达 {}（Range={}），开始流式输出", req.path, quote(range));
  auto began = std::chrono::steady_clock::now();
  // Tested before the media headers, so the error reply does not carry a video type.
  if (!s.worker) return httpError(w, "reading the original failed: the service has stopped", 502);
  setMediaHeaders(w, f.Name);
  // The device id goes into the stream's file key, so that equal items on two phones can be told
  // apart. Without a thumbnail cache that part is empty.
  std::string device = s.media.thumbs ? s.media.thumbs->deviceID() : std::string();
  videoStream vs(ctx, s.worker, f, videoFileKey(device, f));
  // Both the error and the content go through this wrapper, which is what lets the closing log
  // line report the status.
  loggedResponseWriter rec(w);
  // The source reads through `vs`, and both live only in this function, so serveContent has to be
  // done with them before it returns.
  if (auto src = seekerSource::over(vs); !src) {
    httpError(rec, "reading the original failed: " + src.error().text(), 502);
  } else {
    // The phone's modification time is given here, as there is no local file; serveCopy gives that
    // of its copy.
    serveContent(rec, req, f.Name, f.ModTime, *src);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  videoHTTPDiagf("响应完成 status={} range={} 耗时={}", rec.status(), quote(range), formatDuration(took));
}

// A picture a browser cannot show: its full-size JPEG, else the screen preview.
void serveConverted(Server& s, const Context& ctx, ResponseWriter& w, const MediaFile& f, bulkPriority prio) {
  auto pc = s.media.previews;
  if (!pc) return httpError(w, "cannot convert this original: no preview-image cache", 502);
  auto jpeg = pc->GetOriginalWith(ctx, f, prio);
  if (!jpeg) {
    Debugf("original conversion failed: id={} name={} err={}; using the clear preview", f.ID, quote(f.Name),
           jpeg.error().text());
    // The smaller screen preview is tried only after the full-size conversion failed, and an empty
    // one counts as a failure too. The reply then names the conversion's error, which `jpeg` still
    // holds at this point.
    auto preview = pc->GetWith(ctx, f, prio);
    if (!preview || preview->empty()) return httpError(w, "cannot convert this original: " + jpeg.error().text(), 502);
    // Moved into `jpeg` so that both outcomes share the sending code below.
    jpeg = std::move(preview);
  } else {
    Debugf("original: id={} name={} {} bytes (converted to JPEG)", f.ID, quote(f.Name), jpeg->size());
  }
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", kMediaCache);
  // Sends the status, so both headers must be set before it. A later write error can no longer
  // change the answer, and its result is dropped.
  w.writeHeader(200);
  (void)w.write(std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
}

// Refusals come first: 400 without an id, 409 for a cloud-only item, 404 for an id that is not
// registered. What is left is streamed, served from a local copy or converted.
void handleOriginal(Server& s, Request& req, ResponseWriter& w) {
  std::string id = req.query("id");
  if (id.empty()) {
    videoHTTPDiagf("original 400：query 里没有 id（URL={}）", quote(stripToken(req.target)));
    return httpError(w, "missing id", 400);
  }
  if (isCloudOnlyID(id)) {
    videoHTTPDiagf("original 409：{} 仅云端", id);
    return writeCloudOnly(w);
  }
  auto f = lookupFile(s, id);
  if (!f) {
    videoHTTPDiagf("original 404：id={} 已不在浏览列表（浏览状态被重置？）", quote(id));
    return httpError(w, kItemGone, 404);
  }
  videoHTTPDiagf("original：id={} kind={} size={} name={}", quote(id), f->Kind.value, f->Size, quote(f->Name));
  Context ctx = Context::withTimeout(req.ctx, kOriginalLimit);
  // Used for the local copy and the conversion; streamVideo is not given it.
  const bulkPriority prio = bulkForRequest(req);

  // Serving ranges needs a known length. A video of 5,000,000 bytes is streamed; one listed with
  // size 0 falls to the next branch and is copied whole first.
  if (f->Kind.isVideo() && f->Size > 0) {
    streamVideo(s, ctx, req, w, *f);
  } else if (f->Kind.isVideo() || browserShows(f->Name)) {
    if (f->Kind.isVideo()) videoHTTPDiagf("original：视频 size=0，退回整份读取（慢，且没有 Range）");
    auto copy = localCopy(s, ctx, *f, prio);
    if (!copy) {
      if (f->Kind.isVideo()) {
        videoHTTPDiagf("original 502：整份读取失败 {}", copy.error().text());
        Debugf("video stream: reading the original failed: id={} name={} err={}", id, quote(f->Name),
               copy.error().text());
      } else {
        Debugf("read original failed: id={} name={} err={}", id, quote(f->Name), copy.error().text());
      }
      httpError(w, "reading the original failed: " + copy.error().text(), 502);
    } else {
      serveCopy(w, req, *f, *copy);
    }
  } else {
    serveConverted(s, ctx, w, *f, prio);
  }
  // Comes last because the branches read from the phone under this context; cancelling sooner
  // would cut off a stream still being sent.
  ctx.cancel();
}

// A handler set on the Server takes the place of the system's opener.
Result<> openLocal(Server& s, const std::string& path) { return s.openFile ? s.openFile(path) : openOSFile(path); }

// The id is checked in the same order as in handleOriginal, but errors are sent through
// writeError, some with a code.
void handleOpen(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto id = jsonString(body, "id");
  if (!id) return writeError(w, 400, id.error());
  if (isCloudOnlyID(*id)) return writeCloudOnly(w);
  auto f = lookupFile(s, *id);
  if (!f) {
    return writeError(w, 404, withCode("item_gone", newError("item no longer available; reopen the folder and retry")));
  }
  // Only media go to the default application: a file of any other type
  // from the phone (a script, a desktop entry) could run code when opened.
  if (previewContentType(f->Name).empty()) {
    Debugf("open refused: id={} name={} is not a photo or video type", *id, quote(f->Name));
    return writeError(w, 415, withCode("unsupported_type", newError("only photos and videos can be opened")));
  }
  // Reached only by media types, so a refused file is never fetched from the phone.
  Context ctx = Context::withTimeout(req.ctx, kOriginalLimit);
  // The priority is fixed: a "prefetch" query has no effect on opening.
  auto copy = localCopy(s, ctx, *f, bulkPriority::userWaiting);
  ctx.cancel();
  if (!copy) {
    Debugf("open original failed: id={} name={} err={}", *id, quote(f->Name), copy.error().text());
    // 502 stands for a failed fetch of the original, 500 below for a failed hand-over on this
    // computer.
    return writeError(w, 502, copy.error());
  }
  if (auto opened = openLocal(s, copy->path); !opened) {
    Debugf("open with the system default app failed: path={} err={}", quote(copy->path), opened.error().text());
    return writeError(w, 500, opened.error());
  }
  Debugf("handed to the system default app: {}", copy->path);
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["name"] = f->Name;
  // The size is that of the local copy, which is useful where the listing gave 0.
  j["size"] = copy->size;
  writeJSON(w, 200, j);
}

}  // namespace

// Both handlers hold the Server by reference, so it has to outlive the router's use of them.
void registerOriginalRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/original", [&s](Request& req, ResponseWriter& w) { handleOriginal(s, req, w); });
  r.handle("POST", "/api/open", [&s](Request& req, ResponseWriter& w) { handleOpen(s, req, w); });
}

}  // namespace lumen
