// The listings of a session and what they remember: one folder layer with
// its stats spread over the stat lanes, ListDir and its streamed form, the
// recursive Scan, folder stamps, the flat listing of every roll, and the
// caches the listings fill and reuse (file sizes, per-roll edit indexes, the
// DCIM key set, the Photos library index, the flat stamp).
//
// Files: afc_listing.cpp (folder listings, Scan, stamps), flat_listing.cpp
// (the flat listing and its lane steps), edit_index.cpp (edit indexes),
// dcim_keys.cpp (DCIM key set), photo_index_cache.cpp (library index).
//
// Locks: metaMu_ is taken before dcimMu_; the session's locks are never
// held while one of these is taken, and none of them is held across a
// request: callers at the same time share one library load by waiting for
// its outcome, not on a lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/afc_session.h"
#include "library/dcim_listing.h"
#include "library/device.h"
#include "library/edit_index.h"
#include "library/size_cache.h"

namespace lumen {

class afcListings {
 public:
  explicit afcListings(std::shared_ptr<afcSession> session);

  afcSession& session() const { return *s_; }

  // ---- folder listings (afc_listing.cpp) ----
  Result<WallTime> DirStamp(const Context& ctx, const std::string& path);
  Result<std::vector<DirEntry>> ListDir(const Context& ctx, const std::string& path);
  Result<int> ListDirStream(const Context& ctx, const std::string& path, int offset, int limit,
                            const entrySink& sink);
  // Every file below `start` that `filter` keeps. With `unreadable`, a folder
  // below the start that the phone refuses to list is handed to it and the
  // scan goes on; without it, that refusal fails the scan.
  Result<std::vector<MediaFile>> Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                      const ScanProgress& progress, const unreadableFolderSink& unreadable = nullptr);

  // ---- the flat listing (flat_listing.cpp) ----
  // A roll folder the phone refuses to list is logged and left out; the
  // other rolls are listed. When it refuses every roll, the listing fails
  // with its first refusal.
  Result<int> ListAllStream(const Context& ctx, const entrySink& sink);
  // The newest time among the browse root's entries at the last flat listing.
  WallTime FlatStamp();
  // The function the flat listing calls after each roll; empty clears it.
  void setBackgroundYield(std::function<void()> fn);
  // Runs fn(lane, roll index) for every roll, one task per lane; a roll an
  // extra lane failed on is read again on the main connection.
  Result<> forEachRollOnLanes(const Context& ctx, const std::vector<std::string>& rolls,
                              const std::function<Result<>(afcClient& lane, size_t roll)>& fn);
  // The attributes of folder/names[i] into out[i], over every lane; a block
  // an extra lane failed on is stat-ed again on the main connection. An
  // ended context is not an error: the names not read stay empty.
  Result<> statNames(const Context& ctx, const std::string& folder, const std::vector<std::string>& names,
                     std::vector<afcEntry>& out);
  struct fillCounts {
    int fromLibrary = 0;
    int fromStat = 0;
  };
  // Sizes and times of a roll's entries: from the library index when it
  // knows them, else from stats.
  fillCounts fillAttrs(const Context& ctx, const std::string& roll, std::vector<DirEntry>& entries,
                       const photoMetaIndex* index);

  // ---- sizes the listings saw ----
  void rememberSizes(const std::vector<DirEntry>& entries) { sizes_.remember(entries); }
  std::optional<int64_t> knownSize(const std::string& path) const { return sizes_.known(path); }

  // ---- edited versions (edit_index.cpp) ----
  // The names in a roll's mutations folder (fresh for 300 s); nullptr when
  // the path is no roll or the folder could not be read.
  std::shared_ptr<const std::set<std::string>> editedIndexFor(const std::string& roll);
  bool editIndexCached(const std::string& roll);
  // Reads the edit indexes of the rolls that have no fresh one, on the lanes.
  void prefetchEditIndexes(const Context& ctx, const std::vector<std::string>& rolls);
  // Fills the edited-version fields of listed entries of a roll in place.
  void markRollEdited(const Context& ctx, const std::string& roll, std::span<DirEntry> entries);

