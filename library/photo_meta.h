// The Photos library's facts about one file (photoDBMeta) and one library
// item that has no file on the phone (cloudAsset), with their JSON forms.
// The metadata capability of a Device hands these out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "library/media.h"

namespace lumen {

struct photoDBMeta {
  int Width = 0;            // "w"
  int Height = 0;           // "h"
  int64_t DurationMs = 0;   // "dur"
  int64_t TakenMs = 0;      // "taken": ms since 1970-01-01 UTC
  bool Favorite = false;    // "fav"
  int PlaybackStyle = 0;    // "play"
  int KindSubtype = 0;      // "sub" (2: Live Photo still)
  bool Adjusted = false;    // "adj"
  std::vector<std::string> Albums;  // "albums", sorted
  bool Trashed = false;     // "trashed"
  int64_t Size = 0;         // "bytes"
  int64_t EditedSize = 0;   // "edited"

  bool operator==(const photoDBMeta&) const = default;
};

struct cloudAsset {
  std::string ID;    // "/" + library key
  std::string Name;
  MediaKind Kind;
  int64_t Taken = 0;
  int W = 0;
  int H = 0;
  int64_t Dur = 0;
  int Sub = 0;
  int64_t Size = 0;
  std::vector<std::string> Albums;
};

// The index keyed by library key (a device path without its leading "/").
using photoMetaIndex = std::map<std::string, photoDBMeta>;
// The index as it is handed out: immutable and shared, so a caller keeps it
// alive on its own and never holds a reference into a session's cache.
using photoMetaIndexPtr = std::shared_ptr<const photoMetaIndex>;

// Every key is written only when its value is not zero, false or empty
// (cloudAsset: "id", "name" and "kind" always).
void to_json(nlohmann::ordered_json& j, const photoDBMeta& m);
void to_json(nlohmann::ordered_json& j, const cloudAsset& a);
// Reads photoDBMeta back (snapshots); unknown keys are ignored.
Result<photoDBMeta> photoDBMetaFromJSON(const nlohmann::json& j);

}  // namespace lumen
