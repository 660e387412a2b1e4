// The listing cache: fresh pages by normalised device path, single-flight
// loads with streaming followers, eviction past 20,000 entries, and purge.
#include "library/listing_cache.h"

#include <algorithm>

namespace lumen {

// One load in flight. Its outcome is valid once `done`; `purged` is set at
// most once, when a purge dropped the load.
struct listingClaim::call {
  // Guards done, purged and outcome; progress has its own lock. Code that needs both this mutex
  // and the cache's mu_ takes mu_ first, and followers let go of mu_ before they lock this one.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool purged = false;
  std::optional<Result<listingPage>> outcome;
  std::shared_ptr<layerProgress> progress = std::make_shared<layerProgress>();

  // The empty lock closes a gap: a follower holds mu from its check of the context until it waits,
  // so taking mu first keeps the notification from falling between the two and being lost. The
  // calling thread must not hold mu already.
  void wake() {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
};

void layerProgress::add(int total, DirEntry entry) {
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(entry));
  total_ = total;
}

layerProgress::view layerProgress::since(int n) const {
  std::lock_guard lk(mu_);
  view v;
  // A reader passes the number of entries it already has: with 5 entries held, since(3) copies
  // entries 3 and 4, and since(5) copies none but still reports total and state.
  if (n >= 0 && static_cast<size_t>(n) < entries_.size()) v.entries.assign(entries_.begin() + n, entries_.end());
  v.total = total_;
  v.done = done_;
  v.err = err_;
  return v;
}

void layerProgress::finish(Error err) {
  std::lock_guard lk(mu_);
  // A purge may have ended this progress with a cancellation already; the owner's later result
  // must not replace that.
  if (done_) return;
  done_ = true;
  err_ = std::move(err);
}

bool isCancelError(const Error& err) {
  return err && (is(err, errCanceled()) || is(err, errDeadlineExceeded()));
}

// --- listingClaim ---

listingClaim::listingClaim(listingCache* c, std::string key, uint64_t gen, bool own, std::shared_ptr<call> cl)
    : c_(c), key_(std::move(key)), gen_(gen), own_(own), call_(std::move(cl)) {}

// The source loses its cache pointer and ownership, so its destructor does not end a load that now
// belongs to the new claim.
listingClaim::listingClaim(listingClaim&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)),
      key_(std::move(o.key_)),
      gen_(o.gen_),
      own_(std::exchange(o.own_, false)),
      once_(o.once_),
      call_(std::move(o.call_)) {}

listingClaim& listingClaim::operator=(listingClaim&& o) noexcept {
  // Without this test, a self-move of an owning claim would publish a cancellation for its own
  // running load.
  if (this != &o) {
    // The claim being replaced ends as if it went out of scope.
    if (own_ && !once_ && c_) publish({}, {}, wrap(errCanceled(), "the listing ended without a result"));
    c_ = std::exchange(o.c_, nullptr);
    key_ = std::move(o.key_);
    gen_ = o.gen_;
    own_ = std::exchange(o.own_, false);
    once_ = o.once_;
    call_ = std::move(o.call_);
  }
  return *this;
}

listingClaim::~listingClaim() {
  // An owner that returns early or fails without publishing would leave its
  // followers waiting for good; end the load for them instead.
  if (own_ && !once_ && c_) {
    publish({}, {}, wrap(errCanceled(), "the listing ended without a result"));
  }
}

void listingClaim::record(int total, const DirEntry& e) {
  if (!own_ || !c_) return;
  {
    std::lock_guard lk(c_->mu_);
    auto it = c_->inflight_.find(key_);
    // After a purge another load may be registered under the same key. Comparing the call keeps
    // entries of the dropped load out of the new one's progress.
    if (it == c_->inflight_.end() || it->second != call_) return;
  }
  call_->progress->add(total, e);
}

// Looks the load up by key because a following claim carries no call of its own. The shared
// pointer stays usable after the load has left the in-flight map.
std::shared_ptr<layerProgress> listingClaim::follow() const {
  if (own_ || !c_) return nullptr;
  std::lock_guard lk(c_->mu_);
  auto it = c_->inflight_.find(key_);
  if (it == c_->inflight_.end()) return nullptr;
  return it->second->progress;
}

void listingClaim::publish(listingPage page, WallTime stamp, Error err) {
  if (!own_ || !c_ || once_) return;
  // Set before the lookup, so a claim whose load was purged counts as finished too and its
  // destructor does not publish again.
  once_ = true;
  std::lock_guard lk(c_->mu_);
  auto it = c_->inflight_.find(key_);
  if (it == c_->inflight_.end() || it->second != call_) return;  // purged or replaced meanwhile
  Result<listingPage> outcome = err ? Result<listingPage>(fail(err)) : Result<listingPage>(page);
  // The load leaves the in-flight map and the page enters the cache under one hold of mu_, so no
  // caller can find neither and start a second load.
  c_->endLocked(key_, call_, outcome);
  if (!err && gen_ == c_->gen_) c_->storeLocked(key_, std::move(page), stamp);
}

// --- listingCache ---

listingCache::listingCache(Clock& clock) : clock_(clock) {}

listingCache::~listingCache() = default;

// The pointer leads into the map and is valid only while mu_ is held. A page exactly as old as its
// lifetime is still served; a plain page goes once it is older than 60 s.
const listingCache::entry* listingCache::freshLocked(const std::string& key) {
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  if (clock_.now() - it->second.at <= it->second.ttl()) return &it->second;
  dropLocked(it);
  return nullptr;
}

void listingCache::dropLocked(std::map<std::string, entry>::iterator it) {
  total_ -= it->second.size();
  items_.erase(it);
}

