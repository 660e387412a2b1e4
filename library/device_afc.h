// One open session with a phone as a Device: the lockdown session, its main
// AFC connection and the extra connections it starts on demand (stat lanes
// for parallel listings, the bulk connection, download lanes lent from a
// bounded pool, and a second session over Wi-Fi as a dual link), and views
// of the session bound to one of those connections.
//
// Ownership: the session is held by shared_ptr; every AFC client is a
// shared_ptr too, so a view, a lent lane or a health-check task keeps the
// client object alive after the session closed it. Closing shuts the
// client's stream down (waking any blocked read) before anything is freed;
// the holder's next request then fails with the session-down error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/dcim_listing.h"
#include "library/device.h"
#include "library/edit_index.h"
#include "library/lockdown_dial.h"
#include "library/size_cache.h"
#include "protocol/afc.h"
#include "protocol/heartbeat.h"

namespace lumen {

using afcConn = std::shared_ptr<afcClient>;

inline constexpr const char* kAFCService = "com.apple.afc";
// A new extra connection must answer its first stat within this.
inline constexpr Duration kLaneHealthTimeout = std::chrono::seconds(5);
// A dead bulk connection is reopened at most this often.
inline constexpr Duration kBulkRetryInterval = std::chrono::seconds(5);
// Reply time-out of the bulk connection and of download lanes.
inline constexpr Duration kBulkReadTimeout = std::chrono::seconds(30);
inline constexpr int64_t kBulkReadChunk = 1 << 20;
// Stat lanes open at most this many times in a session's life.
inline constexpr int kMaxLaneOpenings = 2;

// How a session is opened: an ordinary one, or the network half of a dual
// link that serves downloads only.
enum class afcSessionMode { normal = 0, dualAux = 1 };

// The bounded pool of download lanes: a counting semaphore of `max` slots,
// the lanes given back and still usable, and every lane it opened.
class afcDownloadPool : public std::enable_shared_from_this<afcDownloadPool> {
 public:
  using opener = std::function<Result<afcConn>()>;
  afcDownloadPool(int max, opener open, Clock& clock = systemClock());

  int size() const { return max_; }
  // Waits for a free slot or the end of ctx.
  Result<afcConn> acquire(const Context& ctx);
  // A free slot without waiting, or errPoolFull().
  Result<afcConn> tryAcquire(const Context& ctx);
  // Gives a lane back; a dead lane, or any lane after close, is forgotten.
  void release(const afcConn& c);
  void forget(const afcConn& c);
  void close();
  // Lanes opened and not forgotten (tests).
  size_t openCount() const;
  bool closed() const;

 private:
  Result<afcConn> pick();
  void giveSlot();

  const int max_;
  const opener open_;
  Clock& clock_;

  mutable std::mutex semMu_;  // guards free_ and idle_
  std::condition_variable semCv_;
  int free_;
  std::deque<afcConn> idle_;

