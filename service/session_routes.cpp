// The device routes: the device list, connect, pair, disconnect, the driver
// download page and the phone maker's device service.
#include <chrono>

#include <nlohmann/json.hpp>

#include "discovery/wifidiscover.h"
#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "media/system_open.h"
#include "service/api_frame.h"
#include "service/device_session.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

// The operating-system vendor's driver catalogue, searched for the phone
// maker's USB device driver.
constexpr const char* kDriverPage =
    "https://www.catalog.update.microsoft.com/Search.aspx?q=Apple%20Mobile%20Device%20USB%20Driver";

// The answer is built from one scanner snapshot, and a scan that yields none answers 500.
void getDevices(Server& s, Request& req, ResponseWriter& w) {
  if (!DebugPath().empty()) Debugf("──────── {} ────────", "list devices (UI)");
  auto scanner = s.deviceScan();
  Context ctx = req.ctx;
  // When the second half of Cached() is true, the scan gets at most three seconds; otherwise only
  // the request's own context bounds it.
  if (scanner->Cached().second) ctx = Context::withTimeout(req.ctx, std::chrono::seconds(3));
  // Only the exact value "1" asks for a refresh; any other value or a missing parameter counts as
  // no.
  auto snap = scanner->snapshot(ctx, req.query("refresh") == "1", true);
  if (!snap) {
    Debugf("list devices failed: {}", snap.error().text());
    return writeError(w, 500, snap.error());
  }
  nlohmann::ordered_json j;
  j["devices"] = snap->Devices;
  j["rev"] = snap->Rev;
  j["logPath"] = DebugPath();
  j["eventsPath"] = EventsPath();
  j["channel"] = "usbmuxd";
  // The flags from here on are written only when they hold, so a client must read a missing key as
  // the ordinary case, not as an error.
  if (!wifiLinkLocalHint().empty()) j["wifiLinkLocal"] = true;
  if (snap->Stale) j["stale"] = true;
  if (snap->USBUnregistered) j["usbUnregistered"] = true;
  if (!snap->Diagnosis.empty()) {
    j["diagnosis"] = snap->Diagnosis;
    j["diagnosisText"] = snap->DiagnosisText;
  }
  writeJSON(w, 200, j);
}

// Both body checks answer 400 before connectDevice is called, so a malformed request leaves the
// current session alone.
void postConnect(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto id = jsonString(body, "device");
  if (!id) return writeError(w, 400, id.error());
  // Not tied to the request: a client that leaves does not cut a connect short.
  Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(300));
  auto got = connectDevice(s, ctx, *id);
  // Ends the context as soon as the attempt is over, on success and failure alike, instead of
  // leaving it to its 300-second limit.
  ctx.cancel();
  if (!got) {
    // This one failure is told apart from the rest: the fixed code pairing_required goes out with
    // its own message, while every other error goes through writeError. Both use status 502, so a
    // client has to look at the code, not the status.
    if (is(got.error(), errNoPairRecord())) {
      Debugf("connect: no pair record; returning pairing_required for the UI guide");
      return writeErrorPayload(w, 502, newError("this iPhone has not trusted this computer yet; tap Trust on the phone once"),
                               "pairing_required", {});
    }
    Debugf("connect: failed: {} (code {})", got.error().text(), quote(classifyError(got.error()).code));
    return writeError(w, 502, got.error());
  }
  nlohmann::ordered_json j;
  // The pair holds the root first and the device second. Root and path get the same value because
  // a new connection starts at its root.
  j["device"] = got->second;
  j["root"] = got->first;
  j["path"] = got->first;
  writeJSON(w, 200, j);
}

// Unlike a connect, pairing hangs on the request's context: it ends when the client leaves, or
// after 120 seconds.
void postPair(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto id = jsonString(body, "device");
  if (!id) return writeError(w, 400, id.error());
  Context ctx = Context::withTimeout(req.ctx, std::chrono::seconds(120));
  auto out = pairByKey(s, ctx, *id);
  ctx.cancel();
  if (!out) {
    Debugf("pair failed: {}", out.error().text());
    auto c = classifyError(out.error());
    // The code found by classifyError wins; only an error it has no code for is reported as
    // pairing_required.
    return writeErrorPayload(w, 502, out.error(), c.code.empty() ? "pairing_required" : c.code, c.args);
  }
  writeJSON(w, 200, {{"ok", true}, {"udid", out->UDID}, {"path", out->Path}});
}

void postOpenDownload(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto what = jsonString(body, "what");
  if (!what) return writeError(w, 400, what.error());
  // The client sends a keyword, not an address: " Driver " is trimmed and lowercased to "driver"
  // and passes, and anything else answers 400. The page opened is the constant above.
  if (toLower(trimSpace(*what)) != "driver") {
    return writeError(w, 400, newError(fmt::format("unknown download {}", quote(*what))));
  }
  // An opener set on the Server takes precedence over the system's own.
  Result<> opened = s.openURL ? s.openURL(kDriverPage) : openOSURL(kDriverPage);
  if (!opened) {
    Debugf("open download page failed: what={} url={} err={}", "driver", kDriverPage, opened.error().text());
    return writeError(w, 500, opened.error());
  }
  Debugf("opened download page: {}", kDriverPage);
  writeJSON(w, 200, {{"ok", true}});
}

// Each path ends in a 500. Without a hook the error is made here, a hook's own failure is passed
// on, and a hook that succeeds is turned into the same error, so r.error() below has an error to
// read.
void postAppleServiceStart(ResponseWriter& w) {
  auto& start = hooks().startAppleService;
  Result<> r = start ? start() : fail(newError(kStartAppleServiceWindowsOnly));
  if (r) r = fail(newError(kStartAppleServiceWindowsOnly));  // nothing to start on this system
  Debugf("starting the Apple device service failed: {}", r.error().text());
  writeError(w, 500, r.error());
}

}  // namespace

// The handlers keep a reference to the Server, so it must outlive every request the router serves.
void registerSessionRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/devices", [&s](Request& req, ResponseWriter& w) { getDevices(s, req, w); });
  r.handle("POST", "/api/connect", [&s](Request& req, ResponseWriter& w) { postConnect(s, req, w); });
  r.handle("POST", "/api/pair", [&s](Request& req, ResponseWriter& w) { postPair(s, req, w); });
  // Takes no body and answers ok whatever the state was, so a repeated call gets the same answer.
  r.handle("POST", "/api/disconnect", [&s](Request&, ResponseWriter& w) {
    disconnectDevice(s);
    writeJSON(w, 200, {{"ok", true}});
  });
  r.handle("POST", "/api/open-download", [&s](Request& req, ResponseWriter& w) { postOpenDownload(s, req, w); });
  r.handle("POST", "/api/apple-service/start", [](Request&, ResponseWriter& w) { postAppleServiceStart(w); });
}

}  // namespace lumen
