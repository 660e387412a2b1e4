// The device worker: in window mode every operation on the phone runs here.
// One task, the metadata plane, owns the session's main connection and
// serves two lanes of requests (front: what a user waits for; back:
// background reads); a second task, the bulk plane, serves large reads on
// the session's second connection from a scheduler with six priorities.
// A request that fails because the session went down may reopen it
// (revive). Everything else reaches the phone through the entry points at
// the end of this header and through workerDevice (worker_device.h).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/errcode.h"
#include "frame/error.h"
#include "library/device.h"
#include "worker/bulk_scheduler.h"
#include "worker/holder.h"
#include "worker/request.h"
#include "worker/state_changes.h"
#include "worker/wait.h"

namespace lumen {

// Requests each lane holds at most; a submitter waits for room.
inline constexpr size_t kLaneCapacity = 64;
// Before every eighth front request the plane takes one waiting back request.
inline constexpr int kBackEvery = 8;
// No revive from a failed request within this time after a failed revive.
inline constexpr Duration kReviveBackoff = std::chrono::seconds(3);
// The bulk plane gives way to a busy metadata plane this often, this long.
inline constexpr int kGiveWayTries = 40;
inline constexpr Duration kGiveWaySleep = std::chrono::milliseconds(2);
// At each chunk boundary at most this many nested bulk tasks, and never more
// than this many stacked.
inline constexpr int kNestPerBoundary = 2;
inline constexpr int kMaxBulkNesting = 4;
// Bulk tasks that waited or took this long are logged.
inline constexpr Duration kSlowBulk = std::chrono::milliseconds(500);
// How long a failed bulk request waits for the metadata plane's revive.
inline constexpr Duration kBulkReviveWait = std::chrono::seconds(3);
inline constexpr Duration kDeviceChangePoll = std::chrono::milliseconds(20);

class deviceWorker : public std::enable_shared_from_this<deviceWorker> {
 public:
  // Use startWorker.
  explicit deviceWorker(Clock& clock);
  // Stops the worker and joins both planes; so the last owner must not be
  // an operation running on one of them.
  ~deviceWorker();
  deviceWorker(const deviceWorker&) = delete;
  deviceWorker& operator=(const deviceWorker&) = delete;

  // The holder of the session's main connection, served by the metadata plane.
  deviceHolder& main() { return main_; }
  bulkScheduler& bulk() { return bulk_; }
  Clock& clock() const { return clock_; }
  std::shared_ptr<deviceWorker> shared() { return shared_from_this(); }

  // True while the metadata plane serves a request or a lane holds one.
  bool metadataBusy();
  // Raises the stop signal (once) and stops the bulk scheduler.
  void stop();
  bool stopped() const { return quit_.done(); }
  // The stop signal as a context: it ends with "the service has stopped".
  const Context& quitSignal() const { return quit_; }

  // How many downloads may run at once: the main device's download lanes
  // when it has more than one, else 1.
  int downloadConcurrency();

  // ---- used by the entry points ----
  // Puts `r` in a lane, waiting for room, the end of r's context (when
  // `watchCtx`) or the stop signal.
  waitEnd pushLane(laneKind lane, const requestRef& r, bool watchCtx);
  // Takes `r` out of whichever lane holds it; true when one did.
  bool withdrawLane(const requestRef& r);
  // Whether the calling task is this worker's metadata plane or bulk plane.
  bool onMetadataPlane() const;
  bool onBulkPlane() const;
  // Serves a request on the calling task, as the metadata plane does; only
  // from the metadata plane's own task.
  void serveHere(const requestRef& r) { serve(r); }
  // Runs a bulk request on the calling task; only from the bulk plane's own task.
  void runBulkHere(const requestRef& r);
  // Reopens the session of `h` (metadata plane only); whether it worked.
  bool reviveDevice(deviceHolder& h);
  // Runs `op` with `h`; an exception escaping it becomes the failure
  // "device operation panicked: " followed by the exception's own text (or
  // its type's name when it is not a std::exception).
  static workerResponse runSafely(const workerOp& op, deviceHolder& h);

  // A caller that stopped waiting for a request a plane already runs waits
  // on for the operation to return (it may use what the caller lent it);
  // counted while it does.
  void callerWaitsOut(int delta) {
    waitingOut_.fetch_add(delta);
    changes_.bump();
  }

  // For observers (tests): the lanes' lengths, the bulk plane's nesting, the
  // callers waiting out a running operation, and where every change of
  // these, of metadataBusy, of the bulk queues and of the main session
  // (closed, replaced) is noted.
  size_t laneLength(laneKind lane);
  int bulkNesting() const { return bulkNesting_.load(); }
  int callersWaitingOut() const { return waitingOut_.load(); }
  stateChanges& changes() { return changes_; }

 private:
  friend std::shared_ptr<deviceWorker> startWorker(Clock& clock);
  void start();

  // ---- metadata plane (metadata_plane.cpp) ----
  void loop();
  requestRef takeLaneLocked(laneKind lane);
  void serve(const requestRef& r);
  void reviveCheck(const requestRef& r, workerResponse& res);
  // The yield hook: serves up to `budget` waiting back requests.
  void drainBack(int budget);
  void installYield(const std::shared_ptr<Device>& dev);

