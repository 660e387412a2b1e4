// Device keys, USB-first ordering, link labels, selectors, picking and
// rewiring, and the event watcher's back-off on the injectable clock.
#include "protocol/usbmux_select.h"

#include <gtest/gtest.h>

#include <thread>

#include "frame/errcode.h"
#include "protocol/usbmux_events.h"

namespace lumen {
namespace {

// Fills in the fields that these tests vary and leaves the rest, such as Speed, at their defaults.
// The argument order is id, serial, connection, address, UDID, so a UDID without an address needs
// an empty string before it.
usbmuxDevice dev(uint64_t id, std::string serial, std::string conn, std::string addr = "", std::string udid = "") {
  usbmuxDevice d;
  d.DeviceID = id;
  d.Serial = std::move(serial);
  d.Connection = std::move(conn);
  d.Addr = std::move(addr);
  d.UDID = std::move(udid);
  return d;
}

// Keys come out trimmed and in upper case, with the UDID before the serial, and equal values are
// merged: "same" and "SAME" give one key. With neither present, the rows fall back to the address
// or the device id. An entry with id 0 and nothing else has no key at all.
TEST(DeviceKeys, Table) {
  struct row {
    usbmuxDevice d;
    std::vector<std::string> keys;
  } rows[] = {
      {dev(1, " abc ", "USB", "", "udid-1"), {"UDID-1", "ABC"}},
      {dev(1, "same", "USB", "", "SAME"), {"SAME"}},
      {dev(1, "", "Network", "fe80::1", ""), {"wifi:FE80::1"}},
      {dev(7, "", "USB"), {"usbmux:7"}},
      {dev(0, "", "USB"), {}},
  };
  for (const auto& r : rows) EXPECT_EQ(usbmuxDeviceKeys(r.d), r.keys);
  // One shared key is enough: S1 and s1 match although the id and the link differ. Two USB entries
  // with different serials remain different phones.
  EXPECT_TRUE(sameUsbmuxDevice(dev(1, "S1", "USB"), dev(9, "s1", "Network", "10.0.0.2")));
  EXPECT_FALSE(sameUsbmuxDevice(dev(1, "S1", "USB"), dev(9, "S2", "USB")));
}

TEST(PreferUSB, UsbFirstThenTheSamePhonesOtherLinks) {
  // Five entries go in and four come out, because ids 5 and 6 have the same serial and address.
  // Phone A's links stay together ahead of B, although B's USB entry stands before A's in the
  // input. The entry without a serial is kept, at the end.
  auto out = preferUSB({dev(5, "A", "Network", "10.0.0.5"), dev(1, "B", "USB"), dev(2, "A", "USB"),
                        dev(6, "A", "Network", "10.0.0.5"), dev(0, "", "Network", "10.0.0.9")});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].DeviceID, 2u);  // A's USB link first
  EXPECT_EQ(out[1].DeviceID, 5u);  // then A's network link
  EXPECT_EQ(out[2].DeviceID, 1u);
  EXPECT_EQ(out[3].Addr, "10.0.0.9");
}

TEST(DescribeUsbmuxConn, Labels) {
  auto d = dev(1, "x", "USB");
  // Speeds are in bits per second: 480000000 prints as 480 Mb/s, while 5000000000 moves to Gb/s
  // with one decimal. A speed of 0 leaves the figure out, and an empty connection type is labelled
  // as USB.
  d.Speed = 480000000;
  EXPECT_EQ(describeUsbmuxConn(d), "Apple Devices (USB 480 Mb/s)");
  d.Speed = 5000000000;
  EXPECT_EQ(describeUsbmuxConn(d), "Apple Devices (USB 5.0 Gb/s)");
  d.Speed = 0;
  EXPECT_EQ(describeUsbmuxConn(d), "Apple Devices (USB)");
  d.Connection = "";
  EXPECT_EQ(describeUsbmuxConn(d), "Apple Devices (USB)");
  EXPECT_EQ(describeUsbmuxConn(dev(0, "x", "Network", "192.168.1.20")), "Apple Wi-Fi sync (192.168.1.20)");
}

