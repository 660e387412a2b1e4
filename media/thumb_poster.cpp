// Video posters: a still standing in for a file that has no thumbnail,
// stored under the same key and file as a thumbnail so the ordinary path
// finds it later. The sources run from the cheapest to the dearest: the
// file on disk, the phone's preview still, a decode of a large video's head
// and tail, and a decode of the whole file.
#include <algorithm>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "media/converters.h"
#include "media/mp4parse.h"
#include "media/thumb.h"
#include "worker/worker.h"

namespace lumen {

namespace {

// The long side a poster is decoded at for a thumbnail of height h.
int posterLongSide(int h) { return std::clamp(h * 2, 256, 2048); }

}  // namespace

Result<thumbEntry> thumbCache::GetPoster(const Context& ctx, const std::string& id, int h) {
  auto thumb = get(ctx, id, h, false);
  if (thumb || !is(thumb.error(), errNoThumbnail())) return thumb;
  return load(ctx, thumbKey(id, h), flight::posters, [&](const Context& c) { return loadPoster(c, id, h); });
}

Result<std::optional<thumbEntry>> thumbCache::posterFromDevicePreview(const Context& ctx, const std::string& id,
                                                                       int h) {
  auto still = callBulk<Bytes>(ctx, *w_, bulkPriority::photo, true, [&](deviceHolder& hd) -> Result<Bytes> {
    auto dev = hd.device();
    if (!dev) return fail(errSessionDown());
    auto* src = capability<videoPreviewSource>(dev);
    if (!src) return fail(errNoVideoPreview());
    return src->VideoPreviewImage(ctx, id);
  });
  if (!still) {
    if (is(still.error(), errNoThumbnail()) || is(still.error(), errNoVideoPreview()))
      return std::optional<thumbEntry>();
    return fail(still.error());
  }
  return storeImage(thumbKey(id, h), id, std::move(*still), h);
}

Result<std::optional<thumbEntry>> thumbCache::posterFromParts(const Context& ctx, const std::string& id, int h) {
  auto slot = TRY(takeSlot(posterSlots(), ctx));
  auto parts = callBulk<videoParts>(ctx, *w_, bulkPriority::video, true, [&](deviceHolder& hd) -> Result<videoParts> {
    auto dev = hd.device();
    if (!dev) return fail(errSessionDown());
    auto* src = capability<sparseVideoSource>(dev);
    if (!src) return fail(errNoPartialPoster());
    return src->VideoPosterParts(ctx, id);
  });
  if (!parts) {
    if (is(parts.error(), errNoThumbnail()) || is(parts.error(), errNoPartialPoster()))
      return std::optional<thumbEntry>();
    return fail(parts.error());
  }
  std::vector<filePiece> pieces;
  pieces.reserve(parts->parts.size());
  for (auto& p : parts->parts) pieces.push_back({p.off, std::move(p.data)});
  auto jpeg = decodeVideoParts(parts->size, pieces, id, posterLongSide(h),
                               [](const sampleReadFn& readAt, int64_t size, int px) {
                                 return hevcPosterFromReadAt(readAt, size, px);
                               });
  if (!jpeg) {
    if (is(jpeg.error(), errNoThumbnail())) {
      Debugf("poster from parts: decoding {} failed ({}); falling back to a full read", id, jpeg.error());
      return std::optional<thumbEntry>();
    }
    return fail(jpeg.error());
  }
  return storeImage(thumbKey(id, h), id, std::move(*jpeg), h);
}

Result<std::optional<thumbEntry>> thumbCache::loadPoster(const Context& ctx, const std::string& id, int h) {
  const std::string key = thumbKey(id, h);
  if (auto disk = readDisk(key)) return std::optional(thumbEntryOf(std::move(*disk)));
  if (auto r = TRY(posterFromDevicePreview(ctx, id, h))) return r;
  if (auto r = TRY(posterFromParts(ctx, id, h))) return r;

  auto slot = TRY(takeSlot(posterSlots(), ctx));
  auto whole = callBulk<Bytes>(ctx, *w_, bulkPriority::video, true, [&](deviceHolder& hd) -> Result<Bytes> {
    auto dev = hd.device();
    if (!dev) return fail(errSessionDown());
    auto* src = capability<bigThumbSource>(dev);
    if (!src) return fail(errNoThumbnail());
    return src->BigThumb(ctx, id);
  });
  if (!whole) {
    if (is(whole.error(), errNoThumbnail())) return std::optional<thumbEntry>();
    return fail(whole.error());
  }
  if (whole->empty()) return std::optional<thumbEntry>();

  auto dec = decoder();
  Result<Bytes> out = fail(errNoDecoder());
  if (dec.poster) {
    out = dec.poster->DecodePoster(*whole, id, h);
  } else if (dec.thumb) {
    out = dec.thumb->DecodeThumb(*whole, id, h);
  } else {
    Debugf("poster: the device offers no decoder for {}", id);
  }
  if (!out) {
    if (is(out.error(), errNoThumbnail())) return std::optional<thumbEntry>();
    return fail(out.error());
  }
  // A decode with no bytes is a miss: the file's own bytes (a video) are
  // never stored as a poster.
  return storeImage(key, id, std::move(*out), h);
}

}  // namespace lumen
