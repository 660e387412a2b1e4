// The device scanner: snapshots, fast and full scans, the remembered-address
// dials, publishing, the silent-browse retries and the watch loop.
#include "discovery/devicescan.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "discovery/device.h"
#include "discovery/diagnosis.h"
#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/task.h"

namespace lumen {
namespace {

// Keeps one current snapshot of the phone list, numbered by Rev, and renews it with a fast scan on
// the caller's thread and a full scan in a task. A caller that needs a scan already under way
// waits on that scan's one-shot signal instead of starting a second. Both kinds store their result
// under mu_, fire the signal after releasing it, and then publish to the bus if something changed.
// The full scan also dials remembered addresses and, after a silent browse, arranges a retry. The
// watch loop asks for both scans on kicks and on regular ticks.
std::atomic<bool> discoveryOn{true};

std::mutex dialMu;
// Start time of the last dial for each "UDID@address" key, guarded by dialMu. It lives outside the
// class, so all scanners in the process share the gap between dials.
std::map<std::string, TimePoint> dialTimes;

std::string upperTrim(const std::string& s) {
  std::string t = trimSpace(s);
  // The cast matters: toupper is undefined for negative values, which a plain char above 127 can
  // have.
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }
// Shortens a UDID for log lines: "ABCDEFGH" becomes "CDEFGH", and six characters or fewer stay
// whole.
std::string lastSix(const std::string& s) {
  std::string t = trimSpace(s);
  return t.size() <= 6 ? t : t.substr(t.size() - 6);
}
Duration msSince(Clock& c, TimePoint t) { return std::chrono::round<std::chrono::milliseconds>(c.now() - t); }

// The rows as the API shows them, compared as JSON values: a phone's name
// may hold bytes that are not UTF-8, which the text form cannot carry.
nlohmann::ordered_json rowsJSON(const std::vector<DeviceInfo>& rows) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& r : rows) j.push_back(r);
  return j;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const deviceSnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["rev"] = s.Rev;
  j["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : s.Devices) j["devices"].push_back(d);
  // From here on a key is written only when it has something to say, so a reader must take a
  // missing key as empty or false. The snapshot's time and error are not written at all.
  if (!s.Diagnosis.empty()) j["diagnosis"] = s.Diagnosis;
  if (!s.DiagnosisText.empty()) j["diagnosisText"] = s.DiagnosisText;
  if (s.USBUnregistered) j["usbUnregistered"] = true;
  if (s.Stale) j["stale"] = true;
}

bool setWifiDiscovery(bool on) {
  // The exchange makes the test and the change one step, so of two callers switching to the same
  // value at once, only one gets true.
  bool was = discoveryOn.exchange(on);
  if (was == on) return false;
  Debugf("wifi: discovery switched {}", on ? "on" : "off");
  return true;
}

bool wifiDiscoveryOn() { return discoveryOn.load(); }

// A flag, not a counter: several kicks before the next wait count as one.
void scanKicks::kick() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

// Consumes the pending kick and tells whether there was one. A kick already pending is reported
// even if the context has ended or the time has passed.
bool scanKicks::wait(const Context& ctx, TimePoint until, Clock& clock) {
  std::unique_lock lk(mu_);
  while (!pending_ && !ctx.done() && clock.now() < until) {
    // The end of a context does not notify this condition variable, so the wait is cut into slices
    // of at most 50 ms to notice it.
    cv_.wait_for(lk, std::min<Duration>(clock.realWait(until), std::chrono::milliseconds(50)));
  }
  bool took = pending_;
  pending_ = false;
  return took;
}

void scanKicks::drain() {
  std::lock_guard lk(mu_);
  pending_ = false;
}

// Stays fired for good, so a waiter that comes late returns at once.
void deviceScanner::signal::fire() {
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
}

// False means the context ended first. The 20 ms slices are there to notice that, since only
// fire() notifies.
bool deviceScanner::signal::wait(const Context& ctx) {
  std::unique_lock lk(mu);
  while (!done && !ctx.done()) cv.wait_for(lk, std::chrono::milliseconds(20));
  return done;
}

deviceScanner::deviceScanner(publishFn bus, rememberedFn remembered, rememberFn remember, Clock& clock)
    : bus_(std::move(bus)),
      remembered_(std::move(remembered)),
      remember_(std::move(remember)),
      clock_(clock),
      steadyBase_(clock.now()),
      wallBase_(std::chrono::system_clock::now()),
      life_(Context::withCancel(Context::background())) {}

// The order matters: cancelling ends the delay of a waiting browse retry, and the join then waits
// for tasks that still use this object's members.
deviceScanner::~deviceScanner() {
  life_.cancel();
  tasks_.join();
}

// Converts through the pair of clock readings taken in the constructor. If the wall reading was
// 12:00:00, a time 90 s past the steady base gives 12:01:30, even if the system clock was changed
// in between.
std::chrono::system_clock::time_point deviceScanner::wallOf(TimePoint t) const {
  return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steadyBase_);
}

