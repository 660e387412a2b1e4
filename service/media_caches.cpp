// The Server's media caches: made once at start-up, purged on every change of
// phone so one phone's copies never outlive its session.
#include "service/media_caches.h"

#include <nlohmann/json.hpp>

#include "frame/folders.h"
#include "media/mp4remux.h"
#include "media/original_cache.h"
#include "media/preview_image.h"
#include "media/thumb.h"
#include "service/server.h"

namespace lumen {

void startMediaCaches(Server& s, const std::string& root) {
  // An empty root is passed on as an empty string instead of being joined, because joining would
  // turn it into a path of its own. A root of "/tmp/t" gives "/tmp/t/thumbs".
  auto dirOf = [&root](const char* leaf) { return root.empty() ? std::string() : joinPath(root, leaf); };
  mediaState& m = s.media;
  m.thumbs = std::make_shared<thumbCache>(s.worker, dirOf("thumbs"));
  // The download callback holds this bare pointer, so the bus has to outlive the original cache.
  eventBus* bus = &s.bus;
  m.originals = std::make_shared<previewCache>(
      s.worker,
      [bus](const openFileEvent& ev) {
        nlohmann::ordered_json j;
        j["id"] = ev.id;
        j["name"] = ev.name;
        j["phase"] = ev.phase;
        j["done"] = ev.done;
        j["total"] = ev.total;
        bus->publish("openfile", j);
      },
      dirOf("preview"));
  // Made after the two caches whose raw pointers it is given. The pointers carry no ownership, so
  // neither cache may be replaced while this one still uses them.
  m.previews = std::make_shared<previewImageCache>(s.worker, m.originals.get(), m.thumbs.get(), dirOf("preview-image"));
  m.remuxPlans = std::make_shared<fastStartPlanCache>();
}

// Each pointer is tested, so a call before start-up has made the caches does nothing.
void purgeMediaCaches(Server& s) {
  if (s.media.thumbs) s.media.thumbs->Purge();
  if (s.media.originals) s.media.originals->Purge();
  if (s.media.previews) s.media.previews->Purge();
}

}  // namespace lumen
