// Image decoders (JPEG, PNG, GIF, WebP, BMP) into the program's RGBA model
// and the JPEG encoder. JPEG goes through libturbojpeg, whose errors come
// back as values (never libjpeg's exit-on-error); PNG through spng, GIF
// through giflib, WebP through libwebp and BMP through stb_image.
#pragma once

#include <span>
#include <string>

#include "frame/error.h"
#include "media/frame_scale.h"
#include "media/image.h"

namespace lumen {

// The format of encoded bytes by their signature, or "".
std::string sniffImageFormat(std::span<const uint8_t> data);
// Whether the bytes start like a JPEG (FF D8 and more than 2 bytes).
bool looksLikeJPEG(std::span<const uint8_t> data);

// Header only: format and size.
Result<imageConfig> decodeImageConfig(std::span<const uint8_t> data);
// The whole picture (a GIF's first frame on its logical screen).
Result<rgbaImage> decodeImage(std::span<const uint8_t> data);

Result<imageConfig> decodeJPEGConfig(std::span<const uint8_t> data);
Result<rgbaImage> decodeJPEG(std::span<const uint8_t> data);

// JPEG of an opaque RGBA picture (alpha is ignored).
Result<Bytes> encodeJPEG(const rgbaImage& img, int quality);
// JPEG of a 4:2:0 image; limited-range samples are expanded to the full
// range that JFIF readers assume.
Result<Bytes> encodeYCbCrJPEG(const ycbcrImage& img, int quality);

// The full-range value of a limited-range sample (luma 16-235, chroma 16-240).
uint8_t limitedToFull(uint8_t v, bool luma);

// JFIF full-range YCbCr to RGB, clamped.
void ycbcrToRGB(int y, int cb, int cr, uint8_t* rgb);

}  // namespace lumen
