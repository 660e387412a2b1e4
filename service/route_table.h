// The list of route registrars: each part of the service adds its routes
// from a file of its own through one function of this shape, and this list
// names them all, one line each.
#pragma once

#include <vector>

#include "service/http_router.h"

namespace lumen {

class Server;

using routeRegistrar = void (*)(Router& r, Server& s);

void registerFrameRoutes(Router& r, Server& s);     // api_frame.cpp
void registerEventRoutes(Router& r, Server& s);     // events_route.cpp
void registerSettingsRoutes(Router& r, Server& s);  // settings_routes.cpp
void registerBrowseRoutes(Router& r, Server& s);    // browse_routes.cpp
void registerBrowseStreamRoutes(Router& r, Server& s);  // browse_stream.cpp
void registerMetaRoutes(Router& r, Server& s);      // meta_routes.cpp
void registerThumbRoutes(Router& r, Server& s);     // thumb_routes.cpp
void registerPreviewRoutes(Router& r, Server& s);   // preview_route.cpp
void registerOriginalRoutes(Router& r, Server& s);  // original_route.cpp
void registerRemuxRoutes(Router& r, Server& s);     // remux_route.cpp
void registerVideoPreviewRoutes(Router& r, Server& s);  // video_preview_routes.cpp
void registerSessionRoutes(Router& r, Server& s);   // session_routes.cpp
void registerImportRoutes(Router& r, Server& s);    // import_routes.cpp
void registerRecordsRoutes(Router& r, Server& s);   // records_routes.cpp
void registerWifiSyncRoutes(Router& r, Server& s);  // wifisync_routes.cpp

const std::vector<routeRegistrar>& routeRegistrars();

// Builds the Server's route table: every registrar, behind the host and
// token check.
void buildRoutes(Server& s);

}  // namespace lumen