  // ---- DCIM key set (dcim_keys.cpp) ----
  // Stores a non-empty key set with the time and its fingerprint.
  void storeDCIMSet(dcimKeys keys);
  // The stored set while it is younger than 300 s, else nullptr.
  std::shared_ptr<const dcimKeys> dcimCachedSet();
  // The stored set's fingerprint; 0 before any.
  uint64_t dcimFingerprint();

  // ---- Photos library index cache (photo_index_cache.cpp) ----
  // The library index, reused while metaCacheFresh holds.
  Result<std::shared_ptr<const photoMetaIndex>> photoDBIndex(const Context& ctx);
  // Stores an index as the session's.
  void adoptPhotoDB(photoMetaIndex index);

  // ---- the index against the files on the phone (photosdb_meta.cpp) ----
  // The library keys of the files under /DCIM: the stored set while fresh,
  // else a walk of /DCIM and one level below on the main connection.
  Result<std::shared_ptr<const dcimKeys>> dcimFileSet(const Context& ctx);
  // The index, with the missing count and the cloud-only list recorded.
  Result<photoMetaIndexPtr> PhotoMeta(const Context& ctx);
  int PhotoMetaMissing();
  std::vector<cloudAsset> PhotoMetaCloud();

 private:
  // One folder's raw entries over every stat lane, in the phone's order.
  Result<std::vector<afcEntry>> listLayer(const Context& ctx, const std::string& path);
  // One folder's entries: its sub-folders and the files that `keep` takes.
  Result<std::vector<DirEntry>> listDirKeeping(const Context& ctx, const std::string& path,
                                               const std::function<bool(const std::string& name)>& keep);
  struct scanWalk {
    const Filter& filter;
    const ScanProgress& progress;
    const unreadableFolderSink& unreadable;
    int folders = 0;
    std::vector<MediaFile> out;
  };
  Result<> scanFolder(const Context& ctx, const std::string& path, int depth, scanWalk& walk);
  void callYield();
  // The edit index read on one connection: nullopt when the read failed
  // with anything but "no such folder" (logged with `fallbackNote`).
  std::optional<std::set<std::string>> readEditIndex(afcClient& conn, const std::string& roll,
                                                     const char* fallbackNote);
  // The cached index exists, is younger than 300 s, and was built against
  // the current DCIM key set (or against none). metaMu_ held.
  bool metaCacheFresh();
  // Stores an index as the session's (metaMu_ held).
  void adoptPhotoDBLocked(std::shared_ptr<const photoMetaIndex> index);
  // Loads the library index over the session's connections (no lock held).
  Result<std::shared_ptr<const photoMetaIndex>> readPhotoDB(const Context& ctx);
  // The outcome of the load in flight, or the end of `ctx`.
  struct photoLoad;
  static Result<std::shared_ptr<const photoMetaIndex>> followPhotoLoad(const Context& ctx,
                                                                       const std::shared_ptr<photoLoad>& load);

  const std::shared_ptr<afcSession> s_;
  Clock& clock_;

  std::mutex editMu_;  // guards editIdx_; never held during a request
  std::map<std::string, editRollIndex> editIdx_;

  std::mutex dcimMu_;  // guards dcimSet_, dcimAt_, dcimPrint_
  std::shared_ptr<const dcimKeys> dcimSet_;
  TimePoint dcimAt_{};
  uint64_t dcimPrint_ = 0;

  sizeCache sizes_;

  std::mutex metaMu_;  // guards meta_ to metaLoad_; never held during a request
  std::shared_ptr<const photoMetaIndex> meta_;
  TimePoint metaAt_{};
  uint64_t metaPrint_ = 0;
  int metaMissing_ = 0;
  std::vector<cloudAsset> metaCloud_;
  std::shared_ptr<photoLoad> metaLoad_;  // the load in flight, shared with its followers

  std::atomic<int64_t> flatStampNs_{0};
  std::mutex yieldMu_;  // guards yield_
  std::shared_ptr<std::function<void()>> yield_;
};

}  // namespace lumen
