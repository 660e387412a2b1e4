// hevcDecoder and the NAL glue (see hevc_decoder.h).
#include "media/hevc_decoder.h"

namespace lumen {

// Turns length-prefixed H.265 samples into pictures by cutting them into NAL units, dropping those
// with invalid headers and passing the rest to a backend as one access unit. init() comes before
// the first sample, as slices need the parameter sets it feeds. flush() comes last and collects
// pictures still held.
std::optional<hevcNal> parseNAL(std::span<const uint8_t> unit) {
  if (unit.size() < 2) return std::nullopt;
  if (unit[0] & 0x80) return std::nullopt;
  int tidPlus1 = unit[1] & 7;
  if (tidPlus1 == 0) return std::nullopt;
  hevcNal n;
  n.type = (unit[0] >> 1) & 0x3F;
  // The layer id straddles both bytes. Header 26 01 gives type 19, layer 0 and temporal id 0.
  n.layer = ((unit[0] & 1) << 5) | (unit[1] >> 3);
  n.temporalId = tidPlus1 - 1;
  n.unit = unit;
  return n;
}

hevcBackendMaker& hevcBackendFactory() {
  // Replacing the maker affects only decoders constructed with a thread count afterwards.
  static hevcBackendMaker maker = newAVCodecHevcBackend;
  return maker;
}

std::vector<std::span<const uint8_t>> splitSampleNALs(std::span<const uint8_t> sample, int n) {
  std::vector<std::span<const uint8_t>> out;
  if (n < 1 || n > 4) return out;
  size_t p = 0;
  // `p` never exceeds the sample size, so the subtraction cannot wrap; leftover bytes shorter than
  // a prefix are ignored.
  while (sample.size() - p >= static_cast<size_t>(n)) {
    uint64_t len = 0;
    for (int i = 0; i < n; i++) len = (len << 8) | sample[p + i];
    if (len == 0) break;
    size_t body = p + n;
    if (len > sample.size() - body) break;
    out.push_back(sample.subspan(body, len));
    p = body + len;
  }
  return out;
}

hevcDecoder::hevcDecoder(const hevcParamSets& params, int threads)
    : hevcDecoder(params, hevcBackendFactory()(threads)) {}

hevcDecoder::hevcDecoder(const hevcParamSets& params, std::unique_ptr<hevcBackend> backend)
    : dec_(std::move(backend)), nalLenSize_(params.nalLenSize), paramNals_(params.paramNals) {}

Result<> hevcDecoder::init() {
  if (!dec_) return fail(newError("hevc: no decoder"));
  for (auto& nal : paramNals_) {
    auto parsed = parseNAL(nal);
    if (!parsed) return fail(newError("hevc: malformed parameter NAL"));
    // Each parameter set goes in as its own access unit, and the first error ends priming.
    auto r = dec_->decode({*parsed}, 0);
    if (!r) return fail(r.error());
  }
  return ok();
}

std::vector<hevcPicturePtr> hevcDecoder::feedSample(std::span<const uint8_t> sample) {
  std::vector<hevcNal> units;
  std::optional<uint64_t> tag;
  for (auto u : splitSampleNALs(sample, nalLenSize_)) {
    auto n = parseNAL(u);
    if (!n) continue;
    // The picture carries the tag of the slice that starts it: 1 for the
    // random-access types (BLA, IDR, CRA), else 0.
    if (!tag && n->type < 32) tag = (n->type >= 16 && n->type <= 21) ? 1 : 0;
    units.push_back(*n);
  }
  if (units.empty() || !dec_) return {};
  auto r = dec_->decode(units, tag.value_or(0));
  // A broken sample yields nothing; the next one may decode again.
  if (!r) return {};
  return std::move(*r);
}

std::vector<hevcPicturePtr> hevcDecoder::flush() {
  if (!dec_) return {};
  return dec_->flush();
}

}  // namespace lumen
