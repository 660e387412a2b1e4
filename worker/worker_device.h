// workerDevice: a Device whose every operation goes through the device
// worker. Listings and stamps run on the metadata plane's front lane,
// thumbnails and downloads on the bulk plane (or on a lent download lane),
// and its downloads are counted per link for the import's progress view.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "library/device.h"
#include "worker/worker.h"

namespace lumen {

class workerDevice final : public Device,
                           public downloadFromDevice,
                           public resumeReport,
                           public partialScanner,
                           public fileSizeLookup {
 public:
  explicit workerDevice(std::shared_ptr<deviceWorker> w) : w_(std::move(w)) {}

  // Does nothing: the session belongs to the session service.
  void Close() override {}
  Result<WallTime> DirStamp(const Context& ctx, const std::string& path) override;
  Result<> Download(const Context& ctx, const std::string& path, const byteSink& sink) override;
  // The empty DeviceInfo when the request fails.
  DeviceInfo Info() override;
  Result<std::vector<DirEntry>> ListDir(const Context& ctx, const std::string& path) override;
  Result<int> ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                            const entrySink& sink) override;
  Result<std::string> Root(const Context& ctx) override;
  Result<std::vector<MediaFile>> Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                      const ScanProgress& progress) override;
  Result<Bytes> Thumbnail(const Context& ctx, const std::string& path) override;
  // Scan, going on past the folders the phone refuses to list when the
  // device behind the worker can.
  Result<std::vector<MediaFile>> scanReadable(const Context& ctx, const std::string& start, const Filter& filter,
                                              const ScanProgress& progress,
                                              const unreadableFolderSink& unreadable) override;
  // On the metadata plane's front lane, like the listings.
  Result<int64_t> FileSize(const Context& ctx, const std::string& path) override;

  // On a lent download lane when there is one (on the caller's task), else
  // on the bulk plane at "user waiting" without retry.
  Result<> DownloadFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) override;
  // Whether the device behind the worker can read from an offset; asked
  // once (false when that request fails) and kept.
  bool supportsResume() override;

  deviceWorker& worker() { return *w_; }

  // Read while an import runs; they only grow.
  std::atomic<int64_t> linkUsbBytes{0};
  std::atomic<int64_t> linkWifiBytes{0};
  std::atomic<int64_t> linkUsbFiles{0};
  std::atomic<int64_t> linkWifiFiles{0};

 private:
  // Counts the file under `link`, then reads it from `dev` with every chunk
  // counted before it goes to `sink`.
  Result<> countedDownload(Device& dev, const std::string& link, const Context& ctx, const std::string& path,
                           int64_t offset, const byteSink& sink);

  std::shared_ptr<deviceWorker> w_;
  std::once_flag once_;
  bool resumable_ = false;
};

// What a backup of window mode runs on: a new workerDevice; a revive that
// reopens the session through the metadata plane and then hands back that
// same device, or fails with the coded error "revive_failed" ("could not
// reopen the device"); and, only when the session can be reopened at all
// (the main holder has a revive function when the import starts), the wait
// for a revive of the main holder.
struct workerBackupParts {
  std::shared_ptr<workerDevice> dev;
  reviveFunc revive;
  std::function<bool(const Context& ctx, Duration limit)> waitRevive;
};
workerBackupParts workerBackupSession(const std::shared_ptr<deviceWorker>& w);

}  // namespace lumen
