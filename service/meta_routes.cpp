// POST /api/meta: the Photos library's facts for listed items, and the
// items that live only in the cloud.
#include "service/photo_meta_collect.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "service/api_frame.h"
#include "service/listing.h"
#include "service/route_table.h"
#include "service/server.h"
#include "worker/worker.h"

namespace lumen {
namespace {

// 8 shifted left by 20 is 8,388,608 bytes, the largest request body the route is registered for.
constexpr size_t kMetaBodyLimit = 8u << 20;
constexpr auto kMetaLimit = std::chrono::seconds(120);

// What the worker job hands back to collectPhotoMeta. `index` stays null when the device offers no
// index or the read failed.
struct metaReply {
  photoMetaIndexPtr index;
  bool supported = false;
  int missing = 0;
  std::vector<cloudAsset> cloud;
  Error err;  // the index read's failure (the other facts still taken)
};

// Bad JSON or ids give 400 and a missing connection 409, but a failed index read still answers
// 200, with an empty "meta" and the flags explaining why.
void handleMeta(Server& s, Request& req, ResponseWriter& w) {
  nlohmann::json body;
  if (Error e = decodeJSON(req, body)) return writeError(w, 400, e);
  auto ids = jsonStrings(body, "ids");
  if (!ids) return writeError(w, 400, ids.error());
  if (!connectedRoot(s).second) return writeError(w, 409, notConnectedError());

  auto ctx = Context::withTimeout(req.ctx, kMetaLimit);
  auto got = collectPhotoMeta(s, ctx);
  ctx.cancel();
  nlohmann::ordered_json j;
  j["meta"] = nlohmann::ordered_json::object();
  j["supported"] = got.supported;
  if (got.err) {
    Debugf("photo meta: {}", got.err.text());
    // A lost session is kept apart from an index that could not be read: only the second, on a
    // device that supports one, sets "unavailable".
    j["unavailable"] = got.supported && !is(got.err, errSessionDown());
    j["missing"] = 0;
    j["cloud"] = nullptr;
    return writeJSON(w, 200, j);
  }
  for (const auto& id : *ids) {
    // The index is searched without the leading slash, while the reply keeps the id as it was
    // sent: "/DCIM/a.jpg" is looked up as "DCIM/a.jpg" and answered under "/DCIM/a.jpg". Ids with
    // no entry are left out.
    std::string key = id.starts_with('/') ? id.substr(1) : id;
    auto it = got.index->find(key);
    if (it != got.index->end()) j["meta"][id] = it->second;
  }
  j["unavailable"] = false;
  j["missing"] = got.missing;
  if (got.cloud.empty()) {
    j["cloud"] = nullptr;
  } else {
    j["cloud"] = nlohmann::ordered_json::array();
    for (const auto& a : got.cloud) j["cloud"].push_back(a);
  }
  writeJSON(w, 200, j);
}

}  // namespace

collectedPhotoMeta collectPhotoMeta(Server& s, const Context& ctx) {
  collectedPhotoMeta out;
  // Set before any return, because handleMeta uses the index without a null test.
  out.index = std::make_shared<const photoMetaIndex>();
  if (!s.worker) {
    // Without a worker nothing is known about the device, so support is assumed and the error
    // carries the reason.
    out.supported = true;
    out.err = errSessionDown();
    return out;
  }
  auto r = enqueue<metaReply>(*s.worker, laneKind::front, std::nullopt, true,
                              [&ctx](deviceHolder& h) -> Result<metaReply> {
                                auto dev = h.device();
                                if (!dev) return fail(errSessionDown());
                                metaReply m;
                                auto* mp = capability<metaProvider>(dev);
                                // A device without this capability is not a failure: the default
                                // reply says unsupported and holds no error.
                                if (!mp) return m;
                                m.supported = true;
                                auto idx = mp->PhotoMeta(ctx);
                                if (idx) {
                                  m.index = *idx;
                                } else {
                                  m.err = idx.error();
                                }
                                // Asked even when the index read failed, so these facts travel
                                // beside the error. handleMeta leaves them out of its reply in
                                // that case.
                                if (auto* mm = capability<metaMissingProvider>(dev)) m.missing = mm->PhotoMetaMissing();
                                if (auto* mc = capability<metaCloudProvider>(dev)) m.cloud = mc->PhotoMetaCloud();
                                return m;
                              });
  if (!r) {
    // The job itself failed, so whether the device has an index was never learned. Reporting it as
    // supported lets handleMeta show the failure instead of a plain "not supported".
    out.supported = true;
    out.err = r.error();
    return out;
  }
  out.supported = r->supported;
  out.missing = r->missing;
  out.cloud = std::move(r->cloud);
  out.err = r->err;
  // A null index must not replace the empty one set at the start.
  if (r->index) out.index = r->index;
  return out;
}

void registerMetaRoutes(httpRouter& r, Server& s) {
  routeOptions o;
  o.bodyLimit = kMetaBodyLimit;
  r.handle("POST", "/api/meta", [&s](Request& req, ResponseWriter& w) { handleMeta(s, req, w); }, o);
}

}  // namespace lumen