  mutable std::mutex mu_;  // guards all_ and closed_
  std::set<afcConn> all_;
  bool closed_ = false;
};

class afcView;

// The session object.
class afcDevice final : public Device,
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
                        public std::enable_shared_from_this<afcDevice> {
 public:
  // What the opener hands over; the session owns all of it from then on.
  struct parts {
    afcConn afc;
    lockdownSession ld;
    DeviceInfo info;
    std::shared_ptr<heartbeatKeepalive> hb;
    int laneTarget = 4;
    afcSessionMode mode = afcSessionMode::normal;
  };
  afcDevice(parts p, Clock& clock);
  ~afcDevice() override;

  // ---- Device ----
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
  Result<Bytes> Thumbnail(const Context& ctx, const std::string& path) override;

  // ---- capabilities ----
  bool IsFlatBrowse() override { return true; }
  Result<int> ListAllStream(const Context& ctx, const entrySink& sink) override;
  WallTime FlatStamp() override;
  Result<photoMetaIndex> PhotoMeta(const Context& ctx) override;
  int PhotoMetaMissing() override { return 0; }
  std::vector<cloudAsset> PhotoMetaCloud() override { return {}; }
  int downloadConcurrency() override;
  Result<lentDevice> openDownload(const Context& ctx) override;
  Result<> DownloadFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) override;
  std::shared_ptr<Device> bulkView() override;
  bool bulkNeedsReplace() override;
  void setBackgroundYield(std::function<void()> fn) override;
  int backgroundYieldBudget() override { return 2; }
  Result<Bytes> DecodeThumb(const Bytes& data, const std::string& name, int height) override;
  Result<Bytes> DecodeAssembledThumb(const Bytes& data, const std::string& name, int height) override;
  Result<Bytes> DecodePoster(const Bytes& data, const std::string& name, int height) override;
  Result<Bytes> FastThumbnail(const Context& ctx, const std::string& path) override;
  Result<typedThumb> FastThumbnailTyped(const Context& ctx, const std::string& path) override;
  Result<cachedThumb> DeviceCachedThumb(const Context& ctx, const std::string& path) override;
  Result<std::map<std::string, Bytes>> DeviceCachedThumbs(const Context& ctx, const std::vector<std::string>& paths,
                                                          int minSize) override;
  Result<Bytes> BigThumb(const Context& ctx, const std::string& path) override;

  // ---- connections ----
  // A view of the session over its main connection.
  std::shared_ptr<afcView> mainView();
  // The main connection followed by the live extra stat lanes; opens the
  // lanes on first use and once more after all of them died.
  std::vector<afcConn> statLanes();
  void dropDeadLanes();
  Result<afcConn> openStatLane();
  Result<afcConn> openBulkConn();
  // StartService "com.apple.afc" on the session's lockdown client, the port,
  // TLS when asked, and the 5 s health check.
  Result<afcConn> openAFCConn();
  bool laneHealthy(const afcConn& c);
  Result<lentDevice> openDownloadSingle(const Context& ctx);
  // The pool of download lanes (nullptr when there is none).
  std::shared_ptr<afcDownloadPool> downloadPool();
  void setDownloadPool(std::shared_ptr<afcDownloadPool> pool);
  void setBulk(afcConn bulk);

  // ---- dual link ----
  void setDual(std::shared_ptr<afcDevice> aux);
  std::shared_ptr<afcDevice> dualDevice();
  void dropDual();

  // ---- state ----
  const afcConn& mainConn() const { return afc_; }
  const usbmuxDevice& transport() const { return ld_.dev; }
  const pairRecord& pairRec() const { return ld_.rec; }
  const std::shared_ptr<lockdownClient>& lockdown() const { return ld_.ld; }
  bool wireless() const { return ld_.dev.wireless(); }
  std::string link() const { return wireless() ? "wifi" : "usb"; }
  int laneTarget() const { return laneTarget_; }
  afcSessionMode mode() const { return mode_; }
  void setRoot(std::string root) { root_ = std::move(root); }
  const std::string& root() const { return root_; }
  bool isClosed();
  // How many times stat lanes were opened, and how many are open (tests).
  int laneOpenings();
  size_t extraLaneCount();
  // Adds an open connection to the extra stat lanes (tests hand in a lane
  // that fails on purpose).
  void addStatLane(afcConn lane);
  Clock& clock() const { return clock_; }

  // The connection the session's own file reads use: the main connection
  // while it lives; once it has died, a replacement started on the lockdown
  // session (and started again whenever that one dies in turn). A directly
  // opened session cannot be reopened, so a link dropped in the middle of a
  // file would otherwise fail every later read; while lockdown lives, a new
  // connection lets the next attempt resume. When no replacement can be
  // opened the main connection's session-down error is returned.
  Result<afcConn> readConn();

