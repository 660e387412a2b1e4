// The settings routes: read and change the destination, layout and
// overwrite switch, choose a folder, and tell whether a folder is one the
// system protects.
#include "frame/backend_hooks.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/layout_name.h"
#include "frame/settings_json.h"
#include "frame/utf8.h"
#include "service/api_frame.h"
#include "service/route_table.h"
#include "service/server.h"

#include <nlohmann/json.hpp>

namespace lumen {
namespace {

void getSettings(Server& s, ResponseWriter& w) {
  Settings cur = s.settingsCopy();
  nlohmann::ordered_json j;
  j["dest"] = cur.Dest;
  j["layout"] = cur.Layout;
  j["overwrite"] = cur.Overwrite;
  j["defaultDest"] = defaultDest();
  writeJSON(w, 200, j);
}

void postSettings(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto dest = jsonString(body, "dest");
  auto layoutText = jsonString(body, "layout");
  auto overwrite = jsonBool(body, "overwrite");
  for (const Error* e : {dest ? nullptr : &dest.error(), layoutText ? nullptr : &layoutText.error(),
                         overwrite ? nullptr : &overwrite.error()}) {
    if (e) return writeError(w, 400, *e);
  }
  std::string layout;
  if (!layoutText->empty()) {
    layoutName parsed = parseLayoutName(*layoutText);
    if (parsed.err) return writeError(w, 400, parsed.err);
    layout = parsed.name;
  }
  Settings copy = s.updateSettings(
      [&](Settings& cur) {
        // A destination that is not UTF-8 reaches clients as its shown
        // form (U+FFFD for each bad byte); that text sent back names the
        // current folder, whose real bytes stay.
        bool shownCurrent = !validUTF8(cur.Dest) && *dest == replaceBadUTF8(cur.Dest);
        if (!trimSpace(*dest).empty() && !shownCurrent) cur.Dest = absPath(*dest);
        if (!layout.empty()) cur.Layout = layout;
        cur.Overwrite = *overwrite;
        return true;
      },
      [&s] { s.refreshBacked(true); });
  writeJSON(w, 200, settingsToJSON(copy));
}

void postPickDir(Request& req, ResponseWriter& w) {
  nlohmann::json body;
  std::string start;
  // An unreadable body counts as no starting folder.
  if (!decodeJSON(req, body)) start = jsonString(body, "start").value_or("");
  auto& pick = hooks().pickDir;
  auto got = pick ? pick(req.ctx, start) : Result<std::string>(fail(newError("no folder picker")));
  if (!got) {
    auto c = classifyError(got.error());
    return writeErrorPayload(w, 500, got.error(), c.code.empty() ? "pickdir_failed" : c.code, c.args);
  }
  nlohmann::ordered_json j;
  j["path"] = *got;
  writeJSON(w, 200, j);
}

void postPathInfo(Request& req, ResponseWriter& w) {
  nlohmann::json body;
  std::string path;
  if (!decodeJSON(req, body)) path = jsonString(body, "path").value_or("");
  nlohmann::ordered_json j;
  j["protected"] = trimSpace(path).empty() ? std::string() : protectedDirKind(absPath(trimSpace(path)));
  writeJSON(w, 200, j);
}

}  // namespace

void registerSettingsRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/settings", [&s](Request&, ResponseWriter& w) { getSettings(s, w); });
  r.handle("POST", "/api/settings", [&s](Request& req, ResponseWriter& w) { postSettings(s, req, w); });
  r.handle("POST", "/api/pickdir", [](Request& req, ResponseWriter& w) { postPickDir(req, w); });
  r.handle("POST", "/api/pathinfo", [](Request& req, ResponseWriter& w) { postPathInfo(req, w); });
}

}  // namespace lumen