  // ---- bulk plane (bulk_plane.cpp) ----
  void bulkLoop();
  bool syncBulk();
  bool refreshBulkIfDead();
  void serveBulk(const requestRef& r);
  bool waitDeviceChange(const std::shared_ptr<Device>& prev, Duration limit);
  void noticeSlowBulk(const requestRef& r, TimePoint start);
  workerResponse runBulkTask(deviceHolder& h, const requestRef& r);
  void runNested(const requestRef& r);
  void bulkYield();
  // Whether bulkYield has work to let in now (so reads should not run ahead).
  bool bulkYieldWanted();
  void giveWay();
  void requestRevive();
  void handOver(const requestRef& r);

  Clock& clock_;
  const Context quit_;
  std::once_flag once_;
  stateChanges changes_;
  std::atomic<int> waitingOut_{0};

  std::shared_ptr<waitPoint> lanes_ = std::make_shared<waitPoint>();  // its mu guards front_ and back_
  std::deque<requestRef> front_, back_;

  deviceHolder main_;
  deviceHolder bulkHolder_;  // the bulk plane's own; its device is the session's bulk view
  bulkScheduler bulk_;
  // Touched only on the bulk plane's task (atomic for the tests' reads).
  std::atomic<bulkPriority> bulkRunning_{bulkPriority::userWaiting};
  std::atomic<int> bulkNesting_{0};
  std::atomic<int> metaWorking_{0};  // requests the metadata plane is serving, nested ones included
  // Counts a request the metadata plane serves while it lives.
  struct metaServing {
    deviceWorker& w;
    explicit metaServing(deviceWorker& w);
    ~metaServing();
  };

  std::atomic<std::thread::id> metaThread_{}, bulkThread_{};
  std::jthread metaTask_, bulkTask_;
};

// A running worker: both lanes empty, no device, both planes started.
std::shared_ptr<deviceWorker> startWorker(Clock& clock = systemClock());

// ---- entry points ----

// "int", "std::string", ... for the type error's text.
std::string typeName(const std::type_info& t);
Error errInternalType(const std::type_info& want, const std::type_info& got);

// Reads a reply as a T: an error gives that error; no value gives T{};
// another type gives "internal type error: want %T, got %T".
template <typename T>
Result<T> takeReply(workerResponse r) {
  if (r.err) return fail(r.err);
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    if (!r.value.has_value()) return T{};
    if (auto* v = std::any_cast<T>(&r.value)) return std::move(*v);
    return fail(errInternalType(typeid(T), r.value.type()));
  }
}

// A typed operation as a request's operation.
template <typename T, typename F>
workerOp wrapOp(F op) {
  return [op = std::move(op)](deviceHolder& h) -> workerResponse {
    Result<T> r = op(h);
    if (!r) return {{}, r.error()};
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return {std::any(std::move(*r)), Error()};
    }
  };
}

// The untyped cores of the entry points (entry_points.cpp).
workerResponse submitLane(deviceWorker& w, laneKind lane, std::optional<Context> ctx, bool retry, workerOp op);
workerResponse submitBulk(const Context& ctx, deviceWorker& w, bulkPriority p, bool retry, workerOp op);

// Runs `op` (Result<T>(deviceHolder&)) on the metadata plane through `lane`.
// Waits for room, then for the reply; the end of `ctx` or the worker's stop
// ends either wait ("the service has stopped"). From the metadata plane's
// own task the request runs at once, inline.
template <typename T, typename F>
Result<T> enqueue(deviceWorker& w, laneKind lane, std::optional<Context> ctx, bool retry, F op) {
  return takeReply<T>(submitLane(w, lane, std::move(ctx), retry, wrapOp<T>(std::move(op))));
}

// Front lane, no context, no retry.
template <typename T, typename F>
Result<T> call(deviceWorker& w, F op) {
  return enqueue<T>(w, laneKind::front, std::nullopt, false, std::move(op));
}

Result<> callVoid(deviceWorker& w, std::function<Result<>(deviceHolder&)> op);

// Front lane with the main holder's device; "the device session is down"
// without calling `op` (Result<T>(const std::shared_ptr<Device>&)) when
// there is none.
template <typename T, typename F>
Result<T> callMain(deviceWorker& w, F op) {
  return call<T>(w, [op = std::move(op)](deviceHolder& h) -> Result<T> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    return op(dev);
  });
}

// Back lane with the caller's context and retry on.
template <typename T, typename F>
Result<T> callBackgroundRetryable(const Context& ctx, deviceWorker& w, F op) {
  return enqueue<T>(w, laneKind::back, ctx, true, std::move(op));
}

// Runs `op` on the bulk plane at priority `p` (on the metadata plane when
// the session has no second connection). Waits for the reply or the stop
// signal; a request whose context ends while it is still queued is taken
// out and answered with the context's error at once.
template <typename T, typename F>
Result<T> callBulk(const Context& ctx, deviceWorker& w, bulkPriority p, bool retry, F op) {
  return takeReply<T>(submitBulk(ctx, w, p, retry, wrapOp<T>(std::move(op))));
}

Result<> callBulkVoid(const Context& ctx, deviceWorker& w, bulkPriority p, bool retry,
                      std::function<Result<>(deviceHolder&)> op);

// Reopens the main session through a front-lane request (even within 3 s of
// a failed revive); false when it failed, when there is no revive function
// ("this connection cannot be reconnected automatically") or the worker stopped.
bool reviveViaMetadata(deviceWorker& w);

// A download lane of the main device when it has more than one; nullopt
// otherwise (also when none could be opened: logged).
std::optional<lentDevice> parallelDownload(deviceWorker& w);

}  // namespace lumen

#include "worker/worker_device.h"  // IWYU pragma: export
