// The device scanner with fake list operations and a fake clock: caching,
// revisions and publishing, stale and failed scans, the queued rerun, the
// silent-browse retries, kicks, remembered-address dials, clearing a direct
// address, and Wi-Fi presence tracking.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/devicescan.h"
#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"
#include "protocol/usbmux.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;

// Builds the row of a phone on a cable. The index also goes into PnPID, so usbRow("B", 2) carries
// "usbmux:2" and the friendly name "Cable B". Equal arguments give equal rows, which the
// publishing tests rely on.
DeviceInfo usbRow(const std::string& serial, int index = 1) {
  DeviceInfo r;
  r.Index = index;
  r.Name = "Apple iPhone";
  r.FriendlyName = "Cable " + serial;
  r.SerialNumber = serial;
  r.PnPID = "usbmux:" + std::to_string(index);
  return r;
}

// Builds the row of a phone on the network. Without an address it takes the shape of a multiplexer
// entry with PnPID "usbmux:9"; with one, PnPID is "wifi:" plus the address. Rows that keep the
// default name and model differ just by serial and address.
DeviceInfo wifiRow(const std::string& serial, const std::string& addr, const std::string& name = "Anna",
                   const std::string& model = "iPhone14,2") {
  DeviceInfo r;
  r.Index = 1;
  r.Name = "Apple iPhone";
  r.FriendlyName = name;
  r.Model = model;
  r.SerialNumber = serial;
  r.Wifi = true;
  r.WifiAddr = addr;
  r.PnPID = addr.empty() ? "usbmux:9" : "wifi:" + addr;
  return r;
}

// Waits (bounded) for a condition that the scanner's background tasks make
// true, looking again each time the scanner's state changes.
template <typename F>
bool eventually(deviceScanner& sc, F f) {
  // Real time, not the fixture's fake clock: the background tasks run on real threads, while the
  // fake clock stands still until a test advances it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // The counter is read before the condition is checked. A change that lands between the check
    // and the wait then makes the counter differ from seen, so the wait does not miss it.
    const uint64_t seen = sc.stateChanges();
    if (f()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !sc.waitStateChange(seen, left)) return f();
  }
}

// Shares its fields between the test and the scanner's background tasks. mu guards the row lists,
// the flags and the recorded calls; the two call counters are atomic and are read without it. The
// fake operations and callbacks lock mu themselves, and it is not recursive, so a test must
// release it before calling a scanner method that lists or publishes.
struct scannerFixture : ::testing::Test {
  fakeClock clock;
  std::mutex mu;
  std::vector<DeviceInfo> fastRows{usbRow("A")}, fullRows{usbRow("A")};
  bool fastFails = false, fullFails = false, fullBrowses = false, fullHeard = true;
  std::atomic<int> fastCalls{0}, fullCalls{0};
  std::vector<deviceSnapshot> published;
  std::vector<wifiAddress> remembered;
  std::vector<std::string> rememberCalls;
  std::unique_ptr<deviceScanner> sc;

