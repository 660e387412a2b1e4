// Video posters from an MP4/MOV file: the movie reader's HEVC track handed
// to the poster step, over a seekable reader or a ranged-read function, and
// the "hvcC" glue between the track and the shared configuration reader.
#include "frame/errcode.h"
#include "media/hevc_params.h"
#include "media/mp4parse.h"

namespace lumen {
namespace {

// A readSeeker over a ranged-read function of a file of known size.
class rangedReadSeeker final : public readSeeker {
 public:
  rangedReadSeeker(const sampleReadFn& read, int64_t size) : read_(read), size_(size) {}
  readOutcome Read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) return {0, errEndOfFile()};
    int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_);
    auto got = read_(pos_, n);
    if (!got) return {0, got.error()};
    size_t k = std::min(got->size(), static_cast<size_t>(n));
    std::copy_n(got->begin(), k, buf.begin());
    pos_ += static_cast<int64_t>(k);
    return {k, Error()};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    pos_ = TRY(seekTarget(pos_, size_, offset, whence));
    return pos_;
  }

 private:
  const sampleReadFn& read_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace

Result<> hevcTrack::parseHvcC(byteView hvcC) {
  hevcParamSets ps;
  ps.paramNals = std::move(paramNals);
  auto r = lumen::parseHvcC(hvcC, ps);
  paramNals = std::move(ps.paramNals);
  if (!r) return r;
  nalLenSize = ps.nalLenSize;
  return ok();
}

hevcPosterTrack hevcTrack::posterTrack() const {
  hevcPosterTrack t;
  t.params.nalLenSize = nalLenSize;
  t.params.paramNals = paramNals;
  t.rotation = rotation;
  size_t n = std::min<size_t>(samples.size(), kPosterSampleLimit);
  for (size_t i = 0; i < n; i++) t.samples.push_back({samples[i].offset, samples[i].size});
  return t;
}

Result<Bytes> hevcPosterFromSeeker(readSeeker* r, int64_t size, int longSide) {
  if (!r || size <= 0) return fail(errNoPosterFrame());
  hevcTrack track = TRY(parseHEVCTrack(*r, size));
  if (track.samples.empty()) return fail(errNoPosterFrame());
  sampleReadFn read = [r](int64_t off, int64_t len) { return readAtSeeker(*r, off, len); };
  return hevcPosterFromTrack(track.posterTrack(), read, longSide);
}

Result<Bytes> hevcPosterFromReadAt(const sampleReadFn& readAt, int64_t size, int longSide) {
  if (!readAt || size <= 0) return fail(errNoPosterFrame());
  rangedReadSeeker r(readAt, size);
  return hevcPosterFromSeeker(&r, size, longSide);
}

}  // namespace lumen
