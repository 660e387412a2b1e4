// The -pair mode of the built program against the simulated phone: console
// texts, exit statuses and events; and the record it saved, handed to the
// simulator's multiplexer, used by an independent client (ideviceinfo) for
// a full TLS session.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "frame/bytes.h"
#include "protocol/plist.h"
#include "protocol/usbmux.h"
#include "tests/frame/scoped_env.h"
#include "tests/protocol/afc_sim_support.h"
#include "tests/protocol/tls_fixtures.h"
#include "tests/support/process.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;
using testing::kSimDeviceID;
using testing::kSimUDID;

struct modeRig {
  testing::scopedEnv env;
  testing::tempDir dir;
  std::unique_ptr<testing::SimPhone> sim;
  explicit modeRig(nlohmann::json phone, nlohmann::json scenario = nlohmann::json::object()) {
    testing::isolateHome(env, dir);
    env.set("USBMUXD_SOCKET_ADDRESS", "");
    scenario["phones"] = {phone};
    sim = testing::startSim(scenario);
  }
  testing::processResult run(std::vector<std::string> args) const {
    return testing::runLumenbox(dir / "debug.log", std::move(args));
  }
  std::string eventLog() const {
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (e.path().filename() == "events.log") return testing::readAll(e.path().string());
    }
    return "";
  }
};

nlohmann::json phone(nlohmann::json pairing, nlohmann::json lockdown = nlohmann::json::object()) {
  return {{"UDID", kSimUDID}, {"device_id", kSimDeviceID}, {"pairing", pairing}, {"lockdown", lockdown}};
}

TEST(PairMode, PairsAndPrintsTheRecord) {
  modeRig rig(phone({{"pending", 1}}, {{"client_cert", "host_or_root"}}));
  auto r = rig.run({"-pair"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string record = rig.dir / ("config/LumenBox/lockdown/" + std::string(kSimUDID) + ".plist");
  EXPECT_EQ(r.out, "looking for devices…\n"
                   "device: " + std::string(kSimUDID) + " (Apple Devices (USB 480 Mb/s))\n"
                   "Unlock the phone first and keep the screen on.\n"
                   "starting pairing…\n"
                   "  → the phone is showing Trust This Computer; tap Trust on the phone\n"
                   "\npaired ✅\n  device UDID: " + kSimUDID + "\n  pair record: " + record + "\n");
  EXPECT_NE(rig.eventLog().find("pair.ok udid=4E5F60"), std::string::npos) << rig.eventLog();

  // Hand the saved record to the simulator's multiplexer, as the system
  // keeps it, and let an independent client open a TLS session with it.
  std::string bytes = testing::readAll(record);
  ASSERT_FALSE(bytes.empty());
  {
    testing::scopedEnv mux;
    mux.set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + rig.sim->socketPath());
    auto c = usbmuxDial();
    ASSERT_TRUE(c) << c.error().text();
    plistPtr req = newDict();
    dictSetString(req.get(), "MessageType", "SavePairRecord");
    dictSetString(req.get(), "PairRecordID", kSimUDID);
    dictSetData(req.get(), "PairRecordData", bytes);
    ASSERT_TRUE((*c)->send(kUsbmuxPlist, plistToXML(req.get())));
    auto ans = (*c)->recv();
    ASSERT_TRUE(ans);
    EXPECT_EQ(usbmuxResultNumber(ans->type, ans->payload), 0u);
    auto back = usbmuxReadPairRecord(kSimUDID);
    ASSERT_TRUE(back && back->found);
    EXPECT_EQ(back->bytes, bytes);
  }
  auto info = testing::runProcess({"ideviceinfo", "-u", kSimUDID, "-k", "DeviceName"},
                                  {.env = {"USBMUXD_SOCKET_ADDRESS=" + rig.sim->usbmuxAddress()}});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_EQ(info.out, "iPhone\n");
  // ideviceinfo can report success without a session: confirm on the phone's side.
  ASSERT_TRUE(rig.sim->waitForEvents("lockdown.tls_established", 1, 10s));
  EXPECT_TRUE(testing::simEvents(*rig.sim, "lockdown.tls_established").back().value("accepted", false));
}

TEST(PairMode, RefusalExitsWithStatus1AndTheError) {
  modeRig rig(phone({{"script", {"UserDeniedPairing"}}}));
  auto r = rig.run({"-pair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nerror: the device refused pairing: UserDeniedPairing (denied on the phone"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("paired"), std::string::npos);
  EXPECT_NE(rig.eventLog().find("pair.failed code=pairing_denied device=4E5F60"), std::string::npos)
      << rig.eventLog();
}

// What the phone and its multiplexer entry say reaches the terminal escaped:
// no escape sequence, no line of its own.
TEST(PairMode, PhoneTextIsShownEscaped) {
  nlohmann::json p = phone({{"script", {"Denied\x1b[31m\nresult: fake"}}}, {{"plist_format", "binary"}});
  p["usbmux_serial"] = "SERIAL\x1b[2J\nresult: fake";
  modeRig rig(p, {{"plist_format", "binary"}});
  auto r = rig.run({"-pair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("device: SERIAL\\x1b[2J\\nresult: fake (Apple Devices (USB 480 Mb/s))\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("\nerror: the device refused pairing: Denied\\x1b[31m\\nresult: fake"), std::string::npos)
      << r.err;
  for (const std::string& text : {r.out, r.err}) EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(PairMode, DeviceSelectorThatMatchesNothing) {
  modeRig rig(phone(nlohmann::json::object()));
  auto r = rig.run({"-pair", "-device", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: device index 2 is out of range (1 connected)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "looking for devices…\n");
}

TEST(PairMode, NoMultiplexer) {
  testing::scopedEnv env;
  testing::tempDir dir;
  testing::isolateHome(env, dir);
  env.set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir / "absent.sock"));
  auto r = testing::runLumenbox(dir / "debug.log", {"-pair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: cannot connect to usbmuxd (unix " + (dir / "absent.sock")), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lumen