  // The hooks and the time of the last browse outlive a single test, so both are reset before the
  // fakes go in. The fakes are in place before the scanner exists, so no scan can reach another
  // list operation.
  void SetUp() override {
    resetBackendHooks();
    clearWifiLastBrowse();
    auto& h = hooks();
    h.listDevicesFast = [this]() -> Result<std::vector<DeviceInfo>> {
      // Counted before the failure check, so failed scans count as well.
      fastCalls++;
      std::lock_guard lk(mu);
      if (fastFails) return fail(newError("fast list failed"));
      return fastRows;
    };
    h.listDevicesFull = [this]() -> Result<deviceRowsHeard> {
      fullCalls++;
      std::lock_guard lk(mu);
      // The browse is noted inside the list operation, before a possible failure, so the scanner
      // finds it when it judges the outcome of this scan.
      if (fullBrowses) noteWifiBrowseNow();
      if (fullFails) return fail(newError("full list failed"));
      // The second value is the opposite of fullHeard: true means that the browse heard nothing.
      return deviceRowsHeard{fullRows, !fullHeard};
    };
    sc = std::make_unique<deviceScanner>(
        [this](const std::string& topic, const deviceSnapshot& s) {
          EXPECT_EQ(topic, "devices");
          std::lock_guard lk(mu);
          published.push_back(s);
        },
        [this] {
          std::lock_guard lk(mu);
          return remembered;
        },
        [this](const std::string& udid, const std::string&, const std::string& addr) {
          std::lock_guard lk(mu);
          rememberCalls.push_back(udid + "@" + addr);
        },
        clock);
  }
  void TearDown() override {
    // The scanner goes first: destroying it joins its tasks, which call the hooks and the
    // callbacks that use this fixture.
    sc.reset();
    resetBackendHooks();
  }
  Context ctx() { return Context::withTimeout(Context::background(), 10s); }
  // Waits for the full scan that a fast scan may have started in the background. Without this its
  // new revision could arrive in the middle of a test's own counting. A failed ASSERT here leaves
  // just this helper; the calling test goes on.
  void settle() { ASSERT_TRUE(eventually(*sc, [&] { return !sc->fullScanInflight(); })); }
};

// The snapshot's age is measured on the fake clock. At 1 s the cached one is returned and no list
// operation runs; at 1 + 1.5 = 2.5 s it is past the two seconds, so one more fast scan builds a
// newer revision.
TEST_F(scannerFixture, SecondSnapshotWithinTwoSecondsIsTheCachedOne) {
  auto first = sc->Snapshot(ctx());
  ASSERT_TRUE(first);
  settle();
  // Read after settling, because the background full scan has raised the revision beyond the one
  // in first.
  auto [cached, built] = sc->Cached();
  ASSERT_TRUE(built);
  int fast = fastCalls;
  clock.advance(1s);
  auto second = sc->Snapshot(ctx());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Rev, cached.Rev);
  EXPECT_EQ(fastCalls, fast);
  clock.advance(1500ms);
  auto third = sc->Snapshot(ctx());
  ASSERT_TRUE(third);
  EXPECT_GT(third->Rev, cached.Rev);
  EXPECT_EQ(fastCalls, fast + 1);
  settle();
}

// Revisions count scans, publications count changes. Starting from rev, the equal scan makes rev +
// 1 without publishing, and the scan with the added row makes rev + 2, so subscribers see a gap in
// the numbers.
TEST_F(scannerFixture, EqualRowsRaiseTheRevisionButPublishNothing) {
  ASSERT_TRUE(sc->SnapshotFast(ctx()));
  settle();  // the first fast scan also starts a full one (nothing was built before)
  size_t before;
  int64_t rev;
  {
    std::lock_guard lk(mu);
    before = published.size();
    EXPECT_EQ(before, 1u) << "the first snapshot is published, the equal full one is not";
  }
  rev = sc->Cached().first.Rev;
  ASSERT_TRUE(sc->SnapshotFast(ctx()));
  EXPECT_EQ(sc->Cached().first.Rev, rev + 1);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(published.size(), before);
    fastRows.push_back(usbRow("B", 2));
  }
  auto changed = sc->SnapshotFast(ctx());
  ASSERT_TRUE(changed);
  // No wait is needed before looking: the fast scan has published by the time it returns.
  std::lock_guard lk(mu);
  ASSERT_EQ(published.size(), before + 1);
  EXPECT_EQ(published.back().Rev, rev + 2);
  EXPECT_EQ(published.back().Devices.size(), 2u);
}

