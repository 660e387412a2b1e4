// Folder listings of a session over its stat lanes: one folder layer with
// its stats spread over every lane (a block an extra lane failed on is read
// again on the main connection), ListDir and its streamed form, the
// recursive Scan of the command-line backup, and the folder stamps that
// validate cached listings. The flat listing of every roll is in
// flat_listing.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/task.h"
#include "library/afc_listings.h"

namespace lumen {
namespace {

// Turns raw AFC folder data into sorted entries and media files. listLayer gets the names on the
// main connection and has their attributes read over several lanes; listDirKeeping then drops
// links and unwanted files and fills in edit information. ListDir, its streamed form and the
// recursive scanFolder all go through these two, so a layer with gaps fails instead of passing for
// a complete one. DirStamp gives callers a time to check a cached listing against.
DirEntry entryOf(const std::string& dir, const afcEntry& a, const MediaKind& kind) {
  DirEntry e;
  e.Path = joinDevPath(dir, a.Name);
  e.ID = e.Path;
  e.Name = a.Name;
  e.IsDir = a.IsDir;
  e.Size = a.Size;
  e.Nlink = a.Nlink;
  e.ModTime = wallTimeOf(a.ModTime);
  e.BirthTime = wallTimeOf(a.BirthTime);
  e.Kind = kind;
  return e;
}

}  // namespace

std::string joinDevPath(const std::string& dir, const std::string& name) {
  return normalizeDevPath(dir) + "/" + name;
}

// Starts from the zero time, which is also the result for an empty folder or one holding only
// links.
WallTime newestEntryTime(const std::vector<afcEntry>& entries) {
  WallTime best{};
  for (const auto& a : entries) {
    if (a.IsLink) continue;
    WallTime t = wallTimeOf(a.ModTime);
    if (t > best) best = t;
  }
  return best;
}

// s_ is declared first in the class, so it is set before clock_ and sizes_ depend on it. They read
// s_ because the parameter has been moved from by then.
afcListings::afcListings(std::shared_ptr<afcSession> session)
    : s_(std::move(session)), clock_(s_->clock()), sizes_(clock_) {}

Result<std::vector<afcEntry>> afcListings::listLayer(const Context& ctx, const std::string& path) {
  auto started = std::chrono::steady_clock::now();
  size_t laneCount = s_->statLanes().size();
  // A count of 1 is the main connection alone, where spreading the stats gains nothing.
  if (laneCount < 2) return s_->mainConn()->readDir(path);

  auto names = TRY(s_->mainConn()->readDirNames(path));
  std::vector<afcEntry> slots;
  auto r = statNames(ctx, path, names, slots);
  // Runs before the error check, so lanes that died during this layer are removed even when it
  // failed.
  s_->dropDeadLanes();
  if (!r) {
    Debugf("AFC listdir: main connection is out of sync ({}); dropping the layer and retrying", r.error());
    return fail(r.error());
  }
  // statNames reports success for an ended context and leaves the unread names empty. Without this
  // check first, the loop below would report a cancelled listing as one that stopped early.
  if (ctx.done()) return fail(ctx.err());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].Name.empty()) return fail(errorf("AFC listdir stopped early at {}/{} entries", i, slots.size()));
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Debugf("AFC listdir: {} has {} entries, {} lanes, {} per flight, {}", path, slots.size(), laneCount,
         std::max(1, afcPipelineSize()), formatDuration(took));
  return slots;
}

Result<std::vector<DirEntry>> afcListings::ListDir(const Context& ctx, const std::string& pathIn) {
  return listDirKeeping(ctx, s_->normPath(pathIn), [](const std::string&) { return false; });
}

Result<std::vector<DirEntry>> afcListings::listDirKeeping(const Context& ctx, const std::string& path,
                                                          const std::function<bool(const std::string&)>& keep) {
  auto raw = TRY(listLayer(ctx, path));
  std::vector<DirEntry> out;
  out.reserve(raw.size());
  for (const auto& a : raw) {
    if (ctx.done()) return fail(ctx.err());
    if (a.IsLink) continue;
    if (a.IsDir) {
      // Sub-folders bypass both name tests, or a scan could not descend into them.
      out.push_back(entryOf(path, a, kindOther));
      continue;
    }
    auto k = classifyName(a.Name);
    // `keep` is asked only about names classifyName does not take as media, so it can add files
    // but never remove one.
    if (!k.media && !keep(a.Name)) continue;
    out.push_back(entryOf(path, a, k.kind));
  }
  sortEntries(out);
  rememberSizes(out);
  markRollEdited(ctx, path, out);
  return out;
}

