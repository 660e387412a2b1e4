// The two records that listings and backups pass around: DirEntry (one
// listed file or folder of the phone) and MediaFile (one file chosen for
// backup or viewing), their JSON forms, and the order of folder listings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "frame/error.h"
#include "library/media.h"

namespace lumen {

struct DirEntry {
  std::string ID;      // identity; equal to Path for every entry a listing makes
  std::string Name;    // file or folder name
  std::string Path;    // device path, e.g. /DCIM/100APPLE/IMG_0001.HEIC
  bool IsDir = false;
  int64_t Size = 0;
  WallTime ModTime{};  // for flat listings the capture time from the Photos library when known
  WallTime BirthTime{};
  int64_t Nlink = 0;
  MediaKind Kind;      // folders are "other"
  bool CloudOnly = false;  // a Photos library item with no file on the phone
  std::string PairID;      // the Live Photo partner's id
  std::string EditedID;    // device path of the phone's edited rendering
  int64_t EditedSize = 0;
  std::string AdjustID;    // device path of the adjustments file
  int64_t AdjustSize = 0;  // 0 when not known
  int64_t dbEditedSize = 0;  // the edited size as the Photos library records it (not written)
  bool editChecked = false;  // the edited-version fields have been determined (not written)
};

struct MediaFile {
  std::string ID;     // the device path for files found by Scan or a listing
  std::string Name;
  int64_t Size = 0;   // 0 = not known
  WallTime ModTime{};
  MediaKind Kind;     // as the Filter decided
  std::string PairID;
  std::string DevPath;  // device path to read (not written)
  std::string EditedID;
  int64_t EditedSize = 0;
  std::string AdjustID;
  int64_t AdjustSize = 0;
  bool editChecked = false;        // not written
  bool LiveVideoOriginal = false;  // the video of a Live Photo whose still has an edit
  bool BackedUp = false;           // the destination journal holds this file
};

// JSON forms (keys in their fixed order; optional keys left out when empty).
void to_json(nlohmann::ordered_json& j, const DirEntry& e);
void to_json(nlohmann::ordered_json& j, const MediaFile& f);
void to_json(nlohmann::json& j, const DirEntry& e);
void to_json(nlohmann::json& j, const MediaFile& f);

// Reads the JSON forms back (requests, cached listings). Never throws: a
// wrong type or a bad time gives an error naming the key.
Result<DirEntry> dirEntryFromJSON(const nlohmann::json& j);
Result<MediaFile> mediaFileFromJSON(const nlohmann::json& j);

// Times in JSON: RFC 3339 with the local zone offset and fractional seconds
// only as far as they are non-zero; the unset time is written as
// "0001-01-01T00:00:00Z" and read back as unset.
std::string jsonTime(WallTime t);
Result<WallTime> parseJSONTime(std::string_view text);

// Sorts a folder's entries in place, stably, into listing order: folders
// first, then dated entries newest first, then undated ones, ties by name.
void sortEntries(std::vector<DirEntry>& entries);

}  // namespace lumen
