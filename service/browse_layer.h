// One folder for the streamed browse: from the listing cache when its page
// is still usable, else read once from the phone while later readers of
// the same folder follow that read's progress.
#pragma once

#include <functional>
#include <string>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/entries.h"
#include "library/listing_cache.h"

namespace lumen {

class Server;

// Called with each entry's index, the current total and the entry; an
// error stops the listing.
using layerSink = std::function<Result<>(int index, int total, const DirEntry& entry)>;

// Every entry of the folder to `sink`; the page (entries, total, stamp).
Result<listingPage> readLayerFor(Server& s, const Context& ctx, const std::string& path, const layerSink& sink);

// The cached page of `path` when its folder has not changed since.
std::optional<listingCache::cachedListing> cachedLayer(Server& s, const Context& ctx, const std::string& path);

// The folder stamp read from the phone now, or the unset time.
WallTime layerStamp(Server& s, const Context& ctx, const std::string& path);

}  // namespace lumen
