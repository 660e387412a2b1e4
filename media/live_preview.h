// The live preview of an HEVC video: samples read from a seekable source,
// decoded on the fly, thinned to a target rate, scaled and encoded as JPEG
// pictures and handed to a frame writer at the video's own pace. A few
// decoded pictures are kept ready; the clock starts with the first picture
// sent, so start-up time never makes later pictures late, and pictures that
// fall more than one step behind are dropped when a newer one is ready.
//
// Everything runs on the caller's task: reading, decoding (on the
// decoder's own threads) and writing. Every decoded picture is released on
// every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "media/hevc_decoder.h"
#include "media/mp4parse.h"

namespace lumen {

// ---- tuning, read once at start ----

// LUMENBOX_PREVIEW_FPS: a decimal integer as written (no trimming), else 30;
// then clamped to 5..60.
int previewFPSFromText(const char* raw);
// LUMENBOX_PREVIEW_THREADS: a decimal integer, else 0; negative gives 0.
// 0 means one decoder thread per processor.
int previewThreadsFromText(const char* raw);
// LUMENBOX_PREVIEW_AHEAD: a decimal integer, else 3; then clamped to 1..8.
int previewAheadFromText(const char* raw);

int previewFPSFromEnv();
int previewDecodeThreadsFromEnv();
int previewDecodeAheadFromEnv();

struct livePreviewTuning {
  int fps = 30;       // target rate
  int maxPx = 540;    // long side of the pictures sent (LUMENBOX_PREVIEW_MAX_PX)
  int threads = 0;    // decoder threads
  int ahead = 3;      // decoded pictures kept ready
  static livePreviewTuning fromEnv();
};
// The values read at the first call, for the rest of the run.
const livePreviewTuning& livePreviewSettings();

// ---- pacing ----

// The wall clock of one stream. Before the first picture is sent, content
// time t is due t after `startAt`; from then on t after `zeroAt`.
struct previewClock {
  TimePoint startAt{};
  bool anchored = false;
  TimePoint zeroAt{};

  TimePoint deadline(Duration content) const { return (anchored ? zeroAt : startAt) + content; }
  // Whether a picture is more than `tolerance` past its deadline (only once
  // the clock is anchored).
  bool behind(TimePoint now, Duration content, Duration tolerance) const {
    return anchored && deadline(content) - now < -tolerance;
  }
  void anchor(TimePoint now, Duration content) {
    anchored = true;
    zeroAt = now - content;
  }
};

// The average sample duration of a track in nanoseconds; `fallback` when
// the track has no timescale, no samples or no duration.
Duration previewSourceInterval(const hevcTrack& t, Duration fallback);

// The thinning gate: keeps at most one picture per step of the target rate.
struct pacingGate {
  Duration step{0};
  Duration tolerance{0};
  Duration nextDue{0};

  pacingGate(int fps, Duration sourceInterval);
  // Whether a picture of this content time is kept; advances the gate when it is.
  bool keep(Duration content);
};

// Waits `d` on `clock` or until `ctx` ends; true only when the whole
// duration passed.
bool sleepContext(const Context& ctx, Clock& clock, Duration d);

// ---- the stream ----

// What one stream did, for its log lines and for tests.
struct livePreviewStats {
  int64_t decoded = 0;     // pictures that came out of the decoder and were counted
  int64_t sent = 0;        // frames written
  Duration lastContent{0};
  Duration readTime{0}, decodeTime{0}, encodeTime{0};
  int64_t longGaps = 0;
  Duration maxGap{0};
  int64_t droppedLate = 0;  // ready pictures given up because they fell behind
  int64_t thinned = 0;      // pictures the rate gate let go
};

class livePreview {
 public:
  // Writes one JPEG frame to the client and pushes it out.
  using frameWriter = std::function<void(std::span<const uint8_t> jpeg)>;

  // `src` and `dec` (initialised) belong to the caller and outlive the stream.
  livePreview(std::string id, const hevcTrack& track, readSeeker& src, hevcDecoder& dec, livePreviewTuning tune,
              frameWriter write, Clock& clock = systemClock());
  ~livePreview();
  livePreview(const livePreview&) = delete;
  livePreview& operator=(const livePreview&) = delete;

  // Runs until the pictures run out or `ctx` ends; then every picture still
  // held is released and the summary is logged.
  void run(const Context& ctx);

  const livePreviewStats& stats() const { return st_; }
  Duration step() const { return gate_.step; }
  Duration sourceInterval() const { return source_; }

 private:
  struct readyPicture {
    hevcPicturePtr p;
    Duration content{0};
  };

  bool decodeStep(const Context& ctx);
  std::optional<bool> handlePictures(std::deque<hevcPicturePtr>& pics);
  Duration emit(readyPicture r);
  void releaseAll();
  void logSummary() const;

  const std::string id_;
  const hevcTrack& track_;
  readSeeker& src_;
  hevcDecoder& dec_;
  const livePreviewTuning tune_;
  const frameWriter write_;
  Clock& clock_;

  Duration source_{0};
  pacingGate gate_;
  previewClock pc_;
  size_t nextSample_ = 0;
  bool ended_ = false;    // the last picture has been handled
  bool flushed_ = false;  // the decoder gives nothing more
  std::deque<readyPicture> ready_;
  // Pictures the decoder returned but the ready list had no room for; they
  // are handled, in order, before the next sample is read.
  std::deque<hevcPicturePtr> pending_;

  livePreviewStats st_;
  Duration readSinceFrame_{0}, decodeSinceFrame_{0};
  Duration lastSleep_{0}, lastSleepPlanned_{0};
  std::optional<TimePoint> lastWrite_;
};

// The largest sample the preview reads; a larger one is skipped.
inline constexpr int64_t kMaxPreviewSample = 64 << 20;

}  // namespace lumen
