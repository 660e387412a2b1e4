// What the video poster needs of an HEVC video track: its parameter sets,
// its rotation and where its first samples lie in the file. The MP4 track
// reader fills one of these from its `hevcTrack`; the poster step decodes
// from it without knowing the container.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "frame/error.h"
#include "media/hevc_params.h"
#include "media/image.h"

namespace lumen {

struct hevcSampleRef {
  int64_t offset = 0;  // absolute position in the file
  int64_t size = 0;
};

struct hevcPosterTrack {
  hevcParamSets params;
  int rotation = 0;                    // clockwise degrees
  std::vector<hevcSampleRef> samples;  // decoding order; only the first 60 are read
};

// Reads `size` bytes at `offset` of the file (all of them or an error).
using sampleReadFn = std::function<Result<Bytes>(int64_t offset, int64_t size)>;

// The most samples a poster decodes before it flushes.
inline constexpr int kPosterSampleLimit = 60;

// Decodes the track's first samples on one decoder thread until a picture
// encodes as a JPEG (quality 60, long side `longSide`), then tries the
// flushed pictures; errNoPosterFrame() when none does.
Result<Bytes> hevcPosterFromTrack(const hevcPosterTrack& track, const sampleReadFn& read, int longSide);

}  // namespace lumen
