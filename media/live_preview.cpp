// The live preview's pacing and main loop (see live_preview.h).
#include "media/live_preview.h"

#include <algorithm>
#include <cstdlib>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/numbers.h"
#include "media/hevc_poster.h"
#include "media/video_tuning.h"

namespace lumen {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The setting's text as a whole decimal integer; nothing when unset.
std::optional<int64_t> settingInt(const char* raw) {
  if (!raw) return std::nullopt;
  return parseInteger<int64_t>(raw);
}

// Integer division drops the remainder, which shortens the log text: 12,345,678 ns becomes 12 ms
// in ms() and 10 ms in cs().
Duration cutTo(Duration d, Duration unit) { return d / unit * unit; }
std::string ms(Duration d) { return formatDuration(cutTo(d, std::chrono::milliseconds(1))); }
std::string cs(Duration d) { return formatDuration(cutTo(d, std::chrono::milliseconds(10))); }

int percentOf(Duration part, Duration whole) {
  // Guards the division for a preview that ended before any time had passed.
  if (whole <= Duration::zero()) return 0;
  return static_cast<int>(part.count() * 100 / whole.count());
}

}  // namespace

int previewFPSFromText(const char* raw) {
  auto v = settingInt(raw);
  int64_t fps = v ? *v : 30;
  // Unset or unreadable text gives 30, while a readable number is brought into range: 0 becomes 5
  // and 240 becomes 60.
  return static_cast<int>(std::clamp<int64_t>(fps, 5, 60));
}

int previewThreadsFromText(const char* raw) {
  auto v = settingInt(raw);
  if (!v || *v < 0) return 0;
  // The cap keeps a huge setting within int before the cast.
  return static_cast<int>(std::min<int64_t>(*v, 1 << 16));
}

int previewAheadFromText(const char* raw) {
  auto v = settingInt(raw);
  int64_t n = v ? *v : 3;
  return static_cast<int>(std::clamp<int64_t>(n, 1, 8));
}

int previewFPSFromEnv() { return previewFPSFromText(std::getenv("LUMENBOX_PREVIEW_FPS")); }
int previewDecodeThreadsFromEnv() { return previewThreadsFromText(std::getenv("LUMENBOX_PREVIEW_THREADS")); }
int previewDecodeAheadFromEnv() { return previewAheadFromText(std::getenv("LUMENBOX_PREVIEW_AHEAD")); }

livePreviewTuning livePreviewTuning::fromEnv() {
  livePreviewTuning t;
  t.fps = previewFPSFromEnv();
  t.maxPx = tuning().previewMaxPx;
  t.threads = previewDecodeThreadsFromEnv();
  t.ahead = previewDecodeAheadFromEnv();
  return t;
}

const livePreviewTuning& livePreviewSettings() {
  // The environment is read on the first call only; a later change has no effect on the running
  // program.
  static const livePreviewTuning t = livePreviewTuning::fromEnv();
  return t;
}

Duration previewSourceInterval(const hevcTrack& t, Duration fallback) {
  if (t.timescale == 0 || t.samples.empty()) return fallback;
  double sum = 0;
  for (const auto& s : t.samples) sum += s.dur;
  if (sum == 0) return fallback;
  // This is the average sample duration: samples of 1001 ticks at a timescale of 30000 give
  // 33,366,666 ns. handlePictures multiplies it by a picture count, so uneven durations are evened
  // out.
  double ns = sum / static_cast<double>(t.samples.size()) / static_cast<double>(t.timescale) * 1e9;
  return Duration(static_cast<int64_t>(ns));
}

