// Pairing against the simulated phone: every scripted answer of the Pair
// exchange, the saved record opening a TLS session, the refusals and their
// codes, and the retired identity; plus the reply shapes the simulator
// cannot produce, over a scripted socket peer.
#include "protocol/pairing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "protocol/host_identity.h"
#include "protocol/lockdown.h"
#include "tests/frame/scoped_env.h"
#include "tests/protocol/afc_sim_support.h"
#include "tests/protocol/tls_fixtures.h"
#include "tests/support/moving_clock.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;
using testing::kSimDeviceID;
using testing::kSimUDID;

nlohmann::json pairPhone(nlohmann::json pairing, nlohmann::json lockdown = nlohmann::json::object()) {
  return {{"UDID", kSimUDID}, {"device_id", kSimDeviceID}, {"pairing", pairing}, {"lockdown", lockdown}};
}

// A home in a temporary folder, the simulator, and a context on a fake clock
// that the test moves one second whenever the exchange sleeps between two
// requests, so the 1 s resends and the 90 s limit take no real time.
struct pairRig {
  testing::scopedEnv env;
  testing::tempDir dir;
  std::unique_ptr<testing::SimPhone> sim;
  fakeClock clock;
  Context ctx = Context::background();
  explicit pairRig(nlohmann::json phone) {
    testing::isolateHome(env, dir);
    env.set("USBMUXD_SOCKET_ADDRESS", "");
    sim = testing::startSim(nlohmann::json{{"phones", {phone}}});
    ctx = Context::withDeadline(Context::background(), clock.now() + std::chrono::hours(1), clock);
  }
  // The test thread moves the clock only while the exchange waits for the
  // end of a one-second pause.
  Result<pairOutcome> pair(int* dialogs) {
    Result<pairOutcome> out = fail(Error());
    testing::runMovingClock(clock, 1s, [&] { out = pairDevice(ctx, [dialogs] { ++*dialogs; }, testing::simDevice()); });
    return out;
  }
  std::string identityFile() const { return dir / "config/LumenBox/host-identity.plist"; }
};

TEST(PairDevice, PendingThenSuccessSavesTheRecordWhichOpensATLSSession) {
  pairRig rig(pairPhone({{"pending", 3}}));
  int dialogs = 0;
  auto out = rig.pair(&dialogs);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(testing::simEvents(*rig.sim, "pair.request").size(), 4u);
  EXPECT_EQ(out->UDID, kSimUDID);
  EXPECT_EQ(out->Path, rig.dir / ("config/LumenBox/lockdown/" + std::string(kSimUDID) + ".plist"));
  struct stat st{};
  ASSERT_EQ(::stat(out->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : testing::simEvents(*rig.sim, "pair.request")) {
    EXPECT_EQ(e.value("protocol_version", ""), "2");
    EXPECT_FALSE(e.value("has_private_key", true)) << "the request carries no private key";
  }
  // The saved record is found by the lookup and opens a session under TLS.
  auto rec = loadPairRecordForID(kSimUDID);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_FALSE(rec->EscrowBag.empty());
  EXPECT_FALSE(rec->WiFiMACAddress.empty());
  auto ld = testing::simLockdown();
  ASSERT_TRUE(ld);
  auto ssl = (*ld)->startSession(*rec);
  ASSERT_TRUE(ssl) << ssl.error().text();
  ASSERT_TRUE(*ssl);
  auto tls = (*ld)->enableTLS(*rec);
  ASSERT_TRUE(tls) << tls.error().text();
  auto name = (*ld)->getValue("", "DeviceName");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(plistString(name->get()), "iPhone");
  EXPECT_TRUE(rig.sim->waitForEvents("lockdown.tls_established", 1, 10s));
}

TEST(PairDevice, TheDebugLogNeverShowsAPrivateKeyOrTheFullHostID) {
  pairRig rig(pairPhone({{"pending", 1}}));
  std::string log = rig.dir / "debug.log";
  ASSERT_TRUE(StartDebugLog(log));
  int dialogs = 0;
  auto out = rig.pair(&dialogs);
  auto rec = loadPairRecordForID(kSimUDID);
  StopDebugLog();
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(rec);
  std::string text = testing::readAll(log);
  EXPECT_NE(text.find("pair: request ="), std::string::npos) << "the exchange was logged";
  EXPECT_NE(text.find("pair record found: "), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(text.find(rec->HostID), std::string::npos);
}

TEST(PairDevice, PhoneThatStaysPendingTimesOutAfter90s) {
  pairRig rig(pairPhone({{"pending", 100000}}));
  int dialogs = 0;
  auto out = rig.pair(&dialogs);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "timed out waiting for the phone (1m30s): unlock the phone, tap Trust in the Trust This Computer dialog, "
            "then retry");
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "config/LumenBox/lockdown"));
}

