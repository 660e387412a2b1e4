// The original cache: keys, names, the ledger, one download per key and the
// "openfile" progress events.
#include "media/original_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "worker/worker.h"

namespace lumen {

namespace {

// Keeps downloaded copies on disk and finds them again by a hash of the item id. GetWith hands
// flights_ two steps: a look at what is held, and fetch, which writes a ".part" file, syncs it,
// renames it and calls adopt. paths_ says where a copy lies and ledger_ counts its bytes; both
// change under mu_, and adoptLocked updates them together so that an eviction can find its file.
// The constructor fills both from the folder through scanDisk, so copies outlive the process.
constexpr int64_t kProgressFloor = 1 << 20;  // smaller files send no progress
// Compared with a strict ">", so the next event may go out once 150,000,000 ns have passed since
// the last one.
constexpr auto kProgressEvery = std::chrono::nanoseconds(149'999'999);

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char holding a
  // UTF-8 byte can have; hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The part from the last "." not followed by a "/", lower-cased.
std::string rawExt(const std::string& name) {
  auto dot = name.find_last_of('.');
  // A "/" after the dot means that the dot belongs to a folder: "a.b/c" gives "", while
  // "a/IMG.HEIC" gives ".heic".
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  return lower(name.substr(dot));
}

}  // namespace

std::string previewKey(const std::string& id) { return sha1Hex(id); }

std::string safeExt(const std::string& name) {
  std::string ext = rawExt(name);
  if (ext.size() < 2 || ext.size() > 6) return "";
  for (size_t i = 1; i < ext.size(); ++i) {
    char c = ext[i];
    // The extension becomes part of a cache file name, so one byte outside these ranges rejects it
    // whole and pathFor falls back to ".bin".
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  }
  return ext;
}

std::string previewContentType(const std::string& name) {
  static const std::unordered_map<std::string, std::string> types = {
      {".jpg", "image/jpeg"},     {".jpe", "image/jpeg"},       {".jpeg", "image/jpeg"},  {".png", "image/png"},
      {".gif", "image/gif"},      {".bmp", "image/bmp"},        {".tif", "image/tiff"},   {".tiff", "image/tiff"},
      {".webp", "image/webp"},    {".heic", "image/heic"},      {".heif", "image/heif"},  {".avif", "image/avif"},
      {".mp4", "video/mp4"},      {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".mpg", "video/mpeg"},     {".mpeg", "video/mpeg"},      {".ts", "video/mp2t"},    {".mts", "video/mp2t"},
      {".m2ts", "video/mp2t"},    {".3gp", "video/3gpp"},       {".3gpp", "video/3gpp"},  {".avi", "video/x-msvideo"},
      {".wmv", "video/x-ms-wmv"}, {".mkv", "video/x-matroska"},
  };
  auto it = types.find(rawExt(name));
  return it == types.end() ? "" : it->second;
}

std::string privateCacheDir(const std::string& leaf) {
  std::string cache = appCacheDir();
  if (!cache.empty()) return joinPath(cache, leaf);
  // No per-user cache folder: a folder of this user's own in the temporary
  // folder, never one that another user could have made first.
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. For user id 501 and leaf "preview", the fallback is
  // LumenBox-501/preview under /tmp.
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return joinPath(joinPath(base, "LumenBox-" + std::to_string(::getuid())), leaf);
}

std::string defaultPreviewDir() { return privateCacheDir("preview"); }

previewCache::previewCache(std::shared_ptr<deviceWorker> w, openFilePublisher publish, std::string dir,
                           int64_t budget, Clock& clock)
    : dir_(dir.empty() ? defaultPreviewDir() : std::move(dir)),
      w_(std::move(w)),
      publish_(std::move(publish)),
      budget_(budget),
      clock_(clock) {
  scanDisk();
}

std::string previewCache::pathFor(const std::string& key, const MediaFile& f) const {
  std::string ext = safeExt(f.Name);
  return joinPath(dir_, key + (ext.empty() ? ".bin" : ext));
}

void previewCache::scanDisk() {
  // A folder that cannot be opened, such as one not created yet, leaves the cache empty.
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  struct found {
    std::string key, path;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<found> all;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    // A ".part" name is a download that never reached its rename, so it must not count as a copy.
    if (name == "." || name == ".." || name.ends_with(".part")) continue;
    std::string path = joinPath(dir_, name);
    struct stat st{};
    // lstat does not follow links, so a symbolic link fails the regular-file test and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto dot = name.find_last_of('.');
    // Undoes pathFor: the hexadecimal key has no dot, so whatever precedes the last dot is the
    // key.
    all.push_back({dot == std::string::npos ? name : name.substr(0, dot), path, int64_t(st.st_size), st.st_mtim});
  }
  ::closedir(d);
  // Oldest first, so that the ledger receives the copies in order of age; nanoseconds decide
  // within one second.
  std::stable_sort(all.begin(), all.end(), [](const found& a, const found& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec) < std::tie(b.mtime.tv_sec, b.mtime.tv_nsec);
  });
  std::lock_guard lk(mu_);
  for (auto& f : all) {
    // When two files share a key but not an extension, the older one is recorded.
    if (ledger_.has(f.key)) continue;
    paths_[f.key] = f.path;
    ledger_.record(f.key, f.size, INT64_MAX, nullptr);  // the scan never evicts
  }
}

