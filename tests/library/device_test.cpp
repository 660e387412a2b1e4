// The Device interface and its capabilities: a caller finds each one by a
// run-time test and takes its plain path when the object does not offer it.
#include "library/device.h"

#include <gtest/gtest.h>

namespace lumen {
namespace {

// A device with only the plain operations.
class plainDevice : public Device {
 public:
  void Close() override {}
  Result<WallTime> DirStamp(const Context&, const std::string&) override { return WallTime{}; }
  Result<> Download(const Context&, const std::string&, const byteSink& sink) override {
    const uint8_t bytes[] = {1, 2, 3};
    return sink(bytes);
  }
  DeviceInfo Info() override { return {}; }
  Result<std::vector<DirEntry>> ListDir(const Context&, const std::string&) override { return {}; }
  Result<int> ListDirStream(const Context&, const std::string&, int, int, const entrySink&) override { return 0; }
  Result<std::string> Root(const Context&) override { return std::string("/DCIM"); }
  Result<std::vector<MediaFile>> Scan(const Context&, const std::string&, const Filter&,
                                      const ScanProgress&) override {
    return {};
  }
  Result<Bytes> Thumbnail(const Context&, const std::string&) override { return Bytes{}; }
};

// A device that offers every capability, as a connection view does.
class fullDevice final : public plainDevice,
                         public flatBrowser,
                         public flatStampProvider,
                         public metaProvider,
                         public metaMissingProvider,
                         public metaCloudProvider,
                         public parallelDownloader,
                         public downloadFromDevice,
                         public bulkViewer,
                         public bulkReplacer,
                         public backgroundYielder,
                         public backgroundYieldBudgeter,
                         public thumbDecoder,
                         public assembledThumbDecoder,
                         public posterDecoder,
                         public fastThumbSource,
                         public typedFastThumbSource,
                         public deviceThumbSource,
                         public batchThumbSource,
                         public bigThumbSource,
                         public videoPreviewSource,
                         public sparseVideoSource {
 public:
  bool IsFlatBrowse() override { return true; }
  Result<int> ListAllStream(const Context&, const entrySink&) override { return 0; }
  WallTime FlatStamp() override { return {}; }
  Result<photoMetaIndexPtr> PhotoMeta(const Context&) override { return std::make_shared<const photoMetaIndex>(); }
  int PhotoMetaMissing() override { return 0; }
  std::vector<cloudAsset> PhotoMetaCloud() override { return {}; }
  int downloadConcurrency() override { return 3; }
  Result<lentDevice> openDownload(const Context&) override { return fail(errNoParallelLanesForTest()); }
  Result<> DownloadFrom(const Context&, const std::string&, int64_t, const byteSink&) override { return ok(); }
  std::shared_ptr<Device> bulkView() override { return nullptr; }
  bool bulkNeedsReplace() override { return false; }
  void setBackgroundYield(std::function<void()>) override {}
  int backgroundYieldBudget() override { return 2; }
  Result<Bytes> DecodeThumb(const Bytes&, const std::string&, int) override { return Bytes{}; }
  Result<Bytes> DecodeAssembledThumb(const Bytes&, const std::string&, int) override { return Bytes{}; }
  Result<Bytes> DecodePoster(const Bytes&, const std::string&, int) override { return Bytes{}; }
  Result<Bytes> FastThumbnail(const Context&, const std::string&) override { return Bytes{}; }
  Result<typedThumb> FastThumbnailTyped(const Context&, const std::string&) override { return typedThumb{}; }
  Result<cachedThumb> DeviceCachedThumb(const Context&, const std::string&) override { return cachedThumb{}; }
  cachedThumbBatch DeviceCachedThumbs(const Context&, const std::vector<std::string>&, int) override { return {}; }
  Result<Bytes> BigThumb(const Context&, const std::string&) override { return Bytes{}; }
  Result<Bytes> VideoPreviewImage(const Context&, const std::string&) override { return Bytes{}; }
  Result<videoParts> VideoPosterParts(const Context&, const std::string&) override { return videoParts{}; }

 private:
  static Error errNoParallelLanesForTest() { return newError("no lanes"); }
};

// A forwarding device that offers only resumable reads, whatever the device
// behind it offers.
class forwardingDevice final : public plainDevice, public downloadFromDevice, public resumeReport {
 public:
  explicit forwardingDevice(std::shared_ptr<Device> inner) : inner_(std::move(inner)) {}
  Result<> DownloadFrom(const Context&, const std::string&, int64_t, const byteSink&) override { return ok(); }
  bool supportsResume() override { return true; }

 private:
  std::shared_ptr<Device> inner_;
};

TEST(DeviceCapabilities, PlainDeviceOffersNone) {
  std::shared_ptr<Device> d = std::make_shared<plainDevice>();
  EXPECT_EQ(capability<flatBrowser>(d), nullptr);
  EXPECT_EQ(capability<parallelDownloader>(d), nullptr);
  EXPECT_EQ(capability<downloadFromDevice>(d), nullptr);
  EXPECT_EQ(capability<resumeReport>(d), nullptr);
  // The plain path still reads the whole file.
  Bytes got;
  auto r = d->Download(Context::background(), "/DCIM/a.jpg", [&](std::span<const uint8_t> chunk) -> Result<> {
    got.insert(got.end(), chunk.begin(), chunk.end());
    return ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
}

TEST(DeviceCapabilities, SinkErrorStopsTheRead) {
  plainDevice d;
  auto r = d.Download(Context::background(), "/x", [](std::span<const uint8_t>) -> Result<> {
    return fail(newError("disk full"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
}

TEST(DeviceCapabilities, FullDeviceOffersEach) {
  std::shared_ptr<Device> d = std::make_shared<fullDevice>();
  EXPECT_TRUE(capability<flatBrowser>(d)->IsFlatBrowse());
  EXPECT_EQ(capability<parallelDownloader>(d)->downloadConcurrency(), 3);
  EXPECT_EQ(capability<backgroundYieldBudgeter>(d)->backgroundYieldBudget(), 2);
  EXPECT_NE(capability<videoPreviewSource>(d), nullptr);
  EXPECT_NE(capability<sparseVideoSource>(d), nullptr);
  EXPECT_NE(capability<metaMissingProvider>(d), nullptr);
  EXPECT_EQ(capability<resumeReport>(d), nullptr);
}

TEST(DeviceCapabilities, ForwarderHidesWhatItsInnerDeviceOffers) {
  std::shared_ptr<Device> d = std::make_shared<forwardingDevice>(std::make_shared<fullDevice>());
  EXPECT_EQ(capability<flatBrowser>(d), nullptr);
  EXPECT_EQ(capability<metaProvider>(d), nullptr);
  EXPECT_EQ(capability<parallelDownloader>(d), nullptr);
  EXPECT_EQ(capability<thumbDecoder>(d), nullptr);
  EXPECT_EQ(capability<deviceThumbSource>(d), nullptr);
  ASSERT_NE(capability<downloadFromDevice>(d), nullptr);
  EXPECT_TRUE(capability<resumeReport>(d)->supportsResume());
}

}  // namespace
}  // namespace lumen
