// One load of the Photos library index for a session: the snapshot when the
// library is unchanged, else a full read whose page batches are spread over
// the session's AFC connections, then a new snapshot when the library did
// not change while it was read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/photosdb_snapshot.h"
#include "library/photosdbindex.h"
#include "protocol/afc.h"

namespace lumen {

// Pages per batched request of dbPageBatch.
inline constexpr size_t kPhotoDBPagesPerRequest = 24;

// What a load needs from the session.
struct photoDBSource {
  std::string serial;    // the phone's serial number: names the snapshot
  sqliteReadFn readAt;   // bytes of the main database file at an offset
  sqliteBatchFn batch;   // many whole pages at once; may be empty
  // The database file's size and modification time from the phone's file info.
  std::function<Result<photoDBFileStamp>()> stamp;
};

struct photoDBLoad {
  std::shared_ptr<const photoMetaIndex> index;
  bool fromSnapshot = false;
  bool saved = false;  // a snapshot was written
};

Result<photoDBLoad> loadPhotoDB(const Context& ctx, const photoDBSource& src);

// Reads `pages` of the file at `path` over every lane, one task per lane,
// 24 pages per request handed out in list order to whichever lane asks
// first. Any failure on any lane fails the whole call, after every task has
// ended and closed its file handle.
Result<std::map<uint32_t, std::string>> dbPageBatch(const Context& ctx,
                                                    const std::vector<std::shared_ptr<afcClient>>& lanes,
                                                    const std::string& path, const std::vector<uint32_t>& pages,
                                                    int pageSize);

}  // namespace lumen
