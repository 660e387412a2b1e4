// Test helpers for the media tests: fixtures made by real tools at test time
// (ImageMagick, heif-enc, exiftool, ffmpeg) in a private folder removed at
// the end, the independent tools' readings, and picture comparisons.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/look_path.h"
#include "media/image.h"
#include "media/image_codecs.h"
#include "../frame/scoped_env.h"
#include "tests/support/process.h"

namespace lumen::testing {

inline bool haveTool(const std::string& name) { return !lookPath(name).empty(); }

#define REQUIRE_TOOLS(...)                                                   \
  do {                                                                       \
    for (const char* t : {__VA_ARGS__}) {                                    \
      if (!::lumen::testing::haveTool(t)) GTEST_SKIP() << t << " not found"; \
    }                                                                        \
  } while (0)

// Runs a fixture-making command line with /bin/sh (test side only; every
// path in it is one of the test's own). Returns its exit status.
inline int sh(const std::string& cmd) { return testing::runProcess({"/bin/sh", "-c", cmd}).status; }

// Runs a command line and returns its standard output.
inline std::string shOut(const std::string& cmd) { return testing::runProcess({"/bin/sh", "-c", cmd}).out; }

inline Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void writeBytes(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A photo-like source picture (gradients, shapes and some noise) as PNG.
inline bool makeSourcePNG(const std::string& path, int w, int h) {
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  return sh("convert -size " + size + " gradient:orange-navy -depth 8 \\( -size " + size +
            " xc:none -fill 'rgb(20,200,60)' -draw 'circle " + std::to_string(w / 3) + "," + std::to_string(h / 2) +
            " " + std::to_string(w / 3 + w / 6) + "," + std::to_string(h / 2) + "' \\) -composite -attenuate 0.3 " +
            "+noise Uniform -depth 8 -type TrueColor PNG24:" + path) == 0;
}

// A HEIC made by heif-enc from `png`; `thumb` > 0 adds an embedded thumbnail.
inline bool makeHEIC(const std::string& png, const std::string& out, int thumb = 0, int quality = 85) {
  std::string cmd = "heif-enc -q " + std::to_string(quality) + (thumb > 0 ? " -t " + std::to_string(thumb) : "") +
                    " -o " + out + " " + png;
  return sh(cmd) == 0;
}

// Peak signal-to-noise ratio of two pictures' RGB over their common size
// (they must be the same size); 99 when identical.
inline double psnr(const rgbaImage& a, const rgbaImage& b) {
  if (a.width != b.width || a.height != b.height || a.empty()) return 0;
  double se = 0;
  for (int y = 0; y < a.height; y++) {
    const uint8_t* p = a.row(y);
    const uint8_t* q = b.row(y);
    for (int x = 0; x < a.width * 4; x++) {
      if (x % 4 == 3) continue;
      double d = double(p[x]) - double(q[x]);
      se += d * d;
    }
  }
  double mse = se / (double(a.width) * a.height * 3);
  if (mse == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / mse);
}

inline rgbaImage decodeOrDie(const Bytes& data) {
  auto img = decodeImage(data);
  EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().text());
  return img ? *img : rgbaImage{};
}

// The picture of any file ImageMagick reads, as RGBA (through a PNG).
inline rgbaImage magickRead(const tempDir& dir, const std::string& path) {
  std::string png = dir / "magick-read.png";
  if (sh("convert " + path + " -depth 8 PNG32:" + png) != 0) return {};
  auto img = decodeImage(readBytes(png));
  return img ? *img : rgbaImage{};
}

}  // namespace lumen::testing
