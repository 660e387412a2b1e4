// The session's cache of the Photos library index: one index reused for
// 300 s while the DCIM key set it was built against is unchanged, loaded
// once for the callers at the same time (from the snapshot when the library
// is unchanged, else by reading the library over the main connection with
// page batches spread over the stat lanes).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "frame/format.h"
#include "library/afc_listings.h"
#include "library/photosdb_load.h"

namespace lumen {
namespace {

inline constexpr Duration kPhotoIndexTTL = std::chrono::seconds(300);

}  // namespace

bool afcListings::metaCacheFresh() {
  if (!meta_ || clock_.now() - metaAt_ >= kPhotoIndexTTL) return false;
  return metaPrint_ == 0 || metaPrint_ == dcimFingerprint();
}

void afcListings::adoptPhotoDBLocked(std::shared_ptr<const photoMetaIndex> index) {
  meta_ = std::move(index);
  metaAt_ = clock_.now();
  metaPrint_ = dcimFingerprint();
  metaMissing_ = 0;
  metaCloud_.clear();
}

void afcListings::adoptPhotoDB(photoMetaIndex index) {
  std::lock_guard lk(metaMu_);
  adoptPhotoDBLocked(std::make_shared<const photoMetaIndex>(std::move(index)));
}

// One load in flight: its followers wait on `cv` for `res` (under `mu`).
struct afcListings::photoLoad {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::shared_ptr<const photoMetaIndex>> res = fail(errCanceled());
};

Result<std::shared_ptr<const photoMetaIndex>> afcListings::followPhotoLoad(const Context& ctx,
                                                                          const std::shared_ptr<photoLoad>& load) {
  // A cancel wakes the wait at once; a deadline is seen at the next slice.
  auto wake = ctx.onCancel([load] {
    std::lock_guard lk(load->mu);
    load->cv.notify_all();
  });
  std::unique_lock lk(load->mu);
  while (!load->done) {
    if (ctx.done()) return fail(ctx.err());
    load->cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  return load->res;
}

Result<std::shared_ptr<const photoMetaIndex>> afcListings::photoDBIndex(const Context& ctx) {
  // Callers at the same time share one load; the lock is never held across
  // it, so the counts and the cache stay readable while the library loads.
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    std::shared_ptr<photoLoad> load;
    bool leader = false;
    {
      std::lock_guard lk(metaMu_);
      if (metaCacheFresh()) return meta_;
      load = metaLoad_;
      if (!load) {
        load = metaLoad_ = std::make_shared<photoLoad>();
        leader = true;
      }
    }
    if (!leader) {
      auto res = followPhotoLoad(ctx, load);
      // A load that failed is tried again by a caller that still wants it.
      if (!res && !ctx.done()) continue;
      return res;
    }
    auto res = readPhotoDB(ctx);
    {
      std::lock_guard lk(metaMu_);
      if (res) adoptPhotoDBLocked(*res);
      metaLoad_.reset();
    }
    {
      std::lock_guard lk(load->mu);
      load->res = res;
      load->done = true;
    }
    load->cv.notify_all();
    return res;
  }
}

Result<std::shared_ptr<const photoMetaIndex>> afcListings::readPhotoDB(const Context& ctx) {
  afcSession& s = *s_;
  const afcConn main = s.mainConn();
  photoDBSource src;
  src.serial = s.Info().SerialNumber;
  src.readAt = [main](int64_t off, int len) -> Result<std::string> {
    if (off < 0 || len < 0) return fail(newError("negative read of the library"));
    return main->readAt(kPhotosDBPath, static_cast<uint64_t>(off), static_cast<uint64_t>(len));
  };
  src.batch = [&s, ctx](const std::vector<uint32_t>& pages, int pageSize) {
    auto r = dbPageBatch(ctx, s.statLanes(), kPhotosDBPath, pages, pageSize);
    if (r) s.dropDeadLanes();
    return r;
  };
  src.stamp = [main]() -> Result<photoDBFileStamp> {
    auto st = TRY(main->stat(kPhotosDBPath));
    return photoDBFileStamp{st.Size, st.ModTime.time_since_epoch().count()};
  };
  auto loaded = TRY(loadPhotoDB(ctx, src));
  return loaded.index;
}

}  // namespace lumen