TEST(PairDevice, Refusals) {
  struct row {
    std::vector<std::string> script;
    std::string text;
    std::string code;
    std::string reason;
  } rows[] = {
      {{"UserDeniedPairing"},
       "the device refused pairing: UserDeniedPairing (denied on the phone: most often the phone was locked — iOS "
       "rejects the request without showing the Trust dialog. Unlock to the home screen, keep the screen on and tap "
       "Trust)",
       "pairing_denied", "UserDeniedPairing"},
      {{"PairingDialogResponsePending", "UserDeniedPairing"},
       "the device refused pairing: UserDeniedPairing (the user tapped Don't Trust on the phone; unplug the cable, "
       "wait a moment, plug it back in and tap Trust)",
       "pairing_denied_by_user", "UserDeniedPairing"},
      {{"PasswordProtected"},
       "the device refused pairing: PasswordProtected (the phone is passcode-protected and currently locked: unlock "
       "it and retry)",
       "pairing_denied", "PasswordProtected"},
      {{"MCChallengeRequired"},
       "the device refused pairing: MCChallengeRequired (this device is managed by MDM; pairing needs extra "
       "credentials)",
       "", ""},
      {{"SessionActive"}, "the device refused pairing: SessionActive (a session is already active: quit other tools and retry)",
       "", ""},
      {{"SomethingNew"}, "the device refused pairing: SomethingNew", "", ""},
  };
  for (const auto& r : rows) {
    pairRig rig(pairPhone({{"script", r.script}}));
    int dialogs = 0;
    auto out = rig.pair(&dialogs);
    ASSERT_FALSE(out) << r.script.back();
    EXPECT_EQ(out.error().text(), r.text);
    auto c = classifyError(out.error());
    EXPECT_EQ(c.code, r.code) << r.script.back();
    EXPECT_EQ(codeArgString(out.error(), "reason"), r.reason) << r.script.back();
    // Identity stays for refusals that are not about it.
    EXPECT_TRUE(std::filesystem::exists(rig.identityFile()));
  }
}

