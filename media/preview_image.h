// The preview-image cache: screen-sized JPEG previews of photos (at most 720
// pixels on the long side), and full-size JPEG conversions of originals a
// web view cannot show, kept in one private folder under a 1 GiB ledger.
// Previews come from the whole original when it decodes directly and is
// small enough, else from the largest JPEG embedded in the file's first MiB
// that beats the device thumbnail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/entries.h"
#include "media/cache_files.h"
#include "media/converters.h"
#include "media/single_flight.h"
#include "worker/request.h"
#include "worker/wait.h"

namespace lumen {

class deviceWorker;
class previewCache;
class thumbCache;

inline constexpr int64_t kPreviewImageBudget = int64_t(1) << 30;
inline constexpr int64_t kPreviewDecodeLimit = 48 << 20;
inline constexpr int64_t kPreviewPrefix = 1 << 20;
inline constexpr int kPreviewLongSide = 720;

// The per-user cache folder joined with "preview-image".
std::string defaultPreviewImageDir();

// The converters of full-size conversions: "sips" and "qlmanage" when on the
// search path, then the built-in HEIF decoder.
std::vector<imageDecoder> originalImageDecoders();
// The first converter's JPEG that is not blank; the failures as notes.
Result<Bytes> transcodeOriginal(const std::string& input, const std::string& folder,
                                const std::vector<imageDecoder>& decoders);
// At most `count` bytes from the start of a file on the phone.
Result<Bytes> readPrefix(const Context& ctx, deviceWorker& w, const std::string& id, int64_t count);

class previewImageCache {
 public:
  previewImageCache(std::shared_ptr<deviceWorker> w, previewCache* originals, thumbCache* thumbs,
                    std::string dir = "", int64_t budget = kPreviewImageBudget);
  previewImageCache(const previewImageCache&) = delete;
  previewImageCache& operator=(const previewImageCache&) = delete;

  // The screen preview's JPEG bytes.
  Result<Bytes> GetWith(const Context& ctx, const MediaFile& f, bulkPriority prio);
  Result<Bytes> Get(const Context& ctx, const MediaFile& f) { return GetWith(ctx, f, bulkPriority::userWaiting); }
  // The full-size JPEG of an original a browser cannot show.
  Result<Bytes> GetOriginalWith(const Context& ctx, const MediaFile& f, bulkPriority prio);
  Result<Bytes> GetOriginal(const Context& ctx, const MediaFile& f) {
    return GetOriginalWith(ctx, f, bulkPriority::userWaiting);
  }
  // Forgets builds and the ledger and deletes the folder.
  void Purge();

  const std::string& dir() const { return dir_; }
  int64_t total();

 private:
  Result<Bytes> build(const Context& ctx, const MediaFile& f, bulkPriority prio, const std::string& key);
  Result<Bytes> fromEmbedded(const Context& ctx, const MediaFile& f, const std::string& key);
  void store(const std::string& name, const Bytes& data);

  const std::string dir_;
  const std::shared_ptr<deviceWorker> w_;
  previewCache* const originals_;
  thumbCache* const thumbs_;
  const int64_t budget_;

  std::mutex mu_;  // leaf
  singleFlight<std::string, Bytes> flights_;  // guarded by mu_
  diskLedger ledger_;
};

}  // namespace lumen
