// The program's picture model: 8-bit RGBA, alpha premultiplied, rows of a
// given stride. A picture may be a view into a larger one (crops share the
// pixels), so its first row starts at `offset` in the shared buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumen {

using Bytes = std::vector<uint8_t>;

struct rgbaImage {
  int width = 0, height = 0;
  size_t stride = 0;  // bytes per row
  size_t offset = 0;  // first pixel in `pix`
  std::shared_ptr<std::vector<uint8_t>> pix;

  // A new picture, every pixel transparent black.
  static rgbaImage make(int w, int h) {
    rgbaImage m;
    m.width = w;
    m.height = h;
    m.stride = static_cast<size_t>(w) * 4;
    m.pix = std::make_shared<std::vector<uint8_t>>(m.stride * static_cast<size_t>(h));
    return m;
  }
  bool empty() const { return width <= 0 || height <= 0 || !pix; }
  uint8_t* row(int y) { return pix->data() + offset + stride * static_cast<size_t>(y); }
  const uint8_t* row(int y) const { return pix->data() + offset + stride * static_cast<size_t>(y); }
  // The rectangle at (x, y) of size w by h, sharing the pixels; the caller
  // keeps it inside the picture.
  rgbaImage sub(int x, int y, int w, int h) const {
    rgbaImage s = *this;
    s.width = w;
    s.height = h;
    s.offset = offset + stride * static_cast<size_t>(y) + static_cast<size_t>(x) * 4;
    return s;
  }
};

// What a header decode tells: the format ("jpeg", "png", "gif", "webp",
// "bmp") and the size.
struct imageConfig {
  std::string format;
  int width = 0, height = 0;
};

}  // namespace lumen
