// previewFrameSize and its sampling steps (see frame_scale.h).
#include "media/frame_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/numbers.h"

namespace lumen {

namespace {

int previewMaxPxFromEnv() {
  constexpr int def = 540, largest = 1920;
  const char* raw = std::getenv("LUMENBOX_PREVIEW_MAX_PX");
  if (!raw || !*raw) return def;
  const std::optional<int> v = parseInteger<int>(raw);
  if (!v || *v < 0 || *v > largest) {
    Debugf("media: ignoring LUMENBOX_PREVIEW_MAX_PX={} (want 0..{})", quote(raw), largest);
    return def;
  }
  return *v < 2 ? 1 : *v;
}

// The crop window's samples, with the rotation already resolved into which
// tap indexes columns and which rows.
struct planeView {
  const uint8_t* base;  // first sample of the window
  int stride;
  int w, h;             // window size in samples
  int at(int r, int c) const { return base[static_cast<ptrdiff_t>(r) * stride + c]; }
};

// Bilinear luma at source column tap `x` and row tap `y`. A neighbour of
// weight 0 is not read, so a window one sample wide never reads past it.
uint8_t sampleBilinear(const planeView& p, tap x, tap y) {
  auto row = [&](int r) {
    int a = p.at(r, x.idx);
    int b = x.frac ? p.at(r, x.idx + 1) : a;
    return x.frac * b + (256 - x.frac) * a;
  };
  int top = row(y.idx);
  int bottom = y.frac ? row(y.idx + 1) : top;
  return static_cast<uint8_t>((y.frac * bottom + (256 - y.frac) * top) >> 16);
}

// The 2x2 chroma average around luma tap indices (sx, sy), clamped into the
// window's chroma samples.
uint8_t sampleChroma(const planeView& p, int sx, int sy) {
  int left = p.w < 2 ? 0 : std::min(sx / 2, p.w - 2);
  int top = p.h < 2 ? 0 : std::min(sy / 2, p.h - 2);
  int right = std::min(left + 1, p.w - 1);
  int bottom = std::min(top + 1, p.h - 1);
  int sum = p.at(top, left) + p.at(top, right) + p.at(bottom, left) + p.at(bottom, right);
  return static_cast<uint8_t>((sum + 2) >> 2);
}

}  // namespace

int configuredPreviewMaxPx() {
  static const int v = previewMaxPxFromEnv();
  return v;
}

std::vector<tap> axisTaps(int n, int srcLen, bool reversed, double scale) {
  std::vector<tap> taps(static_cast<size_t>(std::max(n, 0)));
  if (srcLen < 2) return taps;
  for (int i = 0; i < n; i++) {
    double c = (i + 0.5) / scale - 0.5;
    if (reversed) c = (srcLen - 1) - c;
    c = std::clamp(c, 0.0, static_cast<double>(srcLen - 1));
    int e = static_cast<int>(c);
    taps[i] = e > srcLen - 2 ? tap{srcLen - 2, 255} : tap{e, static_cast<int>((c - e) * 256)};
  }
  return taps;
}

Result<ycbcrImage> previewFrameSize(const hevcPicture& pic, int rotation, int longSide) {
  if (longSide <= 0) longSide = configuredPreviewMaxPx();
  if (pic.lumaBits > 8 || pic.chromaBits > 8) return fail(newError("hevc: 10-bit or higher not supported"));
  if (pic.chromaFormat != 1) return fail(newError("hevc: only 4:2:0 supported"));
  // The window must lie wholly inside the coded picture, its origin included.
  if (pic.cropW <= 0 || pic.cropH <= 0 || pic.cropX < 0 || pic.cropY < 0 || pic.cropW > pic.codedWidth ||
      pic.cropH > pic.codedHeight || pic.cropX > pic.codedWidth - pic.cropW ||
      pic.cropY > pic.codedHeight - pic.cropH) {
    return fail(newError("hevc: invalid crop window"));
  }
  if (!pic.planes[0] || !pic.planes[1] || !pic.planes[2]) return fail(newError("hevc: picture already released"));
  if (rotation != 90 && rotation != 180 && rotation != 270) rotation = 0;
  bool turned = rotation == 90 || rotation == 270;
  int w = turned ? pic.cropH : pic.cropW;
  int h = turned ? pic.cropW : pic.cropH;
  int larger = std::max(w, h);
  double s = longSide < larger ? static_cast<double>(longSide) / larger : 1.0;
  int outW = std::max(1, static_cast<int>(std::fma(w, s, 0.5)));
  int outH = std::max(1, static_cast<int>(std::fma(h, s, 0.5)));

  // Which source axis the output columns and rows walk, and in which
  // direction, for each clockwise turn.
  std::vector<tap> colTaps, rowTaps;
  switch (rotation) {
    case 90:
      colTaps = axisTaps(outW, pic.cropH, true, s);
      rowTaps = axisTaps(outH, pic.cropW, false, s);
      break;
    case 180:
      colTaps = axisTaps(outW, pic.cropW, true, s);
      rowTaps = axisTaps(outH, pic.cropH, true, s);
      break;
    case 270:
      colTaps = axisTaps(outW, pic.cropH, false, s);
      rowTaps = axisTaps(outH, pic.cropW, true, s);
      break;
    default:
      colTaps = axisTaps(outW, pic.cropW, false, s);
      rowTaps = axisTaps(outH, pic.cropH, false, s);
  }

  planeView luma{pic.planes[0] + static_cast<ptrdiff_t>(pic.cropY) * pic.lumaStride + pic.cropX, pic.lumaStride,
                 pic.cropW, pic.cropH};
  int cw = (pic.cropW + 1) / 2, ch = (pic.cropH + 1) / 2;
  auto chromaView = [&](const uint8_t* plane) {
    return planeView{plane + static_cast<ptrdiff_t>(pic.cropY / 2) * pic.chromaStride + pic.cropX / 2,
                     pic.chromaStride, cw, ch};
  };
  planeView cbView = chromaView(pic.planes[1]), crView = chromaView(pic.planes[2]);

  ycbcrImage out;
  out.width = outW;
  out.height = outH;
  out.range = pic.range;
  out.y.resize(static_cast<size_t>(outW) * outH);
  out.cb.resize(static_cast<size_t>(out.chromaWidth()) * out.chromaHeight());
  out.cr.resize(out.cb.size());
  for (int j = 0; j < outH; j++) {
    for (int i = 0; i < outW; i++) {
      tap sx = turned ? rowTaps[j] : colTaps[i];
      tap sy = turned ? colTaps[i] : rowTaps[j];
      out.y[static_cast<size_t>(j) * outW + i] = sampleBilinear(luma, sx, sy);
      if ((i & 1) == 0 && (j & 1) == 0) {
        size_t c = static_cast<size_t>(j / 2) * out.chromaWidth() + i / 2;
        out.cb[c] = sampleChroma(cbView, sx.idx, sy.idx);
        out.cr[c] = sampleChroma(crView, sx.idx, sy.idx);
      }
    }
  }
  return out;
}

}  // namespace lumen
