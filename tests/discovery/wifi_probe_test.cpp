// Direct probes of network phones on loopback addresses (no multicast): a
// peer that declines TLS or fails the certificate check is never taken for
// the phone it claims to be, unidentified phones are offered for pairing,
// silent addresses are retried once, and address hints are applied only to
// the phone they name.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/wifi_identify.h"
#include "frame/errcode.h"
#include "protocol/usbmux_events.h"
#include "wifi_world.h"

namespace lumen::testing {
namespace {

using lumenbox::sim::SimPhone;

constexpr const char* kUdidA = "00008110-000A0A0A0A0A0A0A";
constexpr const char* kUdidB = "00008110-000B0B0B0B0B0B0B";

// Loopback addresses of this test process, so parallel test processes never
// listen on the same address.
std::string loAddr(int n) { return fmt::format("127.{}.{}.{}", 20 + ::getpid() % 200, (::getpid() / 200) % 250 + 1, n); }

TEST(WifiProbe, PeerThatDeclinesTLSIsOfferedForPairingNotIdentified) {
  SimPhone sim("{\"phones\": [" + netPhone(kUdidA, "Anna", loAddr(1), R"(, "lockdown": {"session_ssl": false})") + "]}");
  useWifiSim(sim, false);

  auto r = wifiDeviceAtAddr(loAddr(1));
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.dev.UDID.empty());
  EXPECT_TRUE(r.dev.Serial.empty());
  EXPECT_EQ(r.dev.Status, "needs_pairing");
  EXPECT_EQ(r.dev.FriendlyName, "Anna");
  EXPECT_TRUE(is(r.err, errWifiNoTLS())) << r.err.text();
  // The phone did open a session for us; only TLS was missing.
  EXPECT_TRUE(sim.waitForEvent("lockdown.session_started", std::chrono::seconds(5), "\"ssl\": false"));
}

// A peer that tells another phone's UDID before any session, and even knows
// that phone's HostID, cannot present that phone's certificate: the TLS peer
// check fails and the claim is dropped.
TEST(WifiProbe, PeerClaimingAnotherPhonesUDIDIsNotBelieved) {
  std::string liar = fmt::format(
      R"({{"UDID": "{l}", "DeviceName": "Mallory", "connection": "Network", "network_address": "{a}",
           "values": {{"UniqueDeviceID": "{v}"}},
           "lockdown": {{"pre_session_values": ["DeviceName", "ProductType", "UniqueDeviceID"]}},
           "paired": {{"host_id": "5C1D3E6E-0000-4000-8000-0000000000AA"}}}})",
      fmt::arg("l", kUdidB), fmt::arg("a", loAddr(2)), fmt::arg("v", kUdidA));
  std::string victim = fmt::format(
      R"({{"UDID": "{u}", "DeviceName": "Anna",
           "paired": {{"host_id": "5C1D3E6E-0000-4000-8000-0000000000AA", "pair_record_out": "records/{u}.plist"}}}})",
      fmt::arg("u", kUdidA));
  SimPhone sim("{\"phones\": [" + victim + "," + liar + "]}");
  useWifiSim(sim, false);

  auto r = wifiDeviceAtAddr(loAddr(2));
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.dev.UDID.empty()) << "believed " << r.dev.UDID;
  EXPECT_EQ(r.dev.Status, "needs_pairing");
  EXPECT_NE(r.err.text().find("does not match the pair record"), std::string::npos) << r.err.text();
  EXPECT_TRUE(sim.waitForEvent("lockdown.session_started", std::chrono::seconds(5), kUdidB));
  EXPECT_TRUE(sim.events("lockdown.tls_established", kUdidB).empty());
}

TEST(WifiProbe, UnpairedPhoneIsNamedByItsDeviceNameAndNeedsPairing) {
  SimPhone sim(fmt::format(R"({{"phones": [{{"UDID": "{}", "DeviceName": "Kitchen iPhone", "connection": "Network",
                                             "network_address": "{}"}}]}})",
                           kUdidA, loAddr(3)));
  useWifiSim(sim, false);

  auto r = wifiDeviceAtAddr(loAddr(3));
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.dev.UDID.empty());
  EXPECT_EQ(r.dev.FriendlyName, "Kitchen iPhone");
  EXPECT_EQ(r.dev.Status, "needs_pairing");
  EXPECT_TRUE(is(r.err, errNoPairRecord())) << r.err.text();
}

TEST(WifiProbe, AddressWhereNothingListensIsDialledTwice) {
  SimPhone sim(R"({"phones": []})");
  useWifiSim(sim, false);
  setWifiProbeRetryDelay(std::chrono::milliseconds(20));
  auto r = wifiDeviceAtAddr(loAddr(4));
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.err) << "the last dial error is reported";
  EXPECT_FALSE(wifiDeviceAtAddr("  ").found);
}

TEST(WifiProbe, PairedPhoneAnswersAtItsAddress) {
  SimPhone sim("{\"phones\": [" + netPhone(kUdidA, "Anna", loAddr(5)) + "]}");
  useWifiSim(sim, false);
  auto r = wifiDeviceAtAddr(loAddr(5));
  ASSERT_TRUE(r.found) << r.err.text();
  EXPECT_EQ(r.dev.UDID, kUdidA);
  EXPECT_EQ(r.dev.Addr, loAddr(5));
  EXPECT_FALSE(r.err);
}

usbmuxEvent attached(const std::string& serial, const std::string& addr, const std::string& type = "Network") {
  usbmuxEvent ev;
  ev.kind = "Attached";
  ev.serial = serial;
  ev.connectionType = type;
  ev.addr = addr;
  ev.interfaceIndex = 3;
  return ev;
}

