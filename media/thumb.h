// The thumbnail cache: small renderings of the phone's files kept in two
// layers, a first-in-first-out memory layer of at most 600 entries (which
// also remembers misses) and a folder on disk held under a byte budget that
// survives restarts. Every loader's result enters through one keyed load, so
// however many callers ask for a key at once, one load runs.
//
// The cache folder is private (0700, files 0600): thumbnails show the
// owner's photos. Files are written under a temporary name and renamed
// once complete, so a crash never leaves a truncated thumbnail to serve.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"
#include "media/cache_files.h"
#include "media/single_flight.h"
#include "worker/wait.h"

namespace lumen {

class deviceWorker;

// One cached rendering, or a remembered miss (then `data` is empty).
struct thumbEntry {
  Bytes data;
  std::string ctype;
  bool missing = false;
};

// The MIME type of image bytes from their first bytes, by the image rows of
// the WHATWG sniffing table; empty bytes and anything else are
// "application/octet-stream".
std::string sniffImageMIME(std::span<const uint8_t> data);
// An entry holding `data` with its sniffed type.
thumbEntry thumbEntryOf(Bytes data);

inline constexpr int defaultThumbH = 324;
inline constexpr int kMinThumbH = 128;
inline constexpr int kMaxThumbH = 972;
// A requested height: absent, unparsable or below 1 gives 324; anything else
// is clamped to 128..972.
int parseThumbH(std::string_view text);

inline constexpr size_t kThumbMemEntries = 600;
inline constexpr size_t kThumbMemMaxBytes = 2 << 20;
inline constexpr int64_t kThumbDiskBudgetInitial = int64_t(512) << 20;
inline constexpr int64_t kThumbDiskBudgetFloor = int64_t(64) << 20;

// The process-wide disk budget of the thumbnail folder.
std::atomic<int64_t>& thumbDiskBudget();
// Lowers the budget once, from the free space of `dir`'s disk:
// min(512 MiB, max(64 MiB, free / 8)). `freeBytes` stands in for the disk
// query in tests.
void adaptThumbDiskBudget(const std::string& dir,
                          const std::function<Result<int64_t>(const std::string&)>& freeBytes = nullptr);

// A counting semaphore whose waits end with the caller's context.
class slotPool {
 public:
  explicit slotPool(int slots) : free_(slots) {}
  // Takes a slot, or fails with the context's error when it ends first.
  Result<> acquire(const Context& ctx);
  void release();
  int available();

 private:
  const std::shared_ptr<waitPoint> wp_ = std::make_shared<waitPoint>();
  int free_;  // guarded by wp_->mu
};

// Holds a slot for a scope; the slot goes back on every way out.
class slotHold {
 public:
  slotHold() = default;
  explicit slotHold(slotPool* p) : p_(p) {}
  slotHold(slotHold&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  slotHold& operator=(slotHold&& o) noexcept;
  ~slotHold() {
    if (p_) p_->release();
  }

 private:
  slotPool* p_ = nullptr;
};
Result<slotHold> takeSlot(slotPool& pool, const Context& ctx);

// At most 8 thumbnail loads past the disk check, and 2 poster decodes, at
// once across the whole process.
slotPool& thumbSlots();
slotPool& posterSlots();

// Besides the fixed errors of frame/errcode.h (errNoFastThumb: no fast or
// batch capability; errNoVideoPreview, errNoPartialPoster: the next poster
// source is tried): "this device has no picture decoder", a device that
// cannot decode posters or thumbnails, reported as such rather than as a
// lost session.
const Error& errNoDecoder();

// Whether the last element of a device path names a video.
bool isVideoFile(const std::string& name);

// The cache folder: the program's cache folder joined with "thumbs"; with
// none, $TMPDIR (or /tmp) joined with "LumenBox" and "thumbs".
std::string defaultThumbDir();

class thumbCache {
 public:
  // A loader's result: an entry, or nothing for "the phone has none" (then
  // remembered as a miss).
  using loader = std::function<Result<std::optional<thumbEntry>>(const Context&)>;
  enum class flight { thumbs, posters };

  // Builds the cache over `dir` (the default folder when empty): adapts the
  // disk budget and scans the folder into the ledger.
  explicit thumbCache(std::shared_ptr<deviceWorker> w, std::string dir = "");
  thumbCache(const thumbCache&) = delete;
  thumbCache& operator=(const thumbCache&) = delete;

  const std::string& dir() const { return dir_; }
  const std::shared_ptr<deviceWorker>& worker() const { return w_; }

  std::string key(const std::string& id) const;
  std::string thumbKey(const std::string& id, int height) const;
  std::string deviceThumbKey(const std::string& id) const;
  std::string deviceID() const;
  // A new phone empties the memory layer; "" changes nothing.
  void setDevice(const std::string& id);
  // Empties the memory layer; disk files, the ledger and running loads stay.
  void Purge();

