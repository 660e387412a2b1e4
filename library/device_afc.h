// The phone over AFC as a Device. Three focused pieces do the work:
//   afcSession  (afc_session.h)   the lockdown session and its connections
//   afcListings (afc_listings.h)  the listings and the caches they fill
//   afcReads    (afc_reads.h)     the file reads over a chosen connection
// and two thin Device classes put them behind the Device interface and its
// capabilities:
//   afcDevice   the session object: owns the three pieces; its own file
//               reads go over the session's read connection
//   afcView     the session seen through one connection (the bulk
//               connection, a download lane): file reads and the phone-side
//               image sources go over that connection, everything else is
//               the session's own, and Close closes the whole session
//
// A new capability that both offer is one more base of afcDeviceBase with
// its methods defined in a file of its own (as afc_thumbs.cpp does for the
// phone-side image sources), working over owner() and readPlane(); one that
// only views offer is a base of afcView.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/afc_listings.h"
#include "library/afc_pool.h"
#include "library/afc_reads.h"
#include "library/afc_session.h"
#include "library/device.h"
#include "library/read_ahead.h"

namespace lumen {

class afcDevice;
class afcView;

// What the session object and its views offer alike.
class afcDeviceBase : public Device,
                      public flatBrowser,
                      public partialScanner,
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
                      public fileReadAhead,
                      public fileSizeLookup {
 public:
  // ---- Device (afc_device.cpp) ----
  void Close() override;
  Result<WallTime> DirStamp(const Context& ctx, const std::string& path) override;
  Result<> Download(const Context& ctx, const std::string& path, const byteSink& sink) override;
  DeviceInfo Info() override;
  Result<std::vector<DirEntry>> ListDir(const Context& ctx, const std::string& path) override;
  Result<int> ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                            const entrySink& sink) override;
  Result<std::string> Root(const Context& ctx) override;
  Result<std::vector<MediaFile>> Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                      const ScanProgress& progress) override;

  // ---- listings, downloads, bulk work (afc_device.cpp) ----
  Result<std::vector<MediaFile>> scanReadable(const Context& ctx, const std::string& start, const Filter& filter,
                                              const ScanProgress& progress,
                                              const unreadableFolderSink& unreadable) override;
  bool IsFlatBrowse() override { return true; }
  Result<int> ListAllStream(const Context& ctx, const entrySink& sink) override;
  WallTime FlatStamp() override;
  // ---- the Photos library index (afc_photo_meta.cpp) ----
  Result<photoMetaIndexPtr> PhotoMeta(const Context& ctx) override;
  int PhotoMetaMissing() override;
  std::vector<cloudAsset> PhotoMetaCloud() override;
  int downloadConcurrency() override;
  Result<lentDevice> openDownload(const Context& ctx) override;
  Result<> DownloadFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) override;
  std::shared_ptr<Device> bulkView() override;
  bool bulkNeedsReplace() override;
  void setBackgroundYield(std::function<void()> fn) override;
  int backgroundYieldBudget() override { return 2; }

  // ---- phone-side image sources (afc_thumbs.cpp) ----
  Result<Bytes> Thumbnail(const Context& ctx, const std::string& path) override;
  Result<Bytes> DecodeThumb(const Bytes& data, const std::string& name, int height) override;
  Result<Bytes> DecodeAssembledThumb(const Bytes& data, const std::string& name, int height) override;
  Result<Bytes> DecodePoster(const Bytes& data, const std::string& name, int height) override;
  Result<Bytes> FastThumbnail(const Context& ctx, const std::string& path) override;
  Result<typedThumb> FastThumbnailTyped(const Context& ctx, const std::string& path) override;
  Result<cachedThumb> DeviceCachedThumb(const Context& ctx, const std::string& path) override;
  cachedThumbBatch DeviceCachedThumbs(const Context& ctx, const std::vector<std::string>& paths,
                                      int minSize) override;
  Result<Bytes> BigThumb(const Context& ctx, const std::string& path) override;

  // ---- reading the next files ahead (afc_read_ahead.cpp) ----
  void readAhead(const std::vector<readAheadFile>& files) override;

  // ---- file sizes (afc_reads.cpp) ----
  // What a listing saw within 300 s, else a stat over this device's read
  // connection.
  Result<int64_t> FileSize(const Context& ctx, const std::string& path) override;

  // The session object behind this device.
  virtual afcDevice& owner() = 0;
  // The connection this device reads files over.
  virtual Result<afcConn> readPlane() = 0;
};

