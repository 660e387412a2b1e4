// The ways a thumbnail enters the thumbnail cache: the ordinary thumbnail
// (disk, the phone's own cache, a video's preview still, the file read and
// decoded), the fast thumbnail and the batch. Phone reads run through the
// device worker; decoding runs on the task that asked.
#include <algorithm>
#include <atomic>
#include <thread>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "library/media.h"
#include "media/picture_ops.h"
#include "media/thumb.h"
#include "worker/worker.h"

namespace lumen {

const Error& errNoDecoder() {
  static const Error e = fixedError("this device has no picture decoder");
  return e;
}

bool isVideoFile(const std::string& name) {
  // Only the part after the last slash is classified, so a folder called "clip.mp4" does not turn
  // "clip.mp4/a.jpg" into a video.
  auto slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  return classifyName(base).kind.isVideo();
}

namespace {

bulkPriority thumbPriority(const std::string& id) {
  return isVideoFile(id) ? bulkPriority::video : bulkPriority::photo;
}

// The phone's cached bytes shrunk to height h when that helps.
thumbEntry deviceThumbEntry(const Bytes& data, int h) {
  auto shrunk = shrinkThumbJPEG(data, h);
  return thumbEntryOf(shrunk.changed ? std::move(shrunk.data) : data);
}

bool isImage(const Bytes& data) { return sniffImageMIME(data).starts_with("image/"); }

// Runs fn(0..n-1) on at most `width` tasks and waits for all of them.
void forEachParallel(size_t n, size_t width, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  // Each fetch_add hands out one index, so no index runs twice, and a slow item does not hold up
  // the other tasks. The counter is declared before the threads: the vector is destroyed first and
  // joins them while the counter still exists.
  std::atomic<size_t> next{0};
  std::vector<std::jthread> tasks;
  for (size_t t = 0; t < std::min(n, width); ++t) {
    tasks.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  }
}

}  // namespace

thumbCache::decoders thumbCache::decoder() {
  // The device is fetched before decMu_ is taken, which keeps that lock a leaf.
  std::shared_ptr<Device> dev = w_ ? w_->main().device() : nullptr;
  std::lock_guard lk(decMu_);
  if (dev != dec_.dev) {
    dec_ = decoders{dev, capability<thumbDecoder>(dev), capability<assembledThumbDecoder>(dev),
                    capability<posterDecoder>(dev)};
  }
  // The copy carries the shared pointer along with the raw decoder pointers, so a caller can go on
  // decoding after the session has changed and dec_ points at another device.
  return dec_;
}

// The image check comes after shrinking and before storing, so what reaches the disk is the very
// data that was checked. The bytes are written before they are moved into the entry.
std::optional<thumbEntry> thumbCache::storeImage(const std::string& key, const std::string& id, Bytes data, int h) {
  if (data.empty()) return std::nullopt;
  auto shrunk = shrinkThumbJPEG(data, h);
  if (shrunk.changed) data = std::move(shrunk.data);
  if (!isImage(data)) {
    // A device without a decoder may hand back the file itself (a video):
    // that is no thumbnail and must never be served as one.
    Debugf("thumbs: {} gave {} bytes that are not an image; treating it as no thumbnail", id, data.size());
    return std::nullopt;
  }
  storeThumb(key, data);
  return thumbEntryOf(std::move(data));
}

Result<thumbEntry> thumbCache::get(const Context& ctx, const std::string& id, int h, bool deviceOnly) {
  // An empty ID is refused before a key is built, so no miss is remembered for it.
  if (id.empty()) return fail(errNoThumbnail());
  return load(ctx, thumbKey(id, h), flight::thumbs,
              [&](const Context& c) { return loadThumb(c, id, h, deviceOnly); });
}

Result<thumbEntry> thumbCache::GetFast(const Context& ctx, const std::string& id, int h) {
  if (id.empty()) return fail(errNoThumbnail());
  // The suffix keeps the quick rendering apart from the full one at the same height, so a miss
  // here does not hide what Get can find.
  return load(ctx, thumbKey(id, h) + "@lo", flight::thumbs, [&](const Context& c) { return loadFast(c, id, h); });
}

Result<std::optional<thumbEntry>> thumbCache::loadThumb(const Context& ctx, const std::string& id, int h,
                                                         bool deviceOnly) {
  const std::string key = thumbKey(id, h);
  // The disk is tried before a slot is taken, so stored thumbnails are served even while all 8
  // slots are busy with phone reads.
  if (auto disk = readDisk(key)) return std::optional(thumbEntryOf(std::move(*disk)));
  // The slot is held until this function returns, through the phone reads and the decode.
  auto slot = TRY(takeSlot(thumbSlots(), ctx));
  // A minimum height of 0 accepts whatever size the phone has cached; the ordinary path below asks
  // for at least h. An empty answer there moves on to the next source, while an error ends the
  // load through TRY.
  if (deviceOnly) return fromDeviceCache(ctx, id, h, 0);
  if (auto r = TRY(fromDeviceCache(ctx, id, h, h))) return r;
  if (isVideoFile(id)) {
    if (auto r = TRY(posterFromDevicePreview(ctx, id, h))) return r;
  }
  auto raw = callBulk<Bytes>(ctx, *w_, thumbPriority(id), true, [&](deviceHolder& hd) -> Result<Bytes> {
    // The device is looked up inside the job, because the session may have ended between queueing
    // and running.
    auto dev = hd.device();
    if (!dev) return fail(errSessionDown());
    return dev->Thumbnail(ctx, id);
  });
  if (!raw) {
    // "No thumbnail" becomes a miss, which load remembers; other errors are passed on and not
    // remembered, so a lost session does not mark the file as having none.
    if (is(raw.error(), errNoThumbnail())) return std::optional<thumbEntry>();
    return fail(raw.error());
  }
  if (raw->empty()) return std::optional<thumbEntry>();
  Bytes data = std::move(*raw);
  // `dec` lives through the decode and keeps its device alive. Without a decoder the raw bytes go
  // on to storeImage, which turns away what is not an image.
  if (auto dec = decoder(); dec.thumb) {
    auto out = dec.thumb->DecodeThumb(data, id, h);
    if (!out) {
      if (is(out.error(), errNoThumbnail())) return std::optional<thumbEntry>();
      return fail(out.error());
    }
    data = std::move(*out);  // no bytes: a miss (storeImage)
  }
  return storeImage(key, id, std::move(data), h);
}

// Looks in memory, then on disk, for the bytes the phone itself had cached. The lock is dropped
// during the disk read; two callers may then both read the file, and the second just puts the same
// bytes in again.
std::optional<Bytes> thumbCache::cachedDeviceThumb(const std::string& id) {
  const std::string key = deviceThumbKey(id);
  {
    std::lock_guard lk(mu_);
    if (auto it = mem_.find(key); it != mem_.end()) {
      if (it->second.missing || it->second.data.empty()) return std::nullopt;
      return it->second.data;
    }
  }
  auto disk = readDisk(key);
  if (!disk) return std::nullopt;
  std::lock_guard lk(mu_);
  putMemLocked(key, thumbEntryOf(*disk));
  return disk;
}

Result<std::optional<thumbEntry>> thumbCache::fromDeviceCache(const Context& ctx, const std::string& id, int h,
                                                               int minH) {
  if (auto held = cachedDeviceThumb(id)) return std::optional(deviceThumbEntry(*held, h));
  auto got = callBulk<Bytes>(ctx, *w_, thumbPriority(id), true, [&](deviceHolder& hd) -> Result<Bytes> {
    auto dev = hd.device();
    if (!dev) return fail(errSessionDown());
    auto* src = capability<deviceThumbSource>(dev);
    if (!src) return fail(errNoFastThumb());
    auto t = TRY(src->DeviceCachedThumb(ctx, id));
    // With minH 324, a phone thumbnail 160 high is refused as "none", and the caller goes on to a
    // better source.
    if (minH > 0 && t.height < minH) return fail(errNoThumbnail());
    return std::move(t.data);
  });
  if (!got) {
    // A device without this capability is treated like one with nothing cached, so loadThumb
    // carries on to the full read.
    if (is(got.error(), errNoThumbnail()) || is(got.error(), errNoFastThumb())) return std::optional<thumbEntry>();
    return fail(got.error());
  }
  if (got->empty()) return std::optional<thumbEntry>();
  // The phone's bytes are stored unshrunk under a key without a height, so later requests for
  // other heights can be served from them without the phone.
  storeThumb(deviceThumbKey(id), *got);
  return std::optional(deviceThumbEntry(*got, h));
}

Result<std::optional<thumbEntry>> thumbCache::loadFast(const Context& ctx, const std::string& id, int h) {
  // Must equal the key GetFast loads under; GetMany builds the same one to find these files.
  const std::string key = thumbKey(id, h) + "@lo";
  if (auto disk = readDisk(key)) return std::optional(thumbEntryOf(std::move(*disk)));
  auto slot = TRY(takeSlot(thumbSlots(), ctx));
  auto got = callBulk<typedThumb>(ctx, *w_, bulkPriority::photo, true, [&](deviceHolder& hd) -> Result<typedThumb> {
    auto dev = hd.device();
    if (!dev) return fail(errSessionDown());
    // The typed source is preferred because it also tells the kind of the bytes, which picks the
    // decoder below; plain bytes get the default kind.
    if (auto* typed = capability<typedFastThumbSource>(dev)) return typed->FastThumbnailTyped(ctx, id);
    if (auto* plain = capability<fastThumbSource>(dev)) return typedThumb{TRY(plain->FastThumbnail(ctx, id))};
    return fail(errNoFastThumb());
  });
  if (!got) {
    // Unlike in fromDeviceCache, errNoFastThumb is passed on here as an error: the client needs to
    // see it to switch to Get, and it is not remembered as a miss.
    if (is(got.error(), errNoThumbnail())) return std::optional<thumbEntry>();
    return fail(got.error());
  }
  if (got->data.empty()) return std::optional<thumbEntry>();
  Bytes data = std::move(got->data);
  auto dec = decoder();
  // Bytes that can be decoded locally as JPEG skip the device decoder. The assembled decoder is
  // used just for its own kind and when the device has one; otherwise the ordinary decoder gets
  // the bytes.
  if (dec.thumb && !localThumbJPEGDecodable(data)) {
    auto out = got->kind == fastThumbKind::assembledHEVC && dec.assembled
                   ? dec.assembled->DecodeAssembledThumb(data, id, h)
                   : dec.thumb->DecodeThumb(data, id, h);
    if (!out) {
      Debugf("fast thumbnail: decoding {} failed ({}); the client falls back to the full read", id, out.error());
      // A failed decode is answered as a miss, so it is remembered under the "@lo" key and not
      // tried again while that entry stays in memory. The full thumbnail has its own key and is
      // unaffected.
      return std::optional<thumbEntry>();
    }
    data = std::move(*out);
  }
  return storeImage(key, id, std::move(data), h);
}

std::map<std::string, thumbEntry> thumbCache::GetMany(const Context& ctx, const std::vector<std::string>& ids, int h,
                                                      bool lo) {
  // Works from cheap to dear: memory and disk for each ID, one batch call for the phone's cached
  // thumbnails, then single loads for what is left. An ID that fails at a stage is skipped or
  // handed on, so one bad file does not spoil the others.
  std::mutex resMu;
  std::map<std::string, thumbEntry> result;
  std::vector<std::string> pending;
  std::vector<std::pair<std::string, Bytes>> devList;

  for (const auto& id : ids) {
    if (id.empty()) continue;
    // The phone's own cached bytes serve any height, for the quick and the full rendering alike;
    // they are only collected here and shrunk in parallel later.
    if (auto held = cachedDeviceThumb(id)) {
      devList.emplace_back(id, std::move(*held));
      continue;
    }
    const std::string key = thumbKey(id, h) + (lo ? "@lo" : "");
    bool known = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = mem_.find(key); it != mem_.end()) {
        // A remembered miss also counts as known: the ID stays out of the result and costs no
        // phone read.
        known = true;
        if (!it->second.missing) result[id] = it->second;
      }
    }
    if (known) continue;
    if (auto disk = readDisk(key)) {
      thumbEntry e = thumbEntryOf(std::move(*disk));
      {
        std::lock_guard lk(mu_);
        // This path does not go through load, so the entry has to be put into memory by hand.
        putMemLocked(key, e);
      }
      result[id] = std::move(e);
      continue;
    }
    pending.push_back(id);
  }

  if (!pending.empty() || !devList.empty()) {
    // The job gets its own copy of `pending`, as the list is needed again below.
    auto batch = enqueue<cachedThumbBatch>(
        *w_, laneKind::back, ctx, false, [&ctx, pending, h](deviceHolder& hd) -> Result<cachedThumbBatch> {
          auto dev = hd.device();
          if (!dev) return fail(errSessionDown());
          auto* src = capability<batchThumbSource>(dev);
          if (!src) return fail(errNoFastThumb());
          return src->DeviceCachedThumbs(ctx, pending, h);
        });
    // A failed batch is not reported; its IDs stay in `pending` and are loaded one by one.
    if (batch) {
      for (auto& [id, jpeg] : batch->thumbs) {
        if (jpeg.empty()) continue;
        // The unshrunk bytes go to disk first, since the next line moves them away.
        storeThumb(deviceThumbKey(id), jpeg);
        devList.emplace_back(id, std::move(jpeg));
      }
    }
  }

  forEachParallel(devList.size(), 8, [&](size_t i) {
    // The slot covers the shrinking, which runs outside resMu so that tasks wait for each other
    // only while storing a result. If the context has ended, the item is left out.
    auto slot = takeSlot(thumbSlots(), ctx);
    if (!slot) return;
    thumbEntry e = deviceThumbEntry(devList[i].second, h);
    std::lock_guard lk(resMu);
    result[devList[i].first] = std::move(e);
  });

  std::vector<std::string> rest;
  // All tasks of the first round have been joined, so `result` can be read here without resMu.
  for (const auto& id : pending)
    if (!result.count(id)) rest.push_back(id);
  forEachParallel(rest.size(), 8, [&](size_t i) {
    // No slot may be taken here: both calls take their own, and eight tasks each holding one while
    // asking for another would wait on each other for good.
    auto r = lo ? GetFast(ctx, rest[i], h) : get(ctx, rest[i], h, false);
    if (!r) return;
    std::lock_guard lk(resMu);
    result[rest[i]] = std::move(*r);
  });
  return result;
}

}  // namespace lumen