// A failed scan builds nothing, so the revision stays the same. The stale mark goes on the copy
// handed out, and the cached snapshot stays unmarked for later callers.
TEST_F(scannerFixture, FailedFastScanGivesTheOlderSnapshotMarkedStale) {
  ASSERT_TRUE(sc->SnapshotFast(ctx()));
  settle();
  auto rev = sc->Cached().first.Rev;
  {
    std::lock_guard lk(mu);
    fastFails = true;
  }
  auto r = sc->SnapshotFast(ctx());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Stale);
  EXPECT_EQ(r->Rev, rev);
  EXPECT_FALSE(sc->Cached().first.Stale) << "only the returned copy is marked";
}

TEST_F(scannerFixture, FailureBeforeAnythingWasBuiltIsAnError) {
  {
    std::lock_guard lk(mu);
    // Both lists fail, so neither the fast scan nor a full one can supply a first snapshot to fall
    // back on.
    fastFails = fullFails = true;
  }
  auto r = sc->Snapshot(ctx());
  ASSERT_FALSE(r);
  // The text matches the messages of both fakes, so the test does not depend on which of the two
  // failures is reported.
  EXPECT_NE(r.error().text().find("list failed"), std::string::npos);
  EXPECT_EQ(sc->Cached().second, false);
}

TEST_F(scannerFixture, EmptyListCarriesTheDiagnosis) {
  {
    std::lock_guard lk(mu);
    fastRows.clear();
    fullRows.clear();
  }
  auto r = sc->SnapshotFast(ctx());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Devices.empty());
  EXPECT_FALSE(r->Diagnosis.empty());
  // The diagnosis and its texts run in parallel, one text for each entry.
  EXPECT_EQ(r->Diagnosis.size(), r->DiagnosisText.size());
  nlohmann::ordered_json j = *r;
  // In JSON an empty list is still an array, not null, and the stale key is left out while the
  // snapshot is fresh.
  EXPECT_TRUE(j["devices"].is_array());
  EXPECT_FALSE(j.contains("stale"));
  settle();
}

TEST_F(scannerFixture, ManyRerunRequestsDuringOneScanGiveOneMoreScan) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  // This fake replaces the fixture's and uses locals of the test by reference, so the scanner must
  // be closed before they go out of scope. The count is raised under gateMu and announced, which
  // lets the test know that the scan is held. Once open is true, later scans pass straight
  // through.
  hooks().listDevicesFull = [&]() -> Result<deviceRowsHeard> {
    std::unique_lock lk(gateMu);
    fullCalls++;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return open; });
    return deviceRowsHeard{{usbRow("A")}, false};
  };
  sc->startFullScan();
  {
    // The first scan is inside the list operation, held there.
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, 10s, [&] { return fullCalls == 1; }));
  }
  // Three requests during the held scan collapse into one queued rerun, giving 1 + 1 = 2 list
  // calls instead of 4.
  for (int i = 0; i < 3; i++) sc->rerunAfterInflight();
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(eventually(*sc, [&] { return fullCalls == 2 && !sc->fullScanInflight(); }));
  // Closing the scanner joins every task it started, so a third scan queued
  // behind the second would have run by now.
  sc.reset();
  EXPECT_EQ(fullCalls, 2);
}

// Counts the misses: the first scan makes the streak 1, the two retries make it 2 and 3, which is
// three full scans in all. A later scan that hears something sets the streak back to 0.
TEST_F(scannerFixture, SilentBrowsesAreRetriedTwiceThenLeftToTheIdleRescan) {
  {
    std::lock_guard lk(mu);
    fullBrowses = true;
    fullHeard = false;
  }
  ASSERT_TRUE(sc->fullScan(ctx()));
  // The browse outcome is noted after the scan's waiters were released.
  ASSERT_TRUE(eventually(*sc, [&] { return sc->wifiMissStreak() == 1; }));
  EXPECT_TRUE(sc->wifiRetryPending());
  for (int streak = 2; streak <= 3; streak++) {
    // The retry waits 2 s on the scanner's clock, then scans again.
    ASSERT_TRUE(clock.waitForDeadline(clock.now() + kSilentRetryDelay)) << streak;
    // The clock moves after the retry is known to be waiting. Moved earlier, it could leave the
    // retry with a deadline counted from the new time, which nothing would reach.
    clock.advance(kSilentRetryDelay);
    ASSERT_TRUE(eventually(*sc, [&] { return sc->wifiMissStreak() == streak; })) << streak;
    settle();
  }
  // A retry is marked pending under the same lock that counts the miss and
  // until its task fires, so after the third miss the flag tells for sure.
  EXPECT_FALSE(sc->wifiRetryPending()) << "no third retry";
  EXPECT_EQ(fullCalls, 3);
  {
    std::lock_guard lk(mu);
    fullHeard = true;
  }
  sc->startFullScan();
  EXPECT_TRUE(eventually(*sc, [&] { return sc->wifiMissStreak() == 0; }));
  settle();
}

