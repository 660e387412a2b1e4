// The metadata plane: the worker's first task. It owns the session's main
// connection and serves the front and back lanes one request at a time,
// with the one-in-eight rule for back requests, the yield hook that lets
// back requests run inside long operations, the failure guard and the
// revive of a session that went down. Also the worker's start and stop.
#include <cxxabi.h>

#include <algorithm>
#include <exception>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "frame/task.h"
#include "worker/worker.h"

namespace lumen {

deviceWorker::deviceWorker(Clock& clock)
    : clock_(clock), quit_(Context::withCancel(Context::background())), main_(clock), bulkHolder_(clock),
      bulk_(clock, &changes_) {}

deviceWorker::~deviceWorker() {
  stop();
  if (metaTask_.joinable()) metaTask_.join();
  if (bulkTask_.joinable()) bulkTask_.join();
}

std::shared_ptr<deviceWorker> startWorker(Clock& clock) {
  auto w = std::make_shared<deviceWorker>(clock);
  w->start();
  return w;
}

void deviceWorker::start() {
  metaTask_ = spawnTask("device worker: metadata plane", [this] { loop(); });
  bulkTask_ = spawnTask("device worker: bulk plane", [this] { bulkLoop(); });
}

void deviceWorker::stop() {
  std::call_once(once_, [this] {
    quit_.cancel(errServiceStopped());
    lanes_->wake();
    bulk_.stop();
  });
}

bool deviceWorker::onMetadataPlane() const { return metaThread_.load() == std::this_thread::get_id(); }
bool deviceWorker::onBulkPlane() const { return bulkThread_.load() == std::this_thread::get_id(); }

bool deviceWorker::metadataBusy() {
  if (metaWorking_.load() > 0) return true;
  std::lock_guard lk(lanes_->mu);
  return !front_.empty() || !back_.empty();
}

size_t deviceWorker::laneLength(laneKind lane) {
  std::lock_guard lk(lanes_->mu);
  return lane == laneKind::front ? front_.size() : back_.size();
}

waitEnd deviceWorker::pushLane(laneKind lane, const requestRef& r, bool watchCtx) {
  const std::optional<Context> ctx = watchCtx ? r->ctx : std::nullopt;
  wakeOnEnd wake(lanes_, ctx, &quit_);
  std::unique_lock lk(lanes_->mu);
  auto& q = lane == laneKind::front ? front_ : back_;
  waitEnd end = waitWatching(lk, lanes_->cv, [&] { return q.size() < kLaneCapacity; }, ctx, &quit_);
  if (end != waitEnd::ready) return end;
  q.push_back(r);
  lanes_->cv.notify_all();
  changes_.bump();
  return waitEnd::ready;
}

bool deviceWorker::withdrawLane(const requestRef& r) {
  std::lock_guard lk(lanes_->mu);
  for (auto* q : {&front_, &back_}) {
    if (auto it = std::find(q->begin(), q->end(), r); it != q->end()) {
      q->erase(it);
      lanes_->cv.notify_all();
      changes_.bump();
      return true;
    }
  }
  return false;
}

requestRef deviceWorker::takeLaneLocked(laneKind lane) {
  auto& q = lane == laneKind::front ? front_ : back_;
  if (q.empty()) return nullptr;
  requestRef r = std::move(q.front());
  q.pop_front();
  lanes_->cv.notify_all();  // room for a waiting submitter
  changes_.bump();
  return r;
}

void deviceWorker::loop() {
  metaThread_.store(std::this_thread::get_id());
  int fronts = 0;
  for (;;) {
    requestRef backFirst, next;
    {
      std::unique_lock lk(lanes_->mu);
      if (quit_.done()) break;
      if (auto f = takeLaneLocked(laneKind::front)) {
        if (++fronts % kBackEvery == 0) backFirst = takeLaneLocked(laneKind::back);
        next = std::move(f);
      } else {
        // Nothing ready: wait for a request or the stop signal. What is
        // taken here does not count towards the one-in-eight rule.
        waitWatching(lk, lanes_->cv, [&] { return !front_.empty() || !back_.empty(); }, std::nullopt, &quit_);
        if (quit_.done()) break;
        next = takeLaneLocked(laneKind::front);
        if (!next) next = takeLaneLocked(laneKind::back);
      }
    }
    if (backFirst) serve(backFirst);
    if (next) serve(next);
  }
  // Requests still in the lanes are not served: their callers return on the
  // stop signal. Closing the session shuts every connection down, which also
  // ends a bulk read still running on the second one; the objects stay alive
  // until their last user lets go.
  if (auto dev = main_.device()) {
    main_.setDevice(nullptr);
    dev->Close();
  }
  changes_.bump();
}

workerResponse deviceWorker::runSafely(const workerOp& op, deviceHolder& h) {
  std::string what;
  try {
    return op(h);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
    if (auto* t = abi::__cxa_current_exception_type()) what = typeName(*t);
  }
  return {{}, errorf("device operation panicked: {}", what)};
}

void deviceWorker::installYield(const std::shared_ptr<Device>& dev) {
  auto* y = capability<backgroundYielder>(dev);
  if (!y) return;
  int budget = kDefaultYieldBudget;
  if (auto* b = capability<backgroundYieldBudgeter>(dev); b && b->backgroundYieldBudget() > 0) {
    budget = b->backgroundYieldBudget();
  }
  y->setBackgroundYield([this, budget] { drainBack(budget); });
}

deviceWorker::metaServing::metaServing(deviceWorker& w) : w(w) {
  w.metaWorking_.fetch_add(1);
  w.changes_.bump();
}

deviceWorker::metaServing::~metaServing() {
  w.metaWorking_.fetch_sub(1);
  w.changes_.bump();
}

void deviceWorker::serve(const requestRef& r) {
  if (!r->claim()) return;  // its caller gave up on it
  // Declared first, so the plane counts as idle only once everything below
  // (the request's answer, the device it held) is done with.
  metaServing serving(*this);

  if (Error e = r->ended()) {
    r->answerErr(e);
    return;
  }
  // The hook goes on the device of this moment and comes off that same one;
  // a device installed by a revive during the request gets none.
  std::shared_ptr<Device> hooked = main_.device();
  if (hooked) installYield(hooked);
  workerResponse res = runSafely(r->run, main_);
  if (auto* y = capability<backgroundYielder>(hooked)) y->setBackgroundYield(nullptr);
  reviveCheck(r, res);
  r->answer(std::move(res));
}

void deviceWorker::reviveCheck(const requestRef& r, workerResponse& res) {
  if (!res.err || !main_.revive || !is(res.err, errSessionDown())) return;
  if (main_.reviveFailedAt != TimePoint{} && clock_.now() - main_.reviveFailedAt < kReviveBackoff) return;
  Debugf("device read failed ({}); reopening the device session", res.err);
  if (!reviveDevice(main_)) return;
  if (!r->retry || r->ended()) return;
  res = runSafely(r->run, main_);
  if (res.err) {
    Debugf("still failing after reopening the device session: {}", res.err);
  } else {
    Debugf("device session reopened; the operation succeeded on retry");
  }
}

bool deviceWorker::reviveDevice(deviceHolder& h) {
  if (!h.revive) return false;
  h.down.store(true);
  if (auto old = h.device()) {
    h.setDevice(nullptr);
    old->Close();
    changes_.bump();
  }
  Result<std::shared_ptr<Device>> fresh = h.revive();
  if (fresh && !*fresh) fresh = fail(errSessionDown());
  if (!fresh) {
    Debugf("reopening the device failed: {} (no retry for {})", fresh.error(), formatDuration(kReviveBackoff));
    h.reviveFailedAt = clock_.now();
    return false;
  }
  std::shared_ptr<Device> dev = *fresh;
  h.setDevice(dev);
  h.reviveFailedAt = TimePoint{};
  const uint64_t epoch = h.epoch.fetch_add(1) + 1;
  if (h.onRevive) h.onRevive(epoch);
  h.down.store(false);
  changes_.bump();
  Debugf("device session reopened (epoch {}): {}", epoch, dev->Info().DisplayName());
  return true;
}

void deviceWorker::drainBack(int budget) {
  // Nested work runs only on this plane's own task, between two steps of
  // the operation it interrupts, so the main connection keeps one user.
  if (!onMetadataPlane()) return;
  for (int i = 0; i < budget; ++i) {
    requestRef r;
    {
      std::lock_guard lk(lanes_->mu);
      r = takeLaneLocked(laneKind::back);
    }
    if (!r) return;
    if (!r->claim()) continue;
    if (Error e = r->ended()) {
      r->answerErr(e);
      continue;
    }
    metaServing serving(*this);
    r->answer(runSafely(r->run, main_));
  }
}

std::string typeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

Error errInternalType(const std::type_info& want, const std::type_info& got) {
  return errorf("internal type error: want {}, got {}", typeName(want), typeName(got));
}

}  // namespace lumen
