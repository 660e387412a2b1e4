// Picture operations (see picture_ops.h).
#include "media/picture_ops.h"

#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "media/image_codecs.h"

namespace lumen {

// Turns encoded pictures into RGBA pixels, turns or shrinks them, and encodes them again as JPEG.
// The size is read from the header first, so a picture above kMaxPicturePixels is refused before
// its pixels are decoded. encodeJPEGAtHeight chains decodeBounded, flatten, downscale and the
// encoder, and shrinkThumbJPEG decides whether that is needed. Orientation is a separate path:
// jpegExifOrientation finds the Exif block, exifOrientationFromTIFF reads the tag and orientRGBA
// moves the pixels. The functions share no state.
Result<rgbaImage> decodeBounded(std::span<const uint8_t> data) {
  auto cfg = TRY(decodeImageConfig(data));
  if (cfg.width <= 0 || cfg.height <= 0) return fail(newError("image dimensions unavailable"));
  if (static_cast<int64_t>(cfg.width) * cfg.height > kMaxPicturePixels) {
    return fail(errorf("image {}x{} has too many pixels", cfg.width, cfg.height));
  }
  return decodeImage(data);
}

namespace {

size_t findMarker(std::span<const uint8_t> d, size_t from, std::initializer_list<uint8_t> m) {
  if (d.size() < m.size()) return std::string::npos;
  auto it = std::search(d.begin() + static_cast<ptrdiff_t>(std::min(from, d.size())), d.end(), m.begin(), m.end());
  return it == d.end() ? std::string::npos : static_cast<size_t>(it - d.begin());
}

}  // namespace

// The result is a view into `data`, which must outlive it. A candidate needs strictly more than
// `minPixels`, and of two equal ones the first is kept.
std::optional<std::span<const uint8_t>> findEmbeddedJPEG(std::span<const uint8_t> data, int64_t minPixels) {
  std::optional<std::span<const uint8_t>> best;
  int64_t bestPixels = minPixels;
  size_t from = 0;
  // The size test comes first because the unsigned subtraction would wrap for fewer than 4 bytes.
  while (data.size() >= 4 && from <= data.size() - 4) {
    size_t start = findMarker(data, from, {0xFF, 0xD8, 0xFF});
    if (start == std::string::npos) break;
    size_t end = findMarker(data, start + 3, {0xFF, 0xD9});
    // With no end marker after this start, no later start can have one either.
    if (end == std::string::npos) break;
    auto cand = data.subspan(start, end + 2 - start);
    if (auto cfg = decodeJPEGConfig(cand); cfg && cfg->width >= 64 && cfg->height >= 64) {
      int64_t px = static_cast<int64_t>(cfg->width) * cfg->height;
      if (px > bestPixels) {
        bestPixels = px;
        best = cand;
      }
    }
    // Resumes just inside the candidate rather than after it, so a JPEG nested in another one is
    // examined too.
    from = start + 3;
  }
  return best;
}

int jpegExifOrientation(std::span<const uint8_t> d) {
  if (d.size() <= 3 || d[0] != 0xFF || d[1] != 0xD8) return 0;
  size_t p = 2;
  // p never passes d.size(), because a segment that would overrun returns below; the subtraction
  // therefore cannot wrap.
  while (d.size() - p >= 4) {
    if (d[p] != 0xFF) return 0;
    uint8_t marker = d[p + 1];
    size_t len = (static_cast<size_t>(d[p + 2]) << 8) | d[p + 3];
    if (len < 2) return 0;
    // Compressed data follows the start-of-scan marker, so the chain of segment lengths ends here.
    if (marker == 0xDA) return 0;
    if (marker == 0xE1 && len - 2 <= d.size() - p - 4 && len - 2 >= 6 &&
        std::memcmp(d.data() + p + 4, "Exif\0\0", 6) == 0) {
      // The length counts its own 2 bytes and the 6 of "Exif\0\0", hence len - 8. With p = 2 and
      // len = 34 the TIFF part is bytes 12 to 37, and the next segment would start at 38.
      return exifOrientationFromTIFF(d.subspan(p + 10, len - 8));
    }
    if (len + 2 > d.size() - p) return 0;
    p += len + 2;
  }
  return 0;
}

int exifOrientationFromTIFF(std::span<const uint8_t> t) {
  if (t.size() < 8) return 0;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') {
    little = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    little = false;
  } else {
    return 0;
  }
  ByteReader r(t);
  auto u16 = [&](size_t at) {
    r.seek(at);
    return little ? r.u16le() : r.u16be();
  };
  r.seek(4);
  uint32_t ifd = little ? r.u32le() : r.u32be();
  // The first 8 bytes are the TIFF header, so a directory cannot start inside them; its 2-byte
  // entry count must fit as well.
  if (ifd <= 7 || ifd > t.size() || t.size() - ifd < 2) return 0;
  uint32_t n = u16(ifd);
  for (uint32_t i = 0; i < n; i++) {
    // Entries are 12 bytes each after the count: with ifd = 8 they start at 10, 22, 34 and so on.
    uint64_t e = ifd + 2 + static_cast<uint64_t>(i) * 12;
    if (e + 12 > t.size()) break;
    // Tag 274 is the orientation. Its 16-bit value sits at the front of the 4-byte value field in
    // either byte order. The range is not checked here; orientRGBA returns the picture as it is
    // for values outside 2 to 8.
    if (u16(e) == 274) return u16(e + 8);
  }
  return 0;
}

