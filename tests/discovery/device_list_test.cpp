// The device list model without a phone: rows, the 2-second details cap on
// a fake clock, the USB probe over a sysfs tree, the unregistered-phone check
// and the no-device diagnosis.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/device.h"
#include "discovery/diagnosis.h"
#include "frame/backend_hooks.h"
#include "frame/context.h"
#include "frame/errcode.h"
#include "protocol/usb_probe.h"
#include "tests/frame/scoped_env.h"

namespace lumen {
namespace {

// Checks how usbmux entries become list rows, how their details are filled in under a time limit,
// and how the USB probe feeds the diagnosis of an empty or incomplete list. No phone is needed:
// answers come from functions put into hooks(), time from a fake clock, and the bus from a
// temporary folder tree. The hooks and the probe cache are shared by the whole process, so tests
// that replace them reset them before and after; a leftover would answer for the next test.
usbmuxDevice usbDev(uint64_t id, std::string serial, std::string udid = "") {
  usbmuxDevice d;
  d.DeviceID = id;
  d.Serial = std::move(serial);
  d.UDID = std::move(udid);
  d.Connection = "USB";
  d.Speed = 480'000'000;
  return d;
}

TEST(DeviceRows, ConvertEntries) {
  usbmuxDevice net = usbDev(0, "SER2");
  net.Connection = "Network";
  net.Addr = "192.168.1.20";
  // The time is 10:42:59.9, and the row is expected to hold 10:42: seconds are cut off, where
  // rounding would give 10:43.
  net.WifiLastSeen = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(10) +
                     std::chrono::minutes(42) + std::chrono::milliseconds(59'900);
  usbmuxDevice usb = usbDev(7, "SER1", "UDID1");
  usb.FriendlyName = "Alpha";
  auto rows = deviceInfos({usb, net});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Index, 1);
  EXPECT_EQ(rows[0].Name, "Apple iPhone");
  EXPECT_EQ(rows[0].Manufacturer, "Apple Inc.");
  // The UDID is preferred as the row's serial number; the second entry has none and falls back to
  // its usbmux serial.
  EXPECT_EQ(rows[0].SerialNumber, "UDID1");
  EXPECT_EQ(rows[0].PnPID, "usbmux:7");
  // The link speed of 480,000,000 bits per second is shown as 480 Mb/s.
  EXPECT_EQ(rows[0].Description, "Apple Devices (USB 480 Mb/s)");
  EXPECT_FALSE(rows[0].Wifi);
  EXPECT_TRUE(isZeroTime(rows[0].WifiLastSeen));
  EXPECT_EQ(rows[1].Index, 2);
  EXPECT_EQ(rows[1].SerialNumber, "SER2");
  // A network row is identified by its address, a cabled one by its usbmux device number.
  EXPECT_EQ(rows[1].PnPID, "wifi:192.168.1.20");
  EXPECT_TRUE(rows[1].Wifi);
  EXPECT_EQ(rows[1].WifiLastSeen, std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(10) +
                                      std::chrono::minutes(42));
  EXPECT_EQ(rows[1].DisplayName(), "Apple iPhone");
}

TEST(DeviceRows, AppleMarkAndErrorSentences) {
  DeviceInfo r;
  EXPECT_FALSE(isAppleInfo(r));
  // The model alone is enough to mark a row as Apple's.
  r.Model = "iPad13,4";
  EXPECT_TRUE(isAppleInfo(r));
  EXPECT_EQ(describeDeviceError(Error{}), "");
  // The cause is recognised through the wrapping, so context added on the way up does not lose the
  // friendly sentence. Other errors keep their own text, and no error gives an empty string.
  EXPECT_TRUE(describeDeviceError(wrap(errDeadlineExceeded(), "x")).starts_with("The device read was interrupted"));
  EXPECT_TRUE(describeDeviceError(wrap(errSessionDown(), "x")).starts_with("The device session is down"));
  EXPECT_EQ(describeDeviceError(newError("other")), "other");
}

TEST(DeviceRows, ApplySummarySetsStatus) {
  struct tc {
    deviceSummary s;
    std::string status;
  } cases[] = {
      {{"", "", "", false, false, false}, "not_responding"},
      {{"A", "M", "U", true, true, true}, "needs_pairing"},
      {{"A", "M", "U", false, true, false}, ""},
  };
  for (const auto& c : cases) {
    usbmuxDevice d = usbDev(1, "S");
    d.FriendlyName = "old";
    applyDeviceSummary(d, c.s);
    EXPECT_EQ(d.Status, c.status);
    // An empty name in the summary must not erase the one the entry already had.
    EXPECT_EQ(d.FriendlyName, c.s.Name.empty() ? "old" : c.s.Name);
    EXPECT_EQ(d.WifiSyncOn, c.s.WifiSyncOn);
  }
}

// One phone answers at once, the other never does: after 2 s on the clock
// the list comes back with the first filled in and the second untouched.
TEST(DeviceDetails, GivesUpAfterTwoSecondsOnTheClock) {
  resetBackendHooks();
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool firstAsked = false;
    bool silentCancelled = false;
  };
  // Shared ownership: the hook keeps its own reference, so the gate lives as long as a reader may
  // still use it.
  auto g = std::make_shared<gate>();
  hooks().readDeviceSummary = [g](const Context& ctx, const usbmuxDevice& d) {
    if (d.DeviceID == 2) {
      // The silent phone: its read waits until the list cancels it (the
      // bound only keeps a broken fill from hanging the test).
      bool ended = ctx.waitFor(std::chrono::seconds(20));
      // The lock is taken only after the wait. Holding it for the wait would block the first
      // phone's answer and the test's own check of firstAsked.
      std::lock_guard lk(g->mu);
      // Both parts matter: the wait ended before its 20 seconds, and it ended by cancellation, not
      // by a deadline of its own.
      g->silentCancelled = ended && is(ctx.err(), errCanceled());
      return deviceSummary{};
    }
    std::unique_lock lk(g->mu);
    if (d.DeviceID == 1) {
      g->firstAsked = true;
      g->cv.notify_all();
    }
    return deviceSummary{"Phone" + std::to_string(d.DeviceID), "iPhone14,2", "UDID" + std::to_string(d.DeviceID),
                         false, true, false};
  };
  std::vector<usbmuxDevice> list = {usbDev(1, "S1"), usbDev(2, "S2"), usbDev(3, "S3", "KNOWN")};
  fakeClock clock;
  const TimePoint started = clock.now();
  // Kept outside the filling call because a read that was given up on may outlast it. It is
  // declared before the filler thread, which uses it by reference and is therefore joined first on
  // the way out.
  taskGroup readers;
  std::jthread filler([&] { fillDeviceDetails(list, clock, readers); });
  {
    // This bound is real time, not the fake clock's. The block ends before the clock moves, so the
    // lock is released for the silent reader.
    std::unique_lock lk(g->mu);
    EXPECT_TRUE(g->cv.wait_for(lk, std::chrono::seconds(20), [&] { return g->firstAsked; }));
  }
  // The first answer is in; once the wait for the others is seen pending,
  // the clock passes its end in one step (moved even when a check failed,
  // so the filler always ends).
  EXPECT_TRUE(clock.waitForDeadline(started + kDeviceDetailsLimit));
  clock.advance(kDeviceDetailsLimit);
  // The list is written by the filler thread and may be read here only after the join.
  filler.join();
  EXPECT_EQ(list[0].FriendlyName, "Phone1");
  EXPECT_EQ(list[0].UDID, "UDID1");
  EXPECT_EQ(list[1].FriendlyName, "");
  // Giving up leaves the status empty; it is not turned into not_responding.
  EXPECT_EQ(list[1].Status, "");
  EXPECT_EQ(list[2].FriendlyName, "");  // it had a UDID already: not asked
  readers.join();  // the late reader has ended before the hooks reset
  {
    // Giving up cancelled the read still under way.
    std::lock_guard lk(g->mu);
    EXPECT_TRUE(g->silentCancelled);
  }
  resetBackendHooks();
}

// Builds a device tree in the shape of Linux sysfs: one folder per device, one small file per
// attribute, each value ending in a newline that the probe has to strip. An empty serial or
// product name creates no file at all, as for a device that does not report one.
struct sysfsTree {
  void add(const std::string& name, const std::string& vendor, const std::string& product,
           const std::string& serial, const std::string& productName = "") {
    auto dir = root / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "idVendor") << vendor << "\n";
    std::ofstream(dir / "idProduct") << product << "\n";
    if (!serial.empty()) std::ofstream(dir / "serial") << serial << "\n";
    if (!productName.empty()) std::ofstream(dir / "product") << productName << "\n";
  }
  // Must stay above root, which is initialised from its path; members are built in the order they
  // are declared.
  testing::tempDir tmp;
  std::filesystem::path root = tmp.path();
};