// Needs mu_ held. The eviction callback edits paths_ under that same lock, so it must not lock mu_
// again.
void previewCache::adoptLocked(const std::string& key, const std::string& path, int64_t size) {
  paths_[key] = path;
  ledger_.record(key, size, budget_, [this](const std::string& old) -> Result<> {
    auto it = paths_.find(old);
    if (it != paths_.end()) {
      // A file that is already gone counts as removed. Any other failure returns before the erase,
      // so the path stays known.
      if (::unlink(it->second.c_str()) != 0 && errno != ENOENT)
        return fail(errorf("remove {}: {}", it->second, errnoText(errno)));
      paths_.erase(it);
    }
    return ok();
  });
}

previewFile previewCache::adopt(const std::string& key, const std::string& path, int64_t size) {
  std::lock_guard lk(mu_);
  adoptLocked(key, path, size);
  return previewFile{path, size};
}

std::optional<previewFile> previewCache::heldLocked(const std::string& key) {
  auto it = paths_.find(key);
  if (it == paths_.end() || !ledger_.has(key)) return std::nullopt;
  // The ledger keeps sizes by name; the file is trusted to exist.
  struct stat st{};
  int64_t size = ::stat(it->second.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  return previewFile{it->second, size};
}

bool previewCache::awaitFollowers(const MediaFile& f, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return flights_.awaitWaitersLocked(lk, previewKey(f.ID), n, timeout);
}

std::optional<previewFile> previewCache::Cached(const MediaFile& f) {
  std::lock_guard lk(mu_);
  return heldLocked(previewKey(f.ID));
}

Result<previewFile> previewCache::GetWith(const Context& ctx, const MediaFile& f, bulkPriority prio) {
  if (f.ID.empty()) return fail(newError("empty object id; cannot read the original"));
  const std::string key = previewKey(f.ID);
  // The first lambda calls heldLocked and relies on mu_ being held; fetch ends in adopt, which
  // locks mu_ itself, so it must run with mu_ released.
  return flights_.run(
      mu_, ctx, key,
      [&]() -> std::optional<Result<previewFile>> {
        if (auto held = heldLocked(key)) return *held;
        return std::nullopt;
      },
      [&](const Context& c) { return fetch(c, key, f, prio); }, [](const Result<previewFile>&) {});
}

Result<previewFile> previewCache::fetch(const Context& ctx, const std::string& key, const MediaFile& f,
                                        bulkPriority prio) {
  const std::string path = pathFor(key, f);
  struct stat st{};
  // A non-empty file under the final name is taken as complete, since fetch gives that name only
  // by its rename; it is adopted without asking the device. An empty one is downloaded again.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    return adopt(key, path, int64_t(st.st_size));
  if (auto r = makePrivateDir(dir_); !r) return fail(wrap(r.error(), "cannot create the original cache directory"));
  const std::string part = path + ".part";
  ::unlink(part.c_str());  // a leftover is ours to replace; a planted link is never followed
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(wrap(errorf("open {}: {}", part, errnoText(errno)), "cannot write the original cache"));

  const bool events = publish_ && prio != bulkPriority::prefetch;
  if (events) publish_({f.ID, f.Name, "start", 0, f.Size});
  // The interval starts here, so the first "progress" event comes no sooner than 150 ms after this
  // point.
  TimePoint last = clock_.now();
  int64_t written = 0;
  auto r = callBulkVoid(ctx, *w_, prio, false, [&](deviceHolder& h) -> Result<> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    return dev->Download(ctx, f.ID, [&](std::span<const uint8_t> chunk) -> Result<> {
      if (ctx.done()) return fail(ctx.err());
      size_t off = 0;
      // write may take fewer bytes than asked, so the loop advances by what it took; an
      // interrupted call is simply repeated.
      while (off < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("write {}: {}", part, errnoText(errno)));
        off += size_t(n);
        written += n;
      }
      const TimePoint now = clock_.now();
      // f.Size is the size listed for the item, not what has arrived; below 1 MiB only "start" is
      // sent.
      if (events && f.Size >= kProgressFloor && now - last > kProgressEvery) {
        last = now;
        publish_({f.ID, f.Name, "progress", written, f.Size});
      }
      return ok();
    });
  });
  // Every byte reaches the disk before the copy takes its final name.
  const bool synced = ::fsync(fd) == 0;
  const int closeErr = ::close(fd) == 0 && synced ? 0 : errno;
  // The descriptor is closed by now, so each failure from here on has only the part file to
  // remove. A device error is reported ahead of a sync or close error.
  if (!r) {
    ::unlink(part.c_str());
    return fail(wrap(r.error(), "reading the original from the device failed"));
  }
  if (closeErr != 0) {
    ::unlink(part.c_str());
    return fail(wrap(errorf("close {}: {}", part, errnoText(closeErr)), "writing the original cache failed"));
  }
  // Both names lie in the same folder, so the rename replaces the final name in one step and no
  // reader sees half a copy.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    int e = errno;
    ::unlink(part.c_str());
    return fail(wrap(errorf("rename {}: {}", part, errnoText(e)), "saving the original cache failed"));
  }
  int64_t size = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : written;
  return adopt(key, path, size);
}

void previewCache::Purge() {
  {
    std::lock_guard lk(mu_);
    // A fresh ledger drops the records without running the eviction callback; the files go in one
    // sweep below, after the lock is released.
    ledger_ = diskLedger();
    paths_.clear();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int64_t previewCache::total() {
  std::lock_guard lk(mu_);
  return ledger_.total();
}

size_t previewCache::count() {
  std::lock_guard lk(mu_);
  return ledger_.count();
}

}  // namespace lumen