rgbaImage orientRGBA(const rgbaImage& src, int o) {
  if (o < 2 || o > 8 || src.empty()) return src;
  int W = src.width, H = src.height;
  // Orientations 5 to 8 swap the sides. For 6, a 4x3 picture becomes 3x4 and its top left pixel
  // lands at (2, 0), a clockwise quarter turn.
  rgbaImage dst = o <= 4 ? rgbaImage::make(W, H) : rgbaImage::make(H, W);
  for (int y = 0; y < H; y++) {
    const uint8_t* s = src.row(y);
    for (int x = 0; x < W; x++, s += 4) {
      int dx = 0, dy = 0;
      switch (o) {
        case 2: dx = W - 1 - x; dy = y; break;
        case 3: dx = W - 1 - x; dy = H - 1 - y; break;
        case 4: dx = x; dy = H - 1 - y; break;
        case 5: dx = y; dy = x; break;
        case 6: dx = H - 1 - y; dy = x; break;
        case 7: dx = H - 1 - y; dy = W - 1 - x; break;
        default: dx = y; dy = W - 1 - x; break;
      }
      std::memcpy(dst.row(dy) + static_cast<size_t>(dx) * 4, s, 4);
    }
  }
  return dst;
}

rgbaImage flatten(const rgbaImage& src) {
  rgbaImage dst = rgbaImage::make(std::max(src.width, 0), std::max(src.height, 0));
  for (int y = 0; y < dst.height; y++) {
    const uint8_t* s = src.row(y);
    uint8_t* d = dst.row(y);
    for (int x = 0; x < dst.width; x++, s += 4, d += 4) {
      // Source over opaque white with premultiplied colour: c + (255 - a).
      int back = 255 - s[3];
      // Colour 64 at alpha 128 gives 64 + 127 = 191. The cap matters only where a colour exceeds
      // its alpha.
      for (int c = 0; c < 3; c++) d[c] = static_cast<uint8_t>(std::min(255, s[c] + back));
      d[3] = 255;
    }
  }
  return dst;
}

// `source` is the encoded file that `img` was decoded from, as the pixels carry no orientation
// themselves.
rgbaImage orientImage(const rgbaImage& img, std::span<const uint8_t> source) {
  int o = jpegExifOrientation(source);
  if (o < 2) return img;
  // Every decoder here yields RGBA already.
  return orientRGBA(img, o);
}

