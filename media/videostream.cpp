// The seekable device video stream: windows, sequential detection,
// read-ahead on one prefetch task, and reads through the segment cache.
#include "media/videostream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "media/video_tuning.h"
#include "worker/worker.h"

namespace lumen {

// Read copies from one current window, buf_ at base_, and calls fill when off_ lies outside it.
// fill takes a window from the read-ahead list pfs_ when one starts at the right block, or else
// reads one itself, and take makes it current. startPrefetch queues the following windows in pfq_
// for prefetchPump, which runs on its own thread. The reader's position and buffer have no lock;
// the threads hand windows over under q_'s mutex and results under each window's own.
const Error& errStreamWhence() {
  static const Error e = fixedError("videoStream: invalid whence");
  return e;
}
const Error& errStreamNegative() {
  static const Error e = fixedError("videoStream: negative position");
  return e;
}
const Error& errPrefetchQueueFull() {
  static const Error e = fixedError("video: prefetch queue full");
  return e;
}

namespace {

// Stops a transfer once a window holds every byte it wants; the read turns
// it into success.
const Error& errWindowFull() {
  static const Error e = fixedError("video window full");
  return e;
}

}  // namespace

videoStreamOptions videoStreamOptions::fromTuning() {
  static const bool prefetch = [] {
    const char* v = std::getenv("LUMENBOX_VIDEO_PREFETCH");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  videoStreamOptions o;
  o.prefetch = prefetch;
  o.windowBytes = int64_t(std::max(1, tuning().windowMB)) << 20;
  o.ahead = tuning().ahead;
  return o;
}

void videoStream::prefetchWindow::finish(Bytes b, Error e) {
  {
    std::lock_guard lk(wp->mu);
    buf = std::move(b);
    err = std::move(e);
    done = true;
  }
  wp->cv.notify_all();
}

videoStream::videoStream(const Context& ctx, std::shared_ptr<deviceWorker> w, MediaFile f, std::string file,
                         videoStreamOptions opt, videoSegCache* cache)
    : ctx_(Context::withCancel(ctx)),
      w_(std::move(w)),
      f_(std::move(f)),
      file_(std::move(file)),
      opt_(opt),
      cache_(cache ? cache : &segCache()) {}

videoStream::~videoStream() {
  // Ends the prefetch task with the stream's context, and waits for it.
  ctx_.cancel();
  // The cancel comes first, so the woken pump finds its context ended and returns; otherwise the
  // join could wait forever.
  q_->wake();
  if (pump_.joinable()) pump_.join();
}

// One call never crosses the end of the current window: with 100 bytes left in it, a request for
// 4096 gives 100, and the caller reads again.
readOutcome videoStream::Read(std::span<uint8_t> p) {
  if (off_ >= f_.Size) return {0, errEndOfFile()};
  const int64_t n = std::min<int64_t>(int64_t(p.size()), f_.Size - off_);
  if (n == 0) return {0, Error()};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (off_ >= base_ && off_ < base_ + int64_t(buf_.size())) {
      const int64_t at = off_ - base_;
      const int64_t c = std::min<int64_t>(n, int64_t(buf_.size()) - at);
      std::memcpy(p.data(), buf_.data() + at, size_t(c));
      off_ += c;
      startPrefetch();
      return {size_t(c), Error()};
    }
    if (attempt == 0) {
      if (Error e = fill()) return {0, e};
    }
  }
  // The window just filled still doesn't reach off_, so fewer bytes came back than f_.Size
  // promised.
  return {0, errEndOfFile()};
}

Result<int64_t> videoStream::Seek(int64_t offset, int whence) {
  int64_t pos = 0;
  switch (whence) {
    case seekStart: pos = offset; break;
    case seekCurrent: pos = off_ + offset; break;
    case seekEnd: pos = f_.Size + offset; break;
    default: return fail(errStreamWhence());
  }
  if (pos < 0) return fail(errStreamNegative());
  off_ = pos;
  const bool inBuf = off_ >= base_ && off_ < base_ + int64_t(buf_.size());
  if (!inBuf) {
    // A jump into a window already being read ahead keeps the read-ahead; want is used since the
    // window may not have its bytes yet. Any other jump outside buf_ starts over with a small
    // window.
    const bool ahead = !pfs_.empty() && off_ >= base_ && off_ < pfs_.back()->base + pfs_.back()->want;
    if (!ahead) {
      cancelPrefetch();
      window_ = kFirstWindow;
      seq_ = 0;
    }
  }
  return off_;
}

Error videoStream::fill() {
  // Rounded down to a block, 2.5 MiB becomes 2 MiB. A read-ahead window is used only if it starts
  // exactly there.
  const int64_t start = off_ / kSegBlock * kSegBlock;
  auto it = std::find_if(pfs_.begin(), pfs_.end(), [&](const windowPtr& w) { return w->base == start; });
  if (it == pfs_.end()) {
    cancelPrefetch();
    return fillDirect(start);
  }
  windowPtr win = *it;
  {
    wakeOnEnd wake(win->wp, ctx_, nullptr);
    std::unique_lock lk(win->wp->mu);
    if (waitWatching(lk, win->wp->cv, [&] { return win->done; }, ctx_, nullptr) != waitEnd::ready)
      return ctx_.err() ? ctx_.err() : errCanceled();
  }
  // Windows before this one were jumped over. Removing this one too, even if it failed, lets the
  // next Read try afresh.
  for (auto b = pfs_.begin(); b != it; ++b) (*b)->ctx.cancel();
  pfs_.erase(pfs_.begin(), it + 1);
  if (win->err) return win->err;
  if (win->buf.empty()) return errEndOfFile();
  take(win->base, std::move(win->buf));
  return Error();
}

Error videoStream::fillDirect(int64_t start) {
  auto got = readWindow(ctx_, start, window_, bulkPriority::playing);
  if (!got) return got.error();
  if (got->empty()) return errEndOfFile();
  take(start, std::move(*got));
  return Error();
}

void videoStream::take(int64_t start, Bytes bytes) {
  // Must run before buf_ and base_ change, as it compares the new start with the end of the old
  // window.
  noteWindow(start);
  used_.emplace_back(start, int64_t(bytes.size()));
  buf_ = std::move(bytes);
  base_ = start;
}

// With windows at 0, 1, 2 and 3 MiB, seq_ goes 0, 1, 2, 3, so the fourth one raises window_ for
// windows requested after it. A gap here resets the count but leaves the size.
void videoStream::noteWindow(int64_t newBase) {
  if (!buf_.empty() && newBase == base_ + int64_t(buf_.size())) {
    seq_++;
  } else {
    seq_ = 0;
  }
  if (seq_ >= 3 && window_ < opt_.windowBytes) {
    window_ = opt_.windowBytes;
    Debugf("video: window grew to {}MB after {} sequential windows", window_ >> 20, seq_);
  }
}

// The caller holds q_->mu. Cancelled windows stay in pfq_ until the pump takes them, so they count
// towards the cap.
bool videoStream::offerLocked(const windowPtr& w) {
  if (pfq_.size() >= kQueueCap) return false;
  pfq_.push_back(w);
  q_->cv.notify_all();
  return true;
}

void videoStream::startPrefetch() {
  if (!opt_.prefetch || opt_.ahead <= 0 || buf_.empty()) return;
  while (pfs_.size() < size_t(opt_.ahead)) {
    // With 1 MiB in buf_ from 0, a 1 MiB window and ahead of 2, this queues windows at 1 and 2
    // MiB.
    const int64_t start = pfs_.empty() ? base_ + int64_t(buf_.size()) : pfs_.back()->base + pfs_.back()->want;
    if (start >= f_.Size) break;
    auto win = std::make_shared<prefetchWindow>();
    win->base = start;
    win->want = std::min(f_.Size - start, window_);
    win->ctx = Context::withCancel(ctx_);
    pfs_.push_back(win);
    bool queued;
    {
      std::lock_guard lk(q_->mu);
      queued = offerLocked(win);
    }
    // A window the pump will never see must leave pfs_, or fill could pick it and fail.
    if (!queued) {
      win->ctx.cancel();
      win->finish({}, errPrefetchQueueFull());
      pfs_.pop_back();
      break;
    }
  }
  if (!pump_.joinable()) pump_ = std::jthread([this] { prefetchPump(); });
}

// Every window taken from the queue is finished on each path, since fill waits for done. The lock
// is let go before the read, so the reader can queue more meanwhile.
void videoStream::prefetchPump() {
  for (;;) {
    windowPtr win;
    {
      wakeOnEnd wake(q_, ctx_, nullptr);
      std::unique_lock lk(q_->mu);
      if (waitWatching(lk, q_->cv, [&] { return !pfq_.empty(); }, ctx_, nullptr) != waitEnd::ready) return;
      win = pfq_.front();
      pfq_.pop_front();
    }
    if (win->ctx.done()) {
      win->finish({}, win->ctx.err());
      continue;
    }
    auto got = readWindow(win->ctx, win->base, win->want, bulkPriority::playingAhead);
    if (got) {
      win->finish(std::move(*got), Error());
    } else {
      win->finish({}, got.error());
    }
  }
}

void videoStream::cancelPrefetch() {
  for (auto& w : pfs_) w->ctx.cancel();
  pfs_.clear();
}

// Both the reader and the pump run this, so it uses the const members and the cache, never the
// reader's position or buffer.
Result<Bytes> videoStream::readWindow(const Context& ctx, int64_t start, int64_t want, bulkPriority prio) const {
  if (!cache_->enabled()) return readFromDevice(ctx, start, want, prio);
  const int64_t end = std::min(f_.Size, start + want);
  if (start >= end) return fail(errEndOfFile());
  const int64_t first = start / kSegBlock * kSegBlock;
  std::vector<int64_t> bases;
  std::vector<std::optional<Bytes>> segs;
  for (int64_t b = first; b < end; b += kSegBlock) {
    bases.push_back(b);
    segs.push_back(cache_->lookup(file_, b));
    if (!segs.back()) cache_->miss();
  }
  for (size_t i = 0; i < segs.size();) {
    if (segs[i]) {
      ++i;
      continue;
    }
    // Neighbouring missing blocks become one read: hit, miss, miss, hit asks for a single run of 2
    // MiB.
    size_t j = i;
    while (j < segs.size() && !segs[j]) ++j;
    const int64_t runStart = bases[i];
    const int64_t runLen = std::min(f_.Size - runStart, int64_t(j - i) * kSegBlock);
    auto run = cache_->loadRun(ctx, file_, runStart, runLen,
                               [&](const Context& c) { return readFromDevice(c, runStart, runLen, prio); });
    if (!run) return fail(run.error());
    for (size_t k = i; k < j; ++k) {
      // peek avoids counting a hit for a block already counted as a miss. A small cache may have
      // evicted it by now, in which case the bytes are cut from run.
      if (auto held = cache_->peek(file_, bases[k])) {
        segs[k] = std::move(held);
        continue;
      }
      const int64_t at = bases[k] - runStart;
      if (at >= int64_t(run->size())) {
        segs[k] = Bytes();
        continue;
      }
      const int64_t len = std::min<int64_t>(kSegBlock, int64_t(run->size()) - at);
      segs[k] = Bytes(run->begin() + at, run->begin() + at + len);
    }
    i = j;
  }
  Bytes out;
  out.reserve(size_t(end - start));
  for (size_t k = 0; k < segs.size(); ++k) {
    const Bytes& s = *segs[k];
    const int64_t from = std::max<int64_t>(0, start - bases[k]);
    const int64_t to = std::min<int64_t>(int64_t(s.size()), end - bases[k]);
    if (from < to) out.insert(out.end(), s.begin() + from, s.begin() + to);
    if (int64_t(s.size()) < kSegBlock) break;  // a short block ends the file's bytes
  }
  if (out.empty()) return fail(errEndOfFile());
  return out;
}

Result<Bytes> videoStream::readFromDevice(const Context& ctx, int64_t start, int64_t want, bulkPriority prio) const {
  const auto began = std::chrono::steady_clock::now();
  auto got = std::make_shared<Bytes>();
  got->reserve(size_t(std::max<int64_t>(0, std::min<int64_t>(want, 64 << 20))));
  auto r = callBulkVoid(ctx, *w_, prio, false, [&, got](deviceHolder& h) -> Result<> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    int64_t skip = start;
    byteSink sink = [&](std::span<const uint8_t> chunk) -> Result<> {
      if (ctx.done()) return fail(ctx.err());
      if (skip > 0) {
        const int64_t drop = std::min<int64_t>(skip, int64_t(chunk.size()));
        chunk = chunk.subspan(size_t(drop));
        skip -= drop;
      }
      const int64_t room = want - int64_t(got->size());
      const int64_t take = std::min<int64_t>(room, int64_t(chunk.size()));
      got->insert(got->end(), chunk.begin(), chunk.begin() + take);
      if (int64_t(got->size()) >= want) return fail(errWindowFull());
      return ok();
    };
    Result<> res = ok();
    // DownloadFrom is given the start, so nothing is dropped. Plain Download sends the file from
    // its beginning and the sink discards the first start bytes, so a far window costs a long
    // transfer.
    if (auto* from = capability<downloadFromDevice>(dev)) {
      skip = 0;
      res = from->DownloadFrom(ctx, f_.ID, start, sink);
    } else {
      res = dev->Download(ctx, f_.ID, sink);
    }
    if (!res && is(res.error(), errWindowFull())) return ok();
    return res;
  });
  // Logged before the error check, so a failed read counts too, with the bytes it received before
  // they are thrown away.
  noteVideoDeviceRead(start, want, int64_t(got->size()), prio, began);
  if (!r) return fail(r.error());
  return std::move(*got);
}

}  // namespace lumen