  // Reads `path` (the browse root when empty) from `offset` on `conn` in
  // chunks into `sink`: the one file read of the session and its views.
  Result<> downloadOn(afcClient& conn, const Context& ctx, const std::string& path, int64_t offset,
                      const byteSink& sink);
  // A whole file in memory, refused above `limit` bytes.
  Result<Bytes> readWhole(afcClient& conn, const Context& ctx, const std::string& path, int64_t limit);

  // ---- edited versions and sizes (edit_index.cpp) ----
  // The names in a roll's mutations folder (fresh for 300 s); nullptr when
  // the path is no roll or the folder could not be read.
  std::shared_ptr<const std::set<std::string>> editedIndexFor(const std::string& roll);
  bool editIndexCached(const std::string& roll);
  // Reads the edit indexes of the rolls that have no fresh one, on the lanes.
  void prefetchEditIndexes(const Context& ctx, const std::vector<std::string>& rolls);
  // Fills the edited-version fields of a roll's listed entries in place.
  void markRollEdited(const Context& ctx, const std::string& roll, std::vector<DirEntry>& entries);
  void rememberSizes(const std::vector<DirEntry>& entries) { sizes_.remember(entries); }
  std::optional<int64_t> knownSize(const std::string& path) const { return sizes_.known(path); }

  // ---- DCIM key set (dcim_keys.cpp) ----
  // Stores a non-empty key set with the time and its fingerprint.
  void storeDCIMSet(dcimKeys keys);
  // The stored set while it is younger than 300 s, else nullptr.
  std::shared_ptr<const dcimKeys> dcimCachedSet();
  // The stored set's fingerprint; 0 before any.
  uint64_t dcimFingerprint();

  // ---- listing steps over the lanes (flat_listing.cpp) ----
  // Runs fn(lane, roll index) for every roll, one task per lane; a roll an
  // extra lane failed on is read again on the main connection.
  Result<> forEachRollOnLanes(const Context& ctx, const std::vector<std::string>& rolls,
                              const std::function<Result<>(afcClient& lane, size_t roll)>& fn);
  // The attributes of folder/names[i] into out[i], over every lane; a block
  // an extra lane failed on is stat-ed again on the main connection. An
  // ended context is not an error: the names not read stay empty.
  Result<> statNames(const Context& ctx, const std::string& folder, const std::vector<std::string>& names,
                     std::vector<afcEntry>& out);
  struct fillCounts {
    int fromLibrary = 0;
    int fromStat = 0;
  };
  // Sizes and times of a roll's entries: from the library index when it
  // knows them, else from stats.
  fillCounts fillAttrs(const Context& ctx, const std::string& roll, std::vector<DirEntry>& entries,
                       const photoMetaIndex* index);

  // ---- Photos library index cache (photo_index_cache.cpp) ----
  // The library index, reused while metaCacheFresh holds.
  Result<std::shared_ptr<const photoMetaIndex>> photoDBIndex(const Context& ctx);
  // Stores an index as the session's (metaMu_ held).
  void adoptPhotoDBLocked(std::shared_ptr<const photoMetaIndex> index);
  // adoptPhotoDBLocked under the lock.
  void adoptPhotoDB(photoMetaIndex index);
  // The cached index exists, is younger than 300 s, and was built against
  // the current DCIM key set (or against none). metaMu_ held.
  bool metaCacheFresh();

 private:
  void openLanesLocked();
  // One folder's raw entries over every stat lane, in the phone's order.
  Result<std::vector<afcEntry>> listLayer(const Context& ctx, const std::string& path);
  Result<> scanFolder(const Context& ctx, const std::string& path, int depth, const Filter& filter,
                      const ScanProgress& progress, int& folders, std::vector<MediaFile>& out);
  std::string normPath(const std::string& p) const;
  void callYield();
  // The edit index read on one connection: nullopt when the read failed
  // with anything but "no such folder" (logged with `fallbackNote`).
  std::optional<std::set<std::string>> readEditIndex(afcClient& conn, const std::string& roll,
                                                     const char* fallbackNote);
  // Loads the library index (metaMu_ held).
  Result<std::shared_ptr<const photoMetaIndex>> loadPhotoDBLocked(const Context& ctx);

