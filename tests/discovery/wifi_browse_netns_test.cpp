// Bonjour browsing, probes and identification of network phones, against
// simulated phones announced by an independent advertiser (python3-zeroconf)
// inside a private pair of network namespaces.
#include <chrono>

#include <gtest/gtest.h>

#include "discovery/wifi_identify.h"
#include "wifi_world.h"

namespace lumen::testing {
namespace {

using lumenbox::sim::SimPhone;

constexpr const char* kUdidA = "00008110-000A0A0A0A0A0A0A";
constexpr const char* kUdidB = "00008110-000B0B0B0B0B0B0B";
constexpr const char* kUdidS = "00008110-000C0C0C0C0C0C0C";

// This has to be a macro: GTEST_SKIP and ASSERT_TRUE return from the function they stand in, so
// inside a helper they would end the helper and let the test run on. Entering the host namespace
// comes before the simulator is started or any browsing is done, because threads and child
// processes inherit the namespace of the thread that creates them.
#define NEED_NETNS(ns)                      \
  do {                                      \
    if (!(ns).ok()) GTEST_SKIP() << (ns).why(); \
    ASSERT_TRUE((ns).enterHost());          \
  } while (0)

// Returns a pointer into the caller's list, valid only while that list lives unchanged, or nullptr
// when no entry matches. The comparison is exact, including letter case. Callers assert the
// pointer before they read through it.
const usbmuxDevice* byUDID(const std::vector<usbmuxDevice>& list, const std::string& udid) {
  for (const auto& d : list) {
    if (d.UDID == udid) return &d;
  }
  return nullptr;
}

TEST(WifiBrowse, AdvertisedPhoneIsIdentifiedByItsWifiMAC) {
  // Declared before the simulator in each test, so that the simulator is destroyed first and the
  // namespaces are deleted after it.
  netnsPair ns;
  NEED_NETNS(ns);
  // The phone is announced without authentication tags, which leaves the MAC in its instance name
  // as the way to find its pair record.
  auto sim = startInPhoneNs(
      ns, "{\"phones\": [" + netPhone(kUdidA, "Anna", ns.phoneAddr(0), R"(, "bonjour": {"auth_tags": false})") + "]}");
  ASSERT_TRUE(sim);
  useWifiSim(*sim, true);

  auto found = wifiDevices(kWifiBudgetUnbridged);
  ASSERT_EQ(found.size(), 1u);
  const auto& d = found[0];
  EXPECT_EQ(d.UDID, kUdidA);
  EXPECT_EQ(d.Serial, kUdidA);
  EXPECT_EQ(d.Addr, ns.phoneAddr(0));
  EXPECT_EQ(d.FriendlyName, "Anna");
  EXPECT_EQ(d.Connection, "Network");
  EXPECT_FALSE(d.PrivateWifi);
  EXPECT_FALSE(d.WifiMAC.empty());
  // The announced MAC equals the one in the pair record, which is why PrivateWifi is false above.
  EXPECT_EQ(d.WifiMAC, d.PairMAC);
  EXPECT_TRUE(d.Status.empty());
  // The MAC path needs one connection: the probe's own, with one checked session.
  ASSERT_TRUE(sim->waitForEvent("lockdown.tls_established", std::chrono::seconds(5), "\"accepted\": true"));
  // The wait above makes sure the accepted session is already in the event list before these
  // counts are taken. One session, one accepted handshake and one TCP connection together show
  // that identification did not connect a second time.
  EXPECT_EQ(sim->events("lockdown.session_started").size(), 1u);
  EXPECT_EQ(sim->events("lockdown.tls_established", "\"accepted\": true").size(), 1u);
  EXPECT_EQ(sim->events("lockdown.connect", "\"via\": \"tcp\"").size(), 1u);
}

// Records without a Wi-Fi MAC: the advertised tags pick the one record to
// try. Without tags every record is tried, and the other phone's refuses.
TEST(WifiBrowse, AuthTagsNarrowTheTrialToTheRightRecord) {
  netnsPair ns;
  NEED_NETNS(ns);
  // Builds the JSON for one phone whose pair record has no Wi-Fi MAC. The doubled braces are fmt's
  // escape for literal ones. The bonjour argument is inserted as raw JSON, so it can be a plain
  // true or an object.
  auto phoneNoMac = [&](const char* udid, const char* name, int i, const char* bonjour) {
    return fmt::format(R"({{"UDID": "{u}", "DeviceName": "{n}", "connection": "Network", "network_address": "{a}",
                           "paired": {{"pair_record_out": "records/{u}.plist", "wifi_mac": "none"}},
                           "bonjour": {b}}})",
                       fmt::arg("u", udid), fmt::arg("n", name), fmt::arg("a", ns.phoneAddr(i)), fmt::arg("b", bonjour));
  };
  auto sim = startInPhoneNs(ns, "{\"phones\": [" + phoneNoMac(kUdidA, "Anna", 0, "true") + "," +
                                    phoneNoMac(kUdidB, "Ben", 1, R"({"auth_tags": false})") + "]}");
  ASSERT_TRUE(sim);
  useWifiSim(*sim, true);

  auto found = wifiDevices(kWifiBudgetUnbridged);
  ASSERT_EQ(found.size(), 2u);
  // Looked up by UDID because the order of the found phones is not part of what is tested, and
  // asserted non-null before the addresses are read.
  ASSERT_TRUE(byUDID(found, kUdidA));
  ASSERT_TRUE(byUDID(found, kUdidB));
  EXPECT_EQ(byUDID(found, kUdidA)->Addr, ns.phoneAddr(0));
  EXPECT_EQ(byUDID(found, kUdidB)->Addr, ns.phoneAddr(1));
  // Waits for the refusal on Ben's side first, so that the check for no refusal on Anna's side is
  // not made before the trials have reached the event list.
  ASSERT_TRUE(sim->waitForEvent("lockdown.session_refused", std::chrono::seconds(5), kUdidB));
  // Anna's tag named her own record only: no refused session on her side.
  EXPECT_TRUE(sim->events("lockdown.session_refused", kUdidA).empty());
  // Ben carries no tags: Anna's record was tried on him too and refused.
  EXPECT_FALSE(sim->events("lockdown.session_refused", kUdidB).empty());
}

