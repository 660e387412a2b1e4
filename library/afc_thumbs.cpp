// The thumbnail and poster sources of a session and its views: the fast
// thumbnail (the phone's own thumbnail or preview still, else an embedded
// HEIF thumbnail, a small PNG or an embedded JPEG from the file's head), the
// full thumbnail source with its size limits, the whole-file poster source,
// and the decoders, which hand the bytes to the media layer without
// touching the phone. Each source reads over the device's readPlane(), so a
// view's sources use its own connection. The phone's cached thumbnails are
// in phone_thumbs.cpp, the video stills and poster pieces in
// video_stills.cpp.
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "library/device_afc.h"
#include "library/media.h"
#include "library/media_services.h"
#include "library/phone_thumbs.h"

namespace lumen {
namespace {

// Finds image bytes for a device path by trying sources in an order that depends on the file's
// type, and turns such bytes into pictures in separate calls that need no connection. The answer
// errNoThumbnail means there is nothing to show, while stat and read errors are mostly passed on
// unchanged, so a caller can tell the two apart. A whole file is read only after its size has
// passed a limit, and a read that comes back short is not handed out as an image. The connection
// from readPlane() is held for the length of one call and shared by the reads in it.
constexpr Duration kConverterLimit = std::chrono::seconds(10);
constexpr Duration kPosterConverterLimit = std::chrono::seconds(60);
// Used when decoding at the wanted size failed, and as the one size the system decoder is asked
// for after the HEVC decoder.
constexpr int kFallbackDecodeSize = 256;

// Separates "there is none", after which the next source may be tried, from a real failure, which
// ends the search.
bool noThumb(const Error& e) { return is(e, errNoThumbnail()); }

// A whole file of a known size: the bytes that came (at most `size`) and
// the error that stopped the read, if any.
struct wholeRead {
  Bytes data;
  Error err;
};
// The size must not be negative: it is cast to an unsigned type and reserved up front, and the
// callers reject anything below 1 first. A file that ends early sets no error, so callers must
// also compare the length of the data with the size.
wholeRead readAll(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path, int64_t size) {
  wholeRead w;
  w.data.reserve(static_cast<size_t>(size));
  auto r = dev.reads().downloadOn(conn, ctx, path, 0, [&](std::span<const uint8_t> d) -> Result<> {
    // With a size of 10 and two chunks of 6 bytes, the first leaves room for 4, so the second adds
    // 4 and the read stops at exactly 10.
    size_t room = static_cast<size_t>(size) - w.data.size();
    w.data.insert(w.data.end(), d.begin(), d.begin() + static_cast<ptrdiff_t>(std::min(room, d.size())));
    // A file that grew since its size was read is cut at that size.
    if (w.data.size() == static_cast<size_t>(size)) return fail(errReadEnough());
    return ok();
  });
  // errReadEnough is this function's own stop signal, raised even when the file has exactly the
  // expected size, so it must not reach the caller as a failure.
  if (!r && !is(r.error(), errReadEnough())) w.err = r.error();
  return w;
}

// The embedded HEIF thumbnail of a file whose head is at hand.
std::optional<Bytes> heifThumbFromHead(afcDevice& dev, afcClient& conn, const std::string& path, const Bytes& head,
                                       int64_t fileSize) {
  const auto& extract = dev.session().media().extractHEIFThumbnail;
  if (!extract) return std::nullopt;
  // The thumbnail's data may lie beyond the head, so the extractor gets a way to fetch more
  // ranges. The reader refers to the caller's connection and must not be kept after this call.
  rangeReadFn read = [&conn, path](int64_t off, int64_t len) { return readHead(conn, path, off, len); };
  return extract(head, fileSize, read);
}

std::optional<Bytes> embeddedJPEG(const mediaServices& m, const Bytes& data) {
  const auto& find = m.findEmbeddedJPEG;
  if (!find) return std::nullopt;
  // The search starts at offset 0, and what it finds is copied out so that the result does not
  // depend on the head buffer.
  auto j = find(data, 0);
  if (!j) return std::nullopt;
  return Bytes(j->begin(), j->end());
}

Result<Bytes> systemTool(const mediaServices& m, const Bytes& data, const std::string& name, Duration limit, int px) {
  const auto& tool = m.decodeWithSystemTool;
  // A media service that is not set counts as "no thumbnail", so the decoders simply move on to
  // their next attempt.
  if (!tool) return fail(errNoThumbnail());
  return tool(data, name, limit, px);
}

Result<Bytes> pngAtHeight(const mediaServices& m, const Bytes& data, const std::string& name, int height) {
  const auto& png = m.decodePNGAtHeight;
  if (!png) return fail(errNoThumbnail());
  return png(data, name, height);
}

// Thumbnail's answer for every file but a PNG, and a HEIF container's last
// resort: the file's first 1 MiB and what it allows.
Result<Bytes> thumbnailFromHead(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path) {
  Bytes head = TRY(readHead(conn, path, 0, kFullHeadRead));
  kindOf k = classifyName(baseDevName(path));
  int64_t limit = k.kind.isVideo() ? kVideoFullReadLimit : kPhotoFullReadLimit;
  // A head shorter than requested is taken to be the entire file. A file of exactly kFullHeadRead
  // bytes does not count as whole and goes on to the size check and full read.
  bool whole = static_cast<int64_t>(head.size()) < kFullHeadRead;
  bool media = k.kind.isPhoto() || k.kind.isVideo();

  // A JPEG is itself the picture, so the full file is preferred and the embedded image is the
  // fallback. Here a failed stat or read does not end the call, unlike for the other types below.
  if (isJPEGFile(path)) {
    if (whole) return head;
    if (!media) return fail(errNoThumbnail());
    auto size = dev.reads().fileSize(conn, path);
    if (!size || *size <= 0 || *size > limit) {
      Debugf("thumbnail: {} ({} bytes) exceeds the full-read limit; using the embedded thumbnail", path,
             size ? fmt::format("{}", *size) : size.error().text());
    } else {
      wholeRead w = readAll(dev, conn, ctx, path, *size);
      // The length has to match too, since a read that ended early without an error would give a
      // cut picture.
      if (!w.err && static_cast<int64_t>(w.data.size()) == *size) return std::move(w.data);
      Debugf("thumbnail: full read of {} failed; falling back to the embedded thumbnail", path);
    }
    if (auto j = embeddedJPEG(dev.session().media(), head)) return std::move(*j);
    return fail(errNoThumbnail());
  }

  // For the other types an embedded JPEG wins even when the whole file is already at hand.
  if (auto j = embeddedJPEG(dev.session().media(), head)) return std::move(*j);
  // This comes before the media check, so a small file is returned whatever kind its name
  // suggests.
  if (whole) return head;
  if (!media) {
    Debugf("thumbnail: {} is not a media file and no ready-made thumbnail exists", path);
    return fail(errNoThumbnail());
  }
  auto size = dev.reads().fileSize(conn, path);
  if (!size) {
    Debugf("thumbnail: stat {} failed: {}", path, size.error());
    return fail(size.error());
  }
  // Sizes below 1 are turned away here as well, which keeps the precondition of readAll.
  if (*size < 1 || *size > limit) {
    Debugf("thumbnail: {} has no size or exceeds the {}-byte full-read limit; returning nothing rather than a half "
           "image",
           path, limit);
    return fail(errNoThumbnail());
  }
  wholeRead w = readAll(dev, conn, ctx, path, *size);
  if (w.err) {
    Debugf("thumbnail: full read of {} failed (got {}, want {}): {}", path, w.data.size(), *size, w.err);
    return fail(w.err);
  }
  // A short read without an error becomes an error of its own, so half a file never reaches the
  // decoder.
  if (static_cast<int64_t>(w.data.size()) < *size)
    return fail(errorf("thumbnail: full read of {} came back short ({} of {} bytes)", path, w.data.size(), *size));
  Debugf("thumbnail: the head of {} is truncated; reading all {} bytes for the decoder", path, *size);
  return std::move(w.data);
}

}  // namespace

Result<Bytes> afcDeviceBase::Thumbnail(const Context& ctx, const std::string& path) {
  afcConn c = TRY(readPlane());
  afcClient& conn = *c;
  afcDevice& dev = owner();
  if (isHEIFName(path)) {
    auto head = readHead(conn, path, 0, kHEIFHeadRead);
    if (!head) {
      Debugf("thumbnail: reading the container head failed ({}): {}", path, head.error());
    } else {
      auto size = dev.reads().fileSize(conn, path);
      // The embedded thumbnail is taken before the full read, so it is already in hand if that
      // read fails. When the stat failed, the extractor is given 0 as the size.
      std::optional<Bytes> embedded = heifThumbFromHead(dev, conn, path, *head, size ? *size : 0);
      if (!size) {
        Debugf("thumbnail: stat {} failed ({}); falling back to the embedded thumbnail", path, size.error());
      } else if (*size > kPhotoFullReadLimit) {
        Debugf("thumbnail: {} ({} bytes) exceeds the photo full-read limit; using the embedded thumbnail", path,
               *size);
      } else if (*size > 0) {
        wholeRead w = readAll(dev, conn, ctx, path, *size);
        if (!w.err && static_cast<int64_t>(w.data.size()) == *size) return std::move(w.data);
        Debugf("thumbnail: full read of {} failed ({}); falling back to the embedded thumbnail", path,
               w.err ? w.err.text() : fmt::format("{} of {} bytes", w.data.size(), *size));
      }
      if (embedded) return std::move(*embedded);
    }
    // Reached when the head could not be read, or when neither the full file nor an embedded
    // thumbnail was obtained. It reads the head again with its own, different length.
    return thumbnailFromHead(dev, conn, ctx, path);
  }
  // A PNG is read in full or not at all, so stat and read errors go straight to the caller.
  if (isPNGName(path)) {
    auto size = dev.reads().fileSize(conn, path);
    if (!size) {
      Debugf("thumbnail: stat {} failed: {}", path, size.error());
      return fail(size.error());
    }
    if (*size < 1 || *size > kPhotoFullReadLimit) {
      Debugf("thumbnail: {} is {}, over the {} photo limit, and a PNG has no embedded thumbnail to fall back on",
             path, humanBytes(*size), humanBytes(kPhotoFullReadLimit));
      return fail(errNoThumbnail());
    }
    wholeRead w = readAll(dev, conn, ctx, path, *size);
    if (w.err) {
      Debugf("thumbnail: full read of {} failed (got {}, want {}): {}", path, w.data.size(), *size, w.err);
      return fail(w.err);
    }
    if (static_cast<int64_t>(w.data.size()) < *size)
      return fail(errorf("thumbnail: full read of {} came back short ({} of {} bytes)", path, w.data.size(), *size));
    return std::move(w.data);
  }
  return thumbnailFromHead(dev, conn, ctx, path);
}

Result<typedThumb> afcDeviceBase::FastThumbnailTyped(const Context& ctx, const std::string& path) {
  afcConn c = TRY(readPlane());
  afcClient& conn = *c;
  afcDevice& dev = owner();
  auto own = deviceCachedThumbOn(dev, conn, ctx, path);
  if (own) return typedThumb{std::move(own->data), fastThumbKind::ready};
  // Only a plain "no thumbnail" lets the search go on to the file itself; any other error ends it
  // here.
  if (!noThumb(own.error())) return fail(own.error());

  // A video is answered by its preview still alone. If that fails, its error is returned and the
  // file's head is not searched.
  if (classifyName(baseDevName(path)).kind.isVideo()) {
    auto still = videoPreviewOn(dev, conn, ctx, path);
    if (still) return typedThumb{std::move(*still), fastThumbKind::ready};
    return fail(still.error());
  }
  if (isHEIFName(path)) {
    Bytes head = TRY(readHead(conn, path, 0, kHEIFHeadRead));
    // The listed size lets the extractor refuse an item that ends past the file.
    int64_t size = TRY(dev.reads().fileSize(conn, path));
    // This is the one result marked assembledHEVC; the others from this method are marked ready.
    if (auto t = heifThumbFromHead(dev, conn, path, head, size)) return typedThumb{std::move(*t), fastThumbKind::assembledHEVC};
    return fail(errNoThumbnail());
  }
  if (isPNGName(path)) {
    int64_t size = TRY(dev.reads().fileSize(conn, path));
    // The head length doubles as the size limit for a PNG, because a larger one would arrive cut
    // off.
    if (size < 1 || size > kFastHeadRead) return fail(errNoThumbnail());
    Bytes data = TRY(readKnownSize(dev, conn, ctx, path, size, kFastHeadRead));
    return typedThumb{std::move(data), fastThumbKind::ready};
  }
  Bytes head = TRY(readHead(conn, path, 0, kFastHeadRead));
  if (auto j = embeddedJPEG(dev.session().media(), head)) return typedThumb{std::move(*j), fastThumbKind::ready};
  // A head shorter than requested is the complete file, so it can be returned as it is. A longer
  // file without an embedded JPEG gives nothing, as its head alone would be a partial image.
  if (static_cast<int64_t>(head.size()) < kFastHeadRead) return typedThumb{std::move(head), fastThumbKind::ready};
  return fail(errNoThumbnail());
}

Result<Bytes> afcDeviceBase::FastThumbnail(const Context& ctx, const std::string& path) {
  // The kind is dropped here, so a caller that has to tell assembled HEVC data from ready images
  // needs FastThumbnailTyped.
  auto t = TRY(FastThumbnailTyped(ctx, path));
  return std::move(t.data);
}

Result<Bytes> afcDeviceBase::BigThumb(const Context& ctx, const std::string& path) {
  kindOf k = classifyName(baseDevName(path));
  // Decided from the name before a connection is asked for, so other kinds of file cost no request
  // to the phone.
  if (!k.kind.isPhoto() && !k.kind.isVideo()) return fail(errNoThumbnail());
  int64_t limit = k.kind.isVideo() ? kBigThumbVideoLimit : kBigThumbPhotoLimit;
  afcConn c = TRY(readPlane());
  afcDevice& dev = owner();
  auto size = dev.reads().fileSize(*c, path);
  if (!size) {
    Debugf("thumbnail (on-demand poster): stat {} failed: {}", path, size.error());
    return fail(size.error());
  }
  // An empty file is refused along with one over the limit, and both give errNoThumbnail rather
  // than a read error.
  if (*size < 1 || *size > limit) {
    Debugf("thumbnail (on-demand poster): {} is {}, over the {} limit; skipping", path, humanBytes(*size),
           humanBytes(limit));
    return fail(errNoThumbnail());
  }
  wholeRead w = readAll(dev, *c, ctx, path, *size);
  if (w.err) {
    Debugf("thumbnail (on-demand poster): full read of {} failed (got {}, want {}): {}", path, w.data.size(), *size,
           w.err);
    return fail(w.err);
  }
  if (static_cast<int64_t>(w.data.size()) < *size)
    return fail(errorf("thumbnail (on-demand poster): full read of {} came back short ({} of {} bytes)", path,
                       w.data.size(), *size));
  Debugf("thumbnail (on-demand poster): {} is {}; reading it all for the decoder", path, humanBytes(*size));
  return std::move(w.data);
}

// ---- decoders: no phone access ----

Result<Bytes> afcDeviceBase::DecodeThumb(const Bytes& data, const std::string& name, int height) {
  // Three attempts run in order: PNG at the wanted height, the system decoder at the size derived
  // from that height, then the system decoder at 256. Errors of the first two are dropped, and the
  // caller sees that of the last. Each system attempt gets its own 10-second limit, so two slow
  // ones can add up to about 20 seconds.
  const mediaServices& m = owner().session().media();
  if (auto png = pngAtHeight(m, data, name, height)) return png;
  if (auto big = systemTool(m, data, name, kConverterLimit, thumbDecodeSize(height))) return big;
  return systemTool(m, data, name, kConverterLimit, kFallbackDecodeSize);
}

Result<Bytes> afcDeviceBase::DecodeAssembledThumb(const Bytes& data, const std::string& name, int height) {
  const mediaServices& m = owner().session().media();
  const auto& hevc = m.decodeHEIFThumbWithHEVC;
  // A missing HEVC decoder is turned into a failed result, so it takes the same path to the system
  // decoder as a failed decode.
  Result<Bytes> r = hevc ? hevc(data, thumbDecodeSize(height)) : Result<Bytes>(fail(errNoThumbnail()));
  if (r) return r;
  Debugf("HEIC thumbnail: the built-in HEVC decoder could not handle {} ({}); falling back to the system decoder",
         name, r.error());
  return systemTool(m, data, name, kConverterLimit, kFallbackDecodeSize);
}

Result<Bytes> afcDeviceBase::DecodePoster(const Bytes& data, const std::string& name, int height) {
  const mediaServices& m = owner().session().media();
  if (auto png = pngAtHeight(m, data, name, height)) return png;
  const auto& poster = m.hevcPosterOfBytes;
  // The name decides whether the bytes are treated as video. A failure of the HEVC poster is
  // dropped and the system decoder tries next.
  if (poster && classifyName(baseDevName(name)).kind.isVideo()) {
    if (auto p = poster(data, thumbDecodeSize(height))) return p;
  }
  // Posters come from whole files, so the decoder gets 60 seconds instead of 10. There is no
  // second attempt at a smaller size, and this error is the one returned.
  return systemTool(m, data, name, kPosterConverterLimit, thumbDecodeSize(height));
}

}  // namespace lumen