// Prefixes are matched without regard to case or surrounding spaces. A malformed value such as
// "usbmux:x" or a bare "wifi:" gives no value instead of 0 or an empty address, so a caller can
// tell it from a real selector.
TEST(Selectors, FormsAreRecognised) {
  EXPECT_TRUE(isUSBPreferredFilter(""));
  EXPECT_TRUE(isUSBPreferredFilter(" USBMUX:3"));
  EXPECT_TRUE(isUSBPreferredFilter("udid:abc"));
  EXPECT_FALSE(isUSBPreferredFilter("wifi:1.2.3.4"));
  EXPECT_FALSE(isUSBPreferredFilter("2"));
  EXPECT_EQ(usbmuxIDFilter("usbmux:17"), 17u);
  EXPECT_EQ(usbmuxIDFilter("usbmux:x"), std::nullopt);
  EXPECT_EQ(wifiAddrFilter("wifi: 10.0.0.2 "), "10.0.0.2");
  EXPECT_EQ(wifiAddrFilter("wifi:"), std::nullopt);
  EXPECT_EQ(*parsePositiveInt(" 3 "), 3);
  EXPECT_EQ(parsePositiveInt("0").error().text(), "not a positive number: 0");
  EXPECT_EQ(parsePositiveInt("-2").error().text(), "not a positive number: -2");
  EXPECT_FALSE(parsePositiveInt("x1"));
}

TEST(PickUsbmuxDevice, Table) {
  // The first entry is a network link on purpose: an empty selector must pass over it and choose
  // the USB entry, id 12. Entry 13 has neither an address nor a UDID and can still be reached by
  // position, id or serial.
  std::vector<usbmuxDevice> list = {dev(11, "SERIAL-A0", "Network", "10.0.0.5", "UDID-AAA"),
                                    dev(12, "SERIAL-B", "USB", "", "UDID-BBB"), dev(13, "SERIAL-C", "Network")};
  struct row {
    std::string sel;
    // 0 can mark an error because the ids in the list run from 11 to 13. Positions count from 1,
    // so "2" selects id 12 and "4" is out of range, while "0" is treated as text and finds the 0
    // in SERIAL-A0.
    uint64_t want;     // 0: an error
    std::string text;  // the error text (start)
    std::string code;
  } rows[] = {
      {"", 12, "", ""},
      {"2", 12, "", ""},
      {" 3 ", 13, "", ""},
      {"4", 0, "device index 4 is out of range (3 connected)", ""},
      {"wifi:10.0.0.5", 11, "", ""},
      {"wifi:10.0.0.6", 0, "no wireless iPhone at 10.0.0.6 answers right now", "wifi_no_answer"},
      {"usbmux:13", 13, "", ""},
      {"usbmux:17", 0, "device 17 is gone: replug the cable and retry", "no_device"},
      {"udid:", 0, "udid: needs a UDID after the colon", ""},
      {"udid:udid", 12, "", ""},  // the USB entry among several matches
      {"udid:aaa", 11, "", ""},
      {"udid:zzz", 0, "no iPhone with UDID \"zzz\" is connected right now", "no_device"},
      {"serial-c", 13, "", ""},
      {"0", 11, "", ""},  // not a position: a text match on the digit
      {"usbmux:x", 0, "no device matches \"usbmux:x\" (3 connected)", ""},
  };
  for (const auto& r : rows) {
    auto got = pickUsbmuxDevice(list, r.sel);
    if (r.want) {
      ASSERT_TRUE(got) << r.sel << ": " << got.error().text();
      EXPECT_EQ(got->DeviceID, r.want) << r.sel;
    } else {
      ASSERT_FALSE(got) << r.sel;
      // Compares just the start of the message, then the class given by classifyError. An empty
      // code in the table means that the error belongs to no class, as for a mistyped selector.
      EXPECT_EQ(got.error().text().rfind(r.text, 0), 0u) << r.sel << ": " << got.error().text();
      EXPECT_EQ(classifyError(got.error()).code, r.code) << r.sel;
    }
  }
  auto none = pickUsbmuxDevice({}, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), errNoDevice()));
  auto wifi = pickUsbmuxDevice(list, "wifi:10.0.0.6");
  // The same failure must also be recognisable by identity, so that callers need not compare
  // message texts.
  EXPECT_TRUE(is(wifi.error(), errWifiNoAnswer()));
}

TEST(Rewire, StaleHandleFindsThePhoneOnTheNetwork) {
  // No object is passed, so what is learned here outlives the call: id 17 belongs to UDID-REWIRE.
  // The list below no longer contains id 17, and this memory is the only link from the old handle
  // to the phone.
  rememberUsbmuxUDIDs({dev(17, "S", "USB", "", "UDID-REWIRE")});
  std::vector<usbmuxDevice> now = {dev(30, "other", "USB"), dev(31, "UDID-REWIRE", "Network"),
                                   dev(0, "UDID-REWIRE", "Network", "10.0.0.8", "UDID-REWIRE")};
  // Two entries in the list carry the remembered UDID, one of them as its serial. The one with a
  // usable address has to be returned.
  auto r = rewireStaleUsbmuxID(now, "usbmux:17");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Addr, "10.0.0.8");
  // Id 99 was never remembered, so there is nothing to follow and no entry is returned.
  EXPECT_FALSE(rewireStaleUsbmuxID(now, "usbmux:99"));
  rememberWifiAddrUDIDs({dev(0, "", "Network", "10.0.0.77", "UDID-REWIRE")});
  auto w = rewireStaleWifiAddr(now, "wifi:10.0.0.77");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Addr, "10.0.0.8");
  // An empty UDID must match nothing, although entry 31 is a network entry whose own UDID is
  // empty.
  EXPECT_FALSE(wirelessByUDID(now, ""));
}

