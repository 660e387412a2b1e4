// The phone-side image sources of a session and its views: the phone's own
// thumbnail caches, the HEIF/video decoders, posters from whole files, and
// the video preview stills. Until the media side wires them in, every file
// answers "the device has no thumbnail" and callers take their own decode
// path; the whole-file poster read is real. Each source reads over the
// device's readPlane(), so a view's sources use its own connection.
#include "frame/errcode.h"
#include "library/device_afc.h"

namespace lumen {
namespace {

inline constexpr int64_t kBigThumbPhotoLimit = 64 * afcMiB;
inline constexpr int64_t kBigThumbVideoLimit = 200 * afcMiB;

}  // namespace

Result<Bytes> afcDeviceBase::Thumbnail(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<Bytes> afcDeviceBase::FastThumbnail(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<typedThumb> afcDeviceBase::FastThumbnailTyped(const Context&, const std::string&) {
  return fail(errNoThumbnail());
}
Result<cachedThumb> afcDeviceBase::DeviceCachedThumb(const Context&, const std::string&) {
  return fail(errNoThumbnail());
}
Result<std::map<std::string, Bytes>> afcDeviceBase::DeviceCachedThumbs(const Context&,
                                                                       const std::vector<std::string>&, int) {
  return std::map<std::string, Bytes>{};
}
Result<Bytes> afcDeviceBase::DecodeThumb(const Bytes&, const std::string&, int) { return fail(errNoThumbnail()); }
Result<Bytes> afcDeviceBase::DecodeAssembledThumb(const Bytes&, const std::string&, int) {
  return fail(errNoThumbnail());
}
Result<Bytes> afcDeviceBase::DecodePoster(const Bytes&, const std::string&, int) { return fail(errNoThumbnail()); }

Result<Bytes> afcDeviceBase::BigThumb(const Context& ctx, const std::string& path) {
  auto k = classifyName(baseDevName(path));
  if (!k.media) return fail(errNoThumbnail());
  afcConn c = TRY(readPlane());
  return owner().reads().readWhole(*c, ctx, path, k.kind.isVideo() ? kBigThumbVideoLimit : kBigThumbPhotoLimit);
}

Result<Bytes> afcView::VideoPreviewImage(const Context&, const std::string&) { return fail(errNoThumbnail()); }
Result<videoParts> afcView::VideoPosterParts(const Context&, const std::string&) { return fail(errNoThumbnail()); }

}  // namespace lumen
