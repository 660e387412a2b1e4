// Reading and writing Photos library snapshots.
#include "library/photosdb_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/hex.h"
#include "frame/number_json.h"
#include "frame/statefile.h"

namespace lumen {
namespace {

// A folder this user alone owns and may enter: made with mode 0700 when
// missing; an existing one must be a real folder (not a link) owned by the
// user, and loses any access of others.
Result<> ensurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errorf("mkdir {}: {}", dir, errnoText(errno)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errorf("lstat {}: {}", dir, errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a folder", dir));
  if (st.st_uid != ::geteuid()) return fail(errorf("{} belongs to another user", dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errorf("chmod {}: {}", dir, errnoText(errno)));
  }
  return ok();
}

// The folder without a cache folder: a per-user folder under the temporary
// folder, never a name another user could have made first and shared.
std::string fallbackDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmp = t && *t ? t : "/tmp";
  return joinPath(joinPath(tmp, fmt::format("LumenBox-{}", ::geteuid())), "photosdb");
}

Result<std::string> readSnapshotFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errorf("open {}: {}", path, errnoText(errno)));
  struct stat st{};
  std::string out;
  Result<std::string> r = fail(newError("not a regular file"));
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kPhotoDBSnapshotMax) {
      r = fail(errorf("{} bytes is more than a snapshot may hold", st.st_size));
    } else {
      out.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      out.resize(got);
      r = std::move(out);
    }
  }
  ::close(fd);
  return r;
}

// One integer of the record, checked to fit `T`.
template <typename T>
Result<T> intField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fail(errorf("{} is missing or not an integer", key));
  if (auto n = jsonInteger<T>(*it, key)) return *n;
  return fail(errorf("{} is out of range", key));
}

struct snapshotRecord {
  int version = 0;
  std::string serial;
  photoDBIdentity id;
  int64_t savedMs = 0;
  std::shared_ptr<photoMetaIndex> assets;
};

// The version is read first so a newer format is told apart from damage.
Result<snapshotRecord> parseSnapshot(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(newError("not a JSON object"));
  snapshotRecord r;
  r.version = TRY(intField<int>(j, "v"));
  if (r.version != kPhotoDBSnapshotVersion) return r;
  auto serial = j.find("serial");
  if (serial == j.end() || !serial->is_string()) return fail(newError("serial is missing"));
  r.serial = serial->get<std::string>();
  r.id.ident.PageSize = TRY(intField<int>(j, "page_size"));
  r.id.ident.Pages = TRY(intField<uint32_t>(j, "pages"));
  r.id.ident.Change = TRY(intField<uint32_t>(j, "change"));
  r.id.file.size = TRY(intField<int64_t>(j, "file_size"));
  r.id.file.mtimeNs = TRY(intField<int64_t>(j, "file_mtime_ns"));
  r.savedMs = TRY(intField<int64_t>(j, "saved_at"));
  auto assets = j.find("assets");
  if (assets == j.end() || !assets->is_object()) return fail(newError("assets is missing"));
  r.assets = std::make_shared<photoMetaIndex>();
  for (const auto& [key, val] : assets->items()) {
    auto m = photoDBMetaFromJSON(val);
    if (!m) return fail(wrap(m.error(), "asset " + quote(key)));
    r.assets->emplace(key, std::move(*m));
  }
  return r;
}

