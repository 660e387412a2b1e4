// Error sentences from the program's real error values, and the device keys.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "frame/context.h"
#include "frame/errcode.h"
#include "frame/stream.h"
#include "protocol/pairing.h"
#include "protocol/usbmux_select.h"
#include "tests/frame/scoped_env.h"
#include "tests/protocol/afc_sim_support.h"
#include "ui/catalog.h"
#include "ui/errtext.h"

namespace lumen {
namespace {

// Checks the sentence shown to the user for an error, mostly with errors produced by the program's
// own calls: a cancelled sleep, a device pick without a match, a pairing exchange cut off by the
// peer. That way a change in the code or message these calls give shows up here as a wrong
// sentence. Each row of the main table is read in Chinese and then in English from the same error
// value. The remaining tests take a refusal from a simulated phone, look up pairing titles, and
// check the keys built from a device's fields.
class ErrText : public ::testing::Test {
 protected:
  void TearDown() override { setUILang("zh-CN"); }
};

// Builds an error that carries both a cancellation and the code "no_media", so the table can check
// which of the two decides the sentence.
Error cancelledRead() {
  Context c = Context::withCancel(Context::background());
  // Cancelling before the sleep makes sleepCtx() fail at once, so the full second is not waited
  // out and r holds an error to wrap.
  c.cancel();
  auto r = sleepCtx(c, std::chrono::seconds(1));
  return wrap(withCode("no_media", r.error()), "import read");
}

Error expiredRead() {
  fakeClock clock;
  // The deadline is the fake clock's present moment, so the context has already expired when err()
  // is asked and no real time passes.
  Context c = Context::withDeadline(Context::background(), clock.now(), clock);
  return wrap(c.err(), "read");
}

// The defaults describe a phone on the cable, without a network address. Network entries have to
// pass both values.
usbmuxDevice dev(uint64_t id, std::string serial, std::string conn = "USB", std::string addr = "") {
  usbmuxDevice d;
  d.DeviceID = id;
  d.Serial = std::move(serial);
  d.Connection = std::move(conn);
  d.Addr = std::move(addr);
  return d;
}

// The error the multiplexer's device pick gives for a selector.
Error pickError(const std::string& sel) {
  std::vector<usbmuxDevice> list = {dev(11, "SERIAL-A", "Network", "10.0.0.5"), dev(12, "SERIAL-B")};
  auto r = pickUsbmuxDevice(list, sel);
  EXPECT_FALSE(r) << sel;
  // Calling error() on a result that succeeded is not valid, so an unexpected match is reported
  // above and an empty error is returned.
  return r ? Error() : r.error();
}

// The Pair exchange with a phone that hangs up at once.
Error silentPhonePairError() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  // The other end is already closed, so no answer can arrive and the exchange ends with an error
  // instead of waiting for a phone.
  auto out = pairOverConn(Context::background(), std::make_shared<SocketStream>(sv[0]), nullptr);
  EXPECT_FALSE(out);
  return out ? Error() : out.error();
}

TEST_F(ErrText, SentencesOfRealErrors) {
  struct row {
    const char* name;
    Error err;
    const char* zh;
    const char* en;
  } rows[] = {
      {"none", Error(), "设备没有给", "The device did not provide one"},
      {"session down through context", wrap(errSessionDown(), "list /DCIM"), "设备连接已断开，请解锁手机、检查数据线后再试",
       "The device connection dropped: unlock the phone, check the cable, then try again"},
      // The session-down identity comes before the code table.
      {"session down under another code", withCode("device_locked", errSessionDown()),
       "设备连接已断开，请解锁手机、检查数据线后再试",
       "The device connection dropped: unlock the phone, check the cable, then try again"},
      // A cancelled read is not its code's sentence.
      {"cancelled import read", cancelledRead(), "读取被取消", "The read was cancelled"},
      {"deadline", expiredRead(), "设备长时间没响应，请重试", "The device is not responding; try again"},
      {"wifi no answer", pickError("wifi:10.0.0.6"), "这台 iPhone 的无线地址没有应答，多半是熄屏睡着了",
       "This iPhone's wireless address is not answering — it is probably asleep with the screen off"},
      {"device gone", pickError("usbmux:17"), "这台设备已经断开，请重新插拔数据线或重新连接后重试",
       "This device has disconnected. Replug the cable or reconnect and try again"},
      {"silent lockdown", silentPhonePairError(), "未响应，请解锁手机", "Not responding — unlock the iPhone"},
      {"disk full", wrap(wrap(newDiskFullError(5'000'000'000, 1'000, "/mnt/x"), "plan"), "import"),
       "目标磁盘空间不足，请腾出空间或换一个目录",
       "Not enough space on the destination disk; free up space or pick another folder"},
      {"wifi cable", withCode("wifi_cable", errWifiCableSwitch()), "要先用数据线连接 iPhone 才能改这个设置",
       "Connect the iPhone with the cable first to change this setting"},
      {"screen locked", withCode("device_screen_locked", newError("lockdown: PasswordProtected")),
       "手机已锁屏，请解锁到主屏幕后重试", "The iPhone is locked — unlock it to the Home Screen, then try again"},
      {"no pair record", wrap(errNoPairRecord(), "open"), "iPhone 还没有信任这台电脑",
       "This iPhone doesn't trust this computer yet"},
      {"stale trust", errPairRecordRejected(), "手机不认这台电脑的配对记录",
       "The iPhone rejects this computer's pairing record"},
      {"unknown host", errUnknownHost(), "手机里没有这台电脑的信任记录", "The iPhone has no trust record for this computer"},
      {"no device", pickError("udid:zzz"), "没有找到可用的 iPhone", "No usable iPhone found"},
      {"denied by user", withCodeArgs("pairing_denied_by_user", {{"reason", "UserDeniedPairing"}}, newError("x")),
       "你在手机上点了「不信任」", "You tapped Don't Trust on the iPhone"},
      // No code and no rule: the message itself, in every language.
      {"plain english", newError("something odd happened"), "something odd happened", "something odd happened"},
      // "is gone" without "replug" falls through.
      {"gone without replug", newError("the file is gone"), "the file is gone", "the file is gone"},
      // A code in neither table falls through to the message.
      {"unlisted code", withCode("import_running", newError("an import is already running")),
       "an import is already running", "an import is already running"},
      // A message that is a catalog key is translated.
      {"catalog message", newError("已经有一个导入在跑了"), "已经有一个导入在跑了", "An import is already running"},
  };
  // The language changes between two reads of one error value. This shows that an error holds no
  // finished translation and that errText() chooses the sentence at the time of the call.
  for (const auto& r : rows) {
    setUILang("zh-CN");
    EXPECT_EQ(errText(r.err), r.zh) << r.name;
    setUILang("en");
    EXPECT_EQ(errText(r.err), r.en) << r.name;
  }
}

// The Pair exchange against the simulated phone: a refusal and a time-out.
struct pairRig {
  // Members are destroyed in reverse order: the simulator goes first, then its directory, and the
  // environment last, so neither is pulled away while the simulator still exists.
  testing::scopedEnv env;
  testing::tempDir dir;
  std::unique_ptr<testing::SimPhone> sim;
  explicit pairRig(nlohmann::json pairing) {
    // The home directory and the variable below are set before the simulator starts, and they stay
    // in force for as long as the rig lives.
    testing::isolateHome(env, dir);
    env.set("USBMUXD_SOCKET_ADDRESS", "");
    sim = testing::startSim(nlohmann::json{
        {"phones",
         {{{"UDID", testing::kSimUDID}, {"device_id", testing::kSimDeviceID}, {"pairing", pairing}, {"lockdown", nlohmann::json::object()}}}}});
  }
};

TEST_F(ErrText, PairingRefusalsFromTheSimulatedPhone) {
  // The script holds a single answer. The same word appears in the "screen locked" row above, yet
  // the expected sentence differs, because there the code on the error decides.
  pairRig rig(nlohmann::json{{"script", {"PasswordProtected"}}});
  auto out = pairDevice(Context::background(), nullptr, testing::simDevice());
  ASSERT_FALSE(out);
  // No language is set first, so this relies on Chinese being current, which the fixture restores
  // after each test.
  EXPECT_EQ(errText(out.error()), "手机拒绝了这次配对请求");
  setUILang("ja");
  // The error made while Chinese was current is read again in Japanese, without pairing a second
  // time.
  EXPECT_EQ(errText(out.error()), "iPhone がペアリング要求を拒否しました");
}

TEST_F(ErrText, PairingTitles) {
  setUILang("en");
  // A state that is not known gets the title for a computer not yet trusted, so the caller always
  // has a heading to show.
  EXPECT_EQ(pairingTitle("weird"), "This iPhone doesn't trust this computer yet");
  EXPECT_EQ(pairingTitle("noDevice"), "No usable iPhone found");
  EXPECT_EQ(pairingTitle("deniedByUser"), "You tapped Don't Trust on the iPhone");
}

// The guide key uses the first identity available: the trimmed serial as "s:", then a trimmed,
// upper-case MAC as "m:", then the selector, unaltered, as "p:". With a blank serial and both MACs
// given, the pairing one wins over "ff:ff". The route key puts "usb:" or "wifi:" in front, so one
// phone has a single guide key but a separate route key for each way it is connected.
TEST(DeviceKeys, GuideAndRouteKeys) {
  struct row {
    DeviceInfo d;
    const char* guide;
    const char* route;
  };
  // Four of the five parameters are strings in a row, so two swapped arguments would still
  // compile. The order is serial, pairing MAC, wireless MAC, selector.
  auto info = [](std::string serial, std::string pairMAC, std::string wifiMAC, std::string pnp, bool wifi) {
    DeviceInfo d;
    d.SerialNumber = std::move(serial);
    d.PairMAC = std::move(pairMAC);
    d.WifiMAC = std::move(wifiMAC);
    d.PnPID = std::move(pnp);
    d.Wifi = wifi;
    return d;
  };
  row rows[] = {
      {info("  F2LX123  ", "aa:bb", "", "usbmux:3", false), "s:F2LX123", "usb:s:F2LX123"},
      {info("", "", "a4:c3:f0:12:34:56", "wifi:10.0.0.5", true), "m:A4:C3:F0:12:34:56", "wifi:m:A4:C3:F0:12:34:56"},
      {info(" ", " 0a:1b:2c:3d:4e:5f ", "ff:ff", "usbmux:1", false), "m:0A:1B:2C:3D:4E:5F", "usb:m:0A:1B:2C:3D:4E:5F"},
      {info("", "", "", " usbmux:9", false), "p: usbmux:9", "usb:p: usbmux:9"},
      // The Wifi flag is clear but the selector names the network.
      {info("S1", "", "", "wifi:192.168.1.2", false), "s:S1", "wifi:s:S1"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(guideDeviceKey(r.d), r.guide);
    EXPECT_EQ(routeDeviceKey(r.d), r.route);
  }
}

}  // namespace
}  // namespace lumen
