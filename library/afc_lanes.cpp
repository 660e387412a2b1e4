// The extra AFC connections of a session: how many stat lanes and download
// lanes it wants, opening one connection (service start, port, TLS, health
// check), the stat lanes, the bulk connection, lending download lanes, and
// the dual link that adds a Wi-Fi session's lanes to a USB session's.
#include <cstdlib>

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "frame/task.h"
#include "library/device_afc.h"

namespace lumen {
namespace {

// An environment integer of at least `min`; 0 when unset or blank; -1 when invalid.
long long envIntAtLeast(const char* name, long long min) {
  const char* raw = std::getenv(name);
  if (!raw) return 0;
  std::string v = trimSpace(raw);
  if (v.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end != v.c_str() + v.size() || n < min || n > 1000) return -1;
  return n;
}

}  // namespace

int afcStatLanesOverride() {
  long long n = envIntAtLeast("LUMENBOX_AFC_STAT_LANES", 2);
  if (n < 0) {
    Debugf("AFC: ignoring LUMENBOX_AFC_STAT_LANES={} (want an integer >= 2)",
           quote(trimSpace(std::getenv("LUMENBOX_AFC_STAT_LANES"))));
    return 0;
  }
  if (n > 0) Debugf("AFC: stat lanes = {} (LUMENBOX_AFC_STAT_LANES)", n);
  return static_cast<int>(n);
}

int afcLaneTargetFor(bool wireless) {
  if (int n = afcStatLanesOverride(); n > 0) return n;
  // The "ownmuxd" tier (2 lanes) needs a self-hosted multiplexer, which this
  // platform never runs.
  const char* tier = wireless ? "wifi" : "usb";
  int lanes = wireless ? 12 : 4;
  Debugf("AFC: stat lanes = {} (tier {})", lanes, tier);
  return lanes;
}

int afcDownloadLanesOverride() {
  long long n = envIntAtLeast("LUMENBOX_AFC_DOWNLOAD_LANES", 1);
  if (n < 0) {
    Debugf("AFC: ignoring LUMENBOX_AFC_DOWNLOAD_LANES={} (want an integer >= 1)",
           quote(trimSpace(std::getenv("LUMENBOX_AFC_DOWNLOAD_LANES"))));
    return 0;
  }
  return static_cast<int>(n);
}

// ---- one extra connection ----

Result<afcConn> afcDevice::openAFCConn() {
  auto svc = ld_.ld->startService(kAFCService);
  if (!svc) return fail(svc.error());
  auto sock = openDevicePort(svc->port, ld_.dev);
  if (!sock) return fail(sock.error());
  std::shared_ptr<SocketStream> raw(std::move(*sock));
  std::shared_ptr<Stream> stream = raw;
  if (svc->ssl) {
    auto tls = enableServiceTLS(raw, ld_.rec, "lockdown");
    if (!tls) {
      raw->close();
      return fail(tls.error());
    }
    stream = *tls;
  }
  auto c = std::make_shared<afcClient>(stream);
  if (!laneHealthy(c)) {
    c->close();
    return fail(errorf("a new connection did not answer within {}; treating it as unusable",
                       formatDuration(kLaneHealthTimeout)));
  }
  return c;
}

bool afcDevice::laneHealthy(const afcConn& c) {
  struct outcome {
    std::mutex mu;
    bool answered = false;
    bool good = false;
  };
  auto out = std::make_shared<outcome>();
  Context finished = Context::withCancel(Context::background());
  Context limit = Context::withTimeout(finished, kLaneHealthTimeout, clock_);
  // The task holds the client and the outcome itself: when the wait gives
  // up, the client is closed under it, never freed.
  std::jthread task = spawnTask("afc lane health", [c, out, finished] {
    auto r = c->stat("/");
    {
      std::lock_guard lk(out->mu);
      out->answered = true;
      out->good = r.has_value();
    }
    finished.cancel();
  });
  limit.wait();
  bool healthy;
  {
    std::lock_guard lk(out->mu);
    healthy = out->answered && out->good;
  }
  if (!healthy) c->close();  // wakes a stat still waiting, so the join below returns
  task.join();
  return healthy;
}

Result<afcConn> afcDevice::openStatLane() { return openAFCConn(); }
Result<afcConn> afcDevice::openBulkConn() { return openAFCConn(); }

// ---- stat lanes ----

void afcDevice::dropDeadLanes() {
  std::lock_guard lk(lanesMu_);
  size_t before = lanes_.size();
  std::erase_if(lanes_, [](const afcConn& c) {
    if (!c->dead()) return false;
    c->close();
    return true;
  });
  if (lanes_.size() != before) {
    Debugf("AFC parallel stat: dropped {} dead lanes, {} left", before - lanes_.size(), lanes_.size());
  }
}

std::vector<afcConn> afcDevice::statLanes() {
  dropDeadLanes();
  std::lock_guard lk(lanesMu_);
  if (lanes_.empty() && lanesRefills_ < kMaxLaneOpenings) {
    ++lanesRefills_;
    openLanesLocked();
  }
  std::vector<afcConn> out;
  out.reserve(lanes_.size() + 1);
  out.push_back(afc_);
  out.insert(out.end(), lanes_.begin(), lanes_.end());
  return out;
}

void afcDevice::openLanesLocked() {
  int target = laneTarget_ < 1 ? 4 : laneTarget_;
  int want = target - 1;
  int missing = want - static_cast<int>(lanes_.size());
  if (missing <= 0) return;

  // The first lane opens here, so a phone that refuses extra connections
  // costs one attempt only.
  auto first = openStatLane();
  if (!first) {
    Debugf("AFC parallel stat: only {} extra lanes opened: {}", lanes_.size(), first.error());
    return;
  }
  lanes_.push_back(*first);

  if (missing > 1) {
    std::mutex mu;
    std::vector<std::jthread> tasks;
    auto self = shared_from_this();
    for (int i = 1; i < missing; ++i) {
      tasks.push_back(spawnTask("afc stat lane", [self, &mu, this] {
        auto lane = self->openStatLane();
        std::lock_guard lk(mu);
        if (!lane) {
          Debugf("AFC parallel stat: one extra lane failed: {}", lane.error());
          return;
        }
        lanes_.push_back(*lane);
      }));
    }
    tasks.clear();  // joins every opener
  }
  if (!lanes_.empty()) {
    Debugf("AFC parallel stat: {} extra lanes enabled ({} lanes total)", lanes_.size(), lanes_.size() + 1);
  }
}

int afcDevice::laneOpenings() {
  std::lock_guard lk(lanesMu_);
  return lanesRefills_;
}

size_t afcDevice::extraLaneCount() {
  std::lock_guard lk(lanesMu_);
  return lanes_.size();
}

// ---- bulk connection ----

void afcDevice::setBulk(afcConn bulk) {
  std::lock_guard lk(bulkMu_);
  bulk_ = std::move(bulk);
  bulkRetryAt_ = clock_.now();
}

bool afcDevice::bulkNeedsReplace() {
  std::lock_guard lk(bulkMu_);
  return !bulk_ || bulk_->dead();
}

std::shared_ptr<Device> afcDevice::bulkView() {
  afcConn old;
  {
    std::lock_guard lk(bulkMu_);
    if (closed_) return nullptr;
    if (bulk_ && !bulk_->dead()) return std::make_shared<afcView>(shared_from_this(), bulk_, link());
    if (bulkRetryAt_ && clock_.now() - *bulkRetryAt_ < kBulkRetryInterval) return nullptr;
    bulkRetryAt_ = clock_.now();
  }
  auto fresh = openBulkConn();
  if (!fresh) {
    Debugf("AFC: the bulk connection is unusable and cannot be reopened ({}); bulk work goes to the metadata plane",
           fresh.error());
    return nullptr;
  }
  afcConn c = *fresh;
  c->setReadChunk(kBulkReadChunk);
  c->setReadTimeout(kBulkReadTimeout);
  {
    std::lock_guard lk(bulkMu_);
    if (closed_) {
      c->close();
      return nullptr;
    }
    old = std::exchange(bulk_, c);
  }
  if (old) old->close();
  Debugf("AFC: the old bulk connection was dead; opened a new one");
  return std::make_shared<afcView>(shared_from_this(), c, link());
}

// ---- download lanes ----

std::shared_ptr<afcDownloadPool> afcDevice::downloadPool() {
  std::lock_guard lk(poolMu_);
  return dlPool_;
}

void afcDevice::setDownloadPool(std::shared_ptr<afcDownloadPool> pool) {
  std::lock_guard lk(poolMu_);
  dlPool_ = std::move(pool);
}

int afcDevice::downloadConcurrency() {
  auto pool = downloadPool();
  int n = pool ? pool->size() : 1;
  if (auto aux = dualDevice()) {
    if (auto auxPool = aux->downloadPool()) n += auxPool->size();
  }
  return n;
}

namespace {

lentDevice lendLane(const std::shared_ptr<afcDevice>& session, const afcConn& conn,
                    const std::shared_ptr<afcDownloadPool>& pool) {
  auto view = std::make_shared<afcView>(session, conn, session->link());
  // The release gives the lane back once; a second call is a no-op rather
  // than a second slot.
  auto once = std::make_shared<std::once_flag>();
  return lentDevice{view, [pool, conn, once] { std::call_once(*once, [&] { pool->release(conn); }); }};
}

}  // namespace

Result<lentDevice> afcDevice::openDownloadSingle(const Context& ctx) {
  auto pool = downloadPool();
  if (!pool) return fail(errNoParallelLanes());
  auto c = TRY(pool->acquire(ctx));
  return lendLane(shared_from_this(), c, pool);
}

Result<lentDevice> afcDevice::openDownload(const Context& ctx) {
  auto pool = downloadPool();
  if (!pool) return fail(errNoParallelLanes());
  auto aux = dualDevice();
  auto auxPool = aux ? aux->downloadPool() : nullptr;
  if (aux && auxPool) {
    if (auto c = pool->tryAcquire(ctx)) return lendLane(shared_from_this(), *c, pool);
    auto ac = auxPool->tryAcquire(ctx);
    if (ac) return lendLane(aux, *ac, auxPool);
    if (is(ac.error(), errPoolFull())) {
      if (auto c = pool->acquire(ctx)) return lendLane(shared_from_this(), *c, pool);
      if (auto c = auxPool->acquire(ctx)) return lendLane(aux, *c, auxPool);
    }
    dropDual();
  }
  return openDownloadSingle(ctx);
}

// ---- dual link ----

void afcDevice::setDual(std::shared_ptr<afcDevice> aux) {
  if (!aux) return;
  std::shared_ptr<afcDevice> old;
  {
    std::lock_guard lk(dualMu_);
    old = std::exchange(dual_, aux);
    info_.Dual = true;
  }
  if (old) old->Close();
  if (!downloadPool()) {
    // The USB session lends one lane of its own beside the auxiliary lanes.
    auto self = weak_from_this();
    setDownloadPool(std::make_shared<afcDownloadPool>(
        1,
        [self]() -> Result<afcConn> {
          auto s = self.lock();
          if (!s) return fail(errSessionDown());
          return s->openStatLane();
        },
        clock_));
  }
}

std::shared_ptr<afcDevice> afcDevice::dualDevice() {
  std::lock_guard lk(dualMu_);
  return dual_;
}

void afcDevice::dropDual() {
  std::shared_ptr<afcDevice> aux;
  {
    std::lock_guard lk(dualMu_);
    aux = std::exchange(dual_, nullptr);
    info_.Dual = false;
  }
  if (aux) aux->Close();
  Debugf("AFC: dual link dropped; back to single link (download concurrency now {})", downloadConcurrency());
}

void attachDualLink(const std::shared_ptr<afcDevice>& session) {
  if (!session || session->wireless()) return;
  std::string id = session->transport().UDID;
  if (id.empty()) id = session->Info().SerialNumber;
  if (id.empty()) return;
  auto& h = hooks();
  if (!h.listDevicesFast) return;
  auto rows = h.listDevicesFast();
  if (!rows) {
    Debugf("dual link: cannot list devices ({}); staying single-link", rows.error());
    return;
  }
  const DeviceInfo* match = nullptr;
  for (const auto& r : *rows) {
    if (r.Wifi && toLower(r.SerialNumber) == toLower(id) && !r.PnPID.empty()) {
      match = &r;
      break;
    }
  }
  if (!match) {
    Debugf("dual link: no wireless record for {}; staying single-link", id);
    return;
  }
  Debugf("dual link: opening the wireless aux session (filter={})", quote(match->PnPID));
  auto aux = openAFCDevice(match->PnPID, afcSessionMode::dualAux, session->clock());
  if (!aux) {
    Debugf("dual link: wireless aux session unavailable ({}); staying single-link", aux.error());
    return;
  }
  session->setDual(*aux);
  Debugf("dual link: attached (USB + Wi-Fi), download concurrency now {}", session->downloadConcurrency());
}

}  // namespace lumen
