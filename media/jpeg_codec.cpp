// JPEG through libturbojpeg: header and full decodes to RGBA, and encodes
// from RGBA or from 4:2:0 planes. A decoder warning (a truncated or damaged
// stream) counts as a failure, so a cut-off JPEG is never shown half grey.
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "media/image_codecs.h"

namespace lumen {

namespace {

struct tjCloser {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};
using tjHandle = std::unique_ptr<void, tjCloser>;

Error tjError(void* h, const char* what) {
  // The message is kept with the handle, so this has to run before the handle is destroyed.
  return errorf("jpeg: {}: {}", what, tjGetErrorStr2(h));
}

// Takes over a buffer that libturbojpeg allocated: the bytes are copied out and the original goes
// back through tjFree, so the caller must not touch `buf` again.
Result<Bytes> takeBuffer(unsigned char* buf, unsigned long size) {
  Bytes out(buf, buf + size);
  tjFree(buf);
  return out;
}

// Full-range values of limited-range samples (16-235 luma, 16-240 chroma).
const std::array<uint8_t, 256>& expandTable(bool luma) {
  static const auto make = [](bool y) {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; v++) {
      // Luma 16 gives 0, 126 gives 128 and 235 gives 255. Chroma is stretched around its neutral
      // 128, which stays 128.
      double f = y ? (v - 16) * 255.0 / 219.0 : (v - 128) * 255.0 / 224.0 + 128.0;
      // Samples outside the nominal range leave 0 to 255 and are clamped: luma 0 comes to about
      // -19 and becomes 0. Chroma 240 comes to 255.5, rounds to 256 and is cut to 255.
      t[v] = static_cast<uint8_t>(std::clamp(std::lround(f), 0L, 255L));
    }
    return t;
  };
  // Both tables are built once, on the first call, and C++ makes that initialization thread-safe.
  // The returned reference therefore stays valid until the program exits.
  static const std::array<uint8_t, 256> lumaT = make(true), chromaT = make(false);
  return luma ? lumaT : chromaT;
}

}  // namespace

uint8_t limitedToFull(uint8_t v, bool luma) { return expandTable(luma)[v]; }

namespace {

std::vector<uint8_t> expanded(const std::vector<uint8_t>& plane, bool luma) {
  const auto& t = expandTable(luma);
  std::vector<uint8_t> out(plane.size());
  std::transform(plane.begin(), plane.end(), out.begin(), [&](uint8_t v) { return t[v]; });
  return out;
}

}  // namespace

Result<imageConfig> decodeJPEGConfig(std::span<const uint8_t> data) {
  tjHandle h(tjInitDecompress());
  if (!h) return fail(newError("jpeg: cannot start the decoder"));
  int w = 0, hgt = 0, sub = 0, cs = 0;
  // The subsampling and colourspace are required outputs of the call and are not used.
  if (tjDecompressHeader3(h.get(), data.data(), data.size(), &w, &hgt, &sub, &cs) != 0) {
    return fail(tjError(h.get(), "bad header"));
  }
  return imageConfig{"jpeg", w, hgt};
}

Result<rgbaImage> decodeJPEG(std::span<const uint8_t> data) {
  tjHandle h(tjInitDecompress());
  if (!h) return fail(newError("jpeg: cannot start the decoder"));
  int w = 0, hgt = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h.get(), data.data(), data.size(), &w, &hgt, &sub, &cs) != 0) {
    return fail(tjError(h.get(), "bad header"));
  }
  if (w <= 0 || hgt <= 0) return fail(newError("image dimensions unavailable"));
  rgbaImage img = rgbaImage::make(w, hgt);
  // libturbojpeg sets alpha to 255 for this pixel format, so the picture needs no premultiply.
  if (tjDecompress2(h.get(), data.data(), data.size(), img.pix->data(), w, static_cast<int>(img.stride), hgt,
                    TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return fail(tjError(h.get(), "decode"));
  }
  return img;
}

Result<Bytes> encodeJPEG(const rgbaImage& img, int quality) {
  if (img.empty()) return fail(newError("jpeg: empty picture"));
  tjHandle h(tjInitCompress());
  if (!h) return fail(newError("jpeg: cannot start the encoder"));
  // A null buffer with no flags set makes libturbojpeg allocate the output itself; takeBuffer
  // frees it on success and the error path below does so otherwise.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // row(0) includes the offset and the stride is passed along, so a crop that shares a larger
  // picture's pixels encodes without a copy.
  if (tjCompress2(h.get(), img.row(0), img.width, static_cast<int>(img.stride), img.height, TJPF_RGBA, &buf, &size,
                  TJSAMP_420, quality, 0) != 0) {
    if (buf) tjFree(buf);
    return fail(tjError(h.get(), "encode"));
  }
  return takeBuffer(buf, size);
}

Result<Bytes> encodeYCbCrJPEG(const ycbcrImage& img, int quality) {
  if (img.width <= 0 || img.height <= 0) return fail(newError("jpeg: empty picture"));
  tjHandle h(tjInitCompress());
  if (!h) return fail(newError("jpeg: cannot start the encoder"));
  bool limited = img.range == colorRange::limited;
  // The encoder reads the luma plane in whole 2x2 blocks, so an odd width
  // or height gets its last column or row repeated.
  int ew = (img.width + 1) & ~1, eh = (img.height + 1) & ~1;
  // A 5 by 3 picture gets a 6 by 4 luma plane; even sides stay as they are.
  std::vector<uint8_t> y(static_cast<size_t>(ew) * eh);
  for (int r = 0; r < eh; r++) {
    // The source rows are packed at img.width. In the 5 by 3 case, row 3 copies row 2 and the line
    // after the copy fills column 5 from column 4.
    const uint8_t* src = img.y.data() + static_cast<size_t>(std::min(r, img.height - 1)) * img.width;
    uint8_t* dst = y.data() + static_cast<size_t>(r) * ew;
    std::copy(src, src + img.width, dst);
    if (ew != img.width) dst[ew - 1] = dst[img.width - 1];
  }
  std::vector<uint8_t> cb = img.cb, cr = img.cr;
  if (limited) {
    y = expanded(y, true);
    cb = expanded(cb, false);
    cr = expanded(cr, false);
  }
  const unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
  // The luma stride is the padded width, since `y` was rebuilt with it, while the chroma planes
  // keep the image's own.
  int strides[3] = {ew, img.chromaWidth(), img.chromaWidth()};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The real width and height are passed, so the padding does not enlarge the JPEG.
  if (tjCompressFromYUVPlanes(h.get(), planes, img.width, strides, img.height, TJSAMP_420, &buf, &size, quality, 0) !=
      0) {
    if (buf) tjFree(buf);
    return fail(tjError(h.get(), "encode"));
  }
  return takeBuffer(buf, size);
}

void ycbcrToRGB(int y, int cb, int cr, uint8_t* rgb) {
  // JFIF: R = Y + 1.402 Cr', G = Y - 0.34414 Cb' - 0.71414 Cr', B = Y + 1.772 Cb',
  // in 16.16 fixed point with rounding.
  int c = cb - 128, r = cr - 128;
  // The added half makes the shift by 16 round to nearest. Y 100, Cb 128, Cr 148 gives red 128,
  // green 86 and blue 100.
  int yy = (y << 16) + (1 << 15);
  auto clamp8 = [](int v) { return static_cast<uint8_t>(std::clamp(v >> 16, 0, 255)); };
  rgb[0] = clamp8(yy + 91881 * r);
  rgb[1] = clamp8(yy - 22554 * c - 46802 * r);
  rgb[2] = clamp8(yy + 116130 * c);
}

}  // namespace lumen