// Rev 0 means no scan has succeeded yet; the snapshot may then still carry the error of a failed
// one.
std::pair<deviceSnapshot, bool> deviceScanner::Cached() {
  std::lock_guard lk(mu_);
  return {cur_, cur_.Rev != 0};
}

int deviceScanner::wifiMissStreak() {
  std::lock_guard lk(mu_);
  return wifiMissStreak_;
}

bool deviceScanner::wifiRetryPending() {
  std::lock_guard lk(mu_);
  return wifiRetryPending_;
}

uint64_t deviceScanner::stateChanges() {
  std::lock_guard lk(mu_);
  return stateChanges_;
}

// Pass the number read earlier from stateChanges(): a change that falls between the two calls then
// ends the wait at once instead of being missed.
bool deviceScanner::waitStateChange(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return stateChanged_.wait_for(lk, timeout, [&] { return stateChanges_ != seen; });
}

// The caller must hold mu_.
void deviceScanner::noteStateChangeLocked() {
  stateChanges_++;
  stateChanged_.notify_all();
}

// Answers from the cache when allowed, otherwise runs a fast scan or joins the running one. If
// that fails, an older snapshot is returned marked stale, and without one the caller waits for a
// full scan.
Result<deviceSnapshot> deviceScanner::snapshot(const Context& ctx, bool force, bool full) {
  deviceSnapshot old;
  std::shared_ptr<signal> waitOn;
  bool scanner = false;
  {
    std::lock_guard lk(mu_);
    old = cur_;
    bool fresh = old.Rev != 0 && clock_.now() - old.at < kSnapshotFresh;
    // Force skips only this freshness test; a forced call still joins a fast scan that is under
    // way.
    if (!force && fresh) return old;
    if (fasting_) {
      waitOn = fasting_;
    } else {
      fasting_ = std::make_shared<signal>();
      scanner = true;
    }
  }
  Result<deviceSnapshot> got = fail(newError("no scan"));
  if (!scanner) {
    bool fired = waitOn->wait(ctx);
    deviceSnapshot copy;
    {
      std::lock_guard lk(mu_);
      copy = cur_;
    }
    // The wait was cut short and there is no earlier snapshot to offer. With one, the caller gets
    // it even though the scan goes on.
    if (!fired && copy.Rev == 0) return fail(copy.err ? copy.err : ctx.err());
    if (copy.Rev == 0 && copy.err) {
      got = fail(copy.err);
    } else {
      got = copy;
    }
  } else {
    got = runFast(old);
    // Started whether or not the fast scan succeeded. The first snapshot asks for it regardless of
    // the full argument.
    if (full || old.Rev == 0) startFullScan();
  }
  if (got) return got;
  // Joins the full scan started above if it is still running.
  if (old.Rev == 0) return fullScan(ctx);
  // Marks only this caller's copy; the shared snapshot is unchanged.
  old.Stale = true;
  return old;
}

