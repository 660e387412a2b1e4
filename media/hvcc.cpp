// The HEVC decoder configuration record ("hvcC", ISO/IEC 14496-15): the NAL
// length size and the VPS, SPS and PPS units, accepted only for 8-bit 4:2:0
// so that the built-in decoding paths can refuse anything else up front.
#include <algorithm>

#include "frame/bytes.h"
#include "frame/errcode.h"
#include "media/mp4parse.h"

namespace lumen {

Result<> hevcTrack::parseHvcC(byteView hvcC) {
  if (hvcC.size() < 23) return fail(newError("hvcC too short"));
  int chroma = hvcC[16] & 3;
  int lumaDepth = 8 + (hvcC[17] & 7);
  int chromaDepth = 8 + (hvcC[18] & 7);
  int depth = std::max(lumaDepth, chromaDepth);
  if (depth != 8 || chroma != 1)
    return fail(wrapText(errHEVCProfile(),
                         fmt::format("{}: {}-bit, chroma format {}", errHEVCProfile().text(), depth, chroma)));
  nalLenSize = (hvcC[21] & 3) + 1;
  int arrays = hvcC[22];
  ByteReader r(hvcC.subspan(23));
  for (int a = 0; a < arrays; a++) {
    if (r.remaining() < 3) return fail(newError("hvcC array header truncated"));
    int nalType = r.u8() & 0x3F;
    int units = r.u16be();
    bool keep = nalType == 32 || nalType == 33 || nalType == 34;
    for (int u = 0; u < units; u++) {
      if (r.remaining() < 2) return fail(newError("hvcC nal length truncated"));
      size_t len = r.u16be();
      if (r.remaining() < len) return fail(newError("hvcC nal truncated"));
      auto nal = r.bytes(len);
      if (keep) paramNals.emplace_back(nal.begin(), nal.end());
    }
  }
  if (paramNals.empty()) return fail(newError("hvcC has no parameter sets"));
  return ok();
}

}  // namespace lumen
