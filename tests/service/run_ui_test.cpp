// Window mode end to end: the built program with no -dest against the
// simulated phone, read and changed through curl, its event stream followed,
// a second launch handed over to it (through the window's single-instance
// lock, and through the running-instance record), and a clean exit on SIGTERM. The token
// never reaches standard output or the debug log.
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "sim_process.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace lumen {
namespace {

using namespace svctest;
using lumenbox::sim::SimPhone;
using namespace std::chrono_literals;

const char* kScenario = R"({"phones":[{"UDID":"00008110-001A2B3C4D5E6F70","DeviceName":"LumenBox Test iPhone",
  "media_root":"media","paired":{"pair_record_out":"pair-record.plist"},"lockdown":{"client_cert":"host_or_root"}}]})";

// Waits up to 20 s until the file at `path` holds `text`, waking on every
// write in its folder.
bool waitForText(const std::string& path, const std::string& text) {
  return testing::waitUntil([&] { return readFile(path).find(text) != std::string::npos; }, 20s,
                            std::filesystem::path(path).parent_path().string());
}

TEST(RunUI, ServesTheApiAgainstTheSimulatedPhone) {
  SimPhone sim(kScenario);
  sim.buildRollHere("media", {"--files", "3"});
  // Each launch runs with a runtime folder of the test's own (where Qt and
  // the window's single-instance lock keep their files), replacing any the
  // test runner has.
  auto inRuntime = [&](const std::string& name) {
    std::filesystem::create_directories(sim.path(name));
    std::filesystem::permissions(sim.path(name), std::filesystem::perms::owner_all);
    return testing::processOptions{.env = {"USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxAddress(), "HOME=" + sim.path("home"),
                                           "XDG_CONFIG_HOME=" + sim.path("home/.config"),
                                           "XDG_CACHE_HOME=" + sim.path("home/.cache"), "DROVELIN_SETTINGS",
                                           // The window opens without a display.
                                           "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + sim.path(name)}};
  };
  const std::string log = sim.path("debug.log");
  testing::childProcess app(testing::lumenboxCommand(log, {}), inRuntime("run"));
  ASSERT_TRUE(app.waitForOutput("API: ", 20s)) << app.out() << app.err();
  std::string out = app.out();
  EXPECT_EQ(out.substr(0, out.find("API: ")), "Drovelin v1.1.0 · GUI\nmode: real device (usbmux + lockdown + AFC)\n");
  std::string base = out.substr(out.find("API: ") + 5);
  base = base.substr(0, base.find('\n'));
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:") && base.ends_with("/")) << base;

  const std::string record = sim.path("home/.config/LumenBox/instance.json");
  auto rec = nlohmann::json::parse(readFile(record), nullptr, false);
  std::string uiUrl = rec.value("uiUrl", "");
  ASSERT_TRUE(uiUrl.starts_with(base + "?t=")) << uiUrl;
  const std::string token = uiUrl.substr(uiUrl.find("?t=") + 3);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Read, change, follow.
  auto got = curl(sim.dir(), {base + "api/settings?t=" + token});
  auto j = nlohmann::json::parse(got.out, nullptr, false);
  EXPECT_TRUE(j.value("dest", "").starts_with(sim.path("home/"))) << got.out;
  EXPECT_TRUE(j.value("dest", "").ends_with("/LumenBox")) << got.out;
  EXPECT_EQ(j.value("defaultDest", ""), j.value("dest", "-"));
  got = curl(sim.dir(), {"-H", "X-Auth-Token: " + token, "--data-binary",
                         "{\"dest\":\"" + sim.path("backup") + "\",\"layout\":\"flat\"}", base + "api/settings"});
  EXPECT_EQ(nlohmann::json::parse(got.out, nullptr, false).value("layout", ""), "flat") << got.out;
  auto stored = nlohmann::json::parse(readFile(sim.path("home/.config/LumenBox/settings.json")), nullptr, false);
  EXPECT_EQ(stored.value("dest", ""), sim.path("backup"));
  got = curl(sim.dir(), {"-N", "--max-time", "1", base + "api/events?t=" + token});
  EXPECT_NE(got.out.find("event: progress\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("event: state\ndata: {\"connected\":false"), std::string::npos) << got.out;
  got = curl(sim.dir(), {"--http1.1", "-N", "--max-time", "1", base + "api/events"});
  EXPECT_EQ(got.out, "unauthorized\n");

  // The multiplexer watcher heard the phone.
  EXPECT_TRUE(waitForText(log, "usbmux event: Attached (device "));

  // A second launch finds the window's single-instance lock taken: it asks
  // the running window to come to the front and starts nothing.
  auto locked = testing::runLumenbox(sim.path("locked.log"), {}, inRuntime("run"));
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(locked.out, "LumenBox is already running; bringing its window to the front.\n");
  EXPECT_TRUE(waitForText(log, "ui: a second launch asked for the window"));

  // A launch that does not see that lock (another runtime folder) finds the
  // running-instance record, hands over and starts nothing.
  auto second = testing::runLumenbox(sim.path("second.log"), {}, inRuntime("run2"));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("LumenBox is already running (pid " + std::to_string(app.pid()) + ", started "),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("Local API: " + base + "\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("API: http"), second.out.find("Local API: ") + 6);
  EXPECT_EQ(second.out.find("Drovelin v"), std::string::npos);
  EXPECT_EQ(readFile(sim.path("second.log")).find("session service: API at"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(readFile(record), nullptr, false).value("pid", 0), app.pid());

  // The window opened on the session.
  EXPECT_NE(readFile(log).find("ui: window state ready"), std::string::npos);

  app.signal(SIGTERM);
  auto r = app.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ui: 自绘界面启动（本地 API 在 " + base + "，只提供 /api/）"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(record));
  for (const std::string& text : {r.out, r.err, readFile(log), second.out, readFile(sim.path("second.log"))}) {
    EXPECT_EQ(text.find(token), std::string::npos);
  }
  EXPECT_NE(readFile(log).find("HTTP → GET /api/settings\n"), std::string::npos);
}

}  // namespace
}  // namespace lumen