TEST(WifiBrowse, LinkLocalOnlyAdvertiserIsDroppedAndRemembered) {
  netnsPair ns;
  NEED_NETNS(ns);
  auto sim = startInPhoneNs(ns, R"({"phones": [], "adverts": [{"instance": "aa:bb:cc:dd:ee:01@fe80::1",
      "port": 62078, "addresses": ["169.254.10.20"], "host": "hotspot-phone.local."}]})");
  ASSERT_TRUE(sim);
  useWifiSim(*sim, true);

  auto hosts = discoverWifiHosts(kWifiBudgetQuick);
  EXPECT_TRUE(hosts.empty());
  // The hint is the announced host name without its trailing dot.
  EXPECT_EQ(wifiLinkLocalHint(), "hotspot-phone.local");
}

TEST(WifiBrowse, AdvertisedPortOtherThanLockdownsIsTriedSecond) {
  netnsPair ns;
  NEED_NETNS(ns);
  // The phone listens on and announces 62079, while lockdown's usual port is 62078. The first
  // attempt finds no listener, so the probe succeeds only if it goes on to the advertised port.
  auto sim = startInPhoneNs(ns, "{\"phones\": [" +
                                    netPhone(kUdidA, "Anna", ns.phoneAddr(0),
                                             fmt::format(R"(, "listen": {{"address": "{}", "port": 62079}},
                                                            "bonjour": true)",
                                                         ns.phoneAddr(0))) +
                                    "]}");
  ASSERT_TRUE(sim);
  useWifiSim(*sim, true);

  auto hosts = discoverWifiHosts(kWifiBudgetQuick);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Port, 62079);
  auto r = probeWifiHost(hosts[0]);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.dev.UDID, kUdidA);
}

