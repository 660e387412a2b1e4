// The session's cache of the Photos library index: one index reused for
// 300 s while the DCIM key set it was built against is unchanged, loaded by
// one caller at a time (from the snapshot when the library is unchanged,
// else by reading the library over the main connection with page batches
// spread over the stat lanes).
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

Result<std::shared_ptr<const photoMetaIndex>> afcListings::photoDBIndex(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  // Held across the load, so callers at the same time share one load.
  std::lock_guard lk(metaMu_);
  if (metaCacheFresh()) return meta_;
  return loadPhotoDBLocked(ctx);
}

Result<std::shared_ptr<const photoMetaIndex>> afcListings::loadPhotoDBLocked(const Context& ctx) {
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
  adoptPhotoDBLocked(loaded.index);
  return loaded.index;
}

}  // namespace lumen
