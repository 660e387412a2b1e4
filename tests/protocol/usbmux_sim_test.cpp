// The multiplexer and lockdown clients against the simulated phone: device
// list, events, the system's pair records, a session under TLS with a
// record the phone made, and a record whose device certificate is another's.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "frame/errcode.h"
#include "protocol/lockdown.h"
#include "protocol/pair_record.h"
#include "protocol/usbmux.h"
#include "protocol/usbmux_events.h"
#include "tests/frame/scoped_env.h"
#include "tests/protocol/afc_sim_support.h"
#include "tests/protocol/tls_fixtures.h"

namespace lumen {
namespace {

using testing::kSimDeviceID;
using testing::kSimUDID;

constexpr const char* kWifiUDID = "00008030-0011223344556677";

// The first phone has one connection. The second is reachable both ways and so has two device ids,
// 2 for USB and 3 for the network. The tests therefore expect three connections from two phones.
nlohmann::json twoPhones() {
  return {{"phones",
           {{{"UDID", kSimUDID}, {"device_id", kSimDeviceID}, {"paired", {{"usbmux", true}}}},
            {{"UDID", kWifiUDID},
             {"device_id", 2},
             {"network_device_id", 3},
             {"connection", "USB+Network"},
             {"network_address", "127.0.0.9"},
             {"listen", false},
             {"attached", true}}}}};
}

// Members are destroyed in reverse order, so the simulator goes first, then its folder, then the
// environment. Keep the declarations in this order, as the simulator is started after the home
// folder has been set up and should not outlive it.
struct simEnv {
  testing::scopedEnv env;
  testing::tempDir dir;
  std::unique_ptr<testing::SimPhone> sim;
  explicit simEnv(nlohmann::json scenario) {
    testing::isolateHome(env, dir);
    env.set("USBMUXD_SOCKET_ADDRESS", "");
    sim = testing::startSim(std::move(scenario));
  }
};

TEST(UsbmuxSim, ListsEveryConnection) {
  simEnv e(twoPhones());
  auto list = usbmuxDeviceList();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  // Counting by type catches a client that merges the second phone's two links into one entry or
  // gives both the same type.
  int usb = 0, net = 0;
  for (const auto& d : *list) {
    EXPECT_NE(d.DeviceID, 0u);
    if (d.Connection == "USB") usb++;
    if (d.Connection == "Network") net++;
  }
  EXPECT_EQ(usb, 2);
  EXPECT_EQ(net, 1);
}

TEST(UsbmuxSim, EventsArriveUntilTheContextEnds) {
  simEnv e(twoPhones());
  // Guards seen, which the listener thread appends to while the test polls its size. The listen
  // result is not covered by it: that is read only after the thread has been joined.
  std::mutex mu;
  std::vector<usbmuxEvent> seen;
  Context ctx = Context::withCancel(Context::background());
  listenResult res;
  std::jthread listener([&] {
    res = listenOnce(ctx, [&](const usbmuxEvent& ev) {
      std::lock_guard lk(mu);
      seen.push_back(ev);
    });
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  // The attached phones are reported first (three connections).
  for (int i = 0; i < 1000 && count() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(count(), 3u);
  // Sent only after the three initial events have arrived, so the detach is the fourth event and
  // the last one in the list. Each polling loop gives up after 1000 steps of 10 ms, about ten
  // seconds.
  EXPECT_TRUE(testing::simControl(*e.sim, {{"cmd", "detach"}, {"udid", kSimUDID}}).value("ok", false));
  for (int i = 0; i < 1000 && count() < 4; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The listener blocks until its context ends, so the cancel has to come before the join. The
  // test then expects the cancellation as the error, together with the mark that the subscription
  // had succeeded.
  ctx.cancel();
  listener.join();
  EXPECT_TRUE(res.subscribed);
  EXPECT_TRUE(is(res.err, errCanceled())) << res.err.text();
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 4u);
  bool netAddr = false;
  for (const auto& ev : seen) {
    if (ev.kind == "Attached" && ev.connectionType == "Network") netAddr = ev.addr == "127.0.0.9";
  }
  EXPECT_TRUE(netAddr);
  EXPECT_EQ(seen.back().kind, "Detached");
  EXPECT_EQ(seen.back().addr, "");
  // The snapshot takes no argument: it reads state that the listener left behind for the whole
  // process.
  EXPECT_TRUE(usbmuxListenSnapshot().everSubscribed);
}

TEST(UsbmuxSim, ReadPairRecordFoundAndMissing) {
  simEnv e(twoPhones());
  auto rec = usbmuxReadPairRecord(kSimUDID);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_TRUE(rec->found);
  EXPECT_TRUE(pairRecordFromPlist(rec->bytes));
  // An unknown phone is not a failure of the request. The call succeeds with found set to false,
  // so callers have to check both the result and the flag.
  auto none = usbmuxReadPairRecord("NOPE");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->found);
}

TEST(UsbmuxSim, ConnectToAClosedPortIsNoDevice) {
  simEnv e(twoPhones());
  // Two different failures: here the phone exists but nothing listens on port 1, while below no
  // device has id 99. The second must advise the user to replug the cable.
  auto s = openUsbmuxTunnel(kSimDeviceID, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(classifyError(s.error()).code, "no_device") << s.error().text();
  auto gone = openUsbmuxTunnel(99, kLockdownPort);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("replug"), std::string::npos) << gone.error().text();
}

TEST(LockdownSim, ReadDeviceUDID) {
  simEnv e(twoPhones());
  auto udid = readDeviceUDID(testing::simDevice());
  ASSERT_TRUE(udid) << udid.error().text();
  EXPECT_EQ(*udid, kSimUDID);
}

// Records the phone made in each encoding and file format open a session.
TEST(LockdownSim, RecordsOfEveryEncodingOpenATLSSession) {
  struct row {
    const char* encoding;
    const char* plistFormat;
    const char* tlsMax;
  } rows[] = {{"pem", "xml", "1.2"}, {"der", "binary", "1.2"}, {"pem", "binary", "1.3"}};
  for (const auto& r : rows) {
    nlohmann::json phone = {{"UDID", kSimUDID},
                            {"device_id", kSimDeviceID},
                            {"lockdown", {{"tls_max", r.tlsMax}}},
                            {"paired", {{"usbmux", true}, {"encoding", r.encoding}, {"plist_format", r.plistFormat}}}};
    nlohmann::json scenario;
    scenario["phones"] = nlohmann::json::array({phone});
    // A new environment for each row gives it an empty home folder. With a shared one, the record
    // cached by the first row could be loaded again, and the other encodings would go untested.
    simEnv e(scenario);
    auto rec = loadPairRecordForID(kSimUDID);
    ASSERT_TRUE(rec) << r.encoding << ": " << rec.error().text();
    // The multiplexer's copy is now cached in the program's own folder.
    EXPECT_TRUE(std::filesystem::exists(e.dir / ("config/LumenBox/lockdown/" + std::string(kSimUDID) + ".plist")));
    auto ld = testing::simLockdown();
    ASSERT_TRUE(ld);
    // Both the call and its value are checked, since the value says whether the session continues
    // under TLS. The order is fixed: start the session, upgrade the stream, then ask for a service
    // over the encrypted stream.
    auto ssl = (*ld)->startSession(*rec);
    ASSERT_TRUE(ssl && *ssl) << r.encoding;
    auto t = (*ld)->enableTLS(*rec);
    ASSERT_TRUE(t) << r.encoding << "/" << r.plistFormat << ": " << t.error().text();
    auto svc = (*ld)->startService("com.apple.afc");
    EXPECT_TRUE(svc) << (svc ? "" : svc.error().text());
  }
}

TEST(LockdownSim, AnotherDevicesCertificateAbortsTheSession) {
  simEnv e(twoPhones());
  testing::keyFixtures fx;
  ASSERT_TRUE(fx.ok);
  auto rec = loadPairRecordForID(kSimUDID);
  ASSERT_TRUE(rec);
  // The certificate is replaced by a valid one from another key, and the host's half is left
  // alone. The session therefore still starts, and the failure appears only when the device's
  // certificate is compared during the upgrade.
  rec->DeviceCertificate = fx.file("other.crt");
  auto ld = testing::simLockdown();
  ASSERT_TRUE(ld);
  ASSERT_TRUE((*ld)->startSession(*rec));
  auto t = (*ld)->enableTLS(*rec);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "establishing TLS with the device failed (lockdown): the device certificate does not match the pair "
            "record (possibly a different device)");
}

}  // namespace
}  // namespace lumen