TEST(USBProbe, FindsPhonesInTheSysfsTree) {
  sysfsTree t;
  t.add("1-1", "05ac", "12a8", "00008110001A2B3C4D5E6F70", "iPhone");
  t.add("1-2", "05ac", "12ab", "ipadserial", "iPad");
  // Apple's vendor number is not enough: this product number is left out although the entry has a
  // serial.
  t.add("1-3", "05ac", "12aa", "podserial", "iPod");
  t.add("1-4", "05ac", "12a8", "");               // no serial: left out
  t.add("1-5", "046d", "c52b", "mouse");          // not Apple
  t.add("1-6", "05ac", "8600", "keyboardish");    // Apple, not a phone
  t.add("usb1", "1d6b", "0002", "0000:00:14.0");  // a root hub
  auto phones = probeUSBPhonesSysfs(t.root.string());
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].Serial, "00008110001A2B3C4D5E6F70");
  EXPECT_EQ(phones[1].Serial, "ipadserial");
  // A missing tree gives an empty list, not an error.
  EXPECT_TRUE(probeUSBPhonesSysfs((t.root / "missing").string()).empty());
}

TEST(USBProbe, CachesForTenSeconds) {
  resetBackendHooks();
  resetUSBProbeCache();
  int calls = 0;
  // The function counts through a reference to a local variable, so the hook has to be reset
  // before the test returns.
  hooks().usbPhones = [&] {
    ++calls;
    return std::vector<usbPhoneHardware>{{"A"}};
  };
  fakeClock clock;
  EXPECT_EQ(usbHardwarePhonesCached(clock).size(), 1u);
  // At 9 seconds the stored answer still serves. The next step brings the clock to 11, past the
  // limit, and the bus is probed a second time.
  clock.advance(std::chrono::seconds(9));
  usbHardwarePhonesCached(clock);
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::seconds(2));
  usbHardwarePhonesCached(clock);
  EXPECT_EQ(calls, 2);
  resetUSBProbeCache();
  resetBackendHooks();
}

