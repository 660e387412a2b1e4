// The worker-backed device: each operation forwarded through the worker's
// entry points, and downloads counted per link.
#include "worker/worker_device.h"

#include "frame/errcode.h"
#include "worker/afc_links.h"

namespace lumen {

// The lambda may borrow the arguments by reference because callMain returns only once the
// operation has finished or can no longer start. callMain carries no context, so the end of ctx
// does not take a queued request out of the lane; only the device's own call sees it.
Result<WallTime> workerDevice::DirStamp(const Context& ctx, const std::string& path) {
  return callMain<WallTime>(*w_, [&](const std::shared_ptr<Device>& d) { return d->DirStamp(ctx, path); });
}

Result<> workerDevice::Download(const Context& ctx, const std::string& path, const byteSink& sink) {
  return DownloadFrom(ctx, path, 0, sink);
}

// A failure, such as a session that is down or a stopped worker, comes back as an empty
// DeviceInfo, so callers cannot tell it from a device with nothing to report.
DeviceInfo workerDevice::Info() {
  auto r = callMain<DeviceInfo>(*w_, [](const std::shared_ptr<Device>& d) -> Result<DeviceInfo> { return d->Info(); });
  return r ? *r : DeviceInfo{};
}

Result<std::vector<DirEntry>> workerDevice::ListDir(const Context& ctx, const std::string& path) {
  return callMain<std::vector<DirEntry>>(*w_,
                                         [&](const std::shared_ptr<Device>& d) { return d->ListDir(ctx, path); });
}

Result<int> workerDevice::ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                                        const entrySink& sink) {
  return callMain<int>(*w_, [&](const std::shared_ptr<Device>& d) {
    return d->ListDirStream(ctx, path, offset, limit, sink);
  });
}

Result<std::string> workerDevice::Root(const Context& ctx) {
  return callMain<std::string>(*w_, [&](const std::shared_ptr<Device>& d) { return d->Root(ctx); });
}

Result<std::vector<MediaFile>> workerDevice::Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                                  const ScanProgress& progress) {
  return callMain<std::vector<MediaFile>>(
      *w_, [&](const std::shared_ptr<Device>& d) { return d->Scan(ctx, start, filter, progress); });
}

Result<std::vector<MediaFile>> workerDevice::scanReadable(const Context& ctx, const std::string& start,
                                                          const Filter& filter, const ScanProgress& progress,
                                                          const unreadableFolderSink& unreadable) {
  return callMain<std::vector<MediaFile>>(*w_, [&](const std::shared_ptr<Device>& d) {
    auto* partial = capability<partialScanner>(d);
    // Without the capability the plain scan runs and `unreadable` is never called.
    if (!partial) return d->Scan(ctx, start, filter, progress);
    return partial->scanReadable(ctx, start, filter, progress, unreadable);
  });
}

Result<int64_t> workerDevice::FileSize(const Context& ctx, const std::string& path) {
  return callMain<int64_t>(*w_, [&](const std::shared_ptr<Device>& d) -> Result<int64_t> {
    // Looked up inside the request, on the device of that moment, since a revive may have replaced
    // the earlier one.
    auto* sizes = capability<fileSizeLookup>(d);
    if (!sizes) return fail(newError("this device cannot tell the size of a file"));
    return sizes->FileSize(ctx, path);
  });
}

Result<Bytes> workerDevice::Thumbnail(const Context& ctx, const std::string& path) {
  // Queued under a background context, so the end of ctx does not withdraw the request; the device
  // call sees it once it runs. Retry is on because a second run just builds a new result.
  return callBulk<Bytes>(Context::background(), *w_, bulkPriority::photo, true, [&](deviceHolder& h) -> Result<Bytes> {
    auto d = h.device();
    if (!d) return fail(errSessionDown());
    return d->Thumbnail(ctx, path);
  });
}

