// The bulk plane: the worker's second task. It serves the bulk scheduler on
// the session's second connection (or hands requests to the metadata plane
// when there is none), replaces a dead second connection, asks the metadata
// plane to reopen a lost session, and lets more urgent bulk requests run
// between the chunks of a long read (the bulk yield hook).
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "worker/afc_links.h"
#include "worker/worker.h"

namespace lumen {
namespace {

std::string ms(Duration d) { return formatDuration(std::chrono::duration_cast<milliseconds>(d)); }

}  // namespace

void deviceWorker::bulkLoop() {
  bulkThread_.store(std::this_thread::get_id());
  while (requestRef r = bulk_.pop()) {
    if (quit_.done()) {
      if (r->claim()) r->answerErr(errServiceStopped());
      continue;
    }
    if (syncBulk()) {
      serveBulk(r);
    } else {
      handOver(r);
    }
  }
  // The last view's connection must not call into a worker that is gone.
  if (auto view = bulkHolder_.device()) setChunkHook(view.get(), nullptr);
  bulkHolder_.setDevice(nullptr);
}

bool deviceWorker::syncBulk() {
  auto dev = main_.device();
  auto* viewer = capability<bulkViewer>(dev);
  if (!viewer) return false;
  std::shared_ptr<Device> view = viewer->bulkView();
  if (!view) return false;
  bulkHolder_.setDevice(view);
  // Reads run one ahead while nothing waits, so a small file's end of file
  // costs no round trip of its own; waiting work still gets in after the
  // chunk in hand.
  setChunkHook(view.get(), [this] { bulkYield(); }, [this] { return bulkYieldWanted(); });
  return true;
}

bool deviceWorker::refreshBulkIfDead() {
  auto dev = main_.device();
  auto* replacer = capability<bulkReplacer>(dev);
  if (!replacer || !replacer->bulkNeedsReplace()) return false;
  return syncBulk();
}

void deviceWorker::handOver(const requestRef& r) {
  laneKind lane = r->bulk == bulkPriority::userWaiting ? laneKind::front : laneKind::back;
  if (pushLane(lane, r, false) == waitEnd::stopped && r->claim()) r->answerErr(errServiceStopped());
}

workerResponse deviceWorker::runBulkTask(deviceHolder& h, const requestRef& r) {
  bulkPriority outer = bulkRunning_.load();
  bulkRunning_.store(r->bulk);
  workerResponse res = runSafely(r->run, h);
  bulkRunning_.store(outer);
  // A stop closes the connections under a running task, which then fails
  // with whatever the cut connection gave (a reset, an end of stream); its
  // caller is told the real reason.
  if (res.err && quit_.done()) res.err = errServiceStopped();
  return res;
}

void deviceWorker::runBulkHere(const requestRef& r) {
  if (!r->claim()) return;
  if (Error e = r->ended()) {
    r->answerErr(e);
    return;
  }
  r->answer(runBulkTask(bulkHolder_, r));
}

void deviceWorker::noticeSlowBulk(const requestRef& r, TimePoint start) {
  Duration took = clock_.now() - start;
  if (took < kSlowBulk) return;
  Debugf("bulk: a {} task took {} (backlog {})", String(r->bulk), ms(took), formatBacklog(bulk_.depth()));
}

void deviceWorker::serveBulk(const requestRef& r) {
  if (!r->claim()) return;  // its caller gave up on it
  if (Error e = r->ended()) {
    r->answerErr(e);
    return;
  }
  const TimePoint start = clock_.now();
  if (Duration waited = start - r->at; waited >= kSlowBulk) {
    Debugf("bulk: a {} task started after waiting {} (backlog {})", String(r->bulk), ms(waited),
           formatBacklog(bulk_.depth()));
  }
  const std::shared_ptr<Device> before = main_.device();
  workerResponse res = runBulkTask(bulkHolder_, r);
  if (!res.err || !r->retry || !is(res.err, errSessionDown())) {
    noticeSlowBulk(r, start);
    r->answer(std::move(res));
    return;
  }
  if (refreshBulkIfDead()) {
    res = runBulkTask(bulkHolder_, r);
    if (!res.err) {
      Debugf("bulk connection replaced; the retry succeeded");
      noticeSlowBulk(r, start);
      r->answer(std::move(res));
      return;
    }
  }
  Debugf("bulk read failed ({}); asking the metadata plane to reopen the session", res.err);
  requestRevive();
  if (!waitDeviceChange(before, kBulkReviveWait) || !syncBulk()) {
    r->answer(std::move(res));
    return;
  }
  res = runBulkTask(bulkHolder_, r);
  if (!res.err) Debugf("device session reopened; the bulk retry succeeded");
  noticeSlowBulk(r, start);
  r->answer(std::move(res));
}

void deviceWorker::requestRevive() {
  // A probe on the main connection: on a dead session it fails with the
  // session-down error, and serving it reopens the session. Nobody reads
  // its reply.
  auto probe = std::make_shared<workerRequest>();
  probe->run = [](deviceHolder& h) -> workerResponse {
    auto dev = h.device();
    if (!dev) return {{}, errSessionDown()};
    auto r = dev->DirStamp(Context::background(), "");
    if (!r) return {{}, r.error()};
    return {};
  };
  pushLane(laneKind::front, probe, false);
}

bool deviceWorker::waitDeviceChange(const std::shared_ptr<Device>& prev, Duration limit) {
  const TimePoint deadline = clock_.now() + limit;
  for (;;) {
    if (quit_.done()) return false;
    if (auto dev = main_.device(); dev && dev != prev) return true;
    if (clock_.now() >= deadline) return false;
    sleepWatching(clock_, kDeviceChangePoll, std::nullopt, &quit_);
  }
}

void deviceWorker::giveWay() {
  for (int i = 0; i < kGiveWayTries && metadataBusy() && !quit_.done(); ++i) {
    sleepWatching(clock_, kGiveWaySleep, std::nullopt, &quit_);
  }
}

bool deviceWorker::bulkYieldWanted() {
  if (!onBulkPlane() || quit_.done()) return false;
  if (metadataBusy()) return true;
  return bulkNesting_.load() < kMaxBulkNesting && bulk_.hasHigher(bulkRunning_.load());
}

void deviceWorker::bulkYield() {
  // Nested work runs only on this plane's own task, after a chunk whose
  // reply is in: the connection has no request in flight while it runs.
  if (!onBulkPlane()) return;
  giveWay();
  for (int i = 0; i < kNestPerBoundary && bulkNesting_.load() < kMaxBulkNesting; ++i) {
    requestRef r = bulk_.popIfHigher(bulkRunning_.load());
    if (!r) return;
    runNested(r);
  }
}

void deviceWorker::runNested(const requestRef& r) {
  if (!r->claim()) return;
  if (quit_.done()) {
    r->answerErr(errServiceStopped());
    return;
  }
  if (Error e = r->ended()) {
    r->answerErr(e);
    return;
  }
  Debugf("bulk: yielding to a {} task (currently running {})", String(r->bulk), String(bulkRunning_.load()));
  bulkNesting_.fetch_add(1);
  changes_.bump();
  const TimePoint start = clock_.now();
  workerResponse res = runBulkTask(bulkHolder_, r);
  bulkNesting_.fetch_sub(1);
  changes_.bump();
  noticeSlowBulk(r, start);
  r->answer(std::move(res));
}

}  // namespace lumen
