// The device scanner with phone names that are not UTF-8 (a name comes from
// the phone or from a network announcement, and may hold any bytes): scans
// still succeed, equal rows publish nothing, and a name that differs only in
// such a byte is a change.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "discovery/devicescan.h"
#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;

DeviceInfo namedRow(const std::string& name) {
  DeviceInfo r;
  r.Index = 1;
  r.Name = "Apple iPhone";
  r.FriendlyName = name;
  r.SerialNumber = "00008110-001A2B3C4D5E6F71";
  r.PnPID = "usbmux:1";
  return r;
}

TEST(DeviceScanNames, NamesThatAreNotUTF8AreComparedByTheirBytes) {
  resetBackendHooks();
  clearWifiLastBrowse();
  fakeClock clock;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<DeviceInfo> rows{namedRow("Anna\xff")};
  std::vector<deviceSnapshot> published;
  auto& h = hooks();
  h.listDevicesFast = [&]() -> Result<std::vector<DeviceInfo>> {
    std::lock_guard lk(mu);
    return rows;
  };
  h.listDevicesFull = [&]() -> Result<deviceRowsHeard> {
    std::lock_guard lk(mu);
    return deviceRowsHeard{rows, false};
  };
  {
    deviceScanner sc(
        [&](const std::string&, const deviceSnapshot& s) {
          std::lock_guard lk(mu);
          published.push_back(s);
          changed.notify_all();
        },
        [] { return std::vector<wifiAddress>{}; }, [](const std::string&, const std::string&, const std::string&) {},
        clock);
    auto ctx = Context::withTimeout(Context::background(), 10s);
    ASSERT_TRUE(sc.fullScan(ctx));
    auto publishedCount = [&] {
      std::lock_guard lk(mu);
      return published.size();
    };
    {
      // The full scan publishes after it hands its snapshot over.
      std::unique_lock lk(mu);
      ASSERT_TRUE(changed.wait_for(lk, 10s, [&] { return published.size() == 1; }));
      EXPECT_EQ(published[0].Devices.at(0).FriendlyName, "Anna\xff");
    }

    // The same rows again: a new revision, nothing published.
    auto same = sc.SnapshotFast(ctx);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->Devices.at(0).FriendlyName, "Anna\xff");
    EXPECT_EQ(publishedCount(), 1u);

    // Another bad byte is another name.
    {
      std::lock_guard lk(mu);
      rows = {namedRow("Anna\xfe")};
    }
    ASSERT_TRUE(sc.SnapshotFast(ctx));
    ASSERT_EQ(publishedCount(), 2u);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(published[1].Devices.at(0).FriendlyName, "Anna\xfe");
    }
  }
  resetBackendHooks();
}

}  // namespace
}  // namespace lumen
