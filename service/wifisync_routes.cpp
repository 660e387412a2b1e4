// The Wi-Fi sync switch of the cabled phone through the local API: read it,
// set it, and repair a Wi-Fi link whose buddy record names another computer.
// The work runs as a front-lane request of the device worker on a connection
// of its own, so it never overlaps other device work of the window.
#include <nlohmann/json.hpp>

#include "service/wifisync_routes.h"

#include "discovery/wifisync.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "protocol/usbmux.h"
#include "protocol/usbmux_select.h"
#include "service/api_frame.h"
#include "service/route_table.h"
#include "service/server.h"
#include "worker/worker.h"

namespace lumen {

// The keys "ok" and "sync" are written on each call, while "device", "buddy" and "repaired" are
// left out when there is nothing to report. A client must therefore read a missing key as "not
// known", not as false.
void to_json(nlohmann::ordered_json& j, const wifiSyncPayload& p) {
  j = nlohmann::ordered_json::object();
  j["ok"] = p.OK;
  if (!p.Device.empty()) j["device"] = p.Device;
  j["sync"] = p.Sync;
  // This tests whether the optional holds a value, not the value itself, so a Buddy of false is
  // still sent as "buddy": false.
  if (p.Buddy) j["buddy"] = *p.Buddy;
  if (p.Repaired) j["repaired"] = *p.Repaired;
}

namespace {

// Returns the chosen device and, through `name`, the label for the reply. On failure `name` is
// left untouched.
Result<usbmuxDevice> chooseCabled(const std::string& selector, std::string& name) {
  auto choice = wifiSyncDevice(selector);
  if (!choice) return fail(choice.error());
  const usbmuxDevice& d = choice->chosen;
  Debugf("wifi-sync: target {} ({})", d.Serial, describeUsbmuxConn(d));
  name = d.FriendlyName.empty() ? d.Serial : d.FriendlyName;
  return d;
}

}  // namespace

// With no `want` the job only reads the state; with a value it sets the switch first. The job
// captures its arguments by value, and an error from any TRY inside it becomes the result of the
// whole call.
Result<wifiSyncPayload> wifiSyncWithDevice(Server& s, const std::string& selector, std::optional<bool> want) {
  if (!s.worker) return fail(errServiceStopped());
  return call<wifiSyncPayload>(*s.worker, [selector, want](deviceHolder&) -> Result<wifiSyncPayload> {
    wifiSyncPayload p;
    usbmuxDevice dev = TRY(chooseCabled(selector, p.Device));
    p.OK = true;
    if (want) {
      TRY(wifiSyncWithSession(dev, setWifiSyncEnabled(*want)));
      // Reports the value just set rather than one read back, so the reply is complete even if the
      // read below fails.
      p.Sync = *want;
      auto st = readWifiSyncState(dev);
      if (st) {
        p.Buddy = st->Buddy;
      } else {
        // The switch has already been changed here, so a failed read is only logged. Returning the
        // error would tell the client that the change did not happen; instead "buddy" is missing
        // from the reply.
        Debugf("wifi-sync: reading the buddy record back failed: {}", st.error().text());
      }
      return p;
    }
    // In a plain read the state is the whole answer, so here a failure does fail the call.
    wifiSyncState st = TRY(readWifiSyncState(dev));
    p.Sync = st.Enabled;
    p.Buddy = st.Buddy;
    return p;
  });
}

Result<wifiSyncPayload> repairWifiLinkFor(Server& s, const std::string& selector) {
  if (!s.worker) return fail(errServiceStopped());
  return call<wifiSyncPayload>(*s.worker, [selector](deviceHolder&) -> Result<wifiSyncPayload> {
    wifiSyncPayload p;
    usbmuxDevice dev = TRY(chooseCabled(selector, p.Device));
    wifiRepairOutcome out = TRY(repairWifiLink(dev));
    p.OK = true;
    p.Sync = out.state.Enabled;
    p.Buddy = out.state.Buddy;
    // OK means that the repair call went through; `aligned` is passed on separately, so a
    // successful reply can still carry "repaired": false.
    p.Repaired = out.aligned;
    return p;
  });
}

namespace {

void getWifiSync(Server& s, Request& req, ResponseWriter& w) {
  auto p = wifiSyncWithDevice(s, req.query("device"), std::nullopt);
  if (!p) return writeError(w, 502, p.error());
  writeJSON(w, 200, nlohmann::ordered_json(*p));
}

// Problems in the body answer 400 before any device work is queued; a failure after that answers
// 502.
void postWifiSync(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto selector = jsonString(body, "device");
  if (!selector) return writeError(w, 400, selector.error());
  auto on = body.is_object() ? body.find("on") : body.end();
  // The order matters: `on` may be dereferenced only once it is known not to be the end iterator.
  // Both {} and {"on": null} end here, while {"on": 1} goes on to the type check below.
  if (!body.is_object() || on == body.end() || on->is_null()) {
    return writeError(w, 400, withCode("bad_request", newError("the request needs \"on\": true or false")));
  }
  // Nothing is converted: 1 and "true" are refused, so get<bool>() below cannot throw.
  if (!on->is_boolean()) return writeError(w, 400, withCode("bad_request", newError("\"on\" must be true or false")));
  auto p = wifiSyncWithDevice(s, *selector, on->get<bool>());
  if (!p) return writeError(w, 502, p.error());
  Debugf("wifi-sync: {} is now {}", p->Device, p->Sync);
  writeJSON(w, 200, nlohmann::ordered_json(*p));
}

void postWifiRepair(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto selector = jsonString(body, "device");
  if (!selector) return writeError(w, 400, selector.error());
  auto p = repairWifiLinkFor(s, *selector);
  if (!p) return writeError(w, 502, p.error());
  Debugf("wifi-sync: repaired the Wi-Fi link for {} (now {})", p->Device, p->Sync);
  writeJSON(w, 200, nlohmann::ordered_json(*p));
}

}  // namespace

// The handlers keep a reference to `s`, so the Server must outlive the routes.
void registerWifiSyncRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/wifi-sync", [&s](Request& req, ResponseWriter& w) { getWifiSync(s, req, w); });
  r.handle("POST", "/api/wifi-sync", [&s](Request& req, ResponseWriter& w) { postWifiSync(s, req, w); });
  r.handle("POST", "/api/wifi-sync/repair", [&s](Request& req, ResponseWriter& w) { postWifiRepair(s, req, w); });
}

}  // namespace lumen
