// Pictures in the formats the converters read (JPEG, PNG, GIF, WebP, BMP),
// EXIF orientation and embedded JPEG search, with the decode bound in force.
#include "fuzz_support.h"
#include "media/picture_ops.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)jpegExifOrientation(bytes);
  (void)exifOrientationFromTIFF(bytes);
  (void)findEmbeddedJPEG(bytes, 0);
  (void)localThumbJPEGDecodable(bytes);
  if (auto img = decodeBounded(bytes)) {
    auto small = downscale(*img, 64);
    (void)orientImage(flatten(small), bytes);
  }
  return 0;
}
