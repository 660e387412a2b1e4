// The listing state of the Server: the current folder, the bounded id index
// (oldest first by first indexing) and the Live Photo pairs of the listing.
#include "service/listing.h"

#include <mutex>
#include <shared_mutex>

#include "frame/errcode.h"
#include "library/edit_index.h"
#include "service/listing_json.h"
#include "service/records.h"
#include "service/server.h"
#include "worker/worker.h"

namespace lumen {
namespace {

// Appends to both lists and keeps the device's order within each. Folders stay DirEntry values,
// while files go through mediaFileOf, so the index and the JSON view are built from the same
// fields.
void splitEntries(const std::vector<DirEntry>& entries, std::vector<DirEntry>& dirs, std::vector<MediaFile>& files) {
  for (const auto& e : entries) {
    if (e.IsDir) {
      dirs.push_back(e);
    } else {
      files.push_back(mediaFileOf(e));
    }
  }
}

// Under mu for writing. A known id keeps its place in the order.
void indexLocked(listingState& ls, const std::vector<MediaFile>& files) {
  for (const auto& f : files) {
    // A known id gets its record replaced, so a later listing refreshes size, time and pairing.
    // Only a new id is appended below, which keeps each id in the order once and lets the trimming
    // loop remove map and deque entries in step.
    auto [it, fresh] = ls.byID.insert_or_assign(f.ID, f);
    if (fresh) ls.byIDOrder.push_back(f.ID);
  }
  // The order is a deque: taking its front frees its storage as it goes.
  while (ls.byID.size() > kMaxIndexedIDs && !ls.byIDOrder.empty()) {
    // Trimming runs after the whole batch: 149,999 indexed ids plus 3 new ones make 150,002, so
    // the two oldest go. A batch larger than the limit drops its own first files too.
    ls.byID.erase(ls.byIDOrder.front());
    ls.byIDOrder.pop_front();
  }
}

}  // namespace

// A field missing from this copy reaches neither the id index nor the JSON. LiveVideoOriginal is
// not set here because it depends on the partner; listingPayload fills it in.
MediaFile mediaFileOf(const DirEntry& e) {
  MediaFile f;
  f.ID = e.ID;
  f.Name = e.Name;
  f.Size = e.Size;
  f.ModTime = e.ModTime;
  f.Kind = e.Kind;
  f.PairID = e.PairID;
  f.EditedID = e.EditedID;
  f.EditedSize = e.EditedSize;
  f.AdjustID = e.AdjustID;
  f.AdjustSize = e.AdjustSize;
  f.editChecked = e.editChecked;
  f.DevPath = e.Path;
  return f;
}

void setListing(Server& s, const std::string& root, const std::string& path, bool reset,
                const std::vector<DirEntry>& entries) {
  std::vector<DirEntry> dirs;
  std::vector<MediaFile> files;
  splitEntries(entries, dirs, files);

  // The entries are split before the lock is taken, which keeps the conversion out of the
  // exclusive section. Session path, files, index and pairs then change under one lock, so a
  // reader never sees the new folder with the old pairs.
  std::unique_lock lock(s.mu);
  auto& ls = s.listing;
  s.session.root = root;
  s.session.path = path;
  // The id index survives a reset: ids from earlier folders still resolve through lookupFile until
  // they are trimmed.
  if (reset) {
    ls.dirs.clear();
    ls.files.clear();
    ls.companion = companionState{};
  }
  ls.dirs.insert(ls.dirs.end(), dirs.begin(), dirs.end());
  ls.files.insert(ls.files.end(), files.begin(), files.end());
  indexLocked(ls, files);
  ls.companion.add(files);
  // A partner the listing names itself wins over one found by name and time.
  for (const auto& f : files) {
    if (!f.ID.empty() && !f.PairID.empty()) ls.companion.addDevicePair(f.ID, f.PairID);
  }
  // Recomputed on every call, since an extending call can bring the partner of a file added
  // earlier.
  ls.pairs = ls.companion.merged();
}

// Touches the index alone; the current folder and its pairs stay as they are.
void registerFiles(Server& s, const std::vector<MediaFile>& files) {
  std::unique_lock lock(s.mu);
  indexLocked(s.listing, files);
}

// Works on its own copies and leaves the Server's listing unchanged. Pairs come from what
// setListing stored, so that call has to come first for these entries to show their partners.
nlohmann::ordered_json listingPayload(Server& s, const std::string& root, const std::string& path,
                                      const std::vector<DirEntry>& entries, int total, bool done) {
  std::vector<DirEntry> dirs;
  std::vector<MediaFile> files;
  splitEntries(entries, dirs, files);
  {
    std::shared_lock lock(s.mu);
    const auto& ls = s.listing;
    if (!ls.pairs.empty()) {
      for (auto& f : files) {
        auto p = ls.pairs.find(f.ID);
        if (p == ls.pairs.end()) continue;
        // The merged pair replaces the entry's own PairID; a file without a merged pair keeps what
        // the device gave it.
        f.PairID = p->second;
        if (!f.Kind.isVideo()) continue;
        // The partner may have been trimmed from the index. The clip then keeps its PairID but is
        // not marked as an unedited original.
        auto mate = ls.byID.find(p->second);
        // The clip of a still that was edited: its unedited original.
        if (mate != ls.byID.end() && mate->second.Kind.isPhoto() && !mate->second.EditedID.empty()) {
          f.LiveVideoOriginal = true;
        }
      }
    }
  }
  // The backed-up marks read the destination's journal: outside mu.
  markBackedUp(s, files);
  // These sums cover only the entries passed in, while `total` is the caller's figure: a page of
  // two photos out of 500 files reports photos 2 and total 500.
  int photos = 0, videos = 0;
  int64_t bytes = 0;
  for (const auto& f : files) {
    photos += f.Kind.isPhoto() ? 1 : 0;
    videos += f.Kind.isVideo() ? 1 : 0;
    bytes += f.Size;
  }
  nlohmann::ordered_json j;
  j["path"] = path;
  j["parent"] = parentDevPath(path);
  j["root"] = root;
  j["dirs"] = nlohmann::ordered_json::array();
  for (const auto& d : dirs) j["dirs"].push_back(d);
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) j["files"].push_back(f);
  j["total"] = total;
  j["done"] = done;
  j["photos"] = photos;
  j["videos"] = videos;
  j["bytes"] = bytes;
  return j;
}

