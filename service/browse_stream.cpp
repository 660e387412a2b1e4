// GET /api/browse/stream: the first entry goes out alone and at once, later
// ones in batches of 16 or every 50 ms; a cached folder is replayed in
// chunks of 200. Every batch sent also updates the listing state, so the
// media routes know the ids as soon as the client sees them.
#include "service/browse_stream.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "discovery/device.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "library/media.h"
#include "service/api_frame.h"
#include "service/browse_layer.h"
#include "service/event_bus.h"
#include "service/listing.h"
#include "service/listing_json.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

// Sends one folder as server-sent events: "start", batches of "entries", then "done" or "failed".
// A cached page with entries is replayed directly. Otherwise a reader thread runs readLayerFor and
// pushes entries into a bounded entryQueue, which the request's thread empties into batches. The
// batch and its counters belong to the request's thread alone and need no lock; the queue has its
// own. Cancelling the stream's context ends both sides, and the reader is joined before stream
// returns.
constexpr size_t kQueueEntries = 64;
constexpr size_t kBatchEntries = 16;
constexpr size_t kCachedChunk = 200;
constexpr auto kBatchTick = std::chrono::milliseconds(50);
constexpr auto kStreamLimit = std::chrono::seconds(300);

std::atomic<int64_t> stallLimitMs{10000};
std::atomic<int64_t> keepAliveMs{10000};

// One shared instance, so that `is` can tell a stalled client from other push failures.
const Error& errClientStalled() {
  static const Error e = fixedError("the client stopped reading the stream");
  return e;
}

struct streamedEntry {
  DirEntry entry;
  int total = 0;
};

