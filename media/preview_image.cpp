// Screen previews and full-size conversions, their folder and ledger.
#include "media/preview_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/look_path.h"
#include "frame/statefile.h"
#include "media/file_io.h"
#include "media/heicmain.h"
#include "media/image_codecs.h"
#include "media/original_cache.h"
#include "media/picture_ops.h"
#include "media/thumb.h"
#include "worker/worker.h"

namespace lumen {

namespace {

// Serves JPEG bytes for photos out of a disk folder and builds them on a miss. A request first
// looks for the finished file without taking the lock. Concurrent requests for one screen preview
// then share a single build, which decodes the original for kDirect extensions and falls back to
// an embedded JPEG for other images or after a failure. Full-size conversions run in their own
// caller instead and pass the cached original through a chain of decoders. Both routes end in
// store, which writes the file before entering it in the ledger under the lock.
const std::set<std::string> kImages = {".jpg", ".jpe",  ".jpeg", ".png",  ".gif",  ".bmp", ".tif",
                                       ".tiff", ".webp", ".heic", ".heif", ".avif", ".dng"};
const std::set<std::string> kDirect = {".jpg", ".jpe", ".jpeg", ".png", ".gif"};
// Holds kDirect plus .bmp, .webp and .avif, so a .webp gets no full-size conversion, yet its
// preview still comes from an embedded JPEG.
const std::set<std::string> kBrowser = {".jpg", ".jpe", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".avif"};

constexpr std::string_view kJpg = ".jpg";

// Stops a prefix read once it holds enough.
const Error& errPrefixFull() {
  // One fixed error lets readPrefix tell its own early stop from a real download failure.
  static const Error e = fixedError("prefix complete");
  return e;
}

Result<Bytes> encodePreviewImage(const rgbaImage& img) {
  // JPEG has no alpha channel, so transparency is settled first; scaling then averages pixels
  // already blended onto white.
  auto out = encodeJPEG(downscale(flatten(img), kPreviewLongSide), 82);
  if (!out) return fail(wrap(out.error(), "encoding the preview failed"));
  return out;
}

}  // namespace

std::string defaultPreviewImageDir() { return privateCacheDir("preview-image"); }

// List order is the order of trial in transcodeOriginal. The built-in decoders are appended
// unconditionally, so this list is never empty.
std::vector<imageDecoder> originalImageDecoders() {
  std::vector<imageDecoder> list;
  if (!lookPath("sips").empty()) list.push_back({"sips", runSips});
  if (!lookPath("qlmanage").empty()) list.push_back({"qlmanage", runQlmanage});
  list.push_back({"builtin-heic", runBuiltinHEICOriginal});
  // Stills deeper than 8 bits, which the built-in decoder leaves to the
  // system's tools.
  list.push_back({"builtin-heif-deep", runHEIFDeep});
  return list;
}

Result<Bytes> transcodeOriginal(const std::string& input, const std::string& folder,
                                const std::vector<imageDecoder>& decoders) {
  if (decoders.empty()) return fail(newError("no system decoder on this machine; cannot convert the original"));
  std::vector<std::string> notes;
  for (const auto& d : decoders) {
    auto out = runImageDecoder(d.name, d.run, input, folder, 2560, std::chrono::seconds(60));
    if (!out) {
      notes.push_back(d.name + "（" + out.error().text() + "）");
      continue;
    }
    // A decoder can report success and still deliver a blank picture, so that counts as a failure
    // and the next one gets its turn.
    if (isBlankImage(*out)) {
      notes.push_back(d.name + "(blank image produced)");
      continue;
    }
    return out;
  }
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
  return fail(errorf("no system decoder could convert this original: {}", joined));
}

Result<Bytes> readPrefix(const Context& ctx, deviceWorker& w, const std::string& id, int64_t count) {
  Bytes buf;
  auto r = callBulkVoid(ctx, w, bulkPriority::photo, false, [&](deviceHolder& h) -> Result<> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    auto res = dev->Download(ctx, id, [&](std::span<const uint8_t> chunk) -> Result<> {
      if (ctx.done()) return fail(ctx.err());
      // The last chunk is cut so the buffer never passes the count: with 1000000 of 1048576 bytes
      // held, a 65536-byte chunk adds only 48576.
      const size_t take = std::min<size_t>(chunk.size(), size_t(count) - buf.size());
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + take);
      // Failing the callback is how the download is ended early; the check after Download turns
      // this one error back into success. A file shorter than the count just ends with fewer
      // bytes.
      if (int64_t(buf.size()) >= count) return fail(errPrefixFull());
      return ok();
    });
    if (!res && is(res.error(), errPrefixFull())) return ok();
    return res;
  });
  if (!r) return fail(r.error());
  return buf;
}

// The two cache pointers are borrowed and must outlive this object. Either may be null: without
// originals, previews use embedded JPEGs and conversions fail; without thumbs, no minimum size is
// taken from the thumbnail.
previewImageCache::previewImageCache(std::shared_ptr<deviceWorker> w, previewCache* originals, thumbCache* thumbs,
                                     std::string dir, int64_t budget)
    : dir_(dir.empty() ? defaultPreviewImageDir() : std::move(dir)),
      w_(std::move(w)),
      originals_(originals),
      thumbs_(thumbs),
      budget_(budget) {
  std::lock_guard lk(mu_);
  ledger_.scan(dir_, kJpg);  // ".part" files end otherwise and are skipped
}