Result<deviceSnapshot> deviceScanner::runFast(const deviceSnapshot& old) {
  TimePoint start = clock_.now();
  auto& h = hooks();
  Result<std::vector<DeviceInfo>> rows =
      h.listDevicesFast ? h.listDevicesFast() : Result<std::vector<DeviceInfo>>(fail(hookMissing("listDevicesFast")));
  deviceSnapshot built, prev;
  std::shared_ptr<signal> sig;
  {
    std::lock_guard lk(mu_);
    prev = cur_;
    if (rows) {
      // Merged with cur_ as it is now, not with the snapshot from before the listing, because a
      // full scan may have stored a newer one meanwhile. The false says that no browse took place.
      built = buildDeviceSnapshot(keepWifiDevices(cur_.Devices, std::move(*rows), false), Error());
      built.Rev = cur_.Rev + 1;
      cur_ = built;
    } else {
      built = buildDeviceSnapshot({}, rows.error());
      // A failure is stored only while there is no good snapshot, so that waiting callers can find
      // the error; later failures leave the last good list in place.
      if (cur_.Rev == 0) cur_ = built;
    }
    // Cleared in the same locked step that stores the result, so whoever sees no running scan also
    // sees its outcome.
    sig = std::exchange(fasting_, nullptr);
  }
  sig->fire();
  if (!rows) {
    Debugf("fast device scan failed after {}: {}", formatDuration(msSince(clock_, start)), rows.error());
    return fail(rows.error());
  }
  Debugf("fast device scan: {} device(s) in {} (rev {})", built.Devices.size(), formatDuration(msSince(clock_, start)),
         built.Rev);
  // Must stay outside the locked block, because publish takes mu_ itself.
  publish(prev, built);
  (void)old;
  return built;
}

// The caller must hold mu_, which makes the check and the start one step, so two callers cannot
// both start a scan.
std::shared_ptr<deviceScanner::signal> deviceScanner::startFullScanLocked() {
  if (inflight_) return inflight_;
  inflight_ = std::make_shared<signal>();
  noteStateChangeLocked();
  auto sig = inflight_;
  tasks_.spawn("device full scan", [this, sig] { scanFull(sig); });
  return sig;
}

void deviceScanner::startFullScan() {
  std::lock_guard lk(mu_);
  startFullScanLocked();
}

bool deviceScanner::fullScanInflight() {
  std::lock_guard lk(mu_);
  return inflight_ != nullptr;
}

// For a change that the running scan may have been too early to see. One flag holds the request,
// so five calls during one scan lead to one further scan.
void deviceScanner::rerunAfterInflight() {
  std::lock_guard lk(mu_);
  if (inflight_) {
    rerun_ = true;
    Debugf("device scan: a full scan is already running; queuing another one after it");
    return;
  }
  startFullScanLocked();
}

Result<deviceSnapshot> deviceScanner::fullScan(const Context& ctx) {
  std::shared_ptr<signal> sig;
  {
    std::lock_guard lk(mu_);
    sig = startFullScanLocked();
  }
  // The result is not needed: the state read below tells success, failure and an early end apart.
  // If the context ended early, an older snapshot is still returned.
  sig->wait(ctx);
  std::lock_guard lk(mu_);
  if (cur_.Rev == 0 && cur_.err) return fail(cur_.err);
  if (cur_.Rev == 0 && ctx.done()) return fail(ctx.err());
  return cur_;
}

