// The phone as the rest of the program sees it: the Device interface, the
// optional capabilities a Device may also offer (found with capability<T>,
// a run-time type test; a caller that finds none takes its plain path), and
// the callbacks of listings and reads.
//
// Which implementation offers what:
//   session (afcDevice)   every capability except videoPreviewSource,
//                         sparseVideoSource and resumeReport
//   connection view       everything the session offers, plus
//                         videoPreviewSource and sparseVideoSource
//   worker-backed device  only downloadFromDevice, resumeReport,
//                         partialScanner and fileSizeLookup
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/device_info.h"
#include "library/entries.h"
#include "library/media.h"
#include "library/photo_meta.h"

namespace lumen {

using Bytes = std::vector<uint8_t>;

// Receives each chunk of a file read; an error stops the read and is
// returned by it.
using byteSink = std::function<Result<>(std::span<const uint8_t> chunk)>;

// Scan progress: folders listed so far, files kept so far, path just handled.
using ScanProgress = std::function<void(int folders, int files, const std::string& path)>;

// Streamed listings hand each entry with its index and the total; an error
// ends the listing and is returned by it.
using entrySink = std::function<Result<>(const DirEntry& entry, int index, int total)>;

class Device {
 public:
  virtual ~Device() = default;

  // Ends the session and every connection it owns. A view closes the whole
  // session: holders of lanes give them back through their release function.
  virtual void Close() = 0;
  // A time that changes when the content below `path` changes.
  virtual Result<WallTime> DirStamp(const Context& ctx, const std::string& path) = 0;
  // The whole file from offset 0, in chunks.
  virtual Result<> Download(const Context& ctx, const std::string& path, const byteSink& sink) = 0;
  virtual DeviceInfo Info() = 0;
  // One folder in listing order; an empty path is the browse root.
  virtual Result<std::vector<DirEntry>> ListDir(const Context& ctx, const std::string& path) = 0;
  // ListDir, then the entries from `offset` on (at most `limit`, all when
  // limit < 1) to `sink`; returns the folder's entry count.
  virtual Result<int> ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                                    const entrySink& sink) = 0;
  // The browse root: "/DCIM", or "/" when it could not be read.
  virtual Result<std::string> Root(const Context& ctx) = 0;
  // Every file under `start` (the browse root when empty) that `filter` keeps.
  // `progress` may be empty.
  virtual Result<std::vector<MediaFile>> Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                              const ScanProgress& progress) = 0;
  // A small image for the file.
  virtual Result<Bytes> Thumbnail(const Context& ctx, const std::string& path) = 0;
};

// The capability `Cap` of a device, or nullptr when it does not offer it.
template <typename Cap>
Cap* capability(Device* d) {
  return dynamic_cast<Cap*>(d);
}
template <typename Cap>
Cap* capability(const std::shared_ptr<Device>& d) {
  return dynamic_cast<Cap*>(d.get());
}

// A folder below the scan's start that the phone refused to list, with the
// phone's answer (which names the folder).
using unreadableFolderSink = std::function<void(const std::string& path, const Error& err)>;

// A scan that goes on past the folders the phone refuses to list: each is
// handed to `unreadable` and the rest of the tree is scanned. The start
// folder itself, and a connection that fails, still fail the scan.
class partialScanner {
 public:
  virtual ~partialScanner() = default;
  virtual Result<std::vector<MediaFile>> scanReadable(const Context& ctx, const std::string& start,
                                                      const Filter& filter, const ScanProgress& progress,
                                                      const unreadableFolderSink& unreadable) = 0;
};

// The size the phone gives for one file now: what a copy stops its read at
// when the file was listed without a size.
class fileSizeLookup {
 public:
  virtual ~fileSizeLookup() = default;
  virtual Result<int64_t> FileSize(const Context& ctx, const std::string& path) = 0;
};

// Streams every media file of every roll folder under the browse root as one
// listing; returns the count.
class flatBrowser {
 public:
  virtual ~flatBrowser() = default;
  virtual bool IsFlatBrowse() = 0;
  virtual Result<int> ListAllStream(const Context& ctx, const entrySink& sink) = 0;
};

// The newest time among the browse root's entries as the last flat listing
// saw it; unset before the first one.
class flatStampProvider {
 public:
  virtual ~flatStampProvider() = default;
  virtual WallTime FlatStamp() = 0;
};

// The Photos library index, keyed by library key.
class metaProvider {
 public:
  virtual ~metaProvider() = default;
  virtual Result<photoMetaIndexPtr> PhotoMeta(const Context& ctx) = 0;
};

// The number of library items with no file on the phone, as the last
// PhotoMeta found.
class metaMissingProvider {
 public:
  virtual ~metaMissingProvider() = default;
  virtual int PhotoMetaMissing() = 0;
};

// The library items that live only in the cloud, as the last PhotoMeta found.
class metaCloudProvider {
 public:
  virtual ~metaCloudProvider() = default;
  virtual std::vector<cloudAsset> PhotoMetaCloud() = 0;
};

// One download lane lent as a Device; `release` gives it back and must be
// called exactly once.
struct lentDevice {
  std::shared_ptr<Device> device;
  std::function<void()> release;
};

