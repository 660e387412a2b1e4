// Shared pieces of the disk caches: digests, private folders, whole-file
// writes and the size ledger.
#include "media/cache_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/hex.h"

namespace lumen {

// Gives a disk cache its names, folder, file writes and eviction. The functions keep no state;
// diskLedger does, and its three fields change together: each name in sizes_ stands once in
// order_, and total_ is the sum of the sizes. The ledger deletes no file itself but asks the
// remover passed to record. Its order is by age only if scan runs before the first record.
std::string sha1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexLower(digest, sizeof digest);
}

Result<> makePrivateDir(const std::string& dir) {
  if (dir.empty()) return fail(newError("no cache folder"));
  const std::string parent = dirName(dir);
  // The recursion climbs until a parent exists or dirName has nothing further to give, then
  // creates folders on the way back down.
  if (!parent.empty() && parent != dir) {
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) TRY(makePrivateDir(parent));
  }
  // An existing entry is no error yet: the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errorf("mkdir {}: {}", dir, errnoText(errno)));
  }
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the next test.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errorf("stat {}: {}", dir, errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a folder", dir));
  if (st.st_uid != ::geteuid()) return fail(errorf("{} belongs to another user", dir));
  return ok();
}

Result<> writeCacheFile(const std::string& path, std::span<const uint8_t> data) {
  const std::string part = path + ".part";
  // A leftover from a crash is ours to replace; a link planted there is
  // removed, never followed.
  ::unlink(part.c_str());
  // O_EXCL makes the open fail if another writer has created the same temporary name since the
  // unlink, so two writers do not share one file.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errorf("create {}: {}", part, errnoText(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(part.c_str());
      return fail(errorf("write {}: {}", part, errnoText(e)));
    }
    off += size_t(n);
  }
  // Some write errors appear only at close, so it must succeed before the rename. If it fails, the
  // old file under the final name stays untouched.
  if (::close(fd) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return fail(errorf("finish {}: {}", path, errnoText(e)));
  }
  return ok();
}

void diskLedger::scan(const std::string& dir, std::string_view suffix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct candidate {
    std::string name;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<candidate> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    // A file named just like the suffix is skipped, as its ledger name would be empty.
    if (n.size() <= suffix.size() || n.substr(n.size() - suffix.size()) != suffix) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({std::string(n.substr(0, n.size() - suffix.size())), int64_t(st.st_size), st.st_mtim});
  }
  ::closedir(d);
  // Equal times fall back to the name, so a scan always gives one order.
  std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  for (auto& c : found) {
    if (sizes_.count(c.name)) continue;
    sizes_[c.name] = c.size;
    order_.push_back(c.name);
    total_ += c.size;
  }
}

void diskLedger::record(const std::string& name, int64_t size, int64_t budget, const remover& remove) {
  if (auto it = sizes_.find(name); it != sizes_.end()) {
    // The old size goes out before the new one is added, or a rewritten file would count twice.
    total_ -= it->second;
    it->second = size;
  } else {
    sizes_[name] = size;
    order_.push_back(name);
  }
  total_ += size;
  // With a budget of 100 and files of 60 and 30, recording 40 gives 130; removing the 60 leaves 70
  // and the loop ends. A lone file stays even when it exceeds the budget.
  while (total_ > budget && order_.size() >= 2) {
    // A copy, because pop_front destroys the string while the name is still needed to look up the
    // size.
    std::string oldest = order_.front();
    if (auto r = remove(oldest); !r) {
      Debugf("cache: cannot remove {}; eviction waits for the next store: {}", oldest, r.error());
      return;
    }
    order_.pop_front();
    total_ -= sizes_[oldest];
    sizes_.erase(oldest);
  }
}

void diskLedger::forget(const std::string& name) {
  auto it = sizes_.find(name);
  if (it == sizes_.end()) return;
  total_ -= it->second;
  sizes_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), name));
}

}  // namespace lumen
