// What the phone-side image sources need of the media layer, which sits
// above this library: finding an embedded HEIF thumbnail or JPEG, reading
// an image's size, checking that a movie's video track suits the built-in
// decoder, and the decoders and converters. The media layer builds one
// table (mediaLayerServices in media/media_services.h); the caller that
// owns both layers hands it to the session opening, and every session holds
// that shared, immutable table. A session without a table, or a source whose slot
// is empty, answers "the device has no thumbnail", so the command-line
// backup, which never asks for pictures, needs no media layer at all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/error.h"

namespace lumen {

using byteSpan = std::span<const uint8_t>;
// Reads `length` bytes at `offset` of the file being looked at.
using rangeReadFn = std::function<Result<std::vector<uint8_t>>(int64_t offset, int64_t length)>;

struct imageDims {
  int width = 0, height = 0;
};

struct mediaServices {
  // The assembled HEIF thumbnail (a small HEIF whose primary item is the
  // embedded thumbnail) from a file's head, its listed size and a reader of
  // the rest; nullopt when there is none.
  std::function<std::optional<std::vector<uint8_t>>(byteSpan head, int64_t fileSize, const rangeReadFn& read)>
      extractHEIFThumbnail;
  // The largest embedded JPEG with more than `minPixels` pixels (at least
  // 64 by 64), as a view into `data`.
  std::function<std::optional<byteSpan>(byteSpan data, int64_t minPixels)> findEmbeddedJPEG;
  // The width and height from an image's header (any format the program
  // decodes).
  std::function<Result<imageDims>(byteSpan data)> imageSize;
  // Whether the first video track of a "moov" payload is HEVC the built-in
  // decoder takes; the track reader's error otherwise.
  std::function<Result<>(byteSpan moovPayload, int64_t fileSize)> checkVideoTrack;
  // True when a system video converter is on the search path.
  std::function<bool()> hasSystemVideoDecoder;

  // ---- decoders (no phone access) ----
  std::function<Result<std::vector<uint8_t>>(byteSpan data, const std::string& name, int height)> decodePNGAtHeight;
  std::function<Result<std::vector<uint8_t>>(byteSpan data, const std::string& name, Duration limit, int px)>
      decodeWithSystemTool;
  std::function<Result<std::vector<uint8_t>>(byteSpan assembled, int longSide)> decodeHEIFThumbWithHEVC;
  // The built-in HEVC poster of a whole movie held in memory.
  std::function<Result<std::vector<uint8_t>>(byteSpan movie, int longSide)> hevcPosterOfBytes;
};

// The table with every slot empty: what a session opened without the media
// layer uses.
const mediaServices& noMediaServices();

}  // namespace lumen