// The record, compact, fields in their fixed order. The assets are written
// entry by entry in the index's (ascending) order: an ordered JSON object
// looks each key up on insertion, which costs quadratic time for a library
// of tens of thousands of items.
std::string encodeSnapshot(const std::string& serial, const photoDBIdentity& id, const photoMetaIndex& index) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  nlohmann::ordered_json head;
  head["v"] = kPhotoDBSnapshotVersion;
  head["serial"] = serial;
  head["page_size"] = id.ident.PageSize;
  head["pages"] = id.ident.Pages;
  head["change"] = id.ident.Change;
  head["file_size"] = id.file.size;
  head["file_mtime_ns"] = id.file.mtimeNs;
  std::string out = head.dump(-1, ' ', false, kReplace);
  out.pop_back();  // the closing brace; the record goes on
  out += ",\"assets\":{";
  bool first = true;
  for (const auto& [key, m] : index) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(key).dump(-1, ' ', false, kReplace);
    out += ':';
    out += nlohmann::ordered_json(m).dump(-1, ' ', false, kReplace);
  }
  out += "},\"saved_at\":";
  out += std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  out += '}';
  return out;
}

std::string identText(const photoDBIdentity& id) {
  return fmt::format("{}/{}/{} {} bytes {}ns", id.ident.PageSize, id.ident.Pages, id.ident.Change, id.file.size,
                     id.file.mtimeNs);
}

}  // namespace

std::string photoDBCacheDirFor(const std::string& cache) {
  if (!cache.empty()) return joinPath(cache, "photosdb");
  return fallbackDir();
}

Result<std::string> makePhotoDBCacheDir(const std::string& cache) {
  // The snapshot names the library's files and albums: its folder is
  // private. Without a cache folder the per-user parent is checked too.
  const std::string dir = photoDBCacheDirFor(cache);
  TRY(cache.empty() ? ensurePrivateDir(dirName(dir)) : makeDirs(dirName(dir), 0700));
  TRY(ensurePrivateDir(dir));
  return dir;
}

std::string photoDBCacheDir() { return photoDBCacheDirFor(appCacheDir()); }

std::string photoDBCachePath(const std::string& serial) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(serial.data()), serial.size(), digest);
  return joinPath(photoDBCacheDir(), hexLower(digest, sizeof digest) + ".json");
}

std::shared_ptr<const photoMetaIndex> loadPhotoDBDiskCache(const std::string& serial, const photoDBIdentity& id) {
  if (serial.empty() || id.ident.PageSize <= 0) return nullptr;
  const std::string path = photoDBCachePath(serial);
  auto text = readSnapshotFile(path);
  if (!text) return nullptr;
  auto rec = parseSnapshot(*text);
  if (!rec) {
    Debugf("photosdb cache: {} is unreadable ({}); removing it", path, rec.error());
    ::unlink(path.c_str());
    return nullptr;
  }
  if (rec->version != kPhotoDBSnapshotVersion) {
    Debugf("photosdb cache: {} has version {}, want {}; ignoring it", path, rec->version, kPhotoDBSnapshotVersion);
    return nullptr;
  }
  if (rec->serial != serial) return nullptr;
  if (!(rec->id == id)) {
    Debugf("photosdb cache: the library changed ({} → {}); reading it again", identText(rec->id), identText(id));
    return nullptr;
  }
  if (rec->assets->empty()) return nullptr;
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto age = std::chrono::seconds((nowMs - rec->savedMs + 500) / 1000);
  Debugf("photosdb cache: {} assets from {} ({} old, the library is unchanged)", rec->assets->size(), path,
         formatDuration(age));
  return rec->assets;
}

void savePhotoDBDiskCache(const std::string& serial, const photoDBIdentity& id, const photoMetaIndex& index) {
  if (serial.empty() || id.ident.PageSize <= 0 || index.empty()) return;
  auto made = makePhotoDBCacheDir(appCacheDir());
  if (!made) {
    Debugf("photosdb cache: cannot create {} ({})", photoDBCacheDir(), made.error());
    return;
  }
  std::string data = encodeSnapshot(serial, id, index);
  if (auto w = writeFileAtomic(photoDBCachePath(serial), data, 0600); !w) {
    Debugf("photosdb cache: writing the snapshot failed ({})", w.error());
    return;
  }
  Debugf("photosdb cache: saved {} assets, {} KiB", index.size(), data.size() / 1024);
}

}  // namespace lumen
