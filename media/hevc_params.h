// The HEVC decoder configuration ("hvcC", ISO/IEC 14496-15) as the built-in
// decoding paths need it: the NAL length-prefix size and the VPS, SPS and
// PPS units. HEIF items and MP4 video tracks both carry one; the MP4 track
// reader keeps an hevcParamSets of its own and fills it with parseHvcC.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frame/error.h"

namespace lumen {

struct hevcParamSets {
  int nalLenSize = 4;                           // 1 to 4
  std::vector<std::vector<uint8_t>> paramNals;  // VPS, SPS, PPS in "hvcC" order, no prefixes
};

// Reads an "hvcC" payload into `out` (appending the parameter sets). Refuses
// anything but 8-bit 4:2:0 with errHEVCProfile() wrapped as
// "<profile error>: N-bit, chroma format C".
Result<> parseHvcC(std::span<const uint8_t> data, hevcParamSets& out);
// The same for the converter of deep HEIF stills: refuses 8-bit (the
// built-in paths take those) and anything but 4:2:0.
Result<> parseHvcCDeep(std::span<const uint8_t> data, hevcParamSets& out);

}  // namespace lumen
