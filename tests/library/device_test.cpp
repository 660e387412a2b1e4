// The Device interface and its capabilities on the real devices: a caller
// finds each capability by a run-time test, so the session and its views
// must offer what the callers look for, and what they offer works against
// the simulated phone.
#include "library/device.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "library/device_afc.h"
#include "sim_device.h"
#include "sim_process.h"

namespace lumen {
namespace {

using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string readAll(Device& d, const std::string& path) {
  std::string out;
  auto r = d.Download(Context::background(), path, [&](std::span<const uint8_t> c) -> Result<> {
    out.append(reinterpret_cast<const char*>(c.data()), c.size());
    return ok();
  });
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

// The session offers every capability but the view-only video sources; a
// view over one of its connections adds those. Neither claims resumable
// copies of its own: that is the worker's forwarding device.
TEST(DeviceCapabilities, TheSessionAndItsViewsOfferWhatTheirCallersLookFor) {
  const std::string photo = randomBytes(70000, 1), movie = randomBytes(90000, 2);
  SimOptions o;
  o.scenario = R"({"phones": [{"UDID": "00008110-001A2B3C4D5E6F70", "media_root": "media",
                  "paired": {"pair_record_out": "pr.plist"}}]})";
  o.files = {{"media/DCIM/100APPLE/IMG_0001.JPG", photo}, {"media/DCIM/100APPLE/IMG_0002.MOV", movie}};
  SimPhone sim(std::move(o));
  useSimPhone(sim);
  auto session = openSimDevice();
  ASSERT_TRUE(session);
  std::shared_ptr<Device> dev = session;
  std::shared_ptr<Device> view = session->mainView();
  auto ctx = Context::background();

  for (const auto& [what, d] : {std::pair{"session", dev}, std::pair{"view", view}}) {
    SCOPED_TRACE(what);
    EXPECT_NE(capability<flatBrowser>(d), nullptr);
    EXPECT_NE(capability<partialScanner>(d), nullptr);
    EXPECT_NE(capability<metaProvider>(d), nullptr);
    EXPECT_NE(capability<parallelDownloader>(d), nullptr);
    EXPECT_NE(capability<bulkViewer>(d), nullptr);
    EXPECT_NE(capability<fastThumbSource>(d), nullptr);
    EXPECT_NE(capability<fileReadAhead>(d), nullptr);
    EXPECT_EQ(capability<resumeReport>(d), nullptr);

    // What a caller reaches through a capability is the phone's own file.
    auto* from = capability<downloadFromDevice>(d);
    ASSERT_NE(from, nullptr);
    std::string tail;
    auto r = from->DownloadFrom(ctx, "/DCIM/100APPLE/IMG_0002.MOV", 1234, [&](std::span<const uint8_t> c) -> Result<> {
      tail.append(reinterpret_cast<const char*>(c.data()), c.size());
      return ok();
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(tail == movie.substr(1234)) << tail.size();
    EXPECT_TRUE(readAll(*d, "/DCIM/100APPLE/IMG_0001.JPG") == photo);

    std::vector<std::string> listed;
    auto n = capability<flatBrowser>(d)->ListAllStream(ctx, [&](const DirEntry& e, int, int) -> Result<> {
      listed.push_back(e.Path);
      return ok();
    });
    ASSERT_TRUE(n) << n.error().text();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.MOV"}));
  }
  EXPECT_EQ(capability<videoPreviewSource>(dev), nullptr);
  EXPECT_EQ(capability<sparseVideoSource>(dev), nullptr);
  EXPECT_NE(capability<videoPreviewSource>(view), nullptr);
  EXPECT_NE(capability<sparseVideoSource>(view), nullptr);
  view.reset();
  session->Close();
  setSystemPairRecordDir("");
}

}  // namespace
}  // namespace lumen
