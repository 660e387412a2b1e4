// The thumbnail cache's keys, layers, keyed load, disk budget and slots.
#include "media/thumb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/numbers.h"
#include "frame/free_space.h"
#include "frame/statefile.h"
#include "library/media.h"

namespace lumen {

namespace {

// The bound is checked before a byte is read, so short or empty data simply does not match.
// Pattern bytes are cast to unsigned because a plain char may be signed, and 0xFF would then
// compare as -1.
bool startsWith(std::span<const uint8_t> d, std::string_view p, size_t at = 0) {
  if (d.size() < at + p.size()) return false;
  for (size_t i = 0; i < p.size(); i++)
    if (d[at + i] != static_cast<uint8_t>(p[i])) return false;
  return true;
}

constexpr std::string_view kImgSuffix = ".img";

}  // namespace

// The sv literals matter for the icon rows: their patterns begin with a zero byte, and a plain C
// string would end there, leaving an empty pattern that matches everything.
std::string sniffImageMIME(std::span<const uint8_t> d) {
  using namespace std::string_view_literals;
  if (startsWith(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (startsWith(d, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (startsWith(d, "GIF87a"sv) || startsWith(d, "GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped: the second pattern is
  // compared from offset 8, and at least 14 bytes are needed for a match.
  if (startsWith(d, "RIFF"sv) && startsWith(d, "WEBPVP"sv, 8)) return "image/webp";
  if (startsWith(d, "BM"sv)) return "image/bmp";
  if (startsWith(d, "\x00\x00\x01\x00"sv) || startsWith(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  return "application/octet-stream";
}

thumbEntry thumbEntryOf(Bytes data) {
  thumbEntry e;
  // The type is read before the bytes are moved out of `data`; the other way round it would be
  // sniffed from a moved-from buffer.
  e.ctype = sniffImageMIME(data);
  e.data = std::move(data);
  return e;
}

int parseThumbH(std::string_view raw) {
  const std::optional<int> v = parseInteger<int>(trimSpace(raw));
  // Zero and negative numbers count as absent, not as too small: "0" gives 324, while "1" gives
  // 128 and "5000" gives 972.
  if (!v || *v < 1) return defaultThumbH;
  return std::clamp(*v, kMinThumbH, kMaxThumbH);
}

std::atomic<int64_t>& thumbDiskBudget() {
  static std::atomic<int64_t> budget{kThumbDiskBudgetInitial};
  return budget;
}

void adaptThumbDiskBudget(const std::string& dir, const std::function<Result<int64_t>(const std::string&)>& freeBytes) {
  auto& budget = thumbDiskBudget();
  // A budget that differs from the initial value has been lowered already, so a later cache does
  // not query the disk again.
  if (budget.load() != kThumbDiskBudgetInitial) return;
  auto free = freeBytes ? freeBytes(dir) : freeBytesOnDisk(dir);
  if (!free || *free <= 0) return;
  const int64_t eighth = *free / 8;
  // With 8 GiB free an eighth is 1 GiB, above the 512 MiB budget, which stays. With 2 GiB free it
  // becomes 256 MiB; with 100 MiB free an eighth is 12.5 MiB and the 64 MiB floor applies.
  if (budget.load() < eighth) return;
  const int64_t candidate = std::max(eighth, kThumbDiskBudgetFloor);
  if (candidate < budget.load()) {
    budget.store(candidate);
    Debugf("thumb disk budget: {} MiB (disk free {} MiB)", candidate >> 20, *free >> 20);
  }
}

Result<> slotPool::acquire(const Context& ctx) {
  wakeOnEnd wake(wp_, ctx, nullptr);
  std::unique_lock lk(wp_->mu);
  // The test for a free slot and the decrement below happen under one lock, so two callers cannot
  // take the same last slot. A wait that ends otherwise takes nothing and must not be paired with
  // a release.
  auto end = waitWatching(lk, wp_->cv, [this] { return free_ > 0; }, ctx, nullptr);
  if (end != waitEnd::ready) return fail(ctx.err() ? ctx.err() : errCanceled());
  free_--;
  return ok();
}

void slotPool::release() {
  std::lock_guard lk(wp_->mu);
  free_++;
  wp_->cv.notify_one();
}

int slotPool::available() {
  std::lock_guard lk(wp_->mu);
  return free_;
}

slotHold& slotHold::operator=(slotHold&& o) noexcept {
  if (this != &o) {
    // The slot held so far goes back before the other is taken over. Without the self-check,
    // assigning a hold to itself would release its slot and then forget it.
    if (p_) p_->release();
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}

Result<slotHold> takeSlot(slotPool& pool, const Context& ctx) {
  // A failed acquire returns here, before a hold exists, so no slot is given back that was not
  // taken.
  TRY(pool.acquire(ctx));
  return slotHold(&pool);
}

slotPool& thumbSlots() {
  static slotPool pool(8);
  return pool;
}

slotPool& posterSlots() {
  static slotPool pool(2);
  return pool;
}

std::string defaultThumbDir() {
  std::string cache = appCacheDir();
  if (!cache.empty()) return joinPath(cache, "thumbs");
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty is treated like an unset one.
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return joinPath(joinPath(base, "LumenBox"), "thumbs");
}

// ---- the cache ----

thumbCache::thumbCache(std::shared_ptr<deviceWorker> w, std::string dir)
    : dir_(dir.empty() ? defaultThumbDir() : std::move(dir)), w_(std::move(w)) {
  adaptThumbDiskBudget(dir_);
  scanDisk();
}

std::string thumbCache::key(const std::string& id) const { return deviceID() + "|" + id; }

// For device "A" and file "/x.jpg" at 324 this gives "A|/x.jpg@h324". The device is part of each
// key, so equal paths on two phones do not share an entry, and each height is cached separately.
std::string thumbCache::thumbKey(const std::string& id, int height) const {
  return key(id) + "@h" + std::to_string(height);
}

std::string thumbCache::deviceThumbKey(const std::string& id) const { return key(id) + "@dev"; }

std::string thumbCache::deviceID() const {
  std::shared_lock lk(devMu_);
  return devID_;
}

void thumbCache::setDevice(const std::string& id) {
  if (id.empty()) return;
  bool changed = false;
  {
    std::unique_lock lk(devMu_);
    changed = devID_ != id;
    devID_ = id;
  }
  // Purge takes mu_ after devMu_ has been released, so the two locks are not nested here. Disk
  // files of the former phone stay and match again when it returns, since their keys carry its ID.
  if (changed) Purge();
}

void thumbCache::Purge() {
  std::lock_guard lk(mu_);
  // The map and the queue are emptied under one lock, because eviction relies on them listing the
  // same keys.
  mem_.clear();
  order_.clear();
}

std::string thumbCache::pathFor(const std::string& key) const {
  return joinPath(dir_, sha1Hex(key) + std::string(kImgSuffix));
}

std::optional<Bytes> thumbCache::readDisk(const std::string& key) const {
  // A thumbnail is small; anything past this is not one we wrote.
  constexpr size_t kMaxFile = 64 << 20;
  auto raw = readFileLimited(pathFor(key), kMaxFile);
  // An unreadable or empty file counts as absent, so the callers go on to their next source.
  if (!raw || raw->empty()) return std::nullopt;
  return Bytes(raw->begin(), raw->end());
}

// Must be called without mu_ held: the file is written outside the lock, and the lock is then
// taken just for the ledger. A failed write returns before the ledger is touched, so no bytes are
// counted for it.
void thumbCache::storeThumb(const std::string& key, std::span<const uint8_t> data) {
  if (auto r = makePrivateDir(dir_); !r) {
    Debugf("thumbs: cannot create the cache folder: {}", r.error());
    return;
  }
  const std::string path = pathFor(key);
  if (auto r = writeCacheFile(path, data); !r) {
    Debugf("thumbs: {}", r.error());
    return;
  }
  std::lock_guard lk(mu_);
  adoptDiskLocked(sha1Hex(key), int64_t(data.size()));
}

void thumbCache::scanDisk() {
  // Runs in the constructor: nobody else sees the ledger yet.
  std::lock_guard lk(mu_);
  disk_.scan(dir_, kImgSuffix);
}

Result<> thumbCache::removeDiskFile(const std::string& name) const {
  const std::string path = joinPath(dir_, name + std::string(kImgSuffix));
  // A file that is already gone counts as removed, since the aim is reached.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errorf("remove {}: {}", path, errnoText(errno)));
  return ok();
}

void thumbCache::adoptDiskLocked(const std::string& name, int64_t size) {
  // The ledger knows files by hash without the suffix, which removeDiskFile adds back. The
  // callback must not lock mu_, which the caller already holds.
  disk_.record(name, size, thumbDiskBudget().load(), [this](const std::string& n) { return removeDiskFile(n); });
}

void thumbCache::putMemLocked(const std::string& key, const std::optional<thumbEntry>& e) {
  if (e && e->data.size() > kThumbMemMaxBytes) return;
  thumbEntry value = e ? *e : thumbEntry{{}, "", true};
  auto [it, inserted] = mem_.insert_or_assign(key, std::move(value));
  // Replacing an entry keeps its old place in the queue, so a key is queued once and the queue
  // stays as long as the map. The 601st key pushes out the one inserted first, however recently
  // that was read.
  if (inserted) order_.push_back(key);
  while (order_.size() > kThumbMemEntries) {
    mem_.erase(order_.front());
    order_.pop_front();
  }
}

// The look-up has three answers: an entry, a remembered miss (an empty inner optional), or nullopt
// for "not known", which lets the loader run. Both callbacks touch mem_ and so depend on mu_ being
// held.
Result<thumbEntry> thumbCache::load(const Context& ctx, const std::string& key, flight f, const loader& fn) {
  auto& table = f == flight::posters ? posterFlights_ : thumbFlights_;
  auto res = table.run(
      mu_, ctx, key,
      [&]() -> std::optional<Result<std::optional<thumbEntry>>> {
        // The poster flight skips the memory layer.
        if (f == flight::thumbs) {
          if (auto it = mem_.find(key); it != mem_.end()) {
            if (it->second.missing) return std::optional<thumbEntry>();
            return std::optional<thumbEntry>(it->second);
          }
        }
        return std::nullopt;
      },
      fn,
      [&](const Result<std::optional<thumbEntry>>& r) {
        // An error is not remembered, so a later call tries again; an entry or a miss is kept, for
        // the poster flight too.
        if (r) putMemLocked(key, *r);
      });
  if (!res) return fail(res.error());
  if (!*res) return fail(errNoThumbnail());
  return **res;
}

size_t thumbCache::memSize() const {
  std::lock_guard lk(mu_);
  return mem_.size();
}

bool thumbCache::memHas(const std::string& key) const {
  std::lock_guard lk(mu_);
  return mem_.count(key) != 0;
}

int64_t thumbCache::diskTotal() const {
  std::lock_guard lk(mu_);
  return disk_.total();
}

bool thumbCache::awaitWaiting(const std::string& key, flight f, int n, std::chrono::milliseconds timeout) {
  // The lock is handed on as a unique_lock so that the wait can let go of mu_ while the loads it
  // watches make progress.
  std::unique_lock lk(mu_);
  auto& table = f == flight::posters ? posterFlights_ : thumbFlights_;
  return table.awaitWaitersLocked(lk, key, n, timeout);
}

size_t thumbCache::diskCount() const {
  std::lock_guard lk(mu_);
  return disk_.count();
}

}  // namespace lumen