TEST_F(scannerFixture, KicksWithinTheSettlingTimeCauseOneScan) {
  scanKicks kicks;
  Context watch = Context::withCancel(Context::background());
  // Taken before the loop starts. The clock stands still until the kicks are in, so this equals
  // the deadline the loop sets for its first tick.
  const TimePoint firstTick = clock.now() + kWatchTick;
  std::jthread loop([&] { sc->Watch(watch, kicks, [] { return false; }); });
  // Ends the loop before it is joined, whichever way the test leaves.
  struct cancelOnExit {
    // stopLoop is declared after loop and so is destroyed before it: the cancel comes first, then
    // the join. The stop request that jthread makes itself would not end the loop, since the
    // lambda takes no stop token.
    Context c;
    ~cancelOnExit() { c.cancel(); }
  } stopLoop{watch};
  for (int i = 0; i < 5; i++) kicks.kick();
  // The settling wait has begun: its deadline is the 250 ms one, not the
  // 30 s tick the loop waits on before it sees the kicks.
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + kWatchKickDelay));
  kicks.kick();
  clock.advance(kWatchKickDelay);
  // The loop scanned and is back waiting for its tick: the kick made during
  // the settling wait was taken with the others and starts no second scan.
  ASSERT_TRUE(clock.waitForDeadline(firstTick));
  // Six kicks in all, five before the settling wait and one during it, give one fast scan.
  EXPECT_EQ(fastCalls, 1);
  settle();
  watch.cancel();
}

TEST_F(scannerFixture, RememberedAddressesAreDialledOncePerMinute) {
  std::atomic<int> dials{0};
  hooks().probeWifiAddr = [&](const std::string& addr) -> Result<std::optional<usbmuxDevice>> {
    dials++;
    usbmuxDevice d;
    d.Connection = "Network";
    d.Addr = addr;
    // The first address answers with the remembered UDID in other letter case and is accepted. The
    // second answers as a different phone, so the dial counts but adds no row.
    d.UDID = addr == "10.1.0.1" ? "UDID-GOOD" : "SOMEONE-ELSE";
    d.Serial = d.UDID;
    return std::optional<usbmuxDevice>(d);
  };
  {
    std::lock_guard lk(mu);
    // Phone "A" is skipped because it has a network row already, even though its remembered
    // address is a different one. That leaves 3 - 1 = 2 dials.
    remembered = {{"udid-good", "10.1.0.1", "Good"}, {"UDID-MOVED", "10.1.0.2", "Moved"}, {"A", "10.1.0.3", ""}};
  }
  auto rows = sc->addRememberedWifi({usbRow("X"), wifiRow("A", "10.9.9.9")});
  EXPECT_EQ(dials, 2) << "a phone already listed on the network is not dialled";
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].SerialNumber, "UDID-GOOD");
  EXPECT_EQ(rows[2].PnPID, "wifi:10.1.0.1");
  // The new row is numbered after the two rows passed in.
  EXPECT_EQ(rows[2].Index, 3);
  EXPECT_FALSE(rows[2].WifiLastSeen == WallTime{});
  // Within a minute neither address is dialled again, answered or not.
  clock.advance(30s);
  sc->addRememberedWifi({usbRow("X"), wifiRow("A", "10.9.9.9")});
  EXPECT_EQ(dials, 2);
  // 30 + 31 = 61 s since the first dials, so both addresses are due again and the count goes from
  // 2 to 4.
  clock.advance(31s);
  sc->addRememberedWifi({usbRow("X"), wifiRow("A", "10.9.9.9")});
  EXPECT_EQ(dials, 4);
}