  // dir/<sha1 of key>.img
  std::string pathFor(const std::string& key) const;
  // The bytes of a key's disk file, if any (read outside the lock).
  std::optional<Bytes> readDisk(const std::string& key) const;
  // Writes the bytes to the key's file and records it in the ledger;
  // failures are logged only, the caller keeps its entry.
  void storeThumb(const std::string& key, std::span<const uint8_t> data);

  // The keyed load (one flight per key). The poster flight skips the memory
  // look-up. Answers the entry, the loader's or the context's error, or
  // errNoThumbnail() for a miss.
  Result<thumbEntry> load(const Context& ctx, const std::string& key, flight f, const loader& fn);

  // ---- loading paths (thumb_load.cpp) ----
  // A thumbnail of the file `id` at height h: disk, the phone's own cache,
  // a video's preview still, then the file read and decoded. deviceOnly
  // (items only in the cloud) stops after the phone's own cache.
  Result<thumbEntry> Get(const Context& ctx, const std::string& id, int h) { return get(ctx, id, h, false); }
  Result<thumbEntry> GetDeviceOnly(const Context& ctx, const std::string& id, int h) { return get(ctx, id, h, true); }
  Result<thumbEntry> get(const Context& ctx, const std::string& id, int h, bool deviceOnly);
  // The cheap thumbnail of a quick first paint; errNoFastThumb() when the
  // device offers none, so the client can fall back to Get.
  Result<thumbEntry> GetFast(const Context& ctx, const std::string& id, int h);
  // Many thumbnails at once; never fails: ids without one are absent.
  std::map<std::string, thumbEntry> GetMany(const Context& ctx, const std::vector<std::string>& ids, int h, bool lo);

  // ---- video posters (thumb_poster.cpp) ----
  // A thumbnail, else a poster from the phone's preview still, from the
  // head and tail of a large video, or from the whole file.
  Result<thumbEntry> GetPoster(const Context& ctx, const std::string& id, int h);
  Result<std::optional<thumbEntry>> posterFromDevicePreview(const Context& ctx, const std::string& id, int h);

  // The decoders of the current device session. They are taken once per
  // session (when the held device changes) from the worker's holder, so a
  // long front-lane job never stalls a decode; decoding runs on the caller.
  struct decoders {
    std::shared_ptr<Device> dev;  // keeps the decoders alive while in use
    thumbDecoder* thumb = nullptr;
    assembledThumbDecoder* assembled = nullptr;
    posterDecoder* poster = nullptr;
  };
  decoders decoder();

  // What tests look at.
  size_t memSize() const;
  bool memHas(const std::string& key) const;
  int64_t diskTotal() const;
  size_t diskCount() const;
  // Blocks, in real time and at most `timeout`, until `n` callers wait on
  // the running load of `key` in table `f`; true when they do.
  bool awaitWaiting(const std::string& key, flight f, int n, std::chrono::milliseconds timeout);

 private:
  void scanDisk();
  void putMemLocked(const std::string& key, const std::optional<thumbEntry>& e);
  void adoptDiskLocked(const std::string& name, int64_t size);
  Result<> removeDiskFile(const std::string& name) const;

  Result<std::optional<thumbEntry>> loadThumb(const Context& ctx, const std::string& id, int h, bool deviceOnly);
  Result<std::optional<thumbEntry>> loadFast(const Context& ctx, const std::string& id, int h);
  Result<std::optional<thumbEntry>> fromDeviceCache(const Context& ctx, const std::string& id, int h, int minH);
  std::optional<Bytes> cachedDeviceThumb(const std::string& id);
  Result<std::optional<thumbEntry>> loadPoster(const Context& ctx, const std::string& id, int h);
  Result<std::optional<thumbEntry>> posterFromParts(const Context& ctx, const std::string& id, int h);
  // Shrinks `data` to height h, stores it under `key` and answers its entry;
  // no bytes, or bytes that are not an image, are a miss and are not stored.
  std::optional<thumbEntry> storeImage(const std::string& key, const std::string& id, Bytes data, int h);

  const std::string dir_;
  const std::shared_ptr<deviceWorker> w_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, thumbEntry> mem_;
  std::deque<std::string> order_;
  // The loads in flight; an entry-less outcome is a miss.
  singleFlight<std::string, std::optional<thumbEntry>> thumbFlights_, posterFlights_;
  diskLedger disk_;

  mutable std::shared_mutex devMu_;
  std::string devID_;

  std::mutex decMu_;  // leaf: guards dec_
  decoders dec_;
};

}  // namespace lumen
