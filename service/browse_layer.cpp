// Reading one folder for the streamed browse (see browse_layer.h).
#include "service/browse_layer.h"

#include <set>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "library/edit_index.h"
#include "service/listing.h"
#include "service/server.h"
#include "worker/worker.h"

namespace lumen {
namespace {

// Delivers the entries of a folder to a sink from one of three sources: the cached page, another
// reader's running listing, or the phone. readLayerFor tries cachedLayer, then claims the path in
// the listing cache. The owner of the claim runs layerLoader and records each entry for others,
// while a reader that does not own it relays that progress through followLayer. When following
// gives no final result, the claim is dropped and the folder is loaded through the cache's Get.
constexpr auto kFollowTick = std::chrono::milliseconds(50);

// Lists one folder on the metadata plane, each entry completed with its
// edited versions and passed to `sink` when one is given.
Result<listingPage> layerLoader(Server& s, const Context& ctx, const std::string& path, bool wantStamp,
                                const layerSink& sink) {
  if (!s.worker) return fail(errSessionDown());
  return call<listingPage>(*s.worker, [&](deviceHolder& h) -> Result<listingPage> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    listingPage page;
    // Works on a copy because the entry arrives const and markEntryEdited changes it. A sink error
    // is returned to the device's listing call.
    auto collect = [&](const DirEntry& e, int index, int total) -> Result<> {
      DirEntry c = e;
      markEntryEdited(*dev, c);
      page.entries.push_back(c);
      if (sink) return sink(index, total, c);
      return ok();
    };
    // A flat device lists everything it has, without using `path`. Its own stamp is preferred, and
    // the folder stamp is read when that one is unset.
    if (auto* fb = flatDevice(dev)) {
      auto n = fb->ListAllStream(ctx, collect);
      if (!n) return fail(n.error());
      if (wantStamp) {
        if (auto* sp = capability<flatStampProvider>(dev)) page.stamp = sp->FlatStamp();
        if (page.stamp == WallTime{}) page.stamp = dirStampOf(ctx, *dev, path);
      }
    } else {
      // Read before the listing, so a change made while entries arrive leaves the page with the
      // older stamp, and the next check sees a difference.
      if (wantStamp) page.stamp = dirStampOf(ctx, *dev, path);
      auto n = dev->ListDirStream(ctx, path, 0, 0, collect);
      if (!n) return fail(n.error());
    }
    // Counts the entries collected, not the total announced during the listing.
    page.total = static_cast<int>(page.entries.size());
    return page;
  });
}

// `handled` means the outcome is final, be it entries or an error. False tells the caller to read
// the folder itself.
struct followed {
  std::vector<DirEntry> entries;
  int total = 0;
  bool handled = false;
  Error err;
};

// Relays another reader's listing of the folder as its entries arrive.
followed followLayer(const Context& ctx, const layerProgress& progress, const layerSink& sink) {
  followed out;
  for (;;) {
    // The number of entries relayed so far serves both as the position to continue from and as the
    // next index for the sink.
    auto v = progress.since(static_cast<int>(out.entries.size()));
    for (auto& e : v.entries) {
      int index = static_cast<int>(out.entries.size());
      if (auto r = sink(index, v.total, e); !r) {
        out.handled = true;
        out.err = r.error();
        return out;
      }
      out.entries.push_back(std::move(e));
    }
    if (v.done) {
      out.total = std::max(v.total, static_cast<int>(out.entries.size()));
      out.err = v.err;
      // A listing that ended without error and without entries is not final, so the caller loads
      // the folder itself.
      out.handled = v.err || !out.entries.empty();
      return out;
    }
    if (ctx.waitFor(kFollowTick)) {
      out.handled = true;
      out.err = ctx.err();
      return out;
    }
  }
}

// A page kept without a stamp is used without asking the phone; otherwise the stamp read now must
// equal the kept one.
bool cachedLayerUsable(Server& s, const Context& ctx, const std::string& path) {
  WallTime kept = s.listing.listings->StampOf(path);
  if (kept == WallTime{}) return true;
  WallTime now = layerStamp(s, ctx, path);
  return now != WallTime{} && now == kept;
}

}  // namespace

WallTime layerStamp(Server& s, const Context& ctx, const std::string& path) {
  // Starts as a failure, so a missing worker ends in the same log line and unset time as a failed
  // read.
  Result<WallTime> t = fail(errSessionDown());
  if (s.worker) {
    t = call<WallTime>(*s.worker, [&](deviceHolder& h) -> Result<WallTime> {
      auto dev = h.device();
      if (!dev) return fail(errSessionDown());
      return dev->DirStamp(ctx, path);
    });
  }
  if (!t) {
    Debugf("dir stamp failed (cache falls back to TTL): path={} err={}", quote(path), t.error().text());
    return WallTime{};
  }
  return *t;
}

std::optional<listingCache::cachedListing> cachedLayer(Server& s, const Context& ctx, const std::string& path) {
  auto page = s.listing.listings->Lookup(path);
  if (!page) return std::nullopt;
  if (cachedLayerUsable(s, ctx, path)) return page;
  Debugf("invalidate cached listing: path={} (layer changed)", quote(path));
  s.listing.listings->Forget(path);
  return std::nullopt;
}

Result<listingPage> readLayerFor(Server& s, const Context& ctx, const std::string& path, const layerSink& sink) {
  if (auto page = cachedLayer(s, ctx, path)) {
    for (size_t i = 0; i < page->entries.size(); ++i) TRY(sink(static_cast<int>(i), page->total, page->entries[i]));
    return listingPage{std::move(page->entries), page->total, page->stamp};
  }

  auto claim = s.listing.listings->claim(path);
  if (claim.owns()) {
    auto page = layerLoader(s, ctx, path, true, [&](int index, int total, const DirEntry& e) -> Result<> {
      // Recorded before the sink runs, so followers get the entry even if this reader's sink waits
      // or fails.
      claim.record(total, e);
      return sink(index, total, e);
    });
    if (!page) {
      // A failure is published too, so that followers learn of the end instead of polling on.
      claim.publish({}, WallTime{}, page.error());
      return fail(page.error());
    }
    claim.publish(*page, page->stamp, Error());
    return page;
  }

  // Entries already relayed from another reader's listing are not sent again
  // when this reader has to list the folder itself.
  std::set<std::string> relayed;
  if (auto progress = claim.follow()) {
    auto f = followLayer(ctx, *progress, [&](int index, int total, const DirEntry& e) -> Result<> {
      relayed.insert(e.ID);
      return sink(index, total, e);
    });
    // The other reader's listing was cut short (its client left) while this
    // one still wants the folder: read it here rather than end with part of it.
    bool cutShort = f.err && isCancelError(f.err) && !ctx.done();
    if (f.handled && !cutShort) {
      if (f.err) return fail(f.err);
      return listingPage{std::move(f.entries), f.total, WallTime{}};
    }
  }
  // Dropping the claim first lets the load below own the folder.
  { auto done = std::move(claim); }

  // Loads without a sink, so entries go out only after the whole page is there.
  auto got = s.listing.listings->Get(ctx, path, [&](const Context& loadCtx) {
    return layerLoader(s, loadCtx, path, false, nullptr);
  });
  if (!got) return fail(got.error());
  // Numbering continues after the relayed entries: with 30 already sent, the first new one gets
  // index 30. Entries are matched by ID, not by position.
  int index = static_cast<int>(relayed.size());
  for (const auto& e : got->page.entries) {
    if (relayed.contains(e.ID)) continue;
    TRY(sink(index++, got->page.total, e));
  }
  return std::move(got->page);
}

}  // namespace lumen
