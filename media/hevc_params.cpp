// The "hvcC" reader (see hevc_params.h).
#include "media/hevc_params.h"

#include <algorithm>

#include "frame/bytes.h"
#include "frame/errcode.h"

namespace lumen {

namespace {

// The larger of the luma and chroma bit depths and the chroma format.
struct hvcCFormat {
  int depth = 8;
  int chromaFormat = 1;
};

hvcCFormat formatOf(std::span<const uint8_t> data) {
  // Each depth is stored as its excess over 8 in the low three bits, so bytes 0xFA and 0xF8 give
  // 10 and 8. Taking the larger makes a stream with one deep plane count as 10-bit.
  return {std::max(8 + (data[17] & 7), 8 + (data[18] & 7)), data[16] & 3};
}

Error profileError(hvcCFormat f) {
  return wrapText(errHEVCProfile(),
                  fmt::format("{}: {}-bit, chroma format {}", errHEVCProfile().text(), f.depth, f.chromaFormat));
}

// The length-prefix size and the VPS, SPS and PPS units.
Result<> readParamSets(std::span<const uint8_t> data, hevcParamSets& out) {
  // The field holds the size minus one: 3 in the low two bits means 4-byte prefixes.
  out.nalLenSize = (data[21] & 3) + 1;
  int arrays = data[22];
  ByteReader r(data.subspan(23));
  for (int a = 0; a < arrays; a++) {
    if (r.remaining() < 3) return fail(newError("hvcC array header truncated"));
    // The top two bits are not part of the type: 0xA0 gives 32, a VPS.
    int type = r.u8() & 0x3F;
    int units = r.u16be();
    for (int u = 0; u < units; u++) {
      if (r.remaining() < 2) return fail(newError("hvcC nal length truncated"));
      size_t len = r.u16be();
      if (r.remaining() < len) return fail(newError("hvcC nal truncated"));
      auto nal = r.bytes(len);
      // Units of other types are still read, because the next length field is found only by
      // stepping over them.
      if (type == 32 || type == 33 || type == 34) out.paramNals.emplace_back(nal.begin(), nal.end());
    }
  }
  if (out.paramNals.empty()) return fail(newError("hvcC has no parameter sets"));
  return ok();
}

}  // namespace

Result<> parseHvcC(std::span<const uint8_t> data, hevcParamSets& out) {
  // The fixed part ends at byte 22, the array count, and formatOf and readParamSets index it
  // unchecked.
  if (data.size() < 23) return fail(newError("hvcC too short"));
  if (auto f = formatOf(data); f.depth != 8 || f.chromaFormat != 1) return fail(profileError(f));
  return readParamSets(data, out);
}

Result<> parseHvcCDeep(std::span<const uint8_t> data, hevcParamSets& out) {
  if (data.size() < 23) return fail(newError("hvcC too short"));
  // 10-bit 4:2:0 passes here; a record that parseHvcC takes is refused.
  if (auto f = formatOf(data); f.depth == 8 || f.chromaFormat != 1) return fail(profileError(f));
  return readParamSets(data, out);
}

}  // namespace lumen
