// The registrars of the API's routes, one line per part of the service.
#include "service/route_table.h"

#include "service/api_frame.h"
#include "service/server.h"

namespace lumen {

// Joins the parts of the service to one router: buildRoutes first installs a guard that hands
// requests to authorize, then calls each function in this fixed list with that router and the
// Server.
const std::vector<routeRegistrar>& routeRegistrars() {
  static const std::vector<routeRegistrar> all = {
      registerFrameRoutes,
      registerEventRoutes,
      registerSettingsRoutes,
      registerBrowseRoutes,
      registerBrowseStreamRoutes,
      registerMetaRoutes,
      registerThumbRoutes,
      registerPreviewRoutes,
      registerOriginalRoutes,
      registerRemuxRoutes,
      registerVideoPreviewRoutes,
      registerSessionRoutes,
      registerImportRoutes,
      registerRecordsRoutes,
      registerWifiSyncRoutes,
  };
  return all;
}

void buildRoutes(Server& s) {
  httpRouter& r = s.router();
  // The guard captures the Server by reference, so it must not be called once the Server is gone.
  r.setGuard([&s](Request& req, ResponseWriter& w, const httpHandler& next) { authorize(s, req, w, next); });
  for (auto reg : routeRegistrars()) reg(r, s);
}

}  // namespace lumen
