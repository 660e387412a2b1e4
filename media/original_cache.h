// The original cache: local copies of the phone's files, downloaded once
// through the device worker's bulk plane for showing, converting and
// handing to other applications, kept under a 3 GiB size ledger (oldest
// copies go first). Downloads that a user waits for report their progress
// as "openfile" events through a publisher the session service supplies.
//
// The folder is private (0700, files 0600) under the per-user cache folder;
// a download is written to a ".part" name and renamed only when complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/entries.h"
#include "media/cache_files.h"
#include "media/single_flight.h"
#include "worker/request.h"
#include "worker/wait.h"

namespace lumen {

class deviceWorker;

struct previewFile {
  std::string path;
  int64_t size = 0;
};

// The data of an "openfile" event.
struct openFileEvent {
  std::string id;
  std::string name;
  std::string phase;  // "start" or "progress"
  int64_t done = 0;
  int64_t total = 0;
};
// Publishes one "openfile" event; must not block.
using openFilePublisher = std::function<void(const openFileEvent&)>;

// The SHA-1 of an item id in 40 lowercase hexadecimal digits.
std::string previewKey(const std::string& id);
// The lower-cased extension of a name with its dot, kept only when 1 to 5
// ASCII letters or digits follow the dot; "" otherwise.
std::string safeExt(const std::string& name);
// The content type of a name's extension, "" when not in the table.
std::string previewContentType(const std::string& name);
// The per-user cache folder joined with "preview".
std::string defaultPreviewDir();
// The per-user cache folder joined with `leaf`; with no such folder, the
// temporary folder joined with a folder of this user's own.
std::string privateCacheDir(const std::string& leaf);

inline constexpr int64_t kOriginalBudget = int64_t(3) << 30;

class previewCache {
 public:
  // `clock` paces the progress events.
  previewCache(std::shared_ptr<deviceWorker> w, openFilePublisher publish, std::string dir = "",
               int64_t budget = kOriginalBudget, Clock& clock = systemClock());
  previewCache(const previewCache&) = delete;
  previewCache& operator=(const previewCache&) = delete;

  // The local copy of `f`, downloading it at `prio` when not held.
  Result<previewFile> GetWith(const Context& ctx, const MediaFile& f, bulkPriority prio);
  Result<previewFile> Get(const Context& ctx, const MediaFile& f) { return GetWith(ctx, f, bulkPriority::userWaiting); }
  // The held copy, without downloading.
  std::optional<previewFile> Cached(const MediaFile& f);
  // Forgets every copy and deletes the folder.
  void Purge();

  const std::string& dir() const { return dir_; }
  int64_t total();
  size_t count();
  // Blocks, in real time and at most `timeout`, until `n` callers wait for
  // the download of `f` in flight; true when they do.
  bool awaitFollowers(const MediaFile& f, int n, std::chrono::milliseconds timeout);

 private:
  std::string pathFor(const std::string& key, const MediaFile& f) const;
  // The copy held for `key`, if any (mu_ held).
  std::optional<previewFile> heldLocked(const std::string& key);
  Result<previewFile> fetch(const Context& ctx, const std::string& key, const MediaFile& f, bulkPriority prio);
  previewFile adopt(const std::string& key, const std::string& path, int64_t size);
  void adoptLocked(const std::string& key, const std::string& path, int64_t size);
  void scanDisk();

  const std::string dir_;
  const std::shared_ptr<deviceWorker> w_;
  const openFilePublisher publish_;
  const int64_t budget_;
  Clock& clock_;

  std::mutex mu_;  // leaf: never held across a download, a write or a publication
  diskLedger ledger_;
  std::unordered_map<std::string, std::string> paths_;  // key -> path of the copy
  singleFlight<std::string, previewFile> flights_;  // guarded by mu_
};

}  // namespace lumen