pacingGate::pacingGate(int fps, Duration sourceInterval) {
  step = Duration(1'000'000'000 / std::max(1, fps));
  Duration smaller = sourceInterval > Duration::zero() ? std::min(step, sourceInterval) : step;
  // Half the smaller interval absorbs rounding in the content times. For 30 fps from a 60 fps
  // source it is about 8.3 ms, half of the source's 16.7.
  tolerance = smaller / 2;
}

bool pacingGate::keep(Duration content) {
  // With the next frame due at 33.3 ms and a tolerance of 8.3, a picture at 16.7 reaches only 25
  // and is thinned out, while the one at 33.3 is kept.
  if (nextDue > content + tolerance) return false;
  // Counting on from the due time rather than from the picture keeps the average rate at the
  // target when pictures fall slightly early or late.
  nextDue += step;
  // When the source is slower than the target, the due time would fall ever further behind and let
  // a later burst through. With a 33.3 ms step and a picture at 100, a due time of 66.7 is moved
  // to 133.3.
  if (content >= nextDue) nextDue = content + step;
  return true;
}

// Returns true once the clock has reached the end and false if the context finished first. The
// clock is checked again after each wait, so one that ends early does not shorten the sleep.
bool sleepContext(const Context& ctx, Clock& clock, Duration d) {
  const TimePoint until = clock.now() + d;
  for (;;) {
    if (ctx.done()) return false;
    if (clock.now() >= until) return true;
    if (ctx.waitFor(clock.realWait(until))) return false;
  }
}

livePreview::livePreview(std::string id, const hevcTrack& track, readSeeker& src, hevcDecoder& dec,
                         livePreviewTuning tune, frameWriter write, Clock& clock)
    : id_(std::move(id)),
      track_(track),
      src_(src),
      dec_(dec),
      tune_(tune),
      write_(std::move(write)),
      clock_(clock),
      source_(previewSourceInterval(track, Duration(1'000'000'000 / std::max(1, tune.fps)))),
      gate_(tune.fps, source_) {}

livePreview::~livePreview() { releaseAll(); }

// Gives back every picture still held in both queues. Clearing them makes a second call harmless,
// which matters because run ends with this and the destructor calls it again.
void livePreview::releaseAll() {
  for (auto& r : ready_) r.p->release();
  ready_.clear();
  for (auto& p : pending_)
    if (p) p->release();
  pending_.clear();
}

// Moves pictures from `pics` to ready_ in order. True means that pictures are ready and decoding
// can pause, false that the movie ended with none ready, and nothing that `pics` ran out and more
// must be decoded.
std::optional<bool> livePreview::handlePictures(std::deque<hevcPicturePtr>& pics) {
  const size_t ahead = static_cast<size_t>(std::max(1, tune_.ahead));
  while (!pics.empty()) {
    hevcPicturePtr p = std::move(pics.front());
    pics.pop_front();
    if (!p) continue;
    // A picture's time is its position in output order times the source interval, so the first is
    // at 0. Thinned pictures must be counted too, or later ones would be shown too early.
    const Duration content = st_.decoded * source_;
    st_.decoded++;
    // With a 1 s movie and 40 ms per picture, the 26th picture falls at 1.000 s and ends the
    // preview.
    if (track_.movieDur > Duration::zero() && content >= track_.movieDur) {
      // The movie ends here, whatever samples the table still lists.
      p->release();
      // ended_ stops the fill loop in run, and flushed_ keeps decodeStep from reading the samples
      // that are left.
      ended_ = flushed_ = true;
      for (auto& q : pics)
        if (q) q->release();
      pics.clear();
      return !ready_.empty();
    }
    if (!gate_.keep(content)) {
      p->release();
      st_.thinned++;
      continue;
    }
    ready_.push_back({std::move(p), content});
    // The rest stay pending, counted when their turn comes, so no picture
    // is lost and content times stay true.
    if (ready_.size() >= ahead) return true;
  }
  return std::nullopt;
}

bool livePreview::decodeStep(const Context& ctx) {
  // Pictures left over from an earlier step go first, so the output order holds and no new sample
  // is decoded while ready_ is full.
  if (!pending_.empty()) {
    if (auto r = handlePictures(pending_)) return *r;
  }
  if (flushed_) {
    ended_ = true;
    return false;
  }
  if (nextSample_ < track_.samples.size()) {
    // The index moves on before the read, so a sample that fails is not tried again.
    const size_t idx = nextSample_++;
    const hevcSample& s = track_.samples[idx];
    auto t0 = clock_.now();
    // The size is tested before the read, so an oversized table entry costs no large buffer.
    Result<Bytes> bytes = s.size > kMaxPreviewSample
                              ? Result<Bytes>(fail(errorf("sample of {} bytes is too large", s.size)))
                              : readAtSeeker(src_, s.offset, s.size);
    auto t1 = clock_.now();
    st_.readTime += t1 - t0;
    readSinceFrame_ += t1 - t0;
    if (!bytes) {
      if (!ctx.done()) Debugf("video preview: read sample {} of {} failed: {}", idx, id_, bytes.error().text());
      // ended_ stays unset: run shows what is ready and then goes on with the next sample. With
      // nothing ready, the preview ends here.
      return false;
    }
    auto pics = dec_.feedSample(*bytes);
    auto t2 = clock_.now();
    st_.decodeTime += t2 - t1;
    decodeSinceFrame_ += t2 - t1;
    pending_.insert(pending_.end(), pics.begin(), pics.end());
    if (auto r = handlePictures(pending_)) return *r;
    // The decoder may still hold pictures after the last sample: they come
    // with the flush on the next step.
    return true;
  }
  // Set before the flush so that it happens once; later steps only work through pending_.
  flushed_ = true;
  auto t0 = clock_.now();
  auto pics = dec_.flush();
  auto dt = clock_.now() - t0;
  st_.decodeTime += dt;
  decodeSinceFrame_ += dt;
  pending_.insert(pending_.end(), pics.begin(), pics.end());
  // If ready_ fills up here, the rest stays pending and ended_ is set by a later step, after they
  // have been handled.
  if (auto r = handlePictures(pending_)) return *r;
  ended_ = true;
  return false;
}

Duration livePreview::emit(readyPicture r) {
  const auto t0 = clock_.now();
  auto jpeg = pictureToJPEGSize(*r.p, track_.rotation, tune_.maxPx);
  // The JPEG no longer needs the picture, so it is released before write_, and a slow receiver
  // does not hold it.
  r.p->release();
  if (!jpeg) {
    if (st_.sent == 0 && st_.decoded < 4)
      Debugf("video preview: {} cannot encode frame {}: {}", id_, st_.decoded, jpeg.error().text());
    // A picture that cannot be encoded is skipped: it does not count as sent, and a gap of zero
    // keeps run from logging a slow frame.
    return Duration::zero();
  }
  write_(*jpeg);
  const auto now = clock_.now();
  st_.encodeTime += now - t0;
  // The clock is tied to the first frame written, so the time spent on starting up does not make
  // the following pictures late.
  if (!pc_.anchored) {
    pc_.anchor(now, r.content);
    Debugf("video preview: {} clock anchored at content {} (startup {})", id_, ms(r.content), ms(now - pc_.startAt));
  }
  st_.sent++;
  st_.lastContent = r.content;
  Duration gap{0};
  if (lastWrite_) {
    gap = now - *lastWrite_;
    // The longer of the two intervals is the expected spacing. A 24 fps source with a 30 fps
    // target expects 41.7 ms, so a gap counts as long above 62.5.
    if (gap > std::max(gate_.step, source_) * 3 / 2) st_.longGaps++;
    st_.maxGap = std::max(st_.maxGap, gap);
  }
  lastWrite_ = now;
  if (st_.sent % 150 == 0) {
    Duration wall = now - pc_.startAt;
    Debugf("video preview: {} frame {}, content {}, wall {}, drift {}", id_, st_.sent, cs(r.content), cs(wall),
           cs(wall - r.content));
  }
  return gap;
}

void livePreview::run(const Context& ctx) {
  const size_t ahead = static_cast<size_t>(std::max(1, tune_.ahead));
  const Duration longGap = std::max(gate_.step, source_) * 3 / 2;
  Debugf("video preview: {} {}x{}, {} samples, timescale {}, source {:.1f} fps, target {} fps, long side {}px, movie "
         "{:.2f}s, track {:.2f}s",
         id_, track_.width, track_.height, track_.samples.size(), track_.timescale,
         1e9 / static_cast<double>(std::max<int64_t>(1, source_.count())), tune_.fps, tune_.maxPx,
         static_cast<double>(track_.movieDur.count()) / 1e9,
         static_cast<double>(source_.count()) * static_cast<double>(track_.samples.size()) / 1e9);
  pc_.startAt = clock_.now();

  while (!ctx.done()) {
    while (ready_.size() < ahead && !ended_ && !ctx.done()) {
      // False ends the filling for this round only; the pictures already in ready_ are still
      // shown.
      if (!decodeStep(ctx)) break;
    }
    if (ready_.empty()) {
      Debugf("video preview: {} done, {} pictures decoded, {} frames sent", id_, st_.decoded, st_.sent);
      break;
    }
    // Taken after the filling, because decoding may have used up the time that was left before the
    // next deadline.
    auto now = clock_.now();
    // Keep the wall-clock pace: a picture more than a step late goes when a
    // newer one is ready. The newest is never dropped this way.
    while (ready_.size() > 1 && pc_.behind(now, ready_.front().content, gate_.step)) {
      ready_.front().p->release();
      ready_.pop_front();
      st_.droppedLate++;
    }
    const Duration wait = pc_.deadline(ready_.front().content) - now;
    if (wait <= Duration::zero()) {
      readyPicture r = std::move(ready_.front());
      ready_.pop_front();
      // Read now because emit takes the picture over and releases it.
      const bool irap = r.p->irap;
      const Duration readBefore = readSinceFrame_, decodeBefore = decodeSinceFrame_;
      // The sums restart with each frame sent, so the slow-frame log shows only the reading and
      // decoding done since the previous one.
      readSinceFrame_ = decodeSinceFrame_ = Duration::zero();
      const Duration encodedBefore = st_.encodeTime;
      const Duration gap = emit(std::move(r));
      if (gap > longGap) {
        Debugf("video preview: {} slow frame {}: gap {} — read {}, decode {}, encode+write {}, sleep {}/{}, irap={}",
               id_, st_.sent, ms(gap), ms(readBefore), ms(decodeBefore), ms(st_.encodeTime - encodedBefore),
               ms(lastSleep_), ms(lastSleepPlanned_), irap);
      }
      continue;
    }
    // Sleeping is for when there is nothing left to decode ahead. If ready_ still has room, the
    // loop goes back to filling it instead.
    if (ready_.size() >= ahead || ended_) {
      lastSleepPlanned_ = wait;
      const auto t0 = clock_.now();
      const bool slept = sleepContext(ctx, clock_, wait);
      lastSleep_ = clock_.now() - t0;
      if (!slept) break;
    }
  }
  // Reached on every way out of the loop, including cancellation, when pictures may still be
  // queued.
  releaseAll();
  logSummary();
}

void livePreview::logSummary() const {
  if (!debugLogOn()) return;
  const Duration elapsed = clock_.now() - pc_.startAt;
  Debugf("video preview: {} done in {} (content {}) — read {} ({}%), decode {} ({}%), encode+write {} ({}%), frames {} "
         "of {} pictures, gaps>1.5x {}, max gap {}, target {} fps",
         id_, ms(elapsed), ms(st_.lastContent), ms(st_.readTime), percentOf(st_.readTime, elapsed),
         ms(st_.decodeTime), percentOf(st_.decodeTime, elapsed), ms(st_.encodeTime),
         percentOf(st_.encodeTime, elapsed), st_.sent, st_.decoded, st_.longGaps, ms(st_.maxGap), tune_.fps);
}

}  // namespace lumen