void listingCache::storeLocked(const std::string& key, listingPage page, WallTime stamp) {
  // The old page goes first: emplace would not overwrite it, and its entries would stay counted in
  // total_.
  if (auto it = items_.find(key); it != items_.end()) dropLocked(it);
  entry e{std::move(page), clock_.now(), stamp};
  // Counted before the move below, which takes the entries out of e.
  total_ += e.size();
  items_.emplace(key, std::move(e));
  evictLocked();
}

// Expired pages go first, then the oldest until the total fits: pages of 9000, 8000 and 7000
// entries, oldest first, make 24000, so dropping the first leaves 15000. A single page above the
// limit does not stay either, even if just stored.
void listingCache::evictLocked() {
  if (total_ <= kMaxEntries) return;
  TimePoint now = clock_.now();
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (now - it->second.at > it->second.ttl()) dropLocked(it);
    it = next;
  }
  if (total_ <= kMaxEntries) return;
  std::vector<std::pair<TimePoint, std::string>> byAge;
  byAge.reserve(items_.size());
  for (const auto& [k, e] : items_) byAge.emplace_back(e.at, k);
  std::sort(byAge.begin(), byAge.end());
  for (const auto& [at, k] : byAge) {
    if (total_ <= kMaxEntries) break;
    dropLocked(items_.find(k));
  }
}

void listingCache::endLocked(const std::string& key, const std::shared_ptr<call>& cl,
                             const Result<listingPage>& outcome) {
  // The owner of a purged load gets here too; the comparison keeps it from removing a newer load
  // of the same key.
  if (auto it = inflight_.find(key); it != inflight_.end() && it->second == cl) inflight_.erase(it);
  {
    std::lock_guard lk(cl->mu);
    cl->outcome = outcome;
    cl->done = true;
  }
  cl->progress->finish(outcome ? Error() : outcome.error());
  cl->cv.notify_all();
}

Result<listingCache::got> listingCache::Get(const Context& ctx, const std::string& path, const loadFunc& load) {
  const std::string key = normalizeDevPath(path);
  for (;;) {
    std::shared_ptr<call> cl;
    bool own = false;
    uint64_t gen = 0;
    {
      std::lock_guard lk(mu_);
      if (const entry* e = freshLocked(key)) return got{e->page, true};
      if (auto it = inflight_.find(key); it != inflight_.end()) {
        cl = it->second;
      } else {
        cl = std::make_shared<call>();
        inflight_[key] = cl;
        own = true;
      }
      gen = gen_;
    }

    if (own) {
      // Runs without mu_, so a slow load does not hold up other paths or a purge.
      Result<listingPage> r = load(ctx);
      std::lock_guard lk(mu_);
      endLocked(key, cl, r);
      if (!r) return fail(r.error());
      // After a purge during the load, the owner still gets its result, but the page is not kept.
      if (gen == gen_) storeLocked(key, *r, WallTime{});
      return got{std::move(*r), false};
    }

    // Follower: wait for the load, a purge or the end of our own context.
    auto token = ctx.onCancel([cl] { cl->wake(); });
    // Locked only after the cancel callback is registered, since that callback takes the same
    // mutex.
    std::unique_lock lk(cl->mu);
    for (;;) {
      if (cl->purged || cl->done) break;
      if (ctx.done()) return fail(ctx.err());
      if (auto dl = ctx.deadline()) {
        Duration w = ctx.clock().realWait(*dl);
        if (w > Duration::zero()) cl->cv.wait_for(lk, w);
      } else {
        cl->cv.wait(lk);
      }
    }
    // Tested before the outcome, because a purged load may also be done; its page predates the
    // purge, so the caller starts again.
    if (cl->purged) continue;
    Result<listingPage> r = *cl->outcome;
    lk.unlock();
    // The owner's request went away: this caller may load by itself.
    if (!r && isCancelError(r.error())) continue;
    if (!r) return fail(r.error());
    return got{std::move(*r), false};
  }
}

std::optional<listingCache::cachedListing> listingCache::Lookup(const std::string& path) {
  std::lock_guard lk(mu_);
  const entry* e = freshLocked(normalizeDevPath(path));
  if (!e) return std::nullopt;
  return cachedListing{e->page.entries, e->page.total, e->stamp};
}

WallTime listingCache::StampOf(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = items_.find(normalizeDevPath(path));
  return it == items_.end() ? WallTime{} : it->second.stamp;
}

// Drops the stored page only. A load in flight goes on and may store its page afterwards, because
// gen_ does not change.
void listingCache::Forget(const std::string& path) {
  std::lock_guard lk(mu_);
  if (auto it = items_.find(normalizeDevPath(path)); it != items_.end()) dropLocked(it);
}

void listingCache::Purge() {
  std::lock_guard lk(mu_);
  items_.clear();
  total_ = 0;
  gen_++;
  // The owners are not interrupted. Their later record and publish calls find the key gone or held
  // by another call, and do nothing.
  for (auto& [key, cl] : inflight_) {
    cl->progress->finish(errCanceled());
    {
      std::lock_guard clk(cl->mu);
      cl->purged = true;
    }
    cl->cv.notify_all();
  }
  inflight_.clear();
}

listingClaim listingCache::claim(const std::string& path) {
  std::string key = normalizeDevPath(path);
  std::lock_guard lk(mu_);
  // The cached pages are not consulted: a claim made while a fresh page exists still owns a new
  // load.
  if (inflight_.contains(key)) return listingClaim(this, std::move(key), gen_, false, nullptr);
  auto cl = std::make_shared<call>();
  inflight_[key] = cl;
  return listingClaim(this, std::move(key), gen_, true, std::move(cl));
}

size_t listingCache::heldEntries() const {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace lumen
