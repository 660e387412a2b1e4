// The session's cache of the Photos library index: one index reused for
// 300 s while the DCIM key set it was built against is unchanged, loaded by
// one caller at a time. Until the library reader is wired in, every load
// reports that no index exists and the listings take their stat path.
#include "library/afc_listings.h"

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

Result<std::shared_ptr<const photoMetaIndex>> afcListings::loadPhotoDBLocked(const Context&) {
  return fail(newError("the Photos library reader is not available"));
}

}  // namespace lumen
