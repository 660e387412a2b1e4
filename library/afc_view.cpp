// File reads of a session over one chosen connection: the chunked read from
// an offset behind downloads, resumable copies and video streams, the size
// lookup, and the whole-file reads of the poster source.
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "library/device_afc.h"

namespace lumen {
namespace {

inline constexpr int64_t kBigThumbPhotoLimit = 64 * afcMiB;
inline constexpr int64_t kBigThumbVideoLimit = 200 * afcMiB;

}  // namespace

// A device path in its normal form; the empty path is the browse root, and
// the phone's top folder is sent as "/".
std::string afcDevice::normPath(const std::string& p) const {
  std::string n = normalizeDevPath(p);
  if (n.empty()) n = normalizeDevPath(root_);
  return n.empty() ? "/" : n;
}

Result<> afcDevice::downloadOn(afcClient& conn, const Context& ctx, const std::string& path, int64_t offset,
                               const byteSink& sink) {
  std::string p = normPath(path);
  uint64_t handle = TRY(conn.fileOpen(p));
  if (offset > 0) {
    if (auto sk = conn.fileSeek(handle, static_cast<uint64_t>(offset)); !sk) {
      conn.fileClose(handle);
      return fail(sk.error());
    }
  }
  // The worker's bulk plane lets other work in between chunks, so its reads
  // stay small; everything else streams in the process-wide chunk.
  int64_t chunk = conn.hasYield() ? kBulkReadChunk : afcDefaultReadChunk();
  // A read that breaks off part-way still hands over what arrived: the
  // copy keeps it in its part file and the next attempt resumes after it.
  auto r = conn.streamFile(
      handle, chunk,
      [&](std::span<const uint8_t> data) -> Result<> {
        if (ctx.done()) return fail(ctx.err());
        return sink(data);
      },
      UINT64_MAX, true);
  // The next request on this connection reads the close's reply first.
  conn.fileCloseLater(handle);
  return r;
}

Result<afcConn> afcDevice::readConn() {
  if (!afc_->dead()) return afc_;
  {
    std::lock_guard lk(readMu_);
    if (readClosed_) return fail(afc_->deadErr());
    if (readConn_ && !readConn_->dead()) return readConn_;
  }
  auto fresh = openAFCConn();
  if (!fresh) {
    Debugf("AFC: the main connection is down and no new connection for file reads could be opened: {}",
           fresh.error());
    return fail(afc_->deadErr());
  }
  afcConn old;
  {
    std::lock_guard lk(readMu_);
    if (readClosed_) {
      (*fresh)->close();
      return fail(afc_->deadErr());
    }
    old = std::exchange(readConn_, *fresh);
  }
  if (old) old->close();
  Debugf("AFC: the main connection is down; file reads go on over a new connection");
  return *fresh;
}

Result<> afcDevice::Download(const Context& ctx, const std::string& path, const byteSink& sink) {
  return DownloadFrom(ctx, path, 0, sink);
}

Result<> afcDevice::DownloadFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) {
  afcConn c = TRY(readConn());
  return downloadOn(*c, ctx, path, offset, sink);
}

Result<Bytes> afcDevice::readWhole(afcClient& conn, const Context& ctx, const std::string& path, int64_t limit) {
  auto st = TRY(conn.stat(normPath(path)));
  if (st.IsDir || st.Size <= 0 || st.Size > limit) return fail(errNoThumbnail());
  Bytes out;
  out.reserve(static_cast<size_t>(st.Size));
  TRY(downloadOn(conn, ctx, path, 0, [&](std::span<const uint8_t> d) -> Result<> {
    // The file may have grown since the stat; never hold more than the limit.
    if (static_cast<int64_t>(out.size() + d.size()) > limit) return fail(errNoThumbnail());
    out.insert(out.end(), d.begin(), d.end());
    return ok();
  }));
  return out;
}

Result<int64_t> afcView::fileSizeAt(const std::string& path) {
  // A size a listing saw lately spares the request.
  if (auto known = s_->knownSize(normalizeDevPath(path))) return *known;
  auto st = TRY(plane_->stat(normalizeDevPath(path)));
  return st.Size;
}

// ---- phone-side thumbnail sources ----
// The phone's own thumbnail caches and the HEIF/video decoders are read by
// the media side; until they are wired in, every file answers "the device
// has no thumbnail" and callers take their own decode path.

Result<Bytes> afcDevice::Thumbnail(const Context& ctx, const std::string& path) {
  return mainView()->Thumbnail(ctx, path);
}
Result<Bytes> afcDevice::FastThumbnail(const Context& ctx, const std::string& path) {
  return mainView()->FastThumbnail(ctx, path);
}
Result<typedThumb> afcDevice::FastThumbnailTyped(const Context& ctx, const std::string& path) {
  return mainView()->FastThumbnailTyped(ctx, path);
}
Result<cachedThumb> afcDevice::DeviceCachedThumb(const Context& ctx, const std::string& path) {
  return mainView()->DeviceCachedThumb(ctx, path);
}
Result<Bytes> afcDevice::BigThumb(const Context& ctx, const std::string& path) {
  return mainView()->BigThumb(ctx, path);
}
Result<std::map<std::string, Bytes>> afcDevice::DeviceCachedThumbs(const Context&, const std::vector<std::string>&,
                                                                   int) {
  return std::map<std::string, Bytes>{};
}
Result<Bytes> afcDevice::DecodeThumb(const Bytes&, const std::string&, int) { return fail(errNoThumbnail()); }
Result<Bytes> afcDevice::DecodeAssembledThumb(const Bytes&, const std::string&, int) {
  return fail(errNoThumbnail());
}
Result<Bytes> afcDevice::DecodePoster(const Bytes&, const std::string&, int) { return fail(errNoThumbnail()); }
Result<photoMetaIndex> afcDevice::PhotoMeta(const Context&) {
  return fail(newError("the Photos library index is not available for this device"));
}

Result<Bytes> afcView::Thumbnail(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<Bytes> afcView::FastThumbnail(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<typedThumb> afcView::FastThumbnailTyped(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<cachedThumb> afcView::DeviceCachedThumb(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<Bytes> afcView::VideoPreviewImage(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<videoParts> afcView::VideoPosterParts(const Context&, const std::string&) { return fail(errNoThumbnail()); }

Result<Bytes> afcView::BigThumb(const Context& ctx, const std::string& path) {
  auto k = classifyName(baseDevName(path));
  if (!k.media) return fail(errNoThumbnail());
  return s_->readWhole(*plane_, ctx, path, k.kind.isVideo() ? kBigThumbVideoLimit : kBigThumbPhotoLimit);
}

}  // namespace lumen