// The entries between the reader task and the request's task, and the
// reader's end record.
class entryQueue {
 public:
  // Waits for room at most `limit`; the end of ctx ends the wait.
  Result<> push(const Context& ctx, streamedEntry e, Duration limit) {
    std::unique_lock lk(mu_);
    // One deadline for the whole wait, so repeated wake-ups do not extend it.
    auto until = std::chrono::steady_clock::now() + limit;
    while (items_.size() >= kQueueEntries) {
      if (ctx.done()) return fail(ctx.err());
      // The size is tested again after a timeout, since room may have opened just as the time ran
      // out; the entry is then still accepted.
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && items_.size() >= kQueueEntries) {
        if (ctx.done()) return fail(ctx.err());
        return fail(errClientStalled());
      }
    }
    items_.push_back(std::move(e));
    cv_.notify_all();
    return ok();
  }
  // Total and error are set under the same lock as the closed flag, so whoever sees got::closed
  // finds the final record in end().
  void finish(int total, Error err) {
    std::lock_guard lk(mu_);
    closed_ = true;
    endTotal_ = total;
    endErr_ = std::move(err);
    cv_.notify_all();
  }
  void wake() { cv_.notify_all(); }

  enum class got { entry, closed, tick };
  // Waits until `until` for an entry or the end of the listing.
  got pop(const Context& ctx, std::chrono::steady_clock::time_point until, streamedEntry& out) {
    std::unique_lock lk(mu_);
    for (;;) {
      // Entries come before the closed and context checks, so what was queued before finish is
      // still delivered.
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return got::entry;
      }
      if (closed_) return got::closed;
      // The end of the context is reported as a tick; the stream loop tests for it at the top of
      // its next round.
      if (ctx.done()) return got::tick;
      if (cv_.wait_until(lk, until) == std::cv_status::timeout) return got::tick;
    }
  }
  std::pair<int, Error> end() {
    std::lock_guard lk(mu_);
    return {endTotal_, endErr_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<streamedEntry> items_;
  bool closed_ = false;
  int endTotal_ = 0;
  Error endErr_;
};

class browseStream {
 public:
  browseStream(Server& s, ResponseWriter& w, ResponseWriter& flusher, std::string root, std::string path)
      : s_(s), w_(w), flusher_(flusher), root_(std::move(root)), path_(std::move(path)) {}

  // The blank line ends the event. The JSON has to stay on one line, because a raw line break
  // would cut the data field short.
  bool event(const std::string& name, const nlohmann::ordered_json& data) {
    if (!w_.write(fmt::format("event: {}\ndata: {}\n\n", name, encodeJSON(data)))) return false;
    return static_cast<bool>(flusher_.flush());
  }

  // Sends what is pending; false when the client can no longer be written to.
  bool sendBatch() {
    if (pending_.empty()) return true;
    // The flag is true for the first batch of a stream and false for later ones.
    setListing(s_, root_, path_, first_, pending_);
    first_ = false;
    sent_ += static_cast<int>(pending_.size());
    auto payload = listingPayload(s_, root_, path_, pending_, total_, false);
    pending_.clear();
    return event("entries", payload);
  }

  void replayCached(const listingCache::cachedListing& page) {
    Debugf("stream path={}: {} entries from cache, pushed to the UI", quote(path_), page.entries.size());
    setListing(s_, root_, path_, true, page.entries);
    // A page of 450 entries goes out as 200, 200 and 50, all carrying the page's full total. A
    // failed write ends the replay without "done".
    for (size_t at = 0; at < page.entries.size(); at += kCachedChunk) {
      auto end = std::min(page.entries.size(), at + kCachedChunk);
      std::vector<DirEntry> chunk(page.entries.begin() + at, page.entries.begin() + end);
      if (!event("entries", listingPayload(s_, root_, path_, chunk, page.total, false))) return;
    }
    event("done", {{"path", path_}, {"total", page.total}});
  }

  void stream(const Context& reqCtx) {
    auto ctx = Context::withTimeout(reqCtx, kStreamLimit);
    auto queue = std::make_shared<entryQueue>();
    // Wakes both sides on cancel; otherwise a push into a full queue would notice only at its
    // stall deadline.
    auto wakeOnEnd = ctx.onCancel([queue] { queue->wake(); });
    const Duration stall = browseStallLimit();
    // The lambda refers to locals of this method and to this object, so the thread must be joined
    // before they go, which the jthread destructor does.
    std::jthread reader([&, queue] {
      auto page = readLayerFor(s_, ctx, path_, [&](int, int total, const DirEntry& e) -> Result<> {
        auto pushed = queue->push(ctx, streamedEntry{e, total}, stall);
        // A client that stopped reading ends its own stream, so the
        // phone's listing (and everything queued behind it) goes on.
        if (!pushed && is(pushed.error(), errClientStalled())) {
          Debugf("stream path={}: the client stopped reading; its stream ends", quote(path_));
          // Cancels the request's context rather than just failing the push, so the loop below
          // stops as well.
          reqCtx.cancel(errClientStalled());
        }
        return pushed;
      });
      // Runs after a failed read too; without it the loop would keep ticking until the context
      // ends.
      queue->finish(page ? page->total : 0, page ? Error() : page.error());
    });
    // Locals are destroyed in reverse order, so this cancels the context first and the join
    // follows. Otherwise an early return would wait for the rest of the listing.
    struct stopReader {
      Context& ctx;
      ~stopReader() { ctx.cancel(); }
    } stopAtEnd{ctx};  // runs before the reader is joined

    auto now = std::chrono::steady_clock::now;
    auto nextTick = now() + kBatchTick;
    auto nextKeepAlive = now() + browseKeepAlive();
    for (;;) {
      // Also reached when the 300 second limit runs out. Pending entries are sent once more, but
      // no closing event follows.
      if (ctx.done()) {
        sendBatch();
        Debugf("stream path={}: client disconnected after {} entries", quote(path_), sent_);
        return;
      }
      streamedEntry se;
      auto r = queue->pop(ctx, std::min(nextTick, nextKeepAlive), se);
      if (r == entryQueue::got::closed) break;
      if (r == entryQueue::got::entry) {
        total_ = se.total;
        pending_.push_back(std::move(se.entry));
        if ((first_ || pending_.size() >= kBatchEntries) && !sendBatch()) return;
      }
      // Both timers are checked after an entry as well as after a tick, so a steady flow of
      // entries cannot hold them back.
      if (now() >= nextTick) {
        if (!sendBatch()) return;
        nextTick = now() + kBatchTick;
      }
      if (now() >= nextKeepAlive) {
        // A line that starts with a colon is a comment in an event stream, which clients ignore.
        if (!w_.write(": keepalive\n\n") || !flusher_.flush()) return;
        nextKeepAlive = now() + browseKeepAlive();
      }
    }

    // Up to 15 entries can still be waiting here, and they must go out before the closing event.
    if (!sendBatch()) return;
    auto [endTotal, err] = queue->end();
    // A failed read finishes with total 0, so the larger value keeps the total seen with the last
    // entry.
    total_ = std::max(total_, endTotal);
    if (err) {
      // A cancelled read ends the stream without a "failed" event.
      if (ctx.done() || isCancelError(err)) {
        Debugf("stream path={}: canceled after {} entries", quote(path_), sent_);
        return;
      }
      Debugf("stream failed: path={} err={}", quote(path_), err.text());
      nlohmann::ordered_json j{{"path", path_}, {"total", total_}, {"message", describeDeviceError(err)}};
      auto c = classifyError(err);
      if (!c.code.empty()) j["code"] = c.code;
      if (!c.args.empty()) {
        nlohmann::ordered_json a = nlohmann::ordered_json::object();
        for (const auto& [k, v] : c.args) a[k] = v;
        j["args"] = std::move(a);
      }
      event("failed", j);
      return;
    }
    // An empty folder is still recorded as the listing and gets one empty "entries" event before
    // "done".
    if (sent_ == 0 && first_) {
      setListing(s_, root_, path_, true, {});
      first_ = false;
      if (!event("entries", listingPayload(s_, root_, path_, {}, total_, false))) return;
    }
    Debugf("stream path={} → layer done, {} entries (layer has {} objects)", quote(path_), sent_, total_);
    event("done", {{"path", path_}, {"total", total_}});
  }

 private:
  Server& s_;
  ResponseWriter& w_;
  ResponseWriter& flusher_;
  std::string root_, path_;
  std::vector<DirEntry> pending_;
  int sent_ = 0;
  int total_ = 0;
  bool first_ = true;
};

void handleBrowseStream(Server& s, Request& req, ResponseWriter& w) {
  ResponseWriter* flusher = flusherOf(w);
  if (!flusher) return httpError(w, "this connection does not support streaming", 500);
  std::string root, current;
  bool connected = false;
  {
    // One lock covers all three values, so they describe the same moment; it is released before
    // anything is sent.
    std::shared_lock lk(s.mu);
    root = s.session.root;
    current = s.session.path;
    connected = s.session.connected;
  }
  // Must precede the stream headers: once status 200 is out, errors can be told only as events.
  if (!connected) return writeError(w, 409, notConnectedError());
  // A missing parameter means the session's current folder, whereas a present but empty one is
  // normalized like other paths.
  std::string path = req.hasQuery("path") ? normalizeDevPath(req.query("path")) : current;

  w.header().set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
  w.writeHeader(200);
  browseStream bs(s, w, *flusher, root, path);
  if (!bs.event("start", {{"path", path}, {"parent", parentDevPath(path)}, {"root", root}})) return;

  // An empty cached page is not replayed; stream handles it and sends the empty "entries" event.
  if (auto page = cachedLayer(s, req.ctx, path); page && !page->entries.empty()) return bs.replayCached(*page);
  bs.stream(req.ctx);
}

}  // namespace

Duration browseStallLimit() { return std::chrono::milliseconds(stallLimitMs.load()); }
void setBrowseStallLimit(Duration d) {
  // Whole milliseconds are kept, so 1500 microseconds is stored as 1. A running stream keeps the
  // limit it read at its start.
  stallLimitMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Duration browseKeepAlive() { return std::chrono::milliseconds(keepAliveMs.load()); }
void setBrowseKeepAlive(Duration d) {
  keepAliveMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void registerBrowseStreamRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/browse/stream", [&s](Request& req, ResponseWriter& w) { handleBrowseStream(s, req, w); });
}

}  // namespace lumen