bool workerDevice::supportsResume() {
  // The device is asked once and concurrent first callers wait for that answer; a failed call
  // counts as false and is kept too.
  std::call_once(once_, [this] {
    auto r = callMain<bool>(*w_, [](const std::shared_ptr<Device>& d) -> Result<bool> {
      return capability<downloadFromDevice>(d) != nullptr;
    });
    resumable_ = r && *r;
  });
  return resumable_;
}

// The file is counted before the transfer starts, so a failed download counts as well. Any label
// other than "wifi" goes to the USB counters.
Result<> workerDevice::countedDownload(Device& dev, const std::string& link, const Context& ctx,
                                       const std::string& path, int64_t offset, const byteSink& sink) {
  const bool wifi = link == "wifi";
  (wifi ? linkWifiFiles : linkUsbFiles).fetch_add(1);
  std::atomic<int64_t>& bytes = wifi ? linkWifiBytes : linkUsbBytes;
  byteSink counted = [&](std::span<const uint8_t> chunk) -> Result<> {
    // Bytes are counted before the sink sees them: chunks of 4096 and 100 add 4196 even if the
    // sink refuses the second.
    if (!chunk.empty()) bytes.fetch_add(static_cast<int64_t>(chunk.size()));
    return sink(chunk);
  };
  if (auto* from = capability<downloadFromDevice>(&dev)) return from->DownloadFrom(ctx, path, offset, counted);
  // A plain download starts at byte 0, so it serves only offset 0 or below. With offset 4096 it
  // would deliver the first 4096 bytes again, hence the error.
  if (offset <= 0) return dev.Download(ctx, path, counted);
  return fail(newError("this transport does not support resuming from an offset"));
}

Result<> workerDevice::DownloadFrom(const Context& ctx, const std::string& path, int64_t offset,
                                    const byteSink& sink) {
  // A lent lane is used on the calling task, without queueing on either plane, and is given back
  // whether the result is a success or an error.
  if (auto lane = parallelDownload(*w_)) {
    auto r = countedDownload(*lane->device, laneLinkLabel(lane->device.get()), ctx, path, offset, sink);
    lane->release();
    return r;
  }
  // The request carries the caller's context, so a cancelled copy leaves
  // the queue at once instead of waiting behind thumbnail and video work.
  return callBulkVoid(ctx, *w_, bulkPriority::userWaiting, false, [&](deviceHolder& h) -> Result<> {
    // This request is not retried: the sink may already hold part of the file, and a second run
    // would send those bytes again from `offset`.
    auto d = h.device();
    if (!d) return fail(errSessionDown());
    return countedDownload(*d, deviceLinkLabel(d.get()), ctx, path, offset, sink);
  });
}

workerBackupParts workerBackupSession(const std::shared_ptr<deviceWorker>& w) {
  workerBackupParts p;
  p.dev = std::make_shared<workerDevice>(w);
  // Weak, so that holding the revive function does not keep the device object alive; once that is
  // gone, revive fails without reopening anything.
  std::weak_ptr<workerDevice> weakDev = p.dev;
  p.revive = [w, weakDev]() -> Result<std::shared_ptr<Device>> {
    auto dev = weakDev.lock();
    // The same object is returned because it forwards to whichever device the main holder has now.
    if (dev && reviveViaMetadata(*w)) return std::shared_ptr<Device>(dev);
    return fail(withCode("revive_failed", newError("could not reopen the device")));
  };
  bool canRevive = false;
  (void)callVoid(*w, [&](deviceHolder& h) -> Result<> {
    // Read on the metadata plane, which serves the main holder; if the call fails, canRevive stays
    // false.
    canRevive = static_cast<bool>(h.revive);
    return ok();
  });
  if (canRevive) {
    // Waits on the caller's task, not through a lane, which would occupy the plane that has to do
    // the revive. Left empty when there is no revive function, so test it before calling.
    p.waitRevive = [w](const Context& ctx, Duration limit) { return w->main().waitRevive(ctx, limit); };
  }
  return p;
}

}  // namespace lumen