// The session object.
class afcDevice final : public afcDeviceBase, public std::enable_shared_from_this<afcDevice> {
 public:
  afcDevice(afcSession::parts p, Clock& clock);
  ~afcDevice() override;

  afcSession& session() const { return *session_; }
  afcListings& listings() { return listings_; }
  const afcReads& reads() const { return reads_; }

  // A view of the session over its main connection.
  std::shared_ptr<afcView> mainView();
  // The session lends one of its connections as a view; `release` runs once.
  lentDevice lend(const afcConn& conn, const std::shared_ptr<afcDownloadPool>& pool);

  afcDevice& owner() override { return *this; }
  Result<afcConn> readPlane() override { return session_->readConn(); }

 private:
  const std::shared_ptr<afcSession> session_;
  afcListings listings_;
  const afcReads reads_;
};

// The session seen through one AFC connection.
class afcView final : public afcDeviceBase, public videoPreviewSource, public sparseVideoSource {
 public:
  afcView(std::shared_ptr<afcDevice> device, afcConn plane, std::string link)
      : d_(std::move(device)), plane_(std::move(plane)), link_(std::move(link)) {}

  const std::shared_ptr<afcDevice>& device() const { return d_; }
  const afcConn& plane() const { return plane_; }
  const std::string& link() const { return link_; }

  // ---- view-only image sources (afc_thumbs.cpp) ----
  Result<Bytes> VideoPreviewImage(const Context& ctx, const std::string& path) override;
  Result<videoParts> VideoPosterParts(const Context& ctx, const std::string& path) override;

  // The size of a file: what a listing saw within 300 s, else a stat on
  // this view's connection.
  Result<int64_t> fileSizeAt(const std::string& path);

  afcDevice& owner() override { return *d_; }
  Result<afcConn> readPlane() override { return plane_; }

 private:
  std::shared_ptr<afcDevice> d_;
  afcConn plane_;
  std::string link_;
};

// ---- opening (afc_open.cpp) ----

// Opens one session, finding the phone through `finders`; the result is an
// afcDevice that keeps `finders` for its dual link and decodes pictures
// with `media` (null: the device has no thumbnails).
Result<std::shared_ptr<afcDevice>> openAFCDevice(const std::string& filter, afcSessionMode mode,
                                                 const targetFinders& finders, Clock& clock = systemClock(),
                                                 std::shared_ptr<const mediaServices> media = nullptr);
// openAFCDevice in the normal mode: what the openSessionOnce hook calls.
Result<std::shared_ptr<Device>> OpenAFCDevice(const std::string& filter, const targetFinders& finders,
                                              std::shared_ptr<const mediaServices> media = nullptr);
// A status line for the user about a retried opening.
using openNotice = std::function<void(const std::string& line)>;
// Up to `attempts` openings through the openSessionOnce hook, i x 300 ms
// apart; each retry is announced to `notice`.
Result<std::shared_ptr<Device>> openAFCWithRetry(const std::string& filter, int attempts,
                                                 Clock& clock = systemClock(), const openNotice& notice = nullptr);
// The default of the openDevice hook: openAFCWithRetry with 4 attempts.
std::function<Result<std::shared_ptr<Device>>(const std::string&)> retryingOpener(openNotice notice);
// A fresh lookup of the same phone on the network; "" when none.
std::string wifiFilterAgain(const std::string& udid, const targetFinders& finders);
bool afcLinkErrorRetryable(const Error& err);
Error preferCodedError(const Error& a, const Error& b);

// ---- dual link (afc_lanes.cpp) ----
void attachDualLink(const std::shared_ptr<afcDevice>& session);

// ---- lane counts from the environment (afc_lanes.cpp) ----
// LUMENBOX_AFC_STAT_LANES (>= 2), else 0.
int afcStatLanesOverride();
// The tier table: 12 on Wi-Fi, 4 over USB (logged with the tier).
int afcLaneTargetFor(bool wireless);
// LUMENBOX_AFC_DOWNLOAD_LANES (>= 1), else 0.
int afcDownloadLanesOverride();

// Fills the session-opening slots of the backend hooks, openSessionOnce
// (OpenAFCDevice) and refindWifiFilter (wifiFilterAgain), with openers that
// find phones through `finders` and give each session `media`.
void installSessionOpening(targetFinders finders, std::shared_ptr<const mediaServices> media = nullptr);

// Fills the library's slots of the backend hooks: openDevice (retried
// opening, announcing nothing), the session-opening slots with the
// multiplexer's plain list (installSessionOpening(defaultTargetFinders())),
// readDeviceSummary.
void installLibraryHooks();

}  // namespace lumen