TEST(PairDevice, InvalidHostIDRetiresTheIdentity) {
  pairRig rig(pairPhone({{"script", {"InvalidHostID"}}}));
  int dialogs = 0;
  auto out = rig.pair(&dialogs);
  ASSERT_FALSE(out);
  EXPECT_TRUE(is(out.error(), errPairRecordRejected()));
  EXPECT_EQ(classifyError(out.error()).code, "pairing_rejected");
  EXPECT_EQ(out.error().text().rfind("the device refused pairing: InvalidHostID: the iPhone has an older trust entry", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(rig.identityFile()));
  bool stale = false;
  for (auto& e : std::filesystem::directory_iterator(rig.dir / "config/LumenBox")) {
    stale = stale || e.path().filename().string().rfind("host-identity.plist.stale-", 0) == 0;
  }
  EXPECT_TRUE(stale);
}

TEST(PairDevice, LockedPhoneRefusesThePublicKeyBeforeAnyPairRequest) {
  pairRig rig(pairPhone(nlohmann::json::object(),
                        {{"pre_session_values", {"UniqueDeviceID", "ProductVersion", "WiFiAddress"}},
                         {"pre_session_error", "PasswordProtected"}}));
  int dialogs = 0;
  auto out = rig.pair(&dialogs);
  ASSERT_FALSE(out);
  EXPECT_EQ(classifyError(out.error()).code, "pairing_denied");
  EXPECT_EQ(codeArgString(out.error(), "reason"), "PasswordProtected");
  EXPECT_EQ(out.error().text(),
            "the phone is locked: unlock it to the home screen and tap Trust: the device refused the request: "
            "PasswordProtected");
  EXPECT_TRUE(testing::simEvents(*rig.sim, "pair.request").empty());
}

TEST(PairDevice, SuccessWithoutEscrowBagSavesNoSuchKey) {
  pairRig rig(pairPhone({{"escrow_bag", false}}));
  int dialogs = 0;
  auto out = rig.pair(&dialogs);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(testing::readAll(out->Path).find("EscrowBag"), std::string::npos);
}

TEST(PairDevice, NetworkDeviceIsSentToTheCable) {
  usbmuxDevice d;
  d.Addr = "127.0.0.1";
  auto out = pairDevice(Context::background(), nullptr, d);
  ASSERT_FALSE(out);
  EXPECT_EQ(classifyError(out.error()).code, "wifi_cable");
  EXPECT_TRUE(is(out.error(), errWifiCableFirstPair()));
}

TEST(FormatMAC, SixBytes) { EXPECT_EQ(formatMAC("\x0a\x1b\x2c\x3d\x4e\x5f"), "0a:1b:2c:3d:4e:5f"); }

TEST(DumpRedacted, PrivateKeysNeverShow) {
  plistPtr req = newDict();
  plistPtr rec = newDict();
  dictSetData(rec.get(), "HostPrivateKey", "-----BEGIN PRIVATE KEY-----SECRET");
  dictSetString(rec.get(), "RootPrivateKey", "SECRET2");
  dictSetData(rec.get(), "HostCertificate", "cert");
  dictSetString(rec.get(), "HostID", "8F2C1E6A-1111-4222-8333-944445555666");
  dictSetItem(req.get(), "PairRecord", std::move(rec));
  std::string dump = dumpRedacted(req.get());
  EXPECT_EQ(dump.find("SECRET"), std::string::npos);
  EXPECT_NE(dump.find(" (private key of 33 bytes omitted)"), std::string::npos);
  EXPECT_EQ(dump.find("944445555666"), std::string::npos) << "no HostID in full";
  EXPECT_NE(dump.find("8F2C1E6A…"), std::string::npos);
  // The original request is untouched.
  EXPECT_EQ(dictData(dictItem(req.get(), "PairRecord"), "HostPrivateKey"), "-----BEGIN PRIVATE KEY-----SECRET");
}

// A scripted lockdown peer for reply shapes no phone simulator offers.
class scriptedPhone {
 public:
  explicit scriptedPhone(std::function<void(plist_t reply)> pairReply, std::string udid = "UDID-SCRIPTED")
      : pairReply_(std::move(pairReply)), udid_(std::move(udid)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = std::make_shared<SocketStream>(sv[0]);
    peer_ = sv[1];
    thread_ = std::jthread([this] { serve(); });
  }
  ~scriptedPhone() {
    ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(peer_);
  }
  std::shared_ptr<SocketStream> client;
  int pairRequests = 0;

 private:
  void serve() {
    for (;;) {
      uint8_t h[4];
      if (::recv(peer_, h, 4, MSG_WAITALL) != 4) return;
      std::string body(ByteReader(std::span<const uint8_t>(h, 4)).u32be(), '\0');
      if (::recv(peer_, body.data(), body.size(), MSG_WAITALL) != (ssize_t)body.size()) return;
      auto req = parsePlistDict(body);
      if (!req) return;
      std::string name = dictString(req->get(), "Request").value_or("");
      std::string key = dictString(req->get(), "Key").value_or("");
      plistPtr ans = newDict();
      dictSetString(ans.get(), "Request", name);
      if (name == "GetValue" && key == "UniqueDeviceID") dictSetString(ans.get(), "Value", udid_);
      if (name == "GetValue" && key == "DevicePublicKey") dictSetData(ans.get(), "Value", devicePublicKey());
      if (name == "GetValue" && key == "WiFiAddress") dictSetData(ans.get(), "Value", "\x0a\x1b\x2c\x3d\x4e\x5f");
      if (name == "Pair") {
        pairRequests++;
        pairReply_(ans.get());
      }
      std::string out = plistToXML(ans.get()), f;
      putU32be(f, static_cast<uint32_t>(out.size()));
      f += out;
      if (::send(peer_, f.data(), f.size(), MSG_NOSIGNAL) != (ssize_t)f.size()) return;
    }
  }
  static std::string devicePublicKey() {
    static std::string pem = [] {
      pkeyPtr k(EVP_RSA_gen(2048));
      std::string der = publicKeyDER(k.get());
      return der;
    }();
    return pem;
  }
  std::function<void(plist_t)> pairReply_;
  std::string udid_;
  int peer_ = -1;
  std::jthread thread_;
};

TEST(PairOverConn, AnErrorThatIsNotTextIsAFailureNotASuccess) {
  testing::scopedEnv env;
  testing::tempDir dir;
  testing::isolateHome(env, dir);
  scriptedPhone phone([](plist_t reply) { dictSetUint(reply, "Error", 7); });
  auto out = pairOverConn(Context::background(), phone.client, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "the device refused pairing: 7 (its error entry is a integer, not a text)");
  EXPECT_FALSE(std::filesystem::exists(dir / "config/LumenBox/lockdown"));
}

TEST(PairOverConn, WiFiAddressDataIsSavedAsText) {
  testing::scopedEnv env;
  testing::tempDir dir;
  testing::isolateHome(env, dir);
  scriptedPhone phone([](plist_t) {});
  auto out = pairOverConn(Context::background(), phone.client, nullptr);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Record.WiFiMACAddress, "0a:1b:2c:3d:4e:5f");
  auto f = readPairRecordFile(out->Path);
  ASSERT_TRUE(f.rec) << f.why;
  EXPECT_EQ(f.rec->WiFiMACAddress, "0a:1b:2c:3d:4e:5f");
}

TEST(PairOverConn, AStrangeUDIDIsRefusedBeforePairing) {
  testing::scopedEnv env;
  testing::tempDir dir;
  testing::isolateHome(env, dir);
  scriptedPhone phone([](plist_t) {}, "../../outside");
  auto out = pairOverConn(Context::background(), phone.client, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text().rfind("the device reported an unusable UDID: ", 0), 0u) << out.error().text();
  EXPECT_EQ(phone.pairRequests, 0);
}

TEST(PairOverConn, CancelledContextStopsBeforeTheNextSend) {
  testing::scopedEnv env;
  testing::tempDir dir;
  testing::isolateHome(env, dir);
  Context ctx = Context::withCancel(Context::background());
  scriptedPhone phone([&](plist_t reply) {
    dictSetString(reply, "Error", "PairingDialogResponsePending");
    ctx.cancel();
  });
  auto out = pairOverConn(ctx, phone.client, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(is(out.error(), errCanceled())) << out.error().text();
  EXPECT_EQ(phone.pairRequests, 1);
}

}  // namespace
}  // namespace lumen
