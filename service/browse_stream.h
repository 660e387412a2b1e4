// GET /api/browse/stream: a folder as server-sent events while it is read.
#pragma once

#include "frame/clock.h"

namespace lumen {

// How long the phone's listing may wait for a stream's client to take more
// entries before that client's stream is ended (10 s unless changed; tests
// shorten it). The listing runs on the metadata plane, which must never
// wait on one client's socket for long.
Duration browseStallLimit();
void setBrowseStallLimit(Duration d);

// How long a stream may stay silent before it sends a keep-alive comment
// (10 s unless changed; tests shorten it).
Duration browseKeepAlive();
void setBrowseKeepAlive(Duration d);

}  // namespace lumen