class parallelDownloader {
 public:
  virtual ~parallelDownloader() = default;
  // How many downloads may run at once.
  virtual int downloadConcurrency() = 0;
  // Fails with errNoParallelLanes() when the device has none.
  virtual Result<lentDevice> openDownload(const Context& ctx) = 0;
};

// Reads a file from an offset in chunks: what makes resumable copies possible.
class downloadFromDevice {
 public:
  virtual ~downloadFromDevice() = default;
  virtual Result<> DownloadFrom(const Context& ctx, const std::string& path, int64_t offset,
                                const byteSink& sink) = 0;
};

// Whether a device can resume a copy from an offset.
class resumeReport {
 public:
  virtual ~resumeReport() = default;
  virtual bool supportsResume() = 0;
};

// The session seen through its bulk connection; nullptr when there is none.
class bulkViewer {
 public:
  virtual ~bulkViewer() = default;
  virtual std::shared_ptr<Device> bulkView() = 0;
};

// True when the bulk connection is missing or dead and may be reopened.
class bulkReplacer {
 public:
  virtual ~bulkReplacer() = default;
  virtual bool bulkNeedsReplace() = 0;
};

// Installs the function a long operation calls between its steps so that
// waiting requests can run; an empty function clears it.
class backgroundYielder {
 public:
  virtual ~backgroundYielder() = default;
  virtual void setBackgroundYield(std::function<void()> fn) = 0;
};

// How many waiting requests may run at each call of the yield function.
class backgroundYieldBudgeter {
 public:
  virtual ~backgroundYieldBudgeter() = default;
  virtual int backgroundYieldBudget() = 0;
};

// The yield budget of a device that names none.
inline constexpr int kDefaultYieldBudget = 4;

// Thumbnail bytes to a JPEG of the given height.
class thumbDecoder {
 public:
  virtual ~thumbDecoder() = default;
  virtual Result<Bytes> DecodeThumb(const Bytes& data, const std::string& name, int height) = 0;
};

// A HEIF embedded thumbnail assembled from a partial read, decoded to a JPEG.
class assembledThumbDecoder {
 public:
  virtual ~assembledThumbDecoder() = default;
  virtual Result<Bytes> DecodeAssembledThumb(const Bytes& data, const std::string& name, int height) = 0;
};

// The bytes of a video or photo to a poster JPEG.
class posterDecoder {
 public:
  virtual ~posterDecoder() = default;
  virtual Result<Bytes> DecodePoster(const Bytes& data, const std::string& name, int height) = 0;
};

// The cheapest thumbnail bytes of a file.
class fastThumbSource {
 public:
  virtual ~fastThumbSource() = default;
  virtual Result<Bytes> FastThumbnail(const Context& ctx, const std::string& path) = 0;
};

// What a fast thumbnail source returned.
enum class fastThumbKind : int {
  ready = 0,          // ready image bytes
  assembledHEVC = 1,  // an HEVC thumbnail cut out of a HEIF head: decode with DecodeAssembledThumb
};

struct typedThumb {
  Bytes data;
  fastThumbKind kind = fastThumbKind::ready;
};

class typedFastThumbSource {
 public:
  virtual ~typedFastThumbSource() = default;
  virtual Result<typedThumb> FastThumbnailTyped(const Context& ctx, const std::string& path) = 0;
};

struct cachedThumb {
  Bytes data;
  int width = 0;
  int height = 0;
};

// The phone's own cached thumbnail of a file, with its pixel size.
class deviceThumbSource {
 public:
  virtual ~deviceThumbSource() = default;
  virtual Result<cachedThumb> DeviceCachedThumb(const Context& ctx, const std::string& path) = 0;
};

// The phone's cached thumbnails of many files at once, keyed by device path.
// What a batch gave: the thumbnails found, and the first real read error
// (not "no thumbnail"), which leaves the other paths' thumbnails standing.
struct cachedThumbBatch {
  std::map<std::string, Bytes> thumbs;
  Error err;
};

class batchThumbSource {
 public:
  virtual ~batchThumbSource() = default;
  virtual cachedThumbBatch DeviceCachedThumbs(const Context& ctx, const std::vector<std::string>& paths,
                                              int minSize) = 0;
};

// A whole file for an on-demand poster, within size limits.
class bigThumbSource {
 public:
  virtual ~bigThumbSource() = default;
  virtual Result<Bytes> BigThumb(const Context& ctx, const std::string& path) = 0;
};

// The phone's preview still of a video.
class videoPreviewSource {
 public:
  virtual ~videoPreviewSource() = default;
  virtual Result<Bytes> VideoPreviewImage(const Context& ctx, const std::string& path) = 0;
};

// A piece of a file read at an offset.
struct filePart {
  int64_t off = 0;  // file offset
  Bytes data;       // the bytes read there
};

// The head and tail pieces of a large video whose index lies at its end.
struct videoParts {
  int64_t size = 0;  // the whole file's size
  std::vector<filePart> parts;
};

class sparseVideoSource {
 public:
  virtual ~sparseVideoSource() = default;
  virtual Result<videoParts> VideoPosterParts(const Context& ctx, const std::string& path) = 0;
};

}  // namespace lumen