void deviceScanner::scanFull(std::shared_ptr<signal> sig) {
  TimePoint start = clock_.now();
  auto before = wifiLastBrowse();
  auto& h = hooks();
  Result<deviceRowsHeard> listed =
      h.listDevicesFull ? h.listDevicesFull() : Result<deviceRowsHeard>(fail(hookMissing("listDevicesFull")));
  // The listing does not report whether it browsed, so this is derived from the last-browse mark
  // having moved.
  bool browsed = wifiLastBrowse() != before;
  Debugf("device scan: usbmux + bonjour stage took {}", formatDuration(msSince(clock_, start)));
  std::vector<DeviceInfo> rows;
  bool nothingHeard = false;
  if (listed) {
    TimePoint dialStart = clock_.now();
    rows = addRememberedWifi(std::move(listed->first));
    nothingHeard = listed->second;
    Debugf("device scan: remembered-address dialing took {}", formatDuration(msSince(clock_, dialStart)));
    if (remember_) {
      for (const auto& r : rows) {
        // Only rows with both an address and a serial number can be remembered, since a later dial
        // needs the one and checks the other.
        if (!r.WifiAddr.empty() && !r.SerialNumber.empty()) remember_(r.SerialNumber, r.DisplayName(), r.WifiAddr);
      }
    }
  }
  deviceSnapshot built, prev;
  std::shared_ptr<signal> next;
  {
    std::lock_guard lk(mu_);
    prev = cur_;
    if (listed) {
      built = buildDeviceSnapshot(keepWifiDevices(cur_.Devices, std::move(rows), browsed), Error());
      built.Rev = cur_.Rev + 1;
      cur_ = built;
    } else {
      built = buildDeviceSnapshot({}, listed.error());
      if (cur_.Rev == 0) cur_ = built;
    }
    inflight_.reset();
    if (rerun_) {
      rerun_ = false;
      next = std::make_shared<signal>();
      // The rerun takes the slot before the lock is released, so no other caller can start a scan
      // in between and fullScanInflight() does not drop to false.
      inflight_ = next;
    }
    noteStateChangeLocked();
  }
  // Callers who waited on this scan are released now; they do not wait for the rerun, which has
  // its own signal.
  sig->fire();
  if (next) {
    Debugf("device scan: a rerun was queued while this scan ran; starting it now");
    tasks_.spawn("device full scan", [this, next] { scanFull(next); });
  }
  if (!listed) {
    Debugf("device scan failed after {}: {}", formatDuration(msSince(clock_, start)), listed.error());
    return;
  }
  Debugf("device scan: {} device(s) in {} (rev {})", built.Devices.size(), formatDuration(msSince(clock_, start)),
         built.Rev);
  publish(prev, built);
  noteWifiMiss(browsed, nothingHeard);
}

// Both scans call this with mu_ held, so nothing called from here may take that lock. A diagnosis
// is added only when the listing worked and found no rows.
deviceSnapshot deviceScanner::buildDeviceSnapshot(std::vector<DeviceInfo> rows, Error err) {
  deviceSnapshot s;
  s.at = clock_.now();
  s.err = err;
  if (!err) {
    if (rows.empty()) {
      for (const auto& d : deviceDiagnosis()) {
        s.Diagnosis.push_back(d.code);
        s.DiagnosisText.push_back(d.text);
      }
    }
    s.USBUnregistered = usbUnregistered(rows);
  }
  s.Devices = std::move(rows);
  return s;
}

void deviceScanner::publish(const deviceSnapshot& old, const deviceSnapshot& now) {
  if (!bus_) return;
  // With no earlier snapshot the comparison is skipped, so even an empty first list is sent.
  bool first = old.Rev == 0;
  if (!first && rowsJSON(old.Devices) == rowsJSON(now.Devices) && old.Diagnosis == now.Diagnosis &&
      old.DiagnosisText == now.DiagnosisText && old.USBUnregistered == now.USBUnregistered) {
    return;
  }
  int64_t current;
  {
    std::lock_guard lk(mu_);
    current = cur_.Rev;
  }
  // Another scan may have stored its result since this one was built: with cur_ at rev 6, rev 5 is
  // not sent.
  if (now.Rev != current) {
    Debugf("device scan: dropping an out-of-order publish (rev {}; current is {})", now.Rev, current);
    return;
  }
  // Called without mu_ held, so a receiver may call back into the scanner.
  bus_("devices", now);
}