  const afcConn afc_;
  const lockdownSession ld_;
  Clock& clock_;
  const afcSessionMode mode_;
  std::string root_ = "/DCIM";
  const int laneTarget_;

  std::mutex bulkMu_;  // guards bulk_, bulkRetryAt_, closed_
  afcConn bulk_;
  std::optional<TimePoint> bulkRetryAt_;
  bool closed_ = false;

  std::mutex poolMu_;  // guards dlPool_ (set once before sharing, or by setDual)
  std::shared_ptr<afcDownloadPool> dlPool_;

  std::mutex lanesMu_;  // guards lanes_, lanesRefills_
  std::vector<afcConn> lanes_;
  int lanesRefills_ = 0;

  std::mutex readMu_;  // guards readConn_, readClosed_
  afcConn readConn_;
  bool readClosed_ = false;

  std::mutex hbMu_;
  std::shared_ptr<heartbeatKeepalive> hb_;

  std::mutex dualMu_;  // guards dual_ and info_.Dual
  std::shared_ptr<afcDevice> dual_;
  DeviceInfo info_;

  std::mutex editMu_;  // guards editIdx_; never held during a request
  std::map<std::string, editRollIndex> editIdx_;

  std::mutex dcimMu_;  // guards dcimSet_, dcimAt_, dcimPrint_
  std::shared_ptr<const dcimKeys> dcimSet_;
  TimePoint dcimAt_{};
  uint64_t dcimPrint_ = 0;

  sizeCache sizes_{clock_};

  // Held across a whole library load; taken before dcimMu_, which is taken
  // before lanesMu_.
  std::mutex metaMu_;  // guards meta_, metaAt_, metaPrint_
  std::shared_ptr<const photoMetaIndex> meta_;
  TimePoint metaAt_{};
  uint64_t metaPrint_ = 0;

  std::atomic<int64_t> flatStampNs_{0};
  std::mutex yieldMu_;
  std::shared_ptr<std::function<void()>> yield_;
};

