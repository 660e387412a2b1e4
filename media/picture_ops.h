// Picture operations shared by the thumbnail, conversion and viewer paths:
// a decode with a pixel limit, the largest JPEG embedded in some bytes, the
// EXIF orientation of a JPEG, turning a picture upright, flattening onto
// white, a box-filter downscale and re-encoding at a given height. All are
// pure and run on the caller's task.
#pragma once

#include <optional>
#include <span>

#include "frame/error.h"
#include "media/image.h"

namespace lumen {

// Pictures above this many pixels are refused before they are decoded.
inline constexpr int64_t kMaxPicturePixels = 50331648;

Result<rgbaImage> decodeBounded(std::span<const uint8_t> data);

// The largest JPEG (at least 64 by 64 and more pixels than `minPixels`)
// found between start and end markers; a view into `data`.
std::optional<std::span<const uint8_t>> findEmbeddedJPEG(std::span<const uint8_t> data, int64_t minPixels);

int jpegExifOrientation(std::span<const uint8_t> jpeg);
int exifOrientationFromTIFF(std::span<const uint8_t> tiff);

rgbaImage orientImage(const rgbaImage& img, std::span<const uint8_t> source);
rgbaImage orientRGBA(const rgbaImage& img, int orientation);
rgbaImage flatten(const rgbaImage& img);
rgbaImage downscale(const rgbaImage& img, int maxSide);

struct reencoded {
  Bytes data;
  bool changed = false;
};
reencoded encodeJPEGAtHeight(std::span<const uint8_t> data, int width, int height, int wanted);
reencoded shrinkThumbJPEG(std::span<const uint8_t> data, int wanted);
bool localThumbJPEGDecodable(std::span<const uint8_t> data);

}  // namespace lumen
