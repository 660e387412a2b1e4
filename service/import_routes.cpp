// The import routes: start an import of the connected phone's files, read
// its progress, cancel it.
#include <nlohmann/json.hpp>

#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "service/api_frame.h"
#include "service/import_runner.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

// Turns HTTP requests into calls on the server's import runner. postImport decodes the body,
// copies the session state it needs under a shared lock, builds a plan, saves the chosen
// destination, layout and overwrite flag as settings, and then starts the job; it answers without
// waiting for the job to end. Bad input gets 400, while a missing connection or a refused start
// gets 409. Progress reads and cancelling go straight to the runner.
void postImport(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto ids = jsonStrings(body, "ids");
  auto paths = jsonStrings(body, "paths");
  auto all = jsonBool(body, "all");
  auto dest = jsonString(body, "dest");
  auto layoutText = jsonString(body, "layout");
  auto overwrite = jsonBool(body, "overwrite");
  // Reports the first field that failed, in this order. Past this loop each of the six results
  // holds a value, so the dereferences below are valid.
  for (const Error* e : {ids ? nullptr : &ids.error(), paths ? nullptr : &paths.error(), all ? nullptr : &all.error(),
                         dest ? nullptr : &dest.error(), layoutText ? nullptr : &layoutText.error(),
                         overwrite ? nullptr : &overwrite.error()}) {
    if (e) return writeError(w, 400, *e);
  }
  Filter filter;
  std::string root;
  bool connected = false;
  std::unordered_map<std::string, MediaFile> byID;
  {
    // One lock hold takes filter, root and connection state from the same moment; it ends before
    // the plan is built, so that work does not hold up writers.
    std::shared_lock l(s.mu);
    filter = s.session.filter;
    root = s.session.root;
    connected = s.session.connected;
    // The id index is copied only when the plan needs it.
    if (*all == false && paths->empty()) byID = s.listing.byID;
  }
  if (!connected || !s.worker) return writeError(w, 409, withCode("not_connected", newError("not connected")));
  std::string want = trimSpace(*dest);
  if (want.empty()) return writeError(w, 400, withCode("no_dest", newError("no destination folder")));
  std::string abs = absPath(want);
  if (abs.empty() || abs[0] != '/') {
    Error cause = newError("cannot make the path absolute");
    return writeError(w, 400, withCodeArgs("bad_dest_path", {{"detail", cause.text()}},
                                           wrap(cause, "invalid destination path")));
  }
  auto layout = parseLayout(*layoutText);
  if (layout.err) return writeError(w, 400, layout.err);
  auto& runner = importRunnerOf(s);
  // The scan callbacks are called later, on the job's task. They may hold the runner by reference
  // because the runner joins that task before it is destroyed.
  auto plan = newImportPlan(
      *ids, *paths, *all, root, byID, [&runner](int d, int f, const std::string& p) { runner.reportScan(d, f, p); },
      filter, [&runner](const std::string& p, const Error& e) { runner.reportUnreadable(p, e); });
  if (!plan) return writeError(w, 400, plan.error());
  // The settings are saved before the start is tried, so the choice is kept even when the start is
  // refused with 409.
  s.updateSettings(
      [&](Settings& cur) {
        cur.Dest = abs;
        cur.Layout = layout.layout.value;
        cur.Overwrite = *overwrite;
        return true;
      },
      [&s] { s.refreshBacked(true); });
  BackupOptions o;
  o.Dest = abs;
  o.Layout = layout.layout;
  o.Overwrite = *overwrite;
  o.Retry = 3;
  o.IncludeEdited = true;
  {
    std::shared_lock l(s.records.journalMu);
    o.Journal = s.records.journal;
  }
  // Read now because the plan is moved into start on the next line.
  bool scanning = plan->NeedsScan;
  auto started = runner.start(s.worker, std::move(o), std::move(*plan));
  if (!started) return writeError(w, 409, started.error());
  writeJSON(w, 200, {{"ok", true}, {"scanning", scanning}});
}

}  // namespace

void registerImportRoutes(httpRouter& r, Server& s) {
  importRunnerOf(s);  // the "progress" a new event stream starts with
  r.handle("POST", "/api/import", [&s](Request& req, ResponseWriter& w) { postImport(s, req, w); });
  r.handle("GET", "/api/import", [&s](Request&, ResponseWriter& w) {
    writeJSON(w, 200, nlohmann::ordered_json(importRunnerOf(s).snapshot()));
  });
  r.handle("POST", "/api/import/cancel", [&s](Request&, ResponseWriter& w) {
    // This only asks the job to end and answers at once; with no job running it does nothing and
    // still answers ok.
    importRunnerOf(s).stop();
    writeJSON(w, 200, {{"ok", true}});
  });
}

}  // namespace lumen