TEST(WifiBrowse, EscapedInstanceNameComesBackAsAnnounced) {
  netnsPair ns;
  NEED_NETNS(ns);
  const std::string instance = "aa:bb:cc:00:11:22@fe80::1 (Anna\xE2\x80\x99s iPhone; \"2\")";
  auto sim = startInPhoneNs(ns, "{\"phones\": [" +
                                    netPhone(kUdidA, "Anna", ns.phoneAddr(0),
                                             R"J(, "bonjour": {"instance": "aa:bb:cc:00:11:22@fe80::1 (Anna\u2019s iPhone; \"2\")"})J") +
                                    "]}");
  ASSERT_TRUE(sim);
  useWifiSim(*sim, true);

  auto hosts = discoverWifiHosts(kWifiBudgetQuick);
  ASSERT_EQ(hosts.size(), 1u);
  // Blanks, parentheses, the semicolon, quotes and the non-ASCII apostrophe must all survive the
  // trip through DNS escaping.
  EXPECT_EQ(hosts[0].Name, instance);
  EXPECT_EQ(wifiMACFromInstance(hosts[0].Name), "aa:bb:cc:00:11:22");
  EXPECT_EQ(hosts[0].Addrs, std::vector<std::string>{ns.phoneAddr(0)});
}

// An acceptor that never speaks costs the probe's 2 s limit, not lockdown's
// 15 s, and does not hold back the phone next to it.
TEST(WifiBrowse, SilentAcceptorIsLeftOutWithinTheProbeLimit) {
  netnsPair ns;
  NEED_NETNS(ns);
  auto sim = startInPhoneNs(
      ns, "{\"phones\": [" + netPhone(kUdidA, "Anna", ns.phoneAddr(0), R"(, "bonjour": true)") + "," +
              netPhone(kUdidS, "Mute", ns.phoneAddr(1),
                       R"(, "bonjour": true, "faults": [{"service": "lockdown", "kind": "silence", "via": "tcp"}])") +
              "]}");
  ASSERT_TRUE(sim);
  useWifiSim(*sim, true);

  auto start = std::chrono::steady_clock::now();
  auto found = wifiDevices(kWifiBudgetQuick);
  auto took = std::chrono::steady_clock::now() - start;
  // The time is printed and not checked. The expectations are about who is in the list and who was
  // contacted.
  std::cout << "browse with a silent acceptor took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].UDID, kUdidA);
  // A connection to the mute phone was recorded, so it is absent from the list because it stayed
  // silent and not because browsing missed it.
  EXPECT_FALSE(sim->events("lockdown.connect", kUdidS).empty());
}

// Within 3 s of a browse the cached list answers, whatever the budget.
TEST(WifiBrowse, CachedListAnswersWithoutBrowsingAgain) {
  netnsPair ns;
  NEED_NETNS(ns);
  auto sim = startInPhoneNs(ns, "{\"phones\": [" + netPhone(kUdidA, "Anna", ns.phoneAddr(0), R"(, "bonjour": true)") + "]}");
  ASSERT_TRUE(sim);
  useWifiSim(*sim, true);

  ASSERT_EQ(wifiDevices(kWifiBudgetQuick).size(), 1u);
  // Counted after the first call has filled the cache. If the second call probed the phone again,
  // this number would grow, even though the returned list would look the same.
  size_t connects = sim->events("lockdown.connect").size();
  EXPECT_EQ(wifiDevices(kWifiBudgetUnbridged).size(), 1u);
  EXPECT_EQ(sim->events("lockdown.connect").size(), connects);
}

}  // namespace
}  // namespace lumen::testing
