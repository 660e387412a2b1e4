// The listing cache: recent listings per device path for a short time, one
// load per path at a time (other callers wait for its result or watch its
// entries arrive), and a purge whenever the device behind it changes. It
// talks to no device itself: the caller hands it the load.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/entries.h"
#include "library/media.h"

namespace lumen {

// One listing of a device path.
struct listingPage {
  std::vector<DirEntry> entries;
  int total = 0;     // the number of entries the lister announced
  WallTime stamp{};  // a time the lister gives with the listing; unset when none
};

// The entries of a load while it runs. Its own lock; never calls back into
// the cache.
class layerProgress {
 public:
  struct view {
    std::vector<DirEntry> entries;  // from the asked index on
    int total = 0;
    bool done = false;
    Error err;
  };

  void add(int total, DirEntry entry);
  // The entries from index n on (none when n is out of range), with the
  // latest total, whether the load has ended and its error.
  view since(int n) const;
  // Ends the progress; only the first call counts.
  void finish(Error err);

 private:
  mutable std::mutex mu_;
  std::vector<DirEntry> entries_;
  int total_ = 0;
  Error err_;
  bool done_ = false;
};

// True when err is, or wraps, a context's cancellation or deadline.
bool isCancelError(const Error& err);

class listingCache;

// A streaming loader's hold on one path: it either owns a new load or
// follows the one already in flight. An owning claim that ends without
// publishing releases its followers with a cancellation error, so none
// waits for a result that will never come. A claim must not outlive its cache.
class listingClaim {
 public:
  listingClaim(listingClaim&& o) noexcept;
  listingClaim& operator=(listingClaim&& o) noexcept;
  listingClaim(const listingClaim&) = delete;
  listingClaim& operator=(const listingClaim&) = delete;
  ~listingClaim();

  // Whether this claim runs the load.
  bool owns() const { return own_; }
  const std::string& key() const { return key_; }

  // Owner only: adds an entry, with the announced total, to the load's progress.
  void record(int total, const DirEntry& entry);
  // Follower only: the progress of the load now in flight, or nullptr.
  std::shared_ptr<layerProgress> follow() const;
  // Owner only, at most once: ends the load; stores the page with `stamp`
  // when there is no error and no purge came in between.
  void publish(listingPage page, WallTime stamp, Error err);

 private:
  friend class listingCache;
  struct call;
  listingClaim(listingCache* c, std::string key, uint64_t gen, bool own, std::shared_ptr<call> cl);

  listingCache* c_ = nullptr;
  std::string key_;
  uint64_t gen_ = 0;
  bool own_ = false;
  bool once_ = false;  // published
  std::shared_ptr<call> call_;
};

class listingCache {
 public:
  // Entries held in all pages together at most.
  static constexpr size_t kMaxEntries = 20000;
  // How long a page is served: with a folder stamp, and without one.
  static constexpr Duration kStampedTTL = std::chrono::seconds(300);
  static constexpr Duration kPlainTTL = std::chrono::seconds(60);

  explicit listingCache(Clock& clock = systemClock());
  ~listingCache();
  listingCache(const listingCache&) = delete;
  listingCache& operator=(const listingCache&) = delete;

  using loadFunc = std::function<Result<listingPage>(const Context&)>;

  struct got {
    listingPage page;
    bool cached = false;  // served from the cache without loading
  };

  // The cached page of `path`, or the result of one load shared by every
  // caller that asks meanwhile. A loaded page is kept for 60 s.
  Result<got> Get(const Context& ctx, const std::string& path, const loadFunc& load);

  struct cachedListing {
    std::vector<DirEntry> entries;
    int total = 0;
    WallTime stamp{};  // the folder stamp it was stored with
  };
  // The fresh cached page of `path`; an expired page is dropped and not found.
  std::optional<cachedListing> Lookup(const std::string& path);
  // The folder stamp of the cached page (unset when none), fresh or not.
  WallTime StampOf(const std::string& path);
  void Forget(const std::string& path);
  // Drops everything and releases every load in flight; their results are
  // not stored.
  void Purge();

  // Owns a new load of `path`, or follows the one in flight.
  listingClaim claim(const std::string& path);

  // Entries held in all pages together (for tests and logs).
  size_t heldEntries() const;

 private:
  friend class listingClaim;
  using call = listingClaim::call;

  struct entry {
    listingPage page;
    TimePoint at;
    WallTime stamp{};
    Duration ttl() const { return stamp == WallTime{} ? kPlainTTL : kStampedTTL; }
    size_t size() const { return page.entries.size(); }
  };

  // All under mu_.
  const entry* freshLocked(const std::string& key);
  void dropLocked(std::map<std::string, entry>::iterator it);
  void storeLocked(const std::string& key, listingPage page, WallTime stamp);
  void evictLocked();
  // Ends a registered load: out of inflight, outcome set, progress finished,
  // waiters released.
  void endLocked(const std::string& key, const std::shared_ptr<call>& cl, const Result<listingPage>& outcome);

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, entry> items_;
  std::map<std::string, std::shared_ptr<call>> inflight_;
  size_t total_ = 0;
  uint64_t gen_ = 0;
};

}  // namespace lumen
