// Window mode hands files, folders and web addresses to the desktop: the
// built program runs with a stand-in xdg-open on its search path that
// writes down what it was given, and the routes that open things answer
// with success instead of "no system opener".
#include <sys/stat.h>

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

TEST(RunUI, SystemOpenersAreWiredInWindowMode) {
  SimPhone sim(R"({"phones":[{"UDID":"00008110-001A2B3C4D5E6F71","DeviceName":"Opener Phone","media_root":"media",
    "paired":{"pair_record_out":"pair-record.plist"}}]})");
  const std::string bin = sim.path("bin");
  const std::string opened = sim.path("opened.txt");
  std::filesystem::create_directories(bin);
  // Each call appends its argument, so the file stays missing or empty until the program opens
  // something.
  writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  std::filesystem::create_directories(sim.path("run"));
  // The XDG runtime directory is expected to be accessible to its owner alone.
  std::filesystem::permissions(sim.path("run"), std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::processOptions opts{.env = {"USBMUXD_SOCKET_ADDRESS=" + sim.usbmuxAddress(), "HOME=" + sim.path("home"),
                                       "XDG_CONFIG_HOME=" + sim.path("home/.config"),
                                       "XDG_CACHE_HOME=" + sim.path("home/.cache"), "DROVELIN_SETTINGS",
                                       "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + sim.path("run"),
                                       "DBUS_SESSION_BUS_ADDRESS", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")}};
  const std::string log = sim.path("debug.log");
  testing::childProcess app(testing::lumenboxCommand(log, {}), opts);
  ASSERT_TRUE(app.waitForOutput("API: ", 20s)) << app.out() << app.err();
  // The address is what follows the five characters of "API: " up to the line end. It is joined
  // directly with "api/open-download" below, so it has to end in a slash.
  std::string base = app.out().substr(app.out().find("API: ") + 5);
  base = base.substr(0, base.find('\n'));
  // The program's instance record, found under the config folder set above, holds the window's
  // address; the token is taken from its "?t=" part and sent as a header.
  auto rec = nlohmann::json::parse(readFile(sim.path("home/.config/LumenBox/instance.json")), nullptr, false);
  std::string uiUrl = rec.value("uiUrl", "");
  const std::string token = uiUrl.substr(uiUrl.find("?t=") + 3);

  auto r = curl(sim.dir(), {"-w", "\n%{http_code}", "-H", "X-Auth-Token: " + token, "--data-binary",
                            R"({"what":"driver"})", base + "api/open-download"});
  EXPECT_TRUE(r.out.ends_with("\n200")) << r.out;
  // Success may be answered before the script has written, hence the wait for content.
  EXPECT_TRUE(testing::waitUntil([&] { return !readFile(opened).empty(); }, 20s, sim.dir()));
  EXPECT_TRUE(readFile(opened).starts_with("http")) << readFile(opened);

  // A terminate signal has to end in an orderly exit with status 0, not in death by the signal.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait().status, 0);
}

}  // namespace
}  // namespace lumen
