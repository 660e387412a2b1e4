// The "hvcC" reader (see hevc_params.h).
#include "media/hevc_params.h"

#include <algorithm>

#include "frame/bytes.h"
#include "frame/errcode.h"

namespace lumen {

Result<> parseHvcC(std::span<const uint8_t> data, hevcParamSets& out) {
  if (data.size() < 23) return fail(newError("hvcC too short"));
  int lumaDepth = 8 + (data[17] & 7);
  int chromaDepth = 8 + (data[18] & 7);
  int chromaFormat = data[16] & 3;
  int depth = std::max(lumaDepth, chromaDepth);
  if (depth != 8 || chromaFormat != 1) {
    return fail(wrapText(errHEVCProfile(),
                         fmt::format("{}: {}-bit, chroma format {}", errHEVCProfile().text(), depth, chromaFormat)));
  }
  out.nalLenSize = (data[21] & 3) + 1;
  int arrays = data[22];
  ByteReader r(data.subspan(23));
  for (int a = 0; a < arrays; a++) {
    if (r.remaining() < 3) return fail(newError("hvcC array header truncated"));
    int type = r.u8() & 0x3F;
    int units = r.u16be();
    for (int u = 0; u < units; u++) {
      if (r.remaining() < 2) return fail(newError("hvcC nal length truncated"));
      size_t len = r.u16be();
      if (r.remaining() < len) return fail(newError("hvcC nal truncated"));
      auto nal = r.bytes(len);
      if (type == 32 || type == 33 || type == 34) out.paramNals.emplace_back(nal.begin(), nal.end());
    }
  }
  if (out.paramNals.empty()) return fail(newError("hvcC has no parameter sets"));
  return ok();
}

}  // namespace lumen
