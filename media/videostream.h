// videoStream: a video still on the phone made to look like a local file
// that can be read and sought at will. It reads through the device worker's
// bulk plane in windows of whole mebibytes (1 MiB at first, the configured
// size once the reader proves sequential), keeps a few windows read ahead
// on one prefetch task of its own, and shares every block it reads through
// the process-wide segment cache.
//
// One user task calls Read and Seek. The stream's context bounds its whole
// life; the stream also ends that context and joins its prefetch task when
// it is destroyed, so no task outlives it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "frame/context.h"
#include "frame/error.h"
#include "library/entries.h"
#include "media/read_seeker.h"
#include "media/video_seg_cache.h"
#include "worker/request.h"
#include "worker/wait.h"

namespace lumen {

class deviceWorker;

// "videoStream: invalid whence", "videoStream: negative position",
// "video: prefetch queue full".
const Error& errStreamWhence();
const Error& errStreamNegative();
const Error& errPrefetchQueueFull();

struct videoStreamOptions {
  bool prefetch = true;    // LUMENBOX_VIDEO_PREFETCH: off only for exactly "0"
  int64_t windowBytes = 4 << 20;  // LUMENBOX_VIDEO_WINDOW_MB in bytes, once sequential
  int ahead = 2;           // LUMENBOX_VIDEO_AHEAD: windows read ahead; 0 is none
  // The values read from the environment at start.
  static videoStreamOptions fromTuning();
};

class videoStream final : public readSeeker {
 public:
  static constexpr int64_t kFirstWindow = 1 << 20;
  static constexpr size_t kQueueCap = 8;

  // `file` is videoFileKey(deviceID, f). `cache` defaults to the process's.
  videoStream(const Context& ctx, std::shared_ptr<deviceWorker> w, MediaFile f, std::string file,
              videoStreamOptions opt = videoStreamOptions::fromTuning(), videoSegCache* cache = nullptr);
  ~videoStream() override;
  videoStream(const videoStream&) = delete;
  videoStream& operator=(const videoStream&) = delete;

  readOutcome Read(std::span<uint8_t> p) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

  // What tests look at.
  int64_t windowSize() const { return window_; }
  size_t prefetchCount() const { return pfs_.size(); }
  bool prefetchStarted() const { return pump_.joinable(); }
  // Bases and lengths of every window taken from the phone or the cache,
  // in the order they became the current window.
  const std::vector<std::pair<int64_t, int64_t>>& windowsUsed() const { return used_; }

  // A window through the segment cache / straight from the phone.
  Result<Bytes> readWindow(const Context& ctx, int64_t start, int64_t want, bulkPriority prio) const;
  Result<Bytes> readFromDevice(const Context& ctx, int64_t start, int64_t want, bulkPriority prio) const;

 private:
  struct prefetchWindow {
    int64_t base = 0;
    int64_t want = 0;
    Context ctx = Context::background();
    std::shared_ptr<waitPoint> wp = std::make_shared<waitPoint>();
    bool done = false;  // guarded by wp->mu, with buf and err
    Bytes buf;
    Error err;
    void finish(Bytes b, Error e);
  };
  using windowPtr = std::shared_ptr<prefetchWindow>;

  Error fill();
  Error fillDirect(int64_t start);
  void take(int64_t start, Bytes bytes);
  void noteWindow(int64_t newBase);
  void startPrefetch();
  void prefetchPump();
  void cancelPrefetch();
  bool offerLocked(const windowPtr& w);

  const Context ctx_;
  const std::shared_ptr<deviceWorker> w_;
  const MediaFile f_;
  const std::string file_;
  const videoStreamOptions opt_;
  videoSegCache* const cache_;

  int64_t off_ = 0;
  int64_t base_ = 0;
  Bytes buf_;
  int64_t window_ = kFirstWindow;
  int seq_ = 0;
  std::deque<windowPtr> pfs_;
  std::vector<std::pair<int64_t, int64_t>> used_;

  std::shared_ptr<waitPoint> q_ = std::make_shared<waitPoint>();  // its mu guards pfq_
  std::deque<windowPtr> pfq_;
  std::jthread pump_;  // started at most once, joined by the destructor
};

}  // namespace lumen
