// Decoded HEVC pictures to JPEG: pictureToJPEGSize for posters and
// motion-JPEG frames (quality 60) and firstPosterJPEG over a batch.
#pragma once

#include <optional>
#include <vector>

#include "frame/error.h"
#include "media/hevc_decoder.h"
#include "media/image.h"

namespace lumen {

inline constexpr int kPosterJPEGQuality = 60;

// previewFrameSize, then a JPEG of quality 60. Video without a signalled
// range is read as limited range (H.265's inference) and expanded to full.
Result<Bytes> pictureToJPEGSize(const hevcPicture& pic, int rotation, int longSide);

// Encodes the pictures in order, releasing each one tried; the first JPEG
// wins and the pictures after it are left alone.
std::optional<Bytes> firstPosterJPEG(const std::vector<hevcPicturePtr>& pics, int rotation, int longSide);

}  // namespace lumen
