// The extra AFC connections of a session: how many stat lanes and download
// lanes it wants, opening one connection (service start, port, TLS, health
// check), the stat lanes, the bulk connection, the download pool, and the
// dual link that adds a Wi-Fi session's lanes to a USB session's.
#include <cstdlib>

#include "frame/numbers.h"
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
  auto n = parseInteger<long long>(v);
  // Text that is no integer, a value below `min` and one above 1000 are all invalid: with a `min`
  // of 2, "1" and "1001" give -1 while " 8 " gives 8. Zero is free to mean unset because the
  // callers pass a `min` of at least 1.
  if (!n || *n < min || *n > 1000) return -1;
  return *n;
}

}  // namespace

// Returns 0 for an unset variable and, after logging it, for an invalid one, so afcLaneTargetFor
// uses its own number in both cases.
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

// As with the stat lanes, 0 means there is no usable override and the choice stays with the
// caller.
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

Result<afcConn> afcSession::openAFCConn() {
  // The reply carries the port to connect to and whether the stream needs TLS, so the service has
  // to be started before the socket is opened. The connection returned at the end has already
  // answered one request.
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

// Sends one stat of the root folder from a helper thread and waits for its outcome. An error reply
// counts as unhealthy just like silence, and an unhealthy client comes back closed.
bool afcSession::laneHealthy(const afcConn& c) {
  struct outcome {
    std::mutex mu;
    bool answered = false;
    bool good = false;
  };
  auto out = std::make_shared<outcome>();
  Context finished = Context::withCancel(Context::background());
  // Derived from `finished`, so the wait ends at whichever comes first, the task's cancel or the
  // timeout.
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
    // Comes after the outcome is stored, so a waiter woken by it finds `answered` set. If the task
    // faults before this point, the wait runs to its timeout and the lane counts as unhealthy.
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

// ---- stat lanes ----

void afcSession::dropDeadLanes() {
  // Dead lanes are collected under the lock but closed after it, so a slow close does not hold up
  // callers that need the lane list.
  std::vector<afcConn> dead;
  size_t left = 0;
  {
    std::lock_guard lk(lanesMu_);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if ((*it)->dead()) {
        dead.push_back(std::move(*it));
        it = lanes_.erase(it);
      } else {
        ++it;
      }
    }
    left = lanes_.size();
  }
  for (auto& c : dead) c->close();
  if (!dead.empty()) Debugf("AFC parallel stat: dropped {} dead lanes, {} left", dead.size(), left);
}

// Returns a snapshot with the main connection first, then the extra lanes. Lanes are opened only
// when no extra one is left, so losing two of three is not made up for. The snapshot shares
// ownership: a lane dropped later is closed but remains a valid object for whoever still uses it.
std::vector<afcConn> afcSession::statLanes() {
  dropDeadLanes();
  bool open = false;
  {
    std::lock_guard lk(lanesMu_);
    // lanesOpening_ admits one opener at a time. The counter rises before the result is known, so
    // failed openings use up the allowance too, and a phone that keeps dropping its lanes is not
    // asked again without end.
    if (lanes_.empty() && !lanesOpening_ && !lanesClosed_ && lanesRefills_ < kMaxLaneOpenings) {
      ++lanesRefills_;
      lanesOpening_ = true;
      open = true;
    }
  }
  if (open) {
    // Opened with no lock held: a caller meanwhile takes the lanes open so far.
    std::vector<afcConn> fresh = openLanes(0);
    std::vector<afcConn> late;
    size_t total = 0;
    {
      std::lock_guard lk(lanesMu_);
      lanesOpening_ = false;
      if (lanesClosed_) {
        late.swap(fresh);
      } else {
        lanes_.insert(lanes_.end(), fresh.begin(), fresh.end());
        total = lanes_.size();
      }
    }
    for (auto& c : late) c->close();  // the session closed while they opened
    if (total > 0) Debugf("AFC parallel stat: {} extra lanes enabled ({} lanes total)", total, total + 1);
  }
  std::lock_guard lk(lanesMu_);
  std::vector<afcConn> out;
  out.reserve(lanes_.size() + 1);
  out.push_back(afc_);
  out.insert(out.end(), lanes_.begin(), lanes_.end());
  return out;
}

std::vector<afcConn> afcSession::openLanes(size_t have) {
  int target = laneTarget_ < 1 ? 4 : laneTarget_;
  // The target includes the main connection, while `have` counts extra lanes only. With a target
  // of 4 and none open, 3 are missing: one opens alone, then two open in parallel.
  int missing = target - 1 - static_cast<int>(have);
  std::vector<afcConn> opened;
  if (missing <= 0) return opened;

  // The first lane opens alone, so a phone that refuses extra connections
  // costs one attempt only.
  auto first = openAFCConn();
  if (!first) {
    Debugf("AFC parallel stat: only {} extra lanes opened: {}", have, first.error());
    return opened;
  }
  opened.push_back(*first);

  if (missing > 1) {
    // Declared before `tasks`, so the threads are joined before the mutex they lock is destroyed.
    std::mutex mu;  // guards opened while the openers run
    std::vector<std::jthread> tasks;
    for (int i = 1; i < missing; ++i) {
      tasks.push_back(spawnTask("afc stat lane", [&] {
        auto lane = openAFCConn();
        std::lock_guard lk(mu);
        if (!lane) {
          Debugf("AFC parallel stat: one extra lane failed: {}", lane.error());
          return;
        }
        opened.push_back(*lane);
      }));
    }
  }  // every opener has ended here
  return opened;
}

void afcSession::addStatLane(afcConn lane) {
  std::lock_guard lk(lanesMu_);
  lanes_.push_back(std::move(lane));
}

// Counts the openings statLanes began, failed ones included; lanes added through addStatLane do
// not change it.
int afcSession::laneOpenings() {
  std::lock_guard lk(lanesMu_);
  return lanesRefills_;
}

// Leaves out the main connection, which statLanes puts in front.
size_t afcSession::extraLaneCount() {
  std::lock_guard lk(lanesMu_);
  return lanes_.size();
}

// ---- bulk connection ----

void afcSession::setBulk(afcConn bulk) {
  std::lock_guard lk(bulkMu_);
  bulk_ = std::move(bulk);
  // Starts the retry interval at once, so a bulk connection that dies early, or a null one, is not
  // reopened until the interval has passed.
  bulkRetryAt_ = clock_.now();
}

// Only reports the state. While this is true, bulkConn may still return null because the retry
// interval is running.
bool afcSession::bulkNeedsReplace() {
  std::lock_guard lk(bulkMu_);
  return !bulk_ || bulk_->dead();
}

afcConn afcSession::bulkConn() {
  {
    std::lock_guard lk(bulkMu_);
    if (closed_) return nullptr;
    if (bulk_ && !bulk_->dead()) return bulk_;
    if (bulkRetryAt_ && clock_.now() - *bulkRetryAt_ < kBulkRetryInterval) return nullptr;
    // Set before the attempt and under the lock, so callers arriving meanwhile get null instead of
    // opening a second connection, and a failed attempt also waits out the interval.
    bulkRetryAt_ = clock_.now();
  }
  auto fresh = openAFCConn();
  if (!fresh) {
    Debugf("AFC: the bulk connection is unusable and cannot be reopened ({}); bulk work goes to the metadata plane",
           fresh.error());
    return nullptr;
  }
  afcConn c = *fresh;
  // Chunk size and timeout are set before the connection is stored in bulk_, so no other caller
  // can pick it up without them.
  c->setReadChunk(kBulkReadChunk);
  c->setReadTimeout(kBulkReadTimeout);
  afcConn old;
  bool closed;
  {
    std::lock_guard lk(bulkMu_);
    // The lock was released during the opening, so the session may have closed since the first
    // check. Nobody else knows the new connection then, and it has to be closed here.
    closed = closed_;
    if (!closed) old = std::exchange(bulk_, c);
  }
  if (closed) {
    c->close();
    return nullptr;
  }
  if (old) old->close();
  Debugf("AFC: the old bulk connection was dead; opened a new one");
  return c;
}

// ---- download lanes ----

std::shared_ptr<afcDownloadPool> afcSession::downloadPool() {
  // The returned copy keeps the pool alive for its user even if setDownloadPool replaces it.
  std::lock_guard lk(poolMu_);
  return dlPool_;
}

void afcSession::setDownloadPool(std::shared_ptr<afcDownloadPool> pool) {
  std::lock_guard lk(poolMu_);
  dlPool_ = std::move(pool);
}

// ---- dual link ----

void afcSession::setDual(std::shared_ptr<afcDevice> aux) {
  if (!aux) return;
  std::shared_ptr<afcDevice> old;
  {
    std::lock_guard lk(dualMu_);
    old = std::exchange(dual_, aux);
    info_.Dual = true;
  }
  if (old) old->Close();
  {
    std::lock_guard lk(poolMu_);
    // A pool that already exists is kept with its lanes; only a session without one gets this
    // single-lane pool.
    if (!dlPool_) {
      // The USB session lends one lane of its own beside the auxiliary lanes.
      std::weak_ptr<afcSession> self = weak_from_this();
      // The session owns the pool and the pool owns this opener, so a strong pointer to the
      // session would form a cycle that keeps both alive. With the weak one, an opener called
      // after the session is gone reports errSessionDown.
      dlPool_ = std::make_shared<afcDownloadPool>(
          1,
          [self]() -> Result<afcConn> {
            auto s = self.lock();
            if (!s) return fail(errSessionDown());
            return s->openAFCConn();
          },
          clock_);
    }
  }
}

std::shared_ptr<afcDevice> afcSession::dualDevice() {
  std::lock_guard lk(dualMu_);
  return dual_;
}

// Whoever takes the pointer out closes the second link; a repeated call finds null and closes
// nothing. dlPool_ stays, so the session can go on lending its own lanes.
void afcSession::dropDual() {
  std::shared_ptr<afcDevice> aux;
  {
    std::lock_guard lk(dualMu_);
    aux = std::exchange(dual_, nullptr);
    info_.Dual = false;
  }
  if (aux) aux->Close();
}

// Looks for a wireless record of the same phone and attaches it as an auxiliary session. It
// reports no error to the caller: whatever fails on the way leaves the USB session working on its
// own.
void attachDualLink(const std::shared_ptr<afcDevice>& session) {
  if (!session || session->session().wireless()) return;
  std::string id = session->session().transport().UDID;
  if (id.empty()) id = session->Info().SerialNumber;
  if (id.empty()) return;
  auto& h = hooks();
  if (!h.listDevicesFast) return;
  auto rows = h.listDevicesFast();
  if (!rows) {
    Debugf("dual link: cannot list devices ({}); staying single-link", rows.error());
    return;
  }
  // Points into `rows`, which has to stay unchanged until the session is opened.
  const DeviceInfo* match = nullptr;
  for (const auto& r : *rows) {
    // Letter case is ignored when comparing identifiers. A record with no PnPID is passed over
    // because that is the value the session is opened by.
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
  auto aux = openAFCDevice(match->PnPID, afcSessionMode::dualAux, session->session().finders(),
                           session->session().clock(), session->session().mediaTable());
  if (!aux) {
    Debugf("dual link: wireless aux session unavailable ({}); staying single-link", aux.error());
    return;
  }
  session->session().setDual(*aux);
  Debugf("dual link: attached (USB + Wi-Fi), download concurrency now {}", session->downloadConcurrency());
}

}  // namespace lumen
