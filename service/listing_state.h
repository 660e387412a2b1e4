// The current listing's part of the Server: its folders and files and the id
// index every id-based operation finds items through. Guarded by the
// Server's `mu`; the listing cache has its own lock.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/backup_order.h"
#include "library/entries.h"
#include "library/listing_cache.h"

namespace lumen {

struct listingState {
  std::vector<DirEntry> dirs;
  std::vector<MediaFile> files;
  std::unordered_map<std::string, MediaFile> byID;
  std::deque<std::string> byIDOrder;  // registration order, for dropping the oldest
  std::map<std::string, std::string> pairs;
  companionState companion;
  std::unique_ptr<listingCache> listings = std::make_unique<listingCache>();  // own locking
};

}  // namespace lumen
