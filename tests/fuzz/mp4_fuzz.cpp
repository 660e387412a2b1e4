// Movies from the phone: the moov search, the video track with its sample
// tables and hvcC, and the fast-start and remux plans with the streams that
// serve them, all over bytes a phone could have changed.
#include "fuzz_support.h"
#include "media/mp4parse.h"
#include "media/mp4remux.h"
#include "media/read_seeker.h"

using namespace lumen;

namespace {

// Reads a whole stream in small pieces, as a player would.
void drain(readSeeker& s) {
  uint8_t buf[4096];
  for (int i = 0; i < 64; i++) {
    auto r = s.Read(buf);
    if (r.n == 0 || r.err) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  const int64_t n = int64_t(size);
  {
    memReadSeeker r(file);
    (void)parseHEVCTrack(r, n);
  }
  {
    memReadSeeker r(file);
    (void)locateMoov(r, n, 1 << 20);
  }
  {
    memReadSeeker r(file);
    auto plan = buildFastStartPlan(r, n);
    if (plan && *plan) {
      memReadSeeker src(file);
      fastStartStream s(src, std::make_shared<const fastStartPlan>(**plan));
      drain(s);
    }
  }
  {
    memReadSeeker r(file);
    auto plan = buildRemuxPlan(r, n);
    if (plan) {
      memReadSeeker src(file);
      patchedStream s(src, plan->patches);
      drain(s);
    }
  }
  return 0;
}
