// The Device face of a session and its views: every call is answered by the
// session object's listings, reads and connections; file reads go over the
// device's own read connection. Lending a download lane as a view.
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "library/device_afc.h"

namespace lumen {

// Answers Device calls by forwarding them through owner() to the session, its listings or its
// reads. mainView, bulkView and lend each build a view around one connection and hand it
// shared_from_this(), so the device must already be held by a shared_ptr. Downloads run on the
// connection readPlane() gives, and openDownload lends lanes from the session's own pool or from
// that of an attached second link. The listings and reads are built from session_, which therefore
// has to be declared before them.
afcDevice::afcDevice(afcSession::parts p, Clock& clock)
    : session_(std::make_shared<afcSession>(std::move(p), clock)),
      listings_(session_),
      reads_(*session_, listings_) {}

// The listings share ownership of the session, so it is closed explicitly rather than left to the
// last reference. This also runs after an earlier Close(), so the session has to accept a repeated
// one.
afcDevice::~afcDevice() { session_->Close(); }

std::shared_ptr<afcView> afcDevice::mainView() {
  return std::make_shared<afcView>(shared_from_this(), session_->mainConn(), session_->link());
}

lentDevice afcDevice::lend(const afcConn& conn, const std::shared_ptr<afcDownloadPool>& pool) {
  auto view = std::make_shared<afcView>(shared_from_this(), conn, session_->link());
  // The release gives the lane back once; a second call is a no-op rather
  // than a second slot.
  auto once = std::make_shared<std::once_flag>();
  // The callback owns the pool and the flag, so it works after this call returns, and copies of it
  // still release the lane once between them.
  return lentDevice{view, [pool, conn, once] { std::call_once(*once, [&] { pool->release(conn); }); }};
}

// ---- Device ----

void afcDeviceBase::Close() { owner().session().Close(); }
DeviceInfo afcDeviceBase::Info() { return owner().session().Info(); }
Result<std::string> afcDeviceBase::Root(const Context&) { return owner().session().root(); }

Result<WallTime> afcDeviceBase::DirStamp(const Context& ctx, const std::string& path) {
  return owner().listings().DirStamp(ctx, path);
}

Result<std::vector<DirEntry>> afcDeviceBase::ListDir(const Context& ctx, const std::string& path) {
  return owner().listings().ListDir(ctx, path);
}

Result<int> afcDeviceBase::ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                                         const entrySink& sink) {
  return owner().listings().ListDirStream(ctx, path, offset, limit, sink);
}

Result<std::vector<MediaFile>> afcDeviceBase::Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                                   const ScanProgress& progress) {
  return owner().listings().Scan(ctx, start, filter, progress);
}

Result<std::vector<MediaFile>> afcDeviceBase::scanReadable(const Context& ctx, const std::string& start,
                                                           const Filter& filter, const ScanProgress& progress,
                                                           const unreadableFolderSink& unreadable) {
  // Differs from Scan above only in passing the sink, which turns a refused sub-folder from a
  // failure into a skip.
  return owner().listings().Scan(ctx, start, filter, progress, unreadable);
}

Result<> afcDeviceBase::Download(const Context& ctx, const std::string& path, const byteSink& sink) {
  return DownloadFrom(ctx, path, 0, sink);
}

Result<> afcDeviceBase::DownloadFrom(const Context& ctx, const std::string& path, int64_t offset,
                                     const byteSink& sink) {
  // A failure to get the connection returns here, before the sink has received anything.
  afcConn c = TRY(readPlane());
  return owner().reads().downloadOn(*c, ctx, path, offset, sink);
}

// ---- listings ----

Result<int> afcDeviceBase::ListAllStream(const Context& ctx, const entrySink& sink) {
  return owner().listings().ListAllStream(ctx, sink);
}

WallTime afcDeviceBase::FlatStamp() { return owner().listings().FlatStamp(); }

void afcDeviceBase::setBackgroundYield(std::function<void()> fn) {
  owner().listings().setBackgroundYield(std::move(fn));
}

// ---- bulk connection ----

std::shared_ptr<Device> afcDeviceBase::bulkView() {
  afcDevice& d = owner();
  afcConn c = d.session().bulkConn();
  // No connection means the session is closed, a reopening failed, or one was tried too recently;
  // the caller has to do without a bulk view.
  if (!c) return nullptr;
  return std::make_shared<afcView>(d.shared_from_this(), c, d.session().link());
}

bool afcDeviceBase::bulkNeedsReplace() { return owner().session().bulkNeedsReplace(); }

// ---- download lanes ----

int afcDeviceBase::downloadConcurrency() {
  afcSession& s = owner().session();
  auto pool = s.downloadPool();
  // A session without a pool counts as one download at a time. A pool of 1 with an auxiliary pool
  // of 3 gives 4.
  int n = pool ? pool->size() : 1;
  if (auto aux = s.dualDevice()) {
    if (auto auxPool = aux->session().downloadPool()) n += auxPool->size();
  }
  return n;
}

Result<lentDevice> afcDeviceBase::openDownload(const Context& ctx) {
  afcDevice& d = owner();
  auto pool = d.session().downloadPool();
  if (!pool) return fail(errNoParallelLanes());
  auto aux = d.session().dualDevice();
  auto auxPool = aux ? aux->session().downloadPool() : nullptr;
  if (aux && auxPool) {
    // The session's own pool is tried first without waiting; if that yields nothing, the auxiliary
    // pool gets its turn before anything blocks.
    if (auto c = pool->tryAcquire(ctx)) return d.lend(*c, pool);
    auto ac = auxPool->tryAcquire(ctx);
    // Lent by aux itself, so the view uses that link and the release returns the lane to the pool
    // it came from.
    if (ac) return aux->lend(*ac, auxPool);
    // A full pool does not mean a broken link, so this waits for a lane: on the own pool first,
    // and on the auxiliary pool only if that wait fails.
    if (is(ac.error(), errPoolFull())) {
      if (auto c = pool->acquire(ctx)) return d.lend(*c, pool);
      if (auto c = auxPool->acquire(ctx)) return aux->lend(*c, auxPool);
    }
    // Reached when the auxiliary pool failed for a reason other than being full, or when both
    // waits failed. Later calls then find no second link and go straight to the acquire below.
    d.session().dropDual();
    Debugf("AFC: dual link dropped; back to single link (download concurrency now {})", downloadConcurrency());
  }
  auto c = TRY(pool->acquire(ctx));
  return d.lend(c, pool);
}

}  // namespace lumen