TEST(OpenDevicePort, UnansweredNetworkDialIsCodedWifiNoAnswer) {
  // A loopback port nobody listens on refuses at once.
  auto d = dev(0, "x", "Network", "127.0.0.1");
  auto s = openDevicePort(1, d);
  ASSERT_FALSE(s);
  EXPECT_EQ(classifyError(s.error()).code, "wifi_no_answer");
  EXPECT_TRUE(is(s.error(), errWifiNoAnswer()));
  EXPECT_EQ(s.error().text().rfind("cannot reach the iPhone at 127.0.0.1:1 over Wi-Fi: ", 0), 0u) << s.error().text();
}

TEST(RetryWifiDial, TriesUpToTheLimitSleepingOnTheClock) {
  jumpClock clock;  // every wait here is meant to run out
  int calls = 0;
  // Each attempt fails with its own number in the text. "attempt 3" therefore shows both that the
  // limit was reached and that the last error is the one returned, not the first.
  auto r = retryWifiDial("x", 3, std::chrono::seconds(1), [&]() -> Result<std::unique_ptr<SocketStream>> {
    calls++;
    return fail(errorf("attempt {}", calls));
  }, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.error().text(), "attempt 3");
}

// The watcher's waits: 1 s after a run that subscribed; 1, 2, 4, ... up to
// 30 s after failures that never subscribed; 2 s after a failure that
// follows a subscribed run.
TEST(WatchUsbmuxEvents, BacksOff) {
  Context ctx = Context::withCancel(Context::background());
  // Ten scripted outcomes, one for each run. The first and ninth subscribe and are each followed
  // by a 1 s wait, which also resets the growth. The seven failures between them wait 2, 4, 8 and
  // 16 s and then 30 s three times, as 32 s would exceed the cap.
  std::vector<bool> subscribedRuns = {true, false, false, false, false, false, false, false, true, false};
  size_t runs = 0;
  std::vector<int64_t> waits;
  watchUsbmuxEvents(
      ctx, nullptr,
      [&](const Context& c, const usbmuxEventFn&) -> listenResult {
        runs++;
        // Cancelling during the last scripted run ends the loop. A further run would index past
        // the end of the vector. No wait follows this run, so ten runs give nine waits.
        if (runs == subscribedRuns.size()) c.cancel();
        return {subscribedRuns[runs - 1], newError("gone")};
      },
      [&](const Context&, Duration d) -> Result<> {
        // Stands in for the sleep: it notes the length and returns at once, so the whole sequence
        // takes no real time.
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        return ok();
      });
  EXPECT_EQ(runs, subscribedRuns.size());
  std::vector<int64_t> want = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 1000};
  EXPECT_EQ(waits, want);
}

TEST(WatchUsbmuxEvents, CancelDuringTheWaitStops) {
  fakeClock clock;
  // The deadline is what ties the fake clock to the context. An hour is far beyond the 1 s wait,
  // so the two cannot be confused when the canceller looks for its deadline.
  Context ctx = Context::withCancel(Context::withDeadline(Context::background(), clock.now() + std::chrono::hours(1), clock));
  int runs = 0;
  // Cancels once the 1 s wait after the failed run has begun.
  const TimePoint waitEnd = clock.now() + std::chrono::seconds(1);
  // Waiting for the registered deadline, not for a real delay, makes sure the cancel lands inside
  // the wait and not before it.
  std::jthread canceller([&] {
    EXPECT_TRUE(clock.waitForDeadline(waitEnd));
    ctx.cancel();
  });
  // The default wait runs on the context's fake clock, which never moves:
  // only the cancel can end it.
  watchUsbmuxEvents(ctx, nullptr, [&](const Context&, const usbmuxEventFn&) -> listenResult {
    runs++;
    return {false, newError("refused")};
  });
  EXPECT_EQ(runs, 1);
}

TEST(WatchUsbmuxEvents, CancelledContextStopsWithoutRetrying) {
  Context ctx = Context::withCancel(Context::background());
  int runs = 0;
  watchUsbmuxEvents(ctx, nullptr, [&](const Context& c, const usbmuxEventFn&) -> listenResult {
    runs++;
    c.cancel();
    // Reports a run that had subscribed, which would otherwise be followed by a wait and another
    // run. The count of 1 shows that the cancelled context takes precedence.
    return {true, c.err()};
  });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lumen
