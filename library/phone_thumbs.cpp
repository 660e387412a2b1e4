// The phone's own cached thumbnails: one file's "5005.JPG" (or the first
// JPEG in its thumbnail folder) under /PhotoData/Thumbnails/V2, a video's
// fallback to the still of the same name, and many files at once spread
// over the session's stat lanes. Also the small shared pieces of the
// phone-side image sources (phone_thumbs.h).
#include "library/phone_thumbs.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/task.h"
#include "library/device_afc.h"
#include "library/media.h"
#include "library/media_services.h"

namespace lumen {
namespace {

constexpr const char* kThumbRoot = "/PhotoData/Thumbnails/V2";

// Separates an error status, taken below as "not there", from other errors, which are passed up
// unchanged.
bool isStatusError(const Error& err) { return as<afcStatusError>(err) != nullptr; }

// The candidate file in a thumbnail folder and its size.
struct candidate {
  std::string path;
  int64_t size = 0;
};

Result<candidate> thumbCandidate(afcClient& conn, const std::string& folder) {
  std::string preferred = folder + "/5005.JPG";
  auto st = conn.stat(preferred);
  // The size is returned unchecked; deviceCachedThumbAt applies the limits.
  if (st) return candidate{preferred, st->Size};
  if (!isStatusError(st.error())) return fail(st.error());
  auto entries = conn.readDir(folder);
  if (!entries) {
    // A folder that can't be listed for this reason counts as no thumbnail, which lets a video go
    // on to its still.
    if (isStatusError(entries.error())) return fail(errNoThumbnail());
    return fail(entries.error());
  }
  for (const auto& e : *entries) {
    // The first fitting entry in listing order wins, and only ".jpg" in any case fits, not
    // ".jpeg".
    if (e.IsDir || e.Size < 1 || e.Size > kPhoneThumbMax || lowerExt(e.Name) != ".jpg") continue;
    return candidate{folder + "/" + e.Name, e.Size};
  }
  return fail(errNoThumbnail());
}

}  // namespace

std::string lowerExt(std::string_view path) {
  // nameExt returns a view into the temporary from baseDevName, so it must be copied within this
  // same statement.
  std::string ext(nameExt(baseDevName(path)));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}
bool isHEIFName(std::string_view path) {
  auto e = lowerExt(path);
  return e == ".heic" || e == ".heif" || e == ".hif";
}
bool isJPEGFile(std::string_view path) {
  auto e = lowerExt(path);
  return e == ".jpg" || e == ".jpeg" || e == ".jpe";
}
bool isPNGName(std::string_view path) { return lowerExt(path) == ".png"; }

// "/DCIM/a.jpg" gives "/DCIM" and "a.jpg"; the root gives two empty parts.
devPathParts splitDevPath(std::string_view path) {
  std::string p = normalizeDevPath(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// The floor of 768 holds up to a height of 384; a height of 500 gives 1000.
int thumbDecodeSize(int height) { return std::max(768, 2 * height); }

// The casts need `offset` and `length` to be non-negative, as a negative value would turn into a
// huge one.
Result<Bytes> readHead(afcClient& conn, const std::string& path, int64_t offset, int64_t length) {
  std::string got = TRY(conn.readAt(normalizeDevPath(path), static_cast<uint64_t>(offset),
                                    static_cast<uint64_t>(length)));
  return Bytes(got.begin(), got.end());
}

Result<Bytes> readKnownSize(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path,
                            int64_t size, int64_t limit) {
  Bytes out;
  // The listed size only guides the reservation, clamped so that a wrong one can't reserve more
  // than `limit`.
  out.reserve(static_cast<size_t>(std::clamp<int64_t>(size, 0, limit)));
  TRY(dev.reads().downloadOn(conn, ctx, path, 0, [&](std::span<const uint8_t> d) -> Result<> {
    // Tested before the insert, so `out` never exceeds `limit`; a file of exactly `limit` bytes
    // passes.
    if (static_cast<int64_t>(out.size() + d.size()) > limit)
      return fail(errorf("{} grew past {} bytes while it was read", path, limit));
    out.insert(out.end(), d.begin(), d.end());
    return ok();
  }));
  return out;
}

Result<cachedThumb> deviceCachedThumbAt(afcDevice& dev, afcClient& conn, const Context& ctx,
                                        const std::string& path) {
  devPathParts p = splitDevPath(path);
  // `p.dir` is empty or starts with "/", so the pieces join cleanly. The file's full name,
  // extension included, becomes the last folder.
  std::string folder = std::string(kThumbRoot) + p.dir + "/" + p.base;
  candidate c = TRY(thumbCandidate(conn, folder));
  if (c.size < 1 || c.size > kPhoneThumbMax) return fail(errNoThumbnail());
  Bytes data = TRY(readKnownSize(dev, conn, ctx, c.path, c.size, kPhoneThumbMax));
  const mediaServices& m = dev.session().media();
  // Calling an empty std::function throws, so the slot is tested before use.
  if (data.empty() || !m.imageSize) return fail(errNoThumbnail());
  auto dims = m.imageSize(data);
  if (!dims || dims->width < kPhoneThumbMinSide || dims->height < kPhoneThumbMinSide) return fail(errNoThumbnail());
  return cachedThumb{std::move(data), dims->width, dims->height};
}

Result<cachedThumb> deviceCachedThumbOn(afcDevice& dev, afcClient& conn, const Context& ctx,
                                        const std::string& path) {
  auto r = deviceCachedThumbAt(dev, conn, ctx, path);
  // Only "no thumbnail" leads to the fallback; other errors end the search, here and in the loop
  // below.
  if (r || !is(r.error(), errNoThumbnail())) return r;
  if (!classifyName(baseDevName(path)).kind.isVideo()) return r;
  // A Live Photo's clip has no thumbnail of its own; its still (or a photo
  // of the same name) has.
  std::string stem(normalizeDevPath(path));
  // Cuts only the extension: "/DCIM/100APPLE/IMG_0001.MOV" becomes "/DCIM/100APPLE/IMG_0001",
  // ready for the still's extension.
  stem.resize(stem.size() - nameExt(baseDevName(stem)).size());
  for (const char* ext : {".HEIC", ".JPG", ".JPEG", ".PNG"}) {
    auto alt = deviceCachedThumbAt(dev, conn, ctx, stem + ext);
    if (alt || !is(alt.error(), errNoThumbnail())) return alt;
  }
  return fail(errNoThumbnail());
}

Result<cachedThumb> afcDeviceBase::DeviceCachedThumb(const Context& ctx, const std::string& path) {
  afcConn c = TRY(readPlane());
  return deviceCachedThumbOn(owner(), *c, ctx, path);
}

cachedThumbBatch afcDeviceBase::DeviceCachedThumbs(const Context& ctx, const std::vector<std::string>& paths,
                                                   int minSize) {
  cachedThumbBatch res;
  if (paths.empty()) return res;
  afcDevice& dev = owner();
  std::vector<afcConn> lanes = dev.session().statLanes();
  if (lanes.empty()) return res;
  std::mutex mu;  // guards res
  {
    // Destroying the jthreads at the end of this block joins them. That must happen before `res`
    // is returned, since the tasks use it and other locals by reference.
    std::vector<std::jthread> tasks;
    for (size_t li = 0; li < lanes.size() && li < paths.size(); li++) {
      // `li` is captured by value because the loop goes on changing it.
      tasks.push_back(spawnTask("phone thumbnails lane", [&, li] {
        afcClient& lane = *lanes[li];
        // Each task keeps to its own lane and strides through the paths: with 3 lanes and 7 paths,
        // lane 0 takes 0, 3 and 6.
        for (size_t i = li; i < paths.size(); i += lanes.size()) {
          if (ctx.done()) return;
          auto t = deviceCachedThumbOn(dev, lane, ctx, paths[i]);
          // Locked only after the phone has answered, so the lanes read in parallel.
          std::lock_guard lk(mu);
          if (t) {
            // A thumbnail lower than `minSize` is left out without an error.
            if (t->height >= minSize) res.thumbs[paths[i]] = std::move(t->data);
          } else if (!is(t.error(), errNoThumbnail()) && !res.err) {
            // The first real error is kept, and the lane still goes on to its next path.
            res.err = t.error();
          }
        }
      }));
    }
  }  // the tasks end here
  return res;
}

}  // namespace lumen
