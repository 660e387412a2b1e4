// The library index against the files actually on the phone: the DCIM file
// set, and from it the number of library items without a file and the
// items that live only in the cloud, with the guard that refuses an index
// of another library.
#include "frame/debuglog.h"
#include "frame/eventlog.h"
#include "library/afc_listings.h"
#include "library/media.h"
#include "library/photosdbindex.h"

namespace lumen {

Result<std::shared_ptr<const dcimKeys>> afcListings::dcimFileSet(const Context& ctx) {
  if (auto cached = dcimCachedSet()) return cached;
  afcClient& main = *s_->mainConn();
  dcimKeys keys;
  if (ctx.done()) return fail(ctx.err());
  auto top = TRY(main.readDirNames("/DCIM"));
  for (const auto& name : top) {
    if (ctx.done()) return fail(ctx.err());
    if (classifyName(name).media) {
      keys.insert("DCIM/" + name);
      continue;
    }
    // Anything else is taken for a roll folder and read one level down.
    auto inner = TRY(main.readDirNames("/DCIM/" + name));
    for (const auto& entry : inner) {
      if (ctx.done()) return fail(ctx.err());
      keys.insert("DCIM/" + name + "/" + entry);
    }
  }
  auto set = std::make_shared<const dcimKeys>(keys);
  storeDCIMSet(std::move(keys));
  return set;
}

Result<photoMetaIndexPtr> afcListings::PhotoMeta(const Context& ctx) {
  auto files = dcimFileSet(ctx);
  auto index = TRY(photoDBIndex(ctx));
  if (!files) {
    Debugf("photosdb: could not walk DCIM for the cloud-only count ({})", files.error());
    std::lock_guard lk(metaMu_);
    metaMissing_ = 0;
    metaCloud_.clear();
    return index;
  }
  photoMetaCheck check = checkAgainstDCIM(*index, **files);
  if (check.guard) {
    Eventf("photosdb.schema_suspect",
           fmt::format("library_rows={} dcim_files={}", index->size(), (*files)->size()));
    return fail(check.guard);
  }
  std::lock_guard lk(metaMu_);
  metaMissing_ = check.missing;
  metaCloud_ = std::move(check.cloud);
  return index;
}

int afcListings::PhotoMetaMissing() {
  std::lock_guard lk(metaMu_);
  return metaMissing_;
}

std::vector<cloudAsset> afcListings::PhotoMetaCloud() {
  std::lock_guard lk(metaMu_);
  return metaCloud_;
}

}  // namespace lumen
