// The device scanner of window mode: it keeps the published device list
// (deviceSnapshot) and builds new ones by a fast scan (the multiplexer's list
// with details and verified address hints; callers wait for it) and a full
// scan (the same plus the network browse and the remembered addresses; a
// background task, one at a time with at most one queued behind it). Both
// pass the rows through Wi-Fi presence tracking, number the snapshot with a
// growing revision and publish it under "devices" when it differs from the
// previous one. It also owns the process-wide switch of network discovery.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/task_group.h"
#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "frame/settings_store.h"
#include "library/device_info.h"

namespace lumen {

inline constexpr Duration kSnapshotFresh = std::chrono::seconds(2);
inline constexpr Duration kWatchTick = std::chrono::seconds(30);
inline constexpr Duration kWatchKickDelay = std::chrono::milliseconds(250);
inline constexpr Duration kWatchScanLimit = std::chrono::seconds(5);
inline constexpr Duration kSilentRetryDelay = std::chrono::seconds(2);
inline constexpr Duration kRememberedDialGap = std::chrono::seconds(60);
inline constexpr Duration kWifiGrace = std::chrono::seconds(60);
inline constexpr Duration kReturnedMark = std::chrono::seconds(60);

struct deviceSnapshot {
  int64_t Rev = 0;
  std::vector<DeviceInfo> Devices;
  std::vector<std::string> Diagnosis;
  std::vector<std::string> DiagnosisText;
  bool USBUnregistered = false;
  bool Stale = false;
  TimePoint at{};  // not written
  Error err;       // not written
};
void to_json(nlohmann::ordered_json& j, const deviceSnapshot& s);

// The process-wide switch of network browsing (on at start).
bool setWifiDiscovery(bool on);
bool wifiDiscoveryOn();

// Kicks for the watch loop: a queue of one; a kick never blocks.
class scanKicks {
 public:
  void kick();
  // Waits until a kick is pending or `until` passes on `clock` or ctx ends;
  // true when a kick was taken (all pending kicks are taken at once).
  bool wait(const Context& ctx, TimePoint until, Clock& clock);
  void drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class deviceScanner {
 public:
  using publishFn = std::function<void(const std::string& topic, const deviceSnapshot& snap)>;
  using rememberedFn = std::function<std::vector<wifiAddress>()>;
  using rememberFn = std::function<void(const std::string& udid, const std::string& name, const std::string& addr)>;

  deviceScanner(publishFn bus, rememberedFn remembered, rememberFn remember, Clock& clock = systemClock());
  ~deviceScanner();
  deviceScanner(const deviceScanner&) = delete;
  deviceScanner& operator=(const deviceScanner&) = delete;

  std::pair<deviceSnapshot, bool> Cached();
  Result<deviceSnapshot> Snapshot(const Context& ctx) { return snapshot(ctx, false, true); }
  Result<deviceSnapshot> SnapshotLatest(const Context& ctx) { return snapshot(ctx, true, true); }
  Result<deviceSnapshot> SnapshotFast(const Context& ctx) { return snapshot(ctx, true, false); }
  void Refresh(const Context& ctx) { (void)snapshot(ctx, true, true); }
  Result<deviceSnapshot> snapshot(const Context& ctx, bool force, bool full);

  bool fullScanInflight();
  void startFullScan();
  void rerunAfterInflight();
  Result<deviceSnapshot> fullScan(const Context& ctx);
  // Runs until ctx ends: a forced full snapshot every 30 s while `gate`
  // answers true (or there is no gate), and 250 ms after kicks.
  void Watch(const Context& ctx, scanKicks& kicks, const std::function<bool()>& gate);
  // The same over any kick source: `waitKick` waits until a kick or `until`
  // (on the scanner's clock) and says whether it took one; `drainKicks`
  // takes the ones that came meanwhile.
  void Watch(const Context& ctx, const std::function<bool(const Context&, TimePoint)>& waitKick,
             const std::function<void()>& drainKicks, const std::function<bool()>& gate);
  Clock& clock() const { return clock_; }
  void forgetWifiDirectAddr(const std::string& udid);
  std::string rememberedAddrFor(const std::string& key);

  // Presence tracking over one scan's rows (the caller holds mu_).
  std::vector<DeviceInfo> keepWifiDevices(const std::vector<DeviceInfo>& prev, std::vector<DeviceInfo> rows, bool heard);
  // Dials remembered addresses the scan did not hear.
  std::vector<DeviceInfo> addRememberedWifi(std::vector<DeviceInfo> rows);
  void noteWifiMiss(bool browsed, bool nothingHeard);

  // Presence state for tests.
  int wifiMissStreak();
  bool wifiRetryPending();
  // A count of state changes (a full scan starting or ending, the Wi-Fi miss
  // streak or its retry changing), so a test can wake on the change instead
  // of looking again and again. waitStateChange blocks, in real time and at
  // most `timeout`, until the count differs from `seen`; false on time-out.
  uint64_t stateChanges();
  bool waitStateChange(uint64_t seen, std::chrono::milliseconds timeout);

  // The wall time of a point on the scanner's clock.
  std::chrono::system_clock::time_point wallOf(TimePoint t) const;

 private:
  struct signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void fire();
    // True when fired; false when ctx ended first.
    bool wait(const Context& ctx);
  };

  Result<deviceSnapshot> runFast(const deviceSnapshot& old);
  void scanFull(std::shared_ptr<signal> sig);
  deviceSnapshot buildDeviceSnapshot(std::vector<DeviceInfo> rows, Error err);
  void publish(const deviceSnapshot& old, const deviceSnapshot& now);
  std::shared_ptr<signal> startFullScanLocked();
  // Counts a change of the state above (the caller holds mu_).
  void noteStateChangeLocked();

  publishFn bus_;
  rememberedFn remembered_;
  rememberFn remember_;
  Clock& clock_;
  TimePoint steadyBase_;
  std::chrono::system_clock::time_point wallBase_;
  Context life_;

  std::mutex mu_;
  deviceSnapshot cur_;
  std::shared_ptr<signal> fasting_;
  std::shared_ptr<signal> inflight_;
  bool rerun_ = false;
  bool wifiRetryPending_ = false;
  int wifiMissStreak_ = 0;
  uint64_t stateChanges_ = 0;
  std::condition_variable stateChanged_;

  std::mutex wifiSeenMu_;
  std::map<std::string, TimePoint> wifiSeenAt_;
  std::map<std::string, std::string> wifiAddrOf_;
  std::map<std::string, DeviceInfo> wifiKnown_;
  std::map<std::string, bool> wifiGone_;
  std::map<std::string, TimePoint> wifiReturnedAt_;

  // Declared last: destroyed (joined) first, while everything above lives.
  taskGroup tasks_;
};

// The row keys of presence tracking.
std::string wifiDeviceKey(const DeviceInfo& r);
std::string wifiIdentityKey(const DeviceInfo& r);

}  // namespace lumen
