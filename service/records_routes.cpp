// The record routes: the backup log of the destination, showing a record's
// folder, and the backed-up marks of registered files.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "media/system_open.h"
#include "service/api_frame.h"
#include "service/records.h"
#include "service/route_table.h"
#include "service/server.h"

namespace lumen {
namespace {

void getRecords(Server& s, Request& req, ResponseWriter& w) {
  auto limit = parseRecordsLimit(req.query("limit"));
  if (!limit) return writeError(w, 400, limit.error());
  std::string dest = s.settingsCopy().Dest;
  // This also sets the cached journal that markBackedUp later reads. With no destination there is
  // none, and the reply holds an empty list and a total of 0.
  journalPtr journal = journalFor(s, dest);
  // Merged before the rows and the count are taken, so both include what it brings in.
  if (journal) journal->mergeFromDisk();
  auto rows = nlohmann::ordered_json::array();
  size_t total = 0;
  if (journal) {
    for (const auto& r : journal->records(trimSpace(req.query("q")), *limit)) rows.push_back(r);
    // Neither the search text nor the limit is passed here: 3 matching rows can come with a total
    // of 500.
    total = journal->count();
  }
  nlohmann::ordered_json j;
  j["dest"] = dest;
  j["total"] = total;
  j["records"] = std::move(rows);
  writeJSON(w, 200, j);
}

// A request or record path that cannot be used gives 400; a failure to show the folder gives 500.
void postRecordsOpen(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto rel = jsonString(body, "rel");
  if (!rel) return writeError(w, 400, rel.error());
  auto dir = resolveRecordDir(s, *rel);
  if (!dir) return writeError(w, 400, dir.error());
  // A handler set on the Server replaces the system's file manager.
  Result<> shown = s.openDir ? s.openDir(*dir) : openOSDir(*dir);
  if (!shown) {
    Debugf("opening the folder with the system file manager failed: dir={} err={}", quote(*dir), shown.error().text());
    return writeError(w, 500, shown.error());
  }
  Debugf("handed the folder to the system file manager: {}", *dir);
  // The folder is sent back because it may be a parent of the one the record names.
  writeJSON(w, 200, {{"ok", true}, {"dir", *dir}});
}

void postMarks(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto ids = jsonStrings(body, "ids");
  if (!ids) return writeError(w, 400, ids.error());
  // Tested before the lock is taken: 5000 ids pass, 5001 do not.
  if (ids->size() > kMarksMaxIDs) {
    return writeError(w, 400, newError(fmt::format("too many ids: {} (max {} per request)", ids->size(), kMarksMaxIDs)));
  }
  std::vector<MediaFile> known;
  {
    // The files are copied under the shared lock, so the disk checks in markBackedUp run without
    // holding up changes to the listing.
    std::shared_lock l(s.mu);
    for (const auto& id : *ids) {
      auto it = s.listing.byID.find(id);
      // Unregistered ids are skipped without an error; the "known" count shows how many were
      // found.
      if (it == s.listing.byID.end()) continue;
      known.push_back(it->second);
      // markBackedUp only ever sets the mark, so one left from the listing would survive the loss
      // of its copy. Just this copy is cleared, not the listing's entry.
      known.back().BackedUp = false;
    }
  }
  // Works with whatever journal is cached and does not open one; if none is, "backed" comes out
  // empty.
  markBackedUp(s, known);
  std::vector<std::string> backed;
  for (const auto& f : known) {
    if (f.BackedUp) backed.push_back(f.ID);
  }
  // For ids a, b and c, with c unregistered and only a backed up, "backed" holds a and "known" is
  // 2.
  writeJSON(w, 200, {{"backed", backed}, {"known", known.size()}});
}

}  // namespace

void registerRecordsRoutes(httpRouter& r, Server& s) {
  r.handle("GET", "/api/records", [&s](Request& req, ResponseWriter& w) { getRecords(s, req, w); });
  r.handle("POST", "/api/records/open", [&s](Request& req, ResponseWriter& w) { postRecordsOpen(s, req, w); });
  r.handle("POST", "/api/marks", [&s](Request& req, ResponseWriter& w) { postMarks(s, req, w); });
}

}  // namespace lumen