// Counts browses in a row that heard nothing. The first and second each arrange one retry, the
// third only logs, and a browse that hears something sets the count back to 0. A scan that did not
// browse changes nothing.
void deviceScanner::noteWifiMiss(bool browsed, bool nothingHeard) {
  if (!browsed) return;
  std::lock_guard lk(mu_);
  noteStateChangeLocked();
  if (!nothingHeard) {
    wifiMissStreak_ = 0;
    return;
  }
  wifiMissStreak_++;
  if (wifiMissStreak_ <= 2 && !wifiRetryPending_) {
    wifiRetryPending_ = true;
    Debugf("wifi: nothing heard (try {}); listening again in {}", wifiMissStreak_, formatDuration(kSilentRetryDelay));
    Context life = life_;
    tasks_.spawn("wifi browse retry", [this, life] {
      Context timer = Context::withTimeout(life, kSilentRetryDelay, clock_);
      timer.wait();
      // The timer ends after the delay or when the destructor cancels life_; in the second case no
      // new scan may start.
      if (life.done()) return;
      {
        std::lock_guard lk2(mu_);
        // Cleared before the new scan starts, so that another silent result can arrange the next
        // retry.
        wifiRetryPending_ = false;
        noteStateChangeLocked();
      }
      forgetWifiCache();
      clearWifiLastBrowse();
      startFullScan();
    });
    return;
  }
  Debugf("wifi: still nothing after {} tries; leaving it to the idle rescan", wifiMissStreak_);
}

// Dials the remembered phones that the listing did not show and appends those that answer with the
// right UDID.
std::vector<DeviceInfo> deviceScanner::addRememberedWifi(std::vector<DeviceInfo> rows) {
  if (!remembered_) return rows;
  auto entries = remembered_();
  if (entries.empty()) return rows;
  std::vector<std::string> serials, addrs;
  for (const auto& r : rows) {
    // Only wireless rows count here, so a phone seen on its cable alone can still be dialed.
    if (r.Wifi || r.PnPID.starts_with("wifi:")) serials.push_back(upperTrim(r.SerialNumber));
    if (!r.WifiAddr.empty()) addrs.push_back(r.WifiAddr);
  }
  TimePoint began = clock_.now();
  std::vector<wifiAddress> due;
  for (const auto& e : entries) {
    if (std::find(serials.begin(), serials.end(), upperTrim(e.udid)) != serials.end() ||
        std::find(addrs.begin(), addrs.end(), e.addr) != addrs.end()) {
      continue;
    }
    // The address is part of the key, so a phone remembered under a new address is dialed without
    // waiting out the gap of the old one.
    std::string key = upperTrim(e.udid) + "@" + e.addr;
    std::lock_guard lk(dialMu);
    auto it = dialTimes.find(key);
    if (it != dialTimes.end() && began - it->second < kRememberedDialGap) {
      Debugf("wifi: {} was not heard this round, but it was dialed less than {} ago; waiting", e.addr,
             formatDuration(kRememberedDialGap));
      continue;
    }
    // Set before the dial, so an attempt that gets no answer also starts the gap.
    dialTimes[key] = began;
    due.push_back(e);
  }
  std::vector<std::optional<usbmuxDevice>> answers(due.size());
  {
    // The threads join when this block ends, so every answer is in before the loop below reads
    // them. Each writes only its own slot, which is why there is no lock.
    std::vector<std::jthread> dials;
    auto probe = hooks().probeWifiAddr;
    for (size_t i = 0; i < due.size(); i++) {
      // The task needs its own probe: the local one is declared after dials and so is destroyed
      // before the threads are joined. The index is copied because the loop goes on changing it.
      dials.push_back(spawnTask("remembered dial", [&, i, probe] {
        if (!probe) return;
        auto r = probe(due[i].addr);
        if (r && *r) answers[i] = **r;
      }));
    }
  }
  std::vector<usbmuxDevice> back;
  for (size_t i = 0; i < due.size(); i++) {
    const auto& e = due[i];
    if (!answers[i]) {
      Debugf("wifi: the remembered address {} did not answer; skipping it this round", e.addr);
      continue;
    }
    usbmuxDevice d = *answers[i];
    std::string got = trimSpace(d.UDID);
    // The address may by now belong to another phone, so an answer counts only if its UDID matches
    // the remembered one; an empty UDID is refused.
    if (got.empty() || !equalFold(got, trimSpace(e.udid))) {
      Debugf("wifi: {} answered as {}, not the remembered {}; not using it", e.addr, quote(lastSix(got)),
             quote(lastSix(e.udid)));
      continue;
    }
    if (d.Addr.empty()) d.Addr = e.addr;
    d.WifiLastSeen = wallOf(began);
    back.push_back(std::move(d));
  }
  if (back.empty()) return rows;
  for (auto& r : deviceInfos(back)) rows.push_back(std::move(r));
  Debugf("wifi: {} remembered device(s) came back by dialing their address", back.size());
  // The appended rows were numbered from 1 on their own: two rows plus one returning phone read 1,
  // 2, 1 before this and 1, 2, 3 after.
  for (size_t i = 0; i < rows.size(); i++) rows[i].Index = static_cast<int>(i + 1);
  return rows;
}

