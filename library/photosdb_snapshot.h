// Snapshots of the Photos library index on disk, one per phone (keyed by
// its serial number), so a later session or run skips reading the whole
// library while it is unchanged. A snapshot answers only while the
// library file's header identity (page size, page count, change counter)
// and its size and modification time as the phone reports them are all
// unchanged: the header's change counter alone is not kept up to date while
// the phone writes through its write-ahead log.
//
// The folder is private to the user: the program's cache folder, or when
// there is none a per-user folder of mode 0700 whose owner is checked; the
// file is written through a temporary file and a rename, mode 0600.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "library/photo_meta.h"
#include "library/sqlite_reader.h"

namespace lumen {

inline constexpr int kPhotoDBSnapshotVersion = 1;
// A snapshot file larger than this is not read.
inline constexpr size_t kPhotoDBSnapshotMax = 512u << 20;

// The main database file as the phone's file info describes it.
struct photoDBFileStamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const photoDBFileStamp&) const = default;
};

// Everything a snapshot must match to be used.
struct photoDBIdentity {
  sqliteIdent ident;
  photoDBFileStamp file;
  bool valid() const { return ident.valid(); }
  bool operator==(const photoDBIdentity&) const = default;
};

// The snapshot folder ("" when no private folder can be had) and the file
// of one serial number (the SHA-1 of its bytes in hex, then ".json").
std::string photoDBCacheDir();
// The snapshot folder for a given cache folder ("" stands for none).
std::string photoDBCacheDirFor(const std::string& cacheDir);
// Makes that folder private to the user (mode 0700, owner checked, no
// link in its place) and returns it.
Result<std::string> makePhotoDBCacheDir(const std::string& cacheDir);
std::string photoDBCachePath(const std::string& serial);

// The stored index when the snapshot exists and matches; nullptr otherwise
// (logged as the rules say; an unreadable file is removed).
std::shared_ptr<const photoMetaIndex> loadPhotoDBDiskCache(const std::string& serial, const photoDBIdentity& id);
// Writes the snapshot; failures are logged and leave any old file in place.
void savePhotoDBDiskCache(const std::string& serial, const photoDBIdentity& id, const photoMetaIndex& index);

}  // namespace lumen