TEST_F(scannerFixture, ForgettingADirectAddressKeepsTheRow) {
  {
    std::lock_guard lk(mu);
    fastRows = {wifiRow("UDID-W", "10.2.0.1")};
    // The full list gives the same row, so the background scan does not alter what the test is
    // about to clear.
    fullRows = fastRows;
  }
  ASSERT_TRUE(sc->SnapshotFast(ctx()));
  settle();
  auto rev = sc->Cached().first.Rev;
  size_t pubs;
  {
    std::lock_guard lk(mu);
    pubs = published.size();
  }
  // A UDID that matches no row leaves even the revision alone.
  sc->forgetWifiDirectAddr("NOBODY");
  EXPECT_EQ(sc->Cached().first.Rev, rev);
  // Matching ignores outer spaces and letter case. The row loses its address, and its PnPID, which
  // was built from that address, becomes "udid:" plus the lower-case UDID.
  sc->forgetWifiDirectAddr(" udid-w ");
  auto now = sc->Cached().first;
  EXPECT_EQ(now.Rev, rev + 1);
  ASSERT_EQ(now.Devices.size(), 1u);
  EXPECT_EQ(now.Devices[0].PnPID, "udid:udid-w");
  EXPECT_TRUE(now.Devices[0].WifiAddr.empty());
  std::lock_guard lk(mu);
  EXPECT_EQ(published.size(), pubs + 1);
}

TEST_F(scannerFixture, FullScanRemembersEveryPhoneWithAnAddress) {
  {
    std::lock_guard lk(mu);
    // Remembering takes both a serial and an address: the cable row lacks the address and the last
    // row lacks the serial, so just the middle one is passed on.
    fullRows = {usbRow("A"), wifiRow("UDID-W", "10.2.0.1"), wifiRow("", "10.2.0.2")};
  }
  ASSERT_TRUE(sc->fullScan(ctx()));
  std::lock_guard lk(mu);
  EXPECT_EQ(rememberCalls, std::vector<std::string>{"UDID-W@10.2.0.1"});
}

// Presence tracking, scan by scan.
struct presenceFixture : scannerFixture {
  std::vector<DeviceInfo> prev;
  std::vector<DeviceInfo> scan(std::vector<DeviceInfo> rows, bool heard = true) {
    // Each result becomes the previous list of the next scan, so a test plays a series of scans
    // without the list operations. heard is false for a fast scan.
    prev = sc->keepWifiDevices(prev, std::move(rows), heard);
    return prev;
  }
};