// Failures are only logged, because callers already hold the bytes they will return; the cost is
// another build on the next request.
void previewImageCache::store(const std::string& name, const Bytes& data) {
  if (auto r = makePrivateDir(dir_); !r) {
    Debugf("preview image: cannot create the cache folder: {}", r.error());
    return;
  }
  if (auto r = writeCacheFile(joinPath(dir_, name + std::string(kJpg)), data); !r) {
    Debugf("preview image: {}", r.error());
    return;
  }
  std::lock_guard lk(mu_);
  ledger_.record(name, int64_t(data.size()), budget_, [this](const std::string& old) -> Result<> {
    const std::string path = joinPath(dir_, old + std::string(kJpg));
    // A file that is already gone counts as removed, so outside deletion does not make this step
    // fail.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errorf("remove {}: {}", path, errnoText(errno)));
    return ok();
  });
}

int64_t previewImageCache::total() {
  std::lock_guard lk(mu_);
  return ledger_.total();
}

Result<Bytes> previewImageCache::GetWith(const Context& ctx, const MediaFile& f, bulkPriority prio) {
  if (f.ID.empty()) return fail(newError("empty object id"));
  const std::string key = previewKey(f.ID);
  // An empty, unreadable or oversized file is treated as a miss and leads to a build.
  if (auto held = readFileLimited(joinPath(dir_, key + std::string(kJpg)), kPreviewDecodeLimit); held && !held->empty())
    return Bytes(held->begin(), held->end());
  // Followers share the leader's outcome, including its cancellation, and the build runs with the
  // leader's context and priority. The captured references stay valid because run calls the load
  // before it returns.
  return flights_.run(mu_, ctx, key, [&](const Context& c) { return build(c, f, prio, key); });
}

Result<Bytes> previewImageCache::build(const Context& ctx, const MediaFile& f, bulkPriority prio,
                                       const std::string& key) {
  const std::string ext = safeExt(f.Name);
  if (!kImages.count(ext)) return fail(errorf("{} is not an image; the device thumbnail is enough", f.Name));
  if (kDirect.count(ext)) {
    // Wrapping these steps in a lambda keeps a TRY failure inside source, so it leads to the
    // embedded fallback instead of leaving build.
    auto source = [&]() -> Result<Bytes> {
      // The listed size is tested first to spare a pointless fetch; the copy's actual size is
      // tested again below.
      if (f.Size > kPreviewDecodeLimit) return fail(errorf("the original is {} bytes, over the decode limit", f.Size));
      if (!originals_) return fail(newError("no original cache"));
      auto copy = TRY(originals_->GetWith(ctx, f, prio));
      if (copy.size > kPreviewDecodeLimit)
        return fail(errorf("the original is {} bytes, over the decode limit", copy.size));
      auto raw = TRY(readFileLimited(copy.path, size_t(kPreviewDecodeLimit)));
      return Bytes(raw.begin(), raw.end());
    }();
    if (!source) {
      Debugf("preview image: reading the original {} failed ({}); using the embedded thumbnail", f.Name,
             source.error());
    } else if (auto img = decodeBounded(*source); !img) {
      Debugf("preview image: decoding {} failed ({}); using the embedded thumbnail", f.Name, img.error());
    } else if (auto jpeg = encodePreviewImage(orientImage(*img, *source)); !jpeg) {
      Debugf("preview image: encoding {} failed: {}", f.Name, jpeg.error());
    } else {
      store(key, *jpeg);
      return jpeg;
    }
  }
  return fromEmbedded(ctx, f, key);
}

Result<Bytes> previewImageCache::fromEmbedded(const Context& ctx, const MediaFile& f, const std::string& key) {
  Bytes prefix = TRY(readPrefix(ctx, *w_, f.ID, kPreviewPrefix));
  int64_t minPixels = 0;
  if (thumbs_) {
    if (auto t = thumbs_->Get(ctx, f.ID, defaultThumbH)) {
      // A 160 by 120 thumbnail sets the bar at 19200 pixels, so an embedded JPEG of the same size
      // is refused and one of 320 by 240 passes. If the thumbnail cannot be had or read, the bar
      // stays at 0.
      if (auto cfg = decodeImageConfig(t->data)) minPixels = int64_t(cfg->width) * cfg->height;
    }
  }
  // The result is a view into prefix, which must stay alive and unchanged until the decode below
  // is done.
  auto found = findEmbeddedJPEG(prefix, minPixels);
  if (!found) return fail(newError("no embedded preview larger than the device thumbnail"));
  auto img = TRY(decodeBounded(*found));
  auto jpeg = TRY(encodePreviewImage(img));
  store(key, jpeg);
  return jpeg;
}

Result<Bytes> previewImageCache::GetOriginalWith(const Context& ctx, const MediaFile& f, bulkPriority prio) {
  if (kBrowser.count(safeExt(f.Name)))
    return fail(errorf("{} can be shown by the browser; no conversion needed", f.Name));
  // The suffix keeps the conversion apart from the screen preview of the same photo, as both live
  // in one folder and one ledger.
  const std::string name = previewKey(f.ID) + ".full";
  if (auto held = readFileLimited(joinPath(dir_, name + std::string(kJpg)), 256 << 20); held && !held->empty())
    return Bytes(held->begin(), held->end());
  if (!originals_) return fail(newError("no original cache"));
  auto copy = TRY(originals_->GetWith(ctx, f, prio));
  if (copy.size > kPreviewDecodeLimit)
    return fail(errorf("the original is {} bytes, over the conversion limit", copy.size));
  auto folder = TRY(tempFolder::make("drovelin-orig-"));
  auto jpeg = TRY(transcodeOriginal(copy.path, folder.path(), originalImageDecoders()));
  store(name, jpeg);
  return jpeg;
}

void previewImageCache::Purge() {
  {
    std::lock_guard lk(mu_);
    // Builds under way still answer their callers, but later requests start anew. One that
    // finishes after the purge can recreate the folder through store.
    flights_.clearLocked();
    ledger_ = diskLedger();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace lumen
