// Loading the Photos library index: snapshot first, else a full read with
// page batches over the lanes.
#include "library/photosdb_load.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/task.h"

namespace lumen {

inline constexpr Duration kPhotoIndexReuse = std::chrono::seconds(300);

Result<photoDBLoad> loadPhotoDB(const Context& ctx, const photoDBSource& src) {
  // The identity before the read: the header, and the file as the phone
  // describes it (the header alone misses changes made through the log).
  photoDBIdentity before;
  bool known = false;
  if (sqliteIdent ident; readSQLiteIdent(src.readAt, ident)) {
    if (auto st = src.stamp ? src.stamp() : Result<photoDBFileStamp>(fail(newError("no file info")))) {
      before = photoDBIdentity{ident, *st};
      known = true;
    } else {
      Debugf("photosdb cache: no file info for the library ({}); the snapshot is not used", st.error());
    }
  }
  if (known) {
    if (auto hit = loadPhotoDBDiskCache(src.serial, before)) {
      Debugf("photosdb: {} assets from the on-disk snapshot (the library is unchanged)", hit->size());
      return photoDBLoad{std::move(hit), true, false};
    }
  }

  auto assets = TRY(loadPhotoDBAssets(ctx, src.readAt, src.batch));
  const size_t clips = assets.liveVideos ? assets.liveVideos->size() : 0;
  const sqliteIdent readIdent = assets.ident;
  const int rows = assets.rows, adjusted = assets.adjusted, albums = assets.albums;
  photoDBLoad out;
  out.index = std::make_shared<const photoMetaIndex>(std::move(assets).index());

  // A library that changed while it was read may have given a mix of old
  // and new pages: it is used for this session but never saved.
  bool unchanged = known && before.ident == readIdent;
  if (unchanged) {
    auto after = src.stamp();
    unchanged = after && *after == before.file;
  }
  if (unchanged) {
    savePhotoDBDiskCache(src.serial, before, *out.index);
    out.saved = !out.index->empty() && !src.serial.empty();
  } else if (known) {
    Debugf("photosdb cache: the library changed during the read; the snapshot is not saved");
  }
  Debugf("photosdb: {} assets, {} adjusted, {} with albums, {} live clips (cached for {})", rows, adjusted, albums,
         clips, formatDuration(kPhotoIndexReuse));
  return out;
}

Result<std::map<uint32_t, std::string>> dbPageBatch(const Context& ctx,
                                                    const std::vector<std::shared_ptr<afcClient>>& lanes,
                                                    const std::string& path, const std::vector<uint32_t>& pages,
                                                    int pageSize) {
  std::map<uint32_t, std::string> result;
  if (pages.empty() || pageSize <= 0) return result;
  if (lanes.empty()) return fail(newError("photosdb page batch: no connection to read on"));
  Debugf("photosdb page batch: {} pages over {} lane(s), {} pages per request", pages.size(), lanes.size(),
         kPhotoDBPagesPerRequest);

  std::mutex mu;  // guards result and first
  Error first;
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  auto record = [&](const Error& e) {
    std::lock_guard lk(mu);
    if (!first) first = e;
    stop.store(true);
  };
  {
    std::vector<std::jthread> tasks;
    for (const auto& lane : lanes) {
      tasks.push_back(spawnTask("photosdb page lane", [&, lane] {
        auto handle = lane->fileOpen(path);
        if (!handle) {
          record(handle.error());
          return;
        }
        while (!stop.load()) {
          if (ctx.done()) {
            record(ctx.err());
            break;
          }
          size_t from = next.fetch_add(kPhotoDBPagesPerRequest);
          if (from >= pages.size()) break;
          size_t to = std::min(pages.size(), from + kPhotoDBPagesPerRequest);
          auto got = lane->readBatchPages(*handle, std::span<const uint32_t>(pages).subspan(from, to - from),
                                          static_cast<uint32_t>(pageSize));
          if (!got) {
            record(got.error());
            break;
          }
          std::lock_guard lk(mu);
          for (size_t k = 0; k < got->size(); ++k) result[pages[from + k]] = std::move((*got)[k]);
        }
        lane->fileClose(*handle);
      }));
    }
  }  // every lane task has ended here
  if (ctx.done()) return fail(ctx.err());
  if (first) return fail(first);
  return result;
}

}  // namespace lumen