// The raw pointer does not own the device, so the caller must hold `dev` for as long as it uses
// the result.
flatBrowser* flatDevice(const std::shared_ptr<Device>& dev) {
  auto* fb = capability<flatBrowser>(dev);
  return fb && fb->IsFlatBrowse() ? fb : nullptr;
}

WallTime dirStampOf(const Context& ctx, Device& dev, const std::string& path) {
  auto t = dev.DirStamp(ctx, path);
  return t ? *t : WallTime{};
}

Result<listedDir> listDir(Server& s, const Context& ctx, const std::string& path) {
  auto worker = s.worker;
  auto load = [worker, path](const Context& loadCtx) -> Result<listingPage> {
    if (!worker) return fail(errSessionDown());
    return enqueue<listingPage>(*worker, laneKind::front, std::nullopt, true,
                                [&loadCtx, &path](deviceHolder& h) -> Result<listingPage> {
                                  // The device is fetched when the task runs, because the phone
                                  // may have gone since the request was queued.
                                  auto dev = h.device();
                                  if (!dev) return fail(errSessionDown());
                                  listingPage page;
                                  // A flat browser streams its whole content and takes no path, so
                                  // `path` then serves only as the cache key.
                                  if (auto* fb = flatDevice(dev)) {
                                    auto total = fb->ListAllStream(loadCtx, [&](const DirEntry& e, int, int) -> Result<> {
                                      // The callback receives a const entry, and marking edits
                                      // needs one it can change.
                                      DirEntry c = e;
                                      markEntryEdited(*dev, c);
                                      page.entries.push_back(std::move(c));
                                      return ok();
                                    });
                                    if (!total) return fail(total.error());
                                    page.total = *total;
                                    return page;
                                  }
                                  auto list = dev->ListDir(loadCtx, path);
                                  if (!list) return fail(list.error());
                                  page.entries = std::move(*list);
                                  for (auto& e : page.entries) markEntryEdited(*dev, e);
                                  // Counts folders as well as files: 3 subfolders and 40 files
                                  // give 43.
                                  page.total = static_cast<int>(page.entries.size());
                                  return page;
                                });
  };
  auto got = s.listing.listings->Get(ctx, path, load);
  if (!got) return fail(got.error());
  return listedDir{std::move(got->page), got->cached};
}

// Returns a copy, which stays valid after the lock is released even if the id is trimmed.
std::optional<MediaFile> lookupFile(const Server& s, const std::string& id) {
  std::shared_lock lock(s.mu);
  auto it = s.listing.byID.find(id);
  if (it == s.listing.byID.end()) return std::nullopt;
  return it->second;
}

// Empty covers three cases: no pair, a partner no longer indexed, and a partner that is not a
// photo. Asking with a still's id therefore gives "" when its partner is a clip.
std::string companionPhotoFor(const Server& s, const std::string& id) {
  std::shared_lock lock(s.mu);
  auto p = s.listing.pairs.find(id);
  if (p == s.listing.pairs.end()) return "";
  auto it = s.listing.byID.find(p->second);
  if (it == s.listing.byID.end() || !it->second.Kind.isPhoto()) return "";
  return p->second;
}

Error notConnectedError() { return withCode("not_connected", newError("not connected")); }

// Both values are read under one lock so they belong together. The root is returned even when the
// flag is false, so callers check the flag first.
std::pair<std::string, bool> connectedRoot(const Server& s) {
  std::shared_lock lock(s.mu);
  return {s.session.root, s.session.connected};
}

}  // namespace lumen
