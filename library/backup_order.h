// The order in which a backup copies the files of a scan (roll folders and
// names in descending natural order) and Live Photo pairing: the still and
// the short video the phone took together, found by name and time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/entries.h"
#include "library/media.h"

namespace lumen {

// Natural order on bytes: digit runs compare by value (leading zeros
// ignored), letters case-insensitively except that two cases of the same
// letter decide at once (upper case first). Returns -1, 0 or +1.
int naturalCompare(std::string_view a, std::string_view b);

// The files in backup order: folders below `root` highest first, then files
// directly in a folder before those deeper, names highest first. Fewer than
// two files come back unchanged. The files move into the result: a caller
// done with its list passes it with std::move.
std::vector<MediaFile> orderForBackup(std::vector<MediaFile> files, std::string_view root);

// file ID -> partner ID, every pair in both directions.
using pairMap = std::map<std::string, std::string>;

// The folder part of a device path, a NUL byte and the lower-cased stem:
// the files of one Live Photo share it.
std::string livePhotoStem(const MediaFile& f);

// The files of one folder that share a stem.
struct companionGroup {
  std::string photo;   // ID of the first photo seen
  std::string video;   // ID of the first video seen
  WallTime photoTime{};
  WallTime videoTime{};
  bool ambiguous = false;  // a second photo or video was seen
  bool paired = false;     // entered in the pair map
};

// The running pairing state of one listing, fed batch by batch.
class companionState {
 public:
  // Folds a batch into the groups and the pair map. Files already taken in
  // are skipped; the result does not depend on the arrival order.
  void add(const std::vector<MediaFile>& batch);
  // Records that the listing itself names `partner` for `id` (one direction).
  void addDevicePair(const std::string& id, const std::string& partner);

  // The pairs found by name and time.
  const pairMap& pairs() const { return pairs_; }
  // The pairs named by the listing itself.
  const pairMap& devicePairs() const { return device_; }
  // The pairs found, with every device pair laid over them (a device pair
  // replaces the found partner of the same ID).
  pairMap merged() const;

 private:
  void refresh(companionGroup& g);

  std::map<std::string, companionGroup> groups_;
  std::set<std::string> seen_;
  pairMap device_;
  pairMap pairs_;
};

// The pair map found by name and time alone.
pairMap companionGroups(const std::vector<MediaFile>& files);

// Looks a file up by ID: the file, or nothing.
using mediaLookup = std::function<std::optional<MediaFile>(const std::string& id)>;

// The selection followed by the partners it lacks, in the order of the files
// that brought them.
std::vector<MediaFile> withCompanions(const std::vector<MediaFile>& selection, const pairMap& pairs,
                                      const mediaLookup& lookup);

// For each pair with both members in `files`: both get the anchor's time
// (respectively kind); the anchor is the still where there is one. Nothing
// when no pair has both members in the list.
std::optional<std::map<std::string, WallTime>> companionDirTimes(const std::vector<MediaFile>& files,
                                                                 const pairMap& pairs);
std::optional<std::map<std::string, MediaKind>> companionDirKinds(const std::vector<MediaFile>& files,
                                                                  const pairMap& pairs);

}  // namespace lumen
