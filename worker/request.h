// One operation submitted to the device worker: what runs, where its one
// reply goes, and the bulk priorities of the bulk plane's scheduler.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "worker/wait.h"

namespace lumen {

class deviceHolder;

// The bulk plane's priorities; a lower number is more urgent.
enum class bulkPriority : int {
  userWaiting = 0,
  playing = 1,
  playingAhead = 2,
  photo = 3,
  video = 4,
  prefetch = 5,
};
inline constexpr int kBulkPriorities = 6;

// "user waiting", "playing", "playing-ahead", "photo", "video", "prefetch";
// "unknown" for any other value.
std::string String(bulkPriority p);
inline bool validPriority(bulkPriority p) {
  return static_cast<int>(p) >= 0 && static_cast<int>(p) < kBulkPriorities;
}

// The outcome of one operation: a value of any type (may be empty) and an
// error (may be none).
struct workerResponse {
  std::any value;
  Error err;
};

// What a request runs, on the task of the plane that serves it.
using workerOp = std::function<workerResponse(deviceHolder&)>;

// A one-slot reply box: answering never waits, even when the caller has
// stopped waiting; a second answer is dropped.
class replyBox : public waitPoint {
 public:
  void put(workerResponse r);
  // Both under mu.
  bool readyLocked() const { return slot_.has_value(); }
  workerResponse takeLocked() { return std::move(*slot_); }

 private:
  std::optional<workerResponse> slot_;  // guarded by mu
};

enum class laneKind { front, back };

struct workerRequest {
  workerOp run;
  std::shared_ptr<replyBox> resp = std::make_shared<replyBox>();
  TimePoint at{};                                     // when it entered a bulk queue
  bulkPriority bulk = bulkPriority::userWaiting;      // bulk requests only
  std::optional<Context> ctx;                         // none: never ends
  bool retry = false;

  // A request is run by at most one plane, and never after its caller gave
  // up on it: a plane claims it before running it, a caller that stops
  // waiting abandons it first. A caller that finds it already claimed waits
  // for the operation to return, since the operation may use what the
  // caller lent it (a sink, a path on its stack).
  bool claim() { return moveFrom(queued, running); }
  bool abandon() { return moveFrom(queued, abandoned); }

  // The context's error when it has ended, else none.
  Error ended() const { return ctx && ctx->done() ? ctx->err() : Error(); }
  void answer(workerResponse r) const { resp->put(std::move(r)); }
  void answerErr(Error e) const { resp->put(workerResponse{{}, std::move(e)}); }

 private:
  enum : int { queued = 0, running = 1, abandoned = 2 };
  bool moveFrom(int from, int to) { return state_.compare_exchange_strong(from, to); }
  std::atomic<int> state_{queued};
};

using requestRef = std::shared_ptr<workerRequest>;

}  // namespace lumen
