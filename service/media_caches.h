// Making the Server's media caches at start-up and forgetting what they hold
// of a phone when the session changes.
#pragma once

#include <string>

namespace lumen {

class Server;

// Makes the thumbnail, original and preview-image caches and the fast-start
// plans over the Server's worker. `root` empty: each cache in its folder
// under the per-user cache folder; else each in a folder under `root`
// (tests). The original cache reports downloads as "openfile" events on
// the Server's bus.
void startMediaCaches(Server& s, const std::string& root = "");

// Empties the thumbnails' memory layer and deletes the copies and previews
// of the originals; the disk thumbnails and the plans stay (their keys
// carry the phone, the size and the date).
void purgeMediaCaches(Server& s);

}  // namespace lumen