// The session seen through one AFC connection. File reads go over `plane`;
// everything else is the session's own, and Close closes the whole session.
class afcView final : public Device,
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
  afcView(std::shared_ptr<afcDevice> session, afcConn plane, std::string link)
      : s_(std::move(session)), plane_(std::move(plane)), link_(std::move(link)) {}

  const std::shared_ptr<afcDevice>& session() const { return s_; }
  const afcConn& plane() const { return plane_; }
  const std::string& link() const { return link_; }

  void Close() override { s_->Close(); }
  Result<WallTime> DirStamp(const Context& ctx, const std::string& path) override { return s_->DirStamp(ctx, path); }
  Result<> Download(const Context& ctx, const std::string& path, const byteSink& sink) override {
    return DownloadFrom(ctx, path, 0, sink);
  }
  DeviceInfo Info() override { return s_->Info(); }
  Result<std::vector<DirEntry>> ListDir(const Context& ctx, const std::string& path) override {
    return s_->ListDir(ctx, path);
  }
  Result<int> ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                            const entrySink& sink) override {
    return s_->ListDirStream(ctx, path, offset, limit, sink);
  }
  Result<std::string> Root(const Context& ctx) override { return s_->Root(ctx); }
  Result<std::vector<MediaFile>> Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                      const ScanProgress& progress) override {
    return s_->Scan(ctx, start, filter, progress);
  }
  Result<Bytes> Thumbnail(const Context& ctx, const std::string& path) override;

  bool IsFlatBrowse() override { return true; }
  Result<int> ListAllStream(const Context& ctx, const entrySink& sink) override {
    return s_->ListAllStream(ctx, sink);
  }
  WallTime FlatStamp() override { return s_->FlatStamp(); }
  Result<photoMetaIndex> PhotoMeta(const Context& ctx) override { return s_->PhotoMeta(ctx); }
  int PhotoMetaMissing() override { return s_->PhotoMetaMissing(); }
  std::vector<cloudAsset> PhotoMetaCloud() override { return s_->PhotoMetaCloud(); }
  int downloadConcurrency() override { return s_->downloadConcurrency(); }
  Result<lentDevice> openDownload(const Context& ctx) override { return s_->openDownload(ctx); }
  Result<> DownloadFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) override {
    return s_->downloadOn(*plane_, ctx, path, offset, sink);
  }
  std::shared_ptr<Device> bulkView() override { return s_->bulkView(); }
  bool bulkNeedsReplace() override { return s_->bulkNeedsReplace(); }
  void setBackgroundYield(std::function<void()> fn) override { s_->setBackgroundYield(std::move(fn)); }
  int backgroundYieldBudget() override { return s_->backgroundYieldBudget(); }
  Result<Bytes> DecodeThumb(const Bytes& data, const std::string& name, int height) override {
    return s_->DecodeThumb(data, name, height);
  }
  Result<Bytes> DecodeAssembledThumb(const Bytes& data, const std::string& name, int height) override {
    return s_->DecodeAssembledThumb(data, name, height);
  }
  Result<Bytes> DecodePoster(const Bytes& data, const std::string& name, int height) override {
    return s_->DecodePoster(data, name, height);
  }
  Result<Bytes> FastThumbnail(const Context& ctx, const std::string& path) override;
  Result<typedThumb> FastThumbnailTyped(const Context& ctx, const std::string& path) override;
  Result<cachedThumb> DeviceCachedThumb(const Context& ctx, const std::string& path) override;
  Result<std::map<std::string, Bytes>> DeviceCachedThumbs(const Context& ctx, const std::vector<std::string>& paths,
                                                          int minSize) override {
    return s_->DeviceCachedThumbs(ctx, paths, minSize);
  }
  Result<Bytes> BigThumb(const Context& ctx, const std::string& path) override;
  Result<Bytes> VideoPreviewImage(const Context& ctx, const std::string& path) override;
  Result<videoParts> VideoPosterParts(const Context& ctx, const std::string& path) override;

  // The size of a file: what a listing saw within 300 s, else a stat on
  // this view's connection.
  Result<int64_t> fileSizeAt(const std::string& path);

 private:
  std::shared_ptr<afcDevice> s_;
  afcConn plane_;
  std::string link_;
};

// ---- opening ----

// Opens one session; the result is an afcDevice.
Result<std::shared_ptr<afcDevice>> openAFCDevice(const std::string& filter, afcSessionMode mode,
                                                 Clock& clock = systemClock());
// openAFCDevice in the normal mode: the default of the openSessionOnce hook.
Result<std::shared_ptr<Device>> OpenAFCDevice(const std::string& filter);
// Up to `attempts` openings through the openSessionOnce hook, i x 300 ms apart.
Result<std::shared_ptr<Device>> openAFCWithRetry(const std::string& filter, int attempts,
                                                 Clock& clock = systemClock());
// A fresh lookup of the same phone on the network; "" when none.
std::string wifiFilterAgain(const std::string& udid);
bool afcLinkErrorRetryable(const Error& err);
Error preferCodedError(const Error& a, const Error& b);

// ---- dual link ----
void attachDualLink(const std::shared_ptr<afcDevice>& session);

// ---- lane counts from the environment ----
// LUMENBOX_AFC_STAT_LANES (>= 2), else 0.
int afcStatLanesOverride();
// The tier table: 12 on Wi-Fi, 4 over USB (logged with the tier).
int afcLaneTargetFor(bool wireless);
// LUMENBOX_AFC_DOWNLOAD_LANES (>= 1), else 0.
int afcDownloadLanesOverride();

// Fills the library's slots of the backend hooks: openDevice (retried
// opening), openSessionOnce (OpenAFCDevice), readDeviceSummary.
void installLibraryHooks();

}  // namespace lumen
