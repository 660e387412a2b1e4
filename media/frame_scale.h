// The frame scaler: a decoded 8-bit 4:2:0 picture's crop window to a
// rotated, shrunk 4:2:0 YCbCr image in one pass, the rotation folded into
// the tap tables. Reads stay inside the crop window at every edge.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/error.h"
#include "media/hevc_decoder.h"

namespace lumen {

// A planar 4:2:0 image; chroma planes are (width+1)/2 by (height+1)/2.
struct ycbcrImage {
  int width = 0, height = 0;
  std::vector<uint8_t> y, cb, cr;
  colorRange range = colorRange::unspecified;
  int chromaWidth() const { return (width + 1) / 2; }
  int chromaHeight() const { return (height + 1) / 2; }
};

// One sampling position: the first of two neighbouring source samples and
// the second one's weight in 256ths.
struct tap {
  int idx = 0;
  int frac = 0;
};

std::vector<tap> axisTaps(int n, int srcLen, bool reversed, double scale);

// The configured preview size (LUMENBOX_PREVIEW_MAX_PX, default 540, at
// most 1920, never below 1), read once.
int configuredPreviewMaxPx();

// `rotation` is clockwise degrees (0, 90, 180, 270; anything else is 0);
// `longSide` of 0 or below means configuredPreviewMaxPx().
Result<ycbcrImage> previewFrameSize(const hevcPicture& pic, int rotation, int longSide);

}  // namespace lumen