rgbaImage downscale(const rgbaImage& src, int maxSide) {
  int w = src.width, h = src.height;
  if (w <= 0 || h <= 0 || maxSide <= 0 || std::max(w, h) <= maxSide) return src;
  int64_t longSide = std::max(w, h);
  // 4000x3000 with maxSide 1000 gives 1000x750. The floor of 1 keeps a thin picture alive: 5000x2
  // at 100 would otherwise get height 0.
  int nw = std::max<int64_t>(1, w * static_cast<int64_t>(maxSide) / longSide);
  int nh = std::max<int64_t>(1, h * static_cast<int64_t>(maxSide) / longSide);
  rgbaImage dst = rgbaImage::make(nw, nh);
  // Column boxes once; rows box as they come.
  std::vector<int> x0(nw), x1(nw);
  for (int i = 0; i < nw; i++) {
    // Each box ends where the next begins, so every source column counts once: 10 columns into 4
    // give 0-2, 2-5, 5-7 and 7-10, ends excluded.
    x0[i] = static_cast<int>(static_cast<int64_t>(i) * w / nw);
    x1[i] = std::max(x0[i] + 1, static_cast<int>(static_cast<int64_t>(i + 1) * w / nw));
  }
  std::vector<uint64_t> sums(static_cast<size_t>(nw) * 4);
  for (int j = 0; j < nh; j++) {
    int y0 = static_cast<int>(static_cast<int64_t>(j) * h / nh);
    int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(j + 1) * h / nh));
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = y0; y < y1; y++) {
      const uint8_t* s = src.row(y);
      for (int i = 0; i < nw; i++) {
        uint64_t* acc = &sums[static_cast<size_t>(i) * 4];
        for (int x = x0[i]; x < x1[i]; x++) {
          const uint8_t* p = s + static_cast<size_t>(x) * 4;
          acc[0] += p[0];
          acc[1] += p[1];
          acc[2] += p[2];
          acc[3] += p[3];
        }
      }
    }
    uint8_t* d = dst.row(j);
    for (int i = 0; i < nw; i++) {
      // Boxes are at least one pixel each way, so n is never 0.
      uint64_t n = static_cast<uint64_t>(x1[i] - x0[i]) * (y1 - y0);
      for (int c = 0; c < 4; c++) d[i * 4 + c] = static_cast<uint8_t>(sums[static_cast<size_t>(i) * 4 + c] / n);
    }
  }
  return dst;
}

reencoded encodeJPEGAtHeight(std::span<const uint8_t> data, int width, int height, int wanted) {
  reencoded unchanged{Bytes(data.begin(), data.end()), false};
  if (width <= 0 || height <= 0) return unchanged;
  // downscale limits the longer side, so a wanted height is converted for wide pictures: 4000x3000
  // at height 300 gives limit 400, hence 400x300.
  int limit = height >= width ? wanted : static_cast<int>(static_cast<int64_t>(width) * wanted / height);
  auto img = decodeBounded(data);
  if (!img) return unchanged;
  // Flattened first because JPEG has no alpha channel.
  auto jpeg = encodeJPEG(downscale(flatten(*img), limit), 82);
  if (!jpeg) return unchanged;
  return {std::move(*jpeg), true};
}

reencoded shrinkThumbJPEG(std::span<const uint8_t> data, int wanted) {
  auto cfg = decodeImageConfig(data);
  if (!cfg || cfg->width <= 0 || cfg->height <= 0) return {Bytes(data.begin(), data.end()), false};
  // Only a JPEG that is already low enough passes through; a small picture of another format is
  // still re-encoded, without being enlarged.
  if (looksLikeJPEG(data) && cfg->height <= wanted) return {Bytes(data.begin(), data.end()), false};
  return encodeJPEGAtHeight(data, cfg->width, cfg->height, wanted);
}

bool localThumbJPEGDecodable(std::span<const uint8_t> data) {
  if (!looksLikeJPEG(data) || !decodeJPEGConfig(data)) return false;
  // Accepts only pictures that need no turning; a missing tag reads as 0. The pixels themselves
  // are not decoded here.
  int o = jpegExifOrientation(data);
  return o == 0 || o == 1;
}

}  // namespace lumen
