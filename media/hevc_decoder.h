// The program's layer over the H.265 decoder. `hevcBackend` is the platform
// decoder as the program relies on it (access units in with a caller tag,
// pictures out in output order, flush); libavcodec stands behind it, and
// tests put a fake in its place through hevcBackendFactory(). `hevcDecoder`
// primes a backend with the parameter sets of an "hvcC" and feeds it samples
// whose NAL units are length-prefixed. A decoder is never reset: whoever
// needs a fresh one makes a new one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame/error.h"
#include "media/hevc_params.h"

namespace lumen {

// What the bitstream says of its sample range. H.265 infers limited range
// when the video signal type is absent; callers choose how to read
// `unspecified` (video: limited; HEIF stills: full).
enum class colorRange { unspecified, limited, full };

// One decoded picture. The planes belong to the decoder's pool until
// release(), which hands them back once.
struct hevcPicture {
  int codedWidth = 0, codedHeight = 0;        // luma samples
  int cropX = 0, cropY = 0, cropW = 0, cropH = 0;  // conformance window
  int chromaFormat = 1;                       // 0 mono, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int lumaBits = 8, chromaBits = 8;
  std::array<const uint8_t*, 3> planes{};     // Y, Cb, Cr
  int lumaStride = 0, chromaStride = 0;
  uint64_t tag = 0;
  colorRange range = colorRange::unspecified;
  bool irap = false;  // the decoder marked it a random-access (key) picture

  std::shared_ptr<void> owner;  // keeps the planes alive
  bool released = false;
  void release() {
    if (released) return;
    released = true;
    owner.reset();
    planes = {};
  }
};
using hevcPicturePtr = std::shared_ptr<hevcPicture>;

// One parsed NAL unit: the whole unit (2-byte header included).
struct hevcNal {
  int type = 0;
  int layer = 0;
  int temporalId = 0;
  std::span<const uint8_t> unit;
  std::span<const uint8_t> payload() const { return unit.subspan(2); }
};

// Parses a unit without prefix or start code; nullopt when its header is
// invalid (shorter than 2 bytes, forbidden bit set, temporal id plus 1 of 0).
std::optional<hevcNal> parseNAL(std::span<const uint8_t> unit);

// The platform decoder.
class hevcBackend {
 public:
  virtual ~hevcBackend() = default;
  // Decodes one access unit's NAL units; the picture they start carries
  // `tag`. Returns the pictures that became ready, in output order.
  virtual Result<std::vector<hevcPicturePtr>> decode(const std::vector<hevcNal>& units, uint64_t tag) = 0;
  // Every picture still held, in output order.
  virtual std::vector<hevcPicturePtr> flush() = 0;
};

// Makes a backend with a worker-thread count: 0 = one per processor, 1 or
// negative = single-threaded, n = n workers.
using hevcBackendMaker = std::function<std::unique_ptr<hevcBackend>(int threads)>;
// The process-wide maker (libavcodec unless a test replaced it).
hevcBackendMaker& hevcBackendFactory();
std::unique_ptr<hevcBackend> newAVCodecHevcBackend(int threads);

// The NAL units of a sample with `prefixSize`-byte big-endian lengths, as
// views into it. Stops at a zero length or a unit that runs past the end.
std::vector<std::span<const uint8_t>> splitSampleNALs(std::span<const uint8_t> sample, int prefixSize);

class hevcDecoder {
 public:
  hevcDecoder(const hevcParamSets& params, int threads);
  hevcDecoder(const hevcParamSets& params, std::unique_ptr<hevcBackend> backend);

  // Feeds the parameter sets; "hevc: malformed parameter NAL" or the
  // decoder's error.
  Result<> init();
  // Decodes one sample; malformed units are skipped and decode errors
  // ignored, so this never fails.
  std::vector<hevcPicturePtr> feedSample(std::span<const uint8_t> sample);
  std::vector<hevcPicturePtr> flush();

 private:
  std::unique_ptr<hevcBackend> dec_;
  int nalLenSize_;
  std::vector<std::vector<uint8_t>> paramNals_;
};

}  // namespace lumen