TEST(USBProbe, UnregisteredPhoneAmongRows) {
  auto row = [](std::string serial, bool wifi = false) {
    DeviceInfo r;
    r.SerialNumber = std::move(serial);
    r.Wifi = wifi;
    return r;
  };
  // A phone on the bus counts as registered when a cabled row matches its serial, with dashes and
  // letter case ignored and a shared ending accepted. A cabled row without a serial gets the
  // benefit of the doubt, since it may be that phone. Network rows do not count, and one unmatched
  // phone is enough for true.
  struct tc {
    const char* name;
    std::vector<usbPhoneHardware> probed;
    std::vector<DeviceInfo> rows;
    bool want;
  } cases[] = {
      {"nothing on the bus", {}, {}, false},
      {"phone on the bus, empty list", {{"00008110001A2B3C4D5E6F70"}}, {}, true},
      {"dashed serial matches", {{"00008110001A2B3C4D5E6F70"}}, {row("00008110-001A2B3C4D5E6F70")}, false},
      {"suffix matches", {{"001A2B3C4D5E6F70"}}, {row("00008110-001a2b3c4d5e6f70")}, false},
      {"a cabled row without serial", {{"X1"}}, {row("")}, false},
      {"only a network row", {{"X1"}}, {row("X1", true)}, true},
      {"another phone", {{"X1"}, {"X2"}}, {row("X1")}, true},
  };
  for (const auto& c : cases) {
    resetBackendHooks();
    // Without this the first case's empty probe would be served from the cache to the cases after
    // it.
    resetUSBProbeCache();
    hooks().usbPhones = [p = c.probed] { return p; };
    EXPECT_EQ(usbUnregisteredAmong(c.rows), c.want) << c.name;
  }
  resetUSBProbeCache();
  resetBackendHooks();
}

TEST(Diagnosis, ChannelReadyThenUnlockHint) {
  resetBackendHooks();
  resetUSBProbeCache();
  // With the default hooks the probe finds no phones, so only the two standing items appear.
  auto items = deviceDiagnosis();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].code, "channel_ready");
  EXPECT_EQ(items[1].code, "unlock_hint");
  EXPECT_EQ(deviceDiagnosisLines().size(), 2u);
  EXPECT_TRUE(appleServiceDiagnosis(newError("x"), "darwin").empty());
  EXPECT_FALSE(appleUSBUnregisteredAmong({}, "linux"));
}

TEST(Diagnosis, UnregisteredUSBPhoneAddsTheLine) {
  resetBackendHooks();
  resetUSBProbeCache();
  hooks().usbPhones = [] { return std::vector<usbPhoneHardware>{{"00008110001A2B3C4D5E6F70"}}; };
  auto lines = deviceDiagnosisLines();
  ASSERT_EQ(lines.size(), 3u);
  // The extra line comes after the two standing ones and does not replace them.
  EXPECT_EQ(lines[2], kUSBUnregisteredLine);
  resetUSBProbeCache();
  resetBackendHooks();
}

TEST(Diagnosis, LinkLocalSightingAlone) {
  setLinkLocalSightingProbe([] { return true; });
  auto items = deviceDiagnosis();
  // Cleared before the checks, because a failing ASSERT returns at once and would leave the probe
  // active for later tests.
  setLinkLocalSightingProbe(nullptr);
  // The sighting replaces the usual items instead of joining them.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].code, "wifi_link_local");
}

TEST(PlatformStubs, FixedAnswers) {
  resetBackendHooks();
  auto& h = hooks();
  EXPECT_EQ(h.appleServiceState(), "unknown");
  auto st = h.startAppleService();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "starting Apple's device service is only supported on Windows");
  EXPECT_FALSE(h.hasOwnMuxd());
  EXPECT_FALSE(h.muxPortOpen());
  EXPECT_FALSE(h.usbDriverProbeAvailable());
  // The answer is -1, not 0, where no driver probe is available.
  EXPECT_EQ(h.usbDriverProbe(), -1);
  EXPECT_TRUE(h.usbPhones().empty());
  auto pick = h.pickDir(Context::background(), "");
  ASSERT_FALSE(pick);
  // A folder picker that cannot run reports an error with its own code, so callers can tell it
  // from an empty choice.
  EXPECT_EQ(classifyError(pick.error()).code, "pickdir_failed");
  EXPECT_EQ(noteAppleServiceState(), "unknown");
}

}  // namespace
}  // namespace lumen
