// MP4/QuickTime movies from the phone: the movie-box search, the first video
// track with its sample tables, the fast-start plan with the virtual file it
// serves, and the remux plan with its patched stream.
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "media/mp4parse.h"
#include "media/mp4remux.h"

using namespace lumen;

namespace {

void drain(readSeeker& r) {
  std::vector<uint8_t> buf(4093);
  for (int i = 0; i < 1 << 16; i++) {
    auto o = r.Read(buf);
    if (o.err || o.n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  memReadSeeker m(file);
  (void)parseHEVCTrack(m, int64_t(size));
  if (auto moov = completeMoov(file)) (void)parseVideoTrackFromMoov(*moov, int64_t(size));
  if (auto plan = buildFastStartPlan(m, int64_t(size)); plan && *plan) {
    fastStartStream fs(m, std::make_shared<const fastStartPlan>(std::move(**plan)));
    drain(fs);
  }
  if (auto plan = buildRemuxPlan(m, int64_t(size))) {
    (void)m.Seek(0, seekStart);
    patchedStream ps(m, plan->patches);
    drain(ps);
  }
  return 0;
}