Result<int> afcListings::ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                                     const entrySink& sink) {
  auto entries = ListDir(ctx, path);
  // The folder is read and sorted in full before the first sink call, so each call can carry the
  // final total. That total, not the number of entries sent, is the result.
  if (!entries) return fail(entries.error());
  int total = static_cast<int>(entries->size());
  // With 10 entries, an offset of 8 and a limit of 5, `end` is min(13, 10) = 10 and two entries
  // are sent. An offset of 20 is clamped to 10 and sends none.
  int from = std::clamp(offset, 0, total);
  // Computed in 64 bits: a huge limit must not wrap past the end.
  int end = limit < 1 ? total : static_cast<int>(std::min<int64_t>(int64_t{from} + limit, total));
  for (int i = from; i < end; ++i) {
    if (auto r = sink((*entries)[static_cast<size_t>(i)], i, total); !r) return fail(r.error());
  }
  return total;
}

Result<> afcListings::scanFolder(const Context& ctx, const std::string& pathIn, int depth, scanWalk& walk) {
  if (ctx.done()) return fail(ctx.err());
  // The start folder has depth 0, so a folder at kMaxScanDepth is still listed. Deeper ones are
  // left out without an error.
  if (depth > kMaxScanDepth) return ok();
  const std::string path = s_->normPath(pathIn);
  // Names the filter adds beyond photos and videos (-ext) are listed too,
  // or they would never reach it.
  auto entries = listDirKeeping(ctx, path, [&](const std::string& name) { return walk.filter.Match(name).keep; });
  if (!entries) {
    // A folder the phone refuses to list (it answered, so the connection is
    // fine) costs only that folder when the caller takes such folders.
    if (depth > 0 && walk.unreadable && as<afcStatusError>(entries.error())) {
      Debugf("AFC scan: skipping a folder the device will not list: {}", entries.error());
      walk.unreadable(path, entries.error());
      return ok();
    }
    return fail(entries.error());
  }
  // Counted after the listing succeeded, so skipped folders are not in the number.
  ++walk.folders;
  if (walk.progress) walk.progress(walk.folders, static_cast<int>(walk.out.size()), path);
  for (const auto& e : *entries) {
    if (ctx.done()) return fail(ctx.err());
    if (e.IsDir) {
      // Goes depth first, so a sub-folder's files enter walk.out before the entries that follow
      // it.
      TRY(scanFolder(ctx, e.Path, depth + 1, walk));
      continue;
    }
    // The listing also lets through media the filter may reject, so the filter decides again here,
    // and its kind is the one stored in the file.
    auto m = walk.filter.Match(e.Name);
    if (!m.keep) continue;
    MediaFile f;
    f.ID = e.Path;
    f.DevPath = e.Path;
    f.Name = e.Name;
    f.Size = e.Size;
    f.ModTime = e.ModTime;
    f.Kind = m.kind;
    f.EditedID = e.EditedID;
    f.EditedSize = e.EditedSize;
    f.AdjustID = e.AdjustID;
    f.AdjustSize = e.AdjustSize;
    f.editChecked = e.editChecked;
    walk.out.push_back(std::move(f));
    if (walk.progress) walk.progress(walk.folders, static_cast<int>(walk.out.size()), e.Path);
  }
  return ok();
}

Result<std::vector<MediaFile>> afcListings::Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                               const ScanProgress& progress, const unreadableFolderSink& unreadable) {
  scanWalk walk{filter, progress, unreadable};
  TRY(scanFolder(ctx, s_->normPath(start), 0, walk));
  // A member is not moved implicitly on return; without std::move the whole vector would be
  // copied.
  return std::move(walk.out);
}

WallTime afcListings::FlatStamp() {
  return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(flatStampNs_.load()))};
}

void afcListings::setBackgroundYield(std::function<void()> fn) {
  std::lock_guard lk(yieldMu_);
  // An empty function is stored as a null pointer, which callYield skips.
  yield_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

void afcListings::callYield() {
  std::shared_ptr<std::function<void()>> y;
  {
    std::lock_guard lk(yieldMu_);
    // The copied pointer lets the function run outside the lock, so it may call setBackgroundYield
    // itself, and a replacement made meanwhile cannot destroy it while it runs.
    y = yield_;
  }
  if (y && *y) (*y)();
}

Result<WallTime> afcListings::DirStamp(const Context& ctx, const std::string& pathIn) {
  std::string path = s_->normPath(pathIn);
  if (path == s_->normPath("")) {
    if (ctx.done()) return fail(ctx.err());
    auto top = TRY(listLayer(ctx, path));
    WallTime t = newestEntryTime(top);
    // For this folder the newest time among its entries is the stamp. When none has a time,
    // control falls through to the folder's own modification time.
    if (!isZeroTime(t)) return t;
  }
  auto st = TRY(s_->mainConn()->stat(path));
  return wallTimeOf(st.ModTime);
}

}  // namespace lumen
