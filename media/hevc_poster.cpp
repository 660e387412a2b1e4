// Video posters from decoded HEVC pictures (see hevc_poster.h and
// hevc_sample.h).
#include "media/hevc_poster.h"

#include "frame/errcode.h"
#include "media/frame_scale.h"
#include "media/hevc_sample.h"
#include "media/image_codecs.h"

namespace lumen {

Result<Bytes> pictureToJPEGSize(const hevcPicture& pic, int rotation, int longSide) {
  auto img = TRY(previewFrameSize(pic, rotation, longSide));
  // encodeYCbCrJPEG expands samples only when the range is exactly limited, so an unspecified one
  // has to be settled first.
  if (img.range == colorRange::unspecified) img.range = colorRange::limited;
  return encodeYCbCrJPEG(img, kPosterJPEGQuality);
}

std::optional<Bytes> firstPosterJPEG(const std::vector<hevcPicturePtr>& pics, int rotation, int longSide) {
  for (auto& p : pics) {
    if (!p) continue;
    auto jpeg = pictureToJPEGSize(*p, rotation, longSide);
    // The JPEG has its own bytes, so the picture goes back whether or not encoding worked.
    p->release();
    if (jpeg) return std::move(*jpeg);
  }
  return std::nullopt;
}

Result<Bytes> hevcPosterFromTrack(const hevcPosterTrack& track, const sampleReadFn& read, int longSide) {
  if (track.samples.empty() || !read) return fail(errNoPosterFrame());
  hevcDecoder dec(track.params, 1);
  TRY(dec.init());
  // A track of 10 samples is read whole, one of 500 stops after 60.
  size_t n = std::min<size_t>(track.samples.size(), kPosterSampleLimit);
  for (size_t i = 0; i < n; i++) {
    const hevcSampleRef& s = track.samples[i];
    // A failed read ends the poster with its error, while a picture that does not encode only
    // moves on to the next.
    auto bytes = TRY(read(s.offset, s.size));
    if (auto jpeg = firstPosterJPEG(dec.feedSample(bytes), track.rotation, longSide)) return std::move(*jpeg);
  }
  // A decoder may hold pictures back for reordering, so a short track can give its first one only
  // here.
  if (auto jpeg = firstPosterJPEG(dec.flush(), track.rotation, longSide)) return std::move(*jpeg);
  return fail(errNoPosterFrame());
}

}  // namespace lumen
