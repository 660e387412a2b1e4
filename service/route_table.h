// The list of route registrars: each part of the service adds its routes
// from a file of its own through one function of this shape, and this list
// names them all, one line each.
#pragma once

#include <vector>

#include "service/http_router.h"

namespace lumen {

class Server;

using routeRegistrar = void (*)(httpRouter& r, Server& s);

void registerFrameRoutes(httpRouter& r, Server& s);     // api_frame.cpp
void registerEventRoutes(httpRouter& r, Server& s);     // events_route.cpp
void registerSettingsRoutes(httpRouter& r, Server& s);  // settings_routes.cpp
void registerBrowseRoutes(httpRouter& r, Server& s);    // browse_routes.cpp
void registerBrowseStreamRoutes(httpRouter& r, Server& s);  // browse_stream.cpp
void registerMetaRoutes(httpRouter& r, Server& s);      // meta_routes.cpp
void registerThumbRoutes(httpRouter& r, Server& s);     // thumb_routes.cpp
void registerPreviewRoutes(httpRouter& r, Server& s);   // preview_route.cpp
void registerOriginalRoutes(httpRouter& r, Server& s);  // original_route.cpp
void registerRemuxRoutes(httpRouter& r, Server& s);     // remux_route.cpp
void registerVideoPreviewRoutes(httpRouter& r, Server& s);  // video_preview_routes.cpp
void registerSessionRoutes(httpRouter& r, Server& s);   // session_routes.cpp
void registerImportRoutes(httpRouter& r, Server& s);    // import_routes.cpp
void registerRecordsRoutes(httpRouter& r, Server& s);   // records_routes.cpp
void registerWifiSyncRoutes(httpRouter& r, Server& s);  // wifisync_routes.cpp

const std::vector<routeRegistrar>& routeRegistrars();

// Builds the Server's route table: every registrar, behind the host and
// token check.
void buildRoutes(Server& s);

}  // namespace lumen
