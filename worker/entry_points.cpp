// The worker's entry points: submitting to a lane or to the bulk plane and
// waiting for the one reply, reopening on request, and lending download
// lanes.
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "worker/worker.h"

namespace lumen {

void replyBox::put(workerResponse r) {
  {
    std::lock_guard lk(mu);
    if (slot_) return;
    slot_ = std::move(r);
  }
  cv.notify_all();
}

namespace {

workerResponse failed(Error e) { return workerResponse{{}, std::move(e)}; }

// Waits for the reply of `r`, watching `ctx` and the stop signal. When one
// of them ends first the request is abandoned, unless a plane already runs
// it: then the wait goes on until the operation has returned (it may use
// what its caller lent it), and the answer is still the context's error or
// "the service has stopped".
workerResponse awaitReply(deviceWorker& w, const requestRef& r, const std::optional<Context>& ctx,
                          const std::function<void()>& onAbandon = nullptr) {
  const std::shared_ptr<replyBox>& box = r->resp;
  waitEnd end;
  {
    wakeOnEnd wake(box, ctx, &w.quitSignal());
    std::unique_lock lk(box->mu);
    end = waitWatching(lk, box->cv, [&] { return box->readyLocked(); }, ctx, &w.quitSignal());
    if (end == waitEnd::ready) {
      workerResponse res = box->takeLocked();
      // A stop closes the session under a running operation, whose failure
      // may be in before this wait noticed the stop: it is the stop's.
      if (res.err && w.stopped()) return failed(errServiceStopped());
      return res;
    }
  }
  Error why = end == waitEnd::context ? ctx->err() : errServiceStopped();
  if (r->abandon()) {
    if (onAbandon) onAbandon();
    return failed(why);
  }
  w.callerWaitsOut(1);
  {
    std::unique_lock lk(box->mu);
    box->cv.wait(lk, [&] { return box->readyLocked(); });
  }
  w.callerWaitsOut(-1);
  return failed(why);
}

}  // namespace

workerResponse submitLane(deviceWorker& w, laneKind lane, std::optional<Context> ctx, bool retry, workerOp op) {
  auto r = std::make_shared<workerRequest>();
  r->run = std::move(op);
  r->ctx = std::move(ctx);
  r->retry = retry;
  if (w.stopped()) return failed(errServiceStopped());
  // The plane's own task would wait on itself: run the request here.
  if (w.onMetadataPlane()) {
    w.serveHere(r);
    std::lock_guard lk(r->resp->mu);
    return r->resp->takeLocked();
  }
  switch (w.pushLane(lane, r, true)) {
    case waitEnd::context: return failed(r->ctx->err());
    case waitEnd::stopped:
    case waitEnd::timeout: return failed(errServiceStopped());
    case waitEnd::ready: break;
  }
  // A request left behind stays in its lane; the plane skips it.
  return awaitReply(w, r, r->ctx, [&] { w.withdrawLane(r); });
}

workerResponse submitBulk(const Context& ctx, deviceWorker& w, bulkPriority p, bool retry, workerOp op) {
  auto r = std::make_shared<workerRequest>();
  r->run = std::move(op);
  r->ctx = ctx;
  r->retry = retry;
  r->bulk = p;
  if (!validPriority(p)) return failed(errorf("bulk priority {} is out of range", static_cast<int>(p)));
  if (w.stopped()) return failed(errServiceStopped());
  // From a plane's own task the request runs at once on that task: the bulk
  // plane runs it with its own holder, the metadata plane as it runs a
  // request handed over to it.
  if (w.onBulkPlane() || w.onMetadataPlane()) {
    if (w.onBulkPlane()) {
      w.runBulkHere(r);
    } else {
      w.serveHere(r);
    }
    std::lock_guard lk(r->resp->mu);
    return r->resp->takeLocked();
  }
  if (!w.bulk().push(p, r)) return failed(errServiceStopped());
  // A request whose context ends while it is queued (in the scheduler or,
  // handed over, in a lane) is taken out and answered at once.
  return awaitReply(w, r, r->ctx, [&] {
    if (!w.bulk().withdraw(r)) w.withdrawLane(r);
  });
}

Result<> callVoid(deviceWorker& w, std::function<Result<>(deviceHolder&)> op) {
  return enqueue<void>(w, laneKind::front, std::nullopt, false, std::move(op));
}

Result<> callBulkVoid(const Context& ctx, deviceWorker& w, bulkPriority p, bool retry,
                      std::function<Result<>(deviceHolder&)> op) {
  return callBulk<void>(ctx, w, p, retry, std::move(op));
}

bool reviveViaMetadata(deviceWorker& w) {
  auto r = call<bool>(w, [&w](deviceHolder& h) -> Result<bool> {
    if (!h.revive) return fail(newError("this connection cannot be reconnected automatically"));
    return w.reviveDevice(h);
  });
  return r && *r;
}

int deviceWorker::downloadConcurrency() {
  auto dev = main_.device();
  if (auto* pd = capability<parallelDownloader>(dev)) {
    if (int n = pd->downloadConcurrency(); n > 1) return n;
  }
  return 1;
}

std::optional<lentDevice> parallelDownload(deviceWorker& w) {
  auto dev = w.main().device();
  auto* pd = capability<parallelDownloader>(dev);
  if (!pd || pd->downloadConcurrency() <= 1) return std::nullopt;
  auto lane = pd->openDownload(Context::background());
  if (!lane) {
    Debugf("parallel download lane unavailable ({}); using the bulk plane", lane.error());
    return std::nullopt;
  }
  return std::move(*lane);
}

}  // namespace lumen
