// The media caches' part of the Server: thumbnail, original and preview-image
// caches, the fast-start plans and the live-preview registry. Each keeps its
// own lock; the members arrive with their caches.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/preview_streams.h"

namespace lumen {

class thumbCache;
class previewImageCache;
class previewCache;
class fastStartPlanCache;

struct mediaState {
  std::shared_ptr<thumbCache> thumbs;  // made at start-up; none: no thumbnails
  std::shared_ptr<previewImageCache> previews;  // screen previews; none: thumbnails stand in
  std::shared_ptr<previewCache> originals;  // local copies of originals; none: originals are not served
  std::shared_ptr<fastStartPlanCache> remuxPlans;  // fast-start plans of played videos (own lock)
  previewStreams previewStops;  // the running live previews, by item id
};

}  // namespace lumen
