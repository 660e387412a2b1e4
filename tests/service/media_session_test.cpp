// The media caches across the device session against the simulated phone:
// a connect names the phone to the thumbnail cache, and connect and
// disconnect delete the copies of the originals and the screen previews, so
// no copy of one phone is ever served under another.
#include <filesystem>

#include <fmt/format.h>

#include "../library/sim_device.h"
#include "frame/format.h"
#include "media/original_cache.h"
#include "media/thumb.h"
#include "service/device_session.h"
#include "service/import_runner.h"
#include "service/listing.h"
#include "service/media_caches.h"
#include "service_fixture.h"
#include "sim_process.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using namespace svctest;

constexpr const char* kPhone = "00008110-000C11BB22CC3303";
constexpr const char* kOther = "00008110-000D11BB22CC3304";

TEST(MediaSession, ConnectNamesThePhoneAndEveryChangeDropsTheCopies) {
  lumenbox::sim::SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "DeviceName": "Cleo", "media_root": "media",
                                "paired": {{"pair_record_out": "pr.plist"}}}},
                               {{"UDID": "{}", "DeviceName": "Dora", "media_root": "media2",
                                "paired": {{"pair_record_out": "pr2.plist"}}}}]}})",
                           kPhone, kOther);
  o.files.emplace_back("media/DCIM/100APPLE/IMG_0001.JPG", std::string(3000, 'j'));
  lumenbox::sim::SimPhone sim(std::move(o));
  useSimPhone(sim);
  tempDir dir;
  ::setenv("DROVELIN_SETTINGS", (dir / "settings.json").c_str(), 1);
  auto server = std::make_shared<Server>(kToken, startWorker(), Filter{}, Settings{});
  startMediaCaches(*server, dir / "cache");
  auto& originals = *server->media.originals;
  EXPECT_EQ(server->media.thumbs->deviceID(), "");

  MediaFile f;
  f.ID = f.DevPath = "/DCIM/100APPLE/IMG_0001.JPG";
  f.Name = "IMG_0001.JPG";
  f.Size = 3000;
  f.Kind = "photo";
  auto copyOnce = [&]() -> std::string {
    auto copy = originals.Get(Context::background(), f);
    EXPECT_TRUE(copy) << copy.error().text();
    return copy ? copy->path : "";
  };

  auto first = connectDevice(*server, Context::background(), kPhone);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(toLower(server->media.thumbs->deviceID()), toLower(first->second.SerialNumber));
  EXPECT_FALSE(server->media.thumbs->deviceID().empty());
  std::string path = copyOnce();
  ASSERT_TRUE(std::filesystem::exists(path));

  disconnectDevice(*server);
  EXPECT_EQ(originals.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(connectDevice(*server, Context::background(), kPhone));
  path = copyOnce();
  EXPECT_EQ(originals.count(), 1u);
  registerFiles(*server, {f});
  ASSERT_TRUE(lookupFile(*server, f.ID));
  // Switching to another phone starts with no copies of the first.
  auto other = connectDevice(*server, Context::background(), kOther);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(originals.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(toLower(server->media.thumbs->deviceID()), toLower(other->second.SerialNumber));
  // Ids listed before the switch are no longer served.
  EXPECT_FALSE(lookupFile(*server, f.ID));

  disconnectDevice(*server);
  importRunnerOf(*server).stopAndWait();
  server->worker->stop();
  ::unsetenv("DROVELIN_SETTINGS");
}

}  // namespace
}  // namespace lumen