void deviceScanner::Watch(const Context& ctx, scanKicks& kicks, const std::function<bool()>& gate) {
  Watch(
      ctx, [&](const Context& c, TimePoint until) { return kicks.wait(c, until, clock_); }, [&] { kicks.drain(); },
      gate);
}

// Kicks and ticks lead to the same scan, but a kick first waits a short delay to gather others,
// and only ticks ask the gate.
void deviceScanner::Watch(const Context& ctx, const std::function<bool(const Context&, TimePoint)>& waitKick,
                          const std::function<void()>& drainKicks, const std::function<bool()>& gate) {
  TimePoint nextTick = clock_.now() + kWatchTick;
  while (!ctx.done()) {
    bool kicked = waitKick(ctx, nextTick);
    if (ctx.done()) return;
    if (kicked) {
      Context settle = Context::withTimeout(ctx, kWatchKickDelay, clock_);
      settle.wait();
      if (ctx.done()) return;
      // The kicks gathered during the delay are covered by the scan that follows. One that arrives
      // during the scan stays pending and leads to another.
      drainKicks();
    } else {
      // The wait may return early without a kick; the loop then goes back to waiting for the same
      // tick.
      if (clock_.now() < nextTick) continue;
      nextTick = clock_.now() + kWatchTick;
      if (gate && !gate()) continue;
    }
    // Limits how long snapshot() waits on a signal. The full scan is a task that does not receive
    // this context, so it runs on past the limit.
    Context scan = Context::withTimeout(ctx, kWatchScanLimit, clock_);
    (void)snapshot(scan, true, true);
    scan.cancel();
  }
}

void deviceScanner::forgetWifiDirectAddr(const std::string& udidIn) {
  std::string udid = trimSpace(udidIn);
  if (udid.empty()) return;
  std::string sel = "udid:" + udid;
  deviceSnapshot prev, now;
  {
    std::lock_guard lk(mu_);
    {
      // Taken while mu_ is held; code that needs both locks must take them in this order, or two
      // threads could block each other.
      std::lock_guard lk2(wifiSeenMu_);
      for (auto& [key, row] : wifiKnown_) {
        if (!equalFold(trimSpace(row.SerialNumber), udid)) continue;
        wifiAddrOf_.erase(key);
        if (!row.WifiAddr.empty() || row.PnPID != sel) {
          row.WifiAddr.clear();
          row.PnPID = sel;
        }
      }
    }
    auto rows = cur_.Devices;
    bool changed = false;
    for (auto& r : rows) {
      if (!equalFold(trimSpace(r.SerialNumber), udid)) continue;
      if (!r.WifiAddr.empty() || r.PnPID != sel) {
        r.WifiAddr.clear();
        r.PnPID = sel;
        changed = true;
      }
    }
    // A repeated call finds nothing left to change, so it neither raises Rev nor publishes.
    if (!changed) return;
    prev = cur_;
    cur_.Devices = std::move(rows);
    // The edit counts as a new revision, as a scan's result does, so publish can tell whether it
    // is still the current one.
    cur_.Rev++;
    now = cur_;
  }
  Debugf("wifi: cleared the old direct address for {}, keeping its row", lastSix(udid));
  publish(prev, now);
}

// The key must come already trimmed, as only the stored UDID is trimmed here. The first match
// wins, and letter case does not matter.
std::string deviceScanner::rememberedAddrFor(const std::string& key) {
  if (key.empty() || !remembered_) return "";
  for (const auto& e : remembered_()) {
    if (equalFold(trimSpace(e.udid), key)) return trimSpace(e.addr);
  }
  return "";
}

}  // namespace lumen