// Last heard at 0 s, the phone is kept without a status at 20 s, is "disconnected" at 20 + 41 = 61
// s and still so at 66 s. Heard again it is "returned", and 61 s later the status is cleared.
TEST_F(presenceFixture, UnheardPhoneIsKeptThenDisconnectedThenReturned) {
  scan({usbRow("A"), wifiRow("W1", "10.3.0.1")});
  clock.advance(20s);
  auto rows = scan({usbRow("A")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].SerialNumber, "W1");
  EXPECT_EQ(rows[1].Status, "");
  clock.advance(41s);
  rows = scan({usbRow("A")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Status, "disconnected");
  EXPECT_EQ(rows[1].PnPID, "wifi:10.3.0.1");
  EXPECT_FALSE(rows[1].WifiLastSeen == WallTime{});
  clock.advance(5s);
  rows = scan({usbRow("A")});
  ASSERT_EQ(rows.size(), 2u) << "a disconnected phone stays listed";
  EXPECT_EQ(rows[1].Status, "disconnected");
  rows = scan({usbRow("A"), wifiRow("W1", "10.3.0.1")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Status, "returned");
  clock.advance(61s);
  rows = scan({usbRow("A"), wifiRow("W1", "10.3.0.1")});
  EXPECT_EQ(rows[1].Status, "");
}

TEST_F(presenceFixture, MultiplexerEntryWithoutAddressGetsTheOneHeardBefore) {
  scan({wifiRow("W2", "10.3.0.2")});
  clock.advance(10s);
  auto rows = scan({wifiRow("W2", "")}, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].WifiAddr, "10.3.0.2");
  EXPECT_EQ(rows[0].PnPID, "wifi:10.3.0.2");
  // The time stays that of the first scan, 10 s back, because the second one did not hear the
  // phone. It is kept in whole minutes.
  EXPECT_EQ(rows[0].WifiLastSeen, std::chrono::floor<std::chrono::minutes>(sc->wallOf(clock.now() - 10s)));
}

TEST_F(presenceFixture, PhoneKnownFirstByAddressThenByUDIDIsOneRow) {
  scan({wifiRow("", "10.3.0.3")});
  auto rows = scan({wifiRow("UDID-R", "10.3.0.3")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SerialNumber, "UDID-R");
  // Long enough for a leftover row under the address alone to turn up as "disconnected", which the
  // row count would then show.
  clock.advance(70s);
  rows = scan({wifiRow("UDID-R", "10.3.0.3")});
  EXPECT_EQ(rows.size(), 1u) << "the address-keyed row was retired, not kept as disconnected";
}

// Name and model are equal, but the differing pairing MACs keep the rows apart. The clock has not
// moved, so the unheard first phone is still listed beside the second.
TEST_F(presenceFixture, SameNameButOtherPairMACIsAnotherPhone) {
  auto a = wifiRow("", "10.3.0.4");
  a.PairMAC = "aa:aa:aa:aa:aa:aa";
  scan({a});
  auto b = wifiRow("UDID-B", "10.3.0.5");
  b.PairMAC = "bb:bb:bb:bb:bb:bb";
  auto rows = scan({b});
  EXPECT_EQ(rows.size(), 2u);
}

// OLD is disconnected at 61 s. NEW appears on the same address at 181 s and is disconnected in
// turn at 242 s; then the row heard later wins and OLD is dropped.
TEST_F(presenceFixture, TwoDisconnectedRowsOnOneAddressKeepTheLaterOne) {
  scan({wifiRow("OLD", "10.3.0.6", "Old", "m1")});
  clock.advance(61s);
  scan({});
  EXPECT_EQ(prev.size(), 1u);
  EXPECT_EQ(prev[0].Status, "disconnected");
  clock.advance(120s);
  scan({wifiRow("NEW", "10.3.0.6", "New", "m2")});
  clock.advance(61s);
  auto rows = scan({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SerialNumber, "NEW");
}

TEST_F(presenceFixture, NetworkRowNeedingPairingHasNoStatusAndFastScansDoNotRefresh) {
  auto r = wifiRow("", "10.3.0.7", "Kitchen");
  r.Status = "needs_pairing";
  auto rows = scan({r});
  EXPECT_EQ(rows[0].Status, "");
  scan({wifiRow("W8", "10.3.0.8")});
  clock.advance(59s);
  scan({wifiRow("W8", "10.3.0.8")}, false);  // a fast scan saw it but did not hear it
  // 59 + 2 = 61 s since W8 was last heard. Had the fast scan refreshed it, just 2 s would have
  // passed and it would not be disconnected.
  clock.advance(2s);
  rows = scan({}, false);
  bool gone = false;
  // Searches by serial, since the "Kitchen" row may be listed too and the position is not fixed.
  for (const auto& row : rows) gone |= row.SerialNumber == "W8" && row.Status == "disconnected";
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace lumen