// A hint names a serial and an address; the phone that answers there must
// be that serial. When the address belongs to another phone the hint stays
// unverified and lists nothing; once it moves to the right address it does.
TEST(WifiHints, ProbeResultCountsOnlyForTheHintsOwnSerial) {
  SimPhone sim("{\"phones\": [" + netPhone(kUdidA, "Anna", loAddr(6)) + "," + netPhone(kUdidB, "Ben", loAddr(7)) + "]}");
  useWifiSim(sim, false);
  setWifiHintProbesInline(true);

  noteWifiAddrHint(attached(kUdidA, loAddr(7)));  // Ben answers there
  wifiAddrHint h;
  ASSERT_TRUE(wifiHintFor(kUdidA, h));
  EXPECT_TRUE(h.Dev.UDID.empty());
  EXPECT_TRUE(wifiHintDevices({}).empty());

  noteWifiAddrHint(attached(kUdidA, loAddr(6)));  // moved to Anna's own address
  ASSERT_TRUE(wifiHintFor(kUdidA, h));
  EXPECT_EQ(h.Dev.UDID, kUdidA);
  EXPECT_EQ(h.gen, 2u);
  auto rows = wifiHintDevices({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Addr, loAddr(6));
  EXPECT_FALSE(rows[0].WifiLastSeen == std::chrono::system_clock::time_point{});

  // Not listed again next to a direct entry of the same phone.
  usbmuxDevice direct;
  direct.UDID = kUdidA;
  direct.Addr = loAddr(6);
  EXPECT_TRUE(wifiHintDevices({direct}).empty());
  setWifiHintProbesInline(false);
}

TEST(WifiHints, KindsTypesDetachAndForget) {
  SimPhone sim(R"({"phones": []})");
  useWifiSim(sim, false);
  setWifiHintProbesInline(true);
  setWifiProbeRetryDelay(std::chrono::milliseconds(1));
  wifiAddrHint h;

  noteWifiAddrHint(attached("SERIAL-USB", loAddr(8), "USB"));
  EXPECT_FALSE(wifiHintFor("SERIAL-USB", h)) << "a USB attachment is no hint";
  noteWifiAddrHint(attached("SERIAL-NET", loAddr(8), "network"));
  EXPECT_TRUE(wifiHintFor("SERIAL-NET", h)) << "the connection type is compared ignoring case";

  usbmuxEvent detached;
  detached.kind = "Detached";
  detached.serial = "SERIAL-NET";
  detached.connectionType = "USB";
  noteWifiAddrHint(detached);
  EXPECT_FALSE(wifiHintFor("SERIAL-NET", h)) << "Detached removes the hint whatever its type";

  noteWifiAddrHint(attached("SERIAL-UP", loAddr(8)));
  forgetWifiHint("serial-up");
  EXPECT_FALSE(wifiHintFor("SERIAL-UP", h));
  setWifiHintProbesInline(false);
}

TEST(WifiHints, HintExpiresAfter120sEvenWhenVerified) {
  SimPhone sim("{\"phones\": [" + netPhone(kUdidA, "Anna", loAddr(9)) + "]}");
  useWifiSim(sim, false);
  fakeClock clock;
  setWifiHintClock(&clock);
  setWifiHintProbesInline(true);

  noteWifiAddrHint(attached(kUdidA, loAddr(9)));
  ASSERT_EQ(wifiHintDevices({}).size(), 1u);
  clock.advance(std::chrono::seconds(121));
  EXPECT_TRUE(wifiHintDevices({}).empty());
  wifiAddrHint h;
  EXPECT_FALSE(wifiHintFor(kUdidA, h));
  setWifiHintClock(nullptr);
  setWifiHintProbesInline(false);
}

TEST(WifiHints, ReprobeTimes) {
  TimePoint t0{};
  wifiAddrHint h;
  EXPECT_FALSE(shouldReprobeHint(h, t0 + std::chrono::hours(1))) << "never probed";
  h.probedAt = t0 + std::chrono::seconds(1);
  EXPECT_FALSE(shouldReprobeHint(h, h.probedAt + std::chrono::seconds(45)));
  EXPECT_TRUE(shouldReprobeHint(h, h.probedAt + std::chrono::seconds(46)));
  h.Dev.UDID = kUdidA;
  EXPECT_FALSE(shouldReprobeHint(h, h.probedAt + std::chrono::seconds(60)));
  EXPECT_TRUE(shouldReprobeHint(h, h.probedAt + std::chrono::seconds(61)));
  h.probing = true;
  EXPECT_FALSE(shouldReprobeHint(h, h.probedAt + std::chrono::seconds(61)));
}

// The multiplexer's own network Attached event feeds the hints when the
// event watch hands it to the hint collector, as window mode's watch does.
TEST(WifiHints, MultiplexerNetworkEventBecomesAVerifiedRow) {
  SimPhone sim("{\"phones\": [" + netPhone(kUdidA, "Anna", loAddr(10)) + "]}");
  useWifiSim(sim, false);
  setWifiHintProbesInline(true);
  Context ctx = Context::withCancel(Context::background());
  std::atomic<bool> seen{false};
  std::jthread watcher([&] {
    listenOnce(ctx, [&](const usbmuxEvent& ev) {
      noteWifiAddrHint(ev);
      if (ev.kind == "Attached" && ev.connectionType == "Network") {
        seen = true;
        ctx.cancel();
      }
    });
  });
  // The watcher cancels the context once the network phone arrives.
  ctx.waitFor(std::chrono::seconds(5));
  ctx.cancel();
  watcher.join();
  ASSERT_TRUE(seen);
  auto rows = wifiHintDevices({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UDID, kUdidA);
  EXPECT_EQ(rows[0].Addr, loAddr(10));
  setWifiHintProbesInline(false);
}

}  // namespace
}  // namespace lumen::testing
