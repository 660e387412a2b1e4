// The Photos library index: four tables of the phone's library database
// (/PhotoData/Photos.sqlite) turned into facts per camera-roll file, keyed by
// library key (DCIM/100APPLE/IMG_0001.HEIC): pixel size, duration, creation
// time, favourite mark, playback style and kind subtype, edits, album
// titles, trash state, and the byte sizes of the original and the edited
// rendering. Live Photo clips, which the library records as resources of
// their still, get entries of their own. Compared with the files present
// under /DCIM the index also gives the library items without a file (the
// missing count and the cloud-only list) and a guard against an index that
// belongs to another library.
//
// Loading, reuse and snapshots of the index are the session's
// (photo_index_cache.cpp, photosdb_snapshot.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/dcim_listing.h"
#include "library/photo_meta.h"
#include "library/sqlite_reader.h"

namespace lumen {

inline constexpr const char* kPhotosDBPath = "/PhotoData/Photos.sqlite";
// ZDATECREATED counts seconds from 2001-01-01 UTC.
inline constexpr double kAppleEpochOffset = 978307200;
// ZKINDSUBTYPE of a Live Photo still; ZRESOURCETYPE of its clip.
inline constexpr int kLiveStillSubtype = 2;
inline constexpr int kLiveClipResourceType = 3;
inline constexpr int kLiveClipPreferredSubtype = 18;

// The result of one full read of the library.
struct photoDBAssets {
  sqliteIdent ident;  // of the file when the reader opened it
  photoMetaIndex meta;
  int liveStills = 0;
  std::optional<photoMetaIndex> liveVideos;  // absent when none were found or the step failed
  int rows = 0;
  int adjusted = 0;
  int albums = 0;

  // meta with every clip entry added (a clip replaces an entry of its key).
  photoMetaIndex index() const&;
  // The same, taking meta over instead of copying it.
  photoMetaIndex index() &&;
};

using assetKeys = std::unordered_map<int64_t, std::string>;

// Reads the whole library. Only the ZASSET step can fail it; the album,
// size and clip steps log their failures and leave their fields unset.
Result<photoDBAssets> loadPhotoDBAssets(const Context& ctx, sqliteReadFn readAt, sqliteBatchFn batch);

struct mainFileSizes {
  std::unordered_map<int64_t, int64_t> original;
  std::unordered_map<int64_t, int64_t> edited;
};
Result<mainFileSizes> loadMainFileSizes(sqliteSource& src, const assetKeys& keys);

// Clip entries by clip key, from the stills' row ids and clip durations.
Result<photoMetaIndex> loadLivePhotoVideos(sqliteSource& src, const assetKeys& stills,
                                           const std::unordered_map<int64_t, int64_t>& clipMs,
                                           const photoMetaIndex& meta);

// Sorted album titles (of albums of kind 2) by asset row id.
Result<std::unordered_map<int64_t, std::vector<std::string>>> loadAlbumAssignments(sqliteSource& src);

// The clip key of a still's key: up to the extension's dot, then ".MOV";
// empty when the last path element has no extension.
std::string liveVideoKey(std::string_view stillKey);

// A library file name that is a bare UUID (the part before the last ".",
// or the whole name without one).
bool isUUIDFileName(std::string_view name);

cloudAsset cloudAssetFrom(const std::string& key, const photoDBMeta& m);

// What comparing the index with the DCIM file set gives.
struct photoMetaCheck {
  int missing = 0;
  std::vector<cloudAsset> cloud;  // newest first, then by name
  Error guard;                    // set when the index plainly belongs to another library
};
photoMetaCheck checkAgainstDCIM(const photoMetaIndex& index, const dcimKeys& files);

}  // namespace lumen
