// The backup plan: where each phone file's copy goes in the destination and
// whether a copy is already there. Applies the layout, safe names, Live
// Photo placement, edited renderings and adjustment files, number suffixes
// and the journal's knowledge of earlier copies. Reads the disk, copies
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backup/journal.h"
#include "library/entries.h"
#include "library/media.h"

namespace lumen {

// The options of one backup run.
struct BackupOptions {
  std::string Dest;            // the destination folder, absolute
  lumen::Layout Layout;        // the destination layout
  bool Overwrite = false;      // replace existing local files instead of skipping or numbering around them
  int Retry = 0;               // retries per file after the first attempt (negative counts as 0)
  bool IncludeEdited = false;  // also export edited renderings and adjustment files
  journalPtr Journal;          // the destination's journal, or none (never serialised)
  int Parallel = 0;            // copy tasks; 0 or less means 1
};
void to_json(nlohmann::ordered_json& j, const BackupOptions& o);

// One planned copy.
struct planItem {
  MediaFile File;    // the file to copy (made by the plan for edited companions)
  std::string Dest;  // the absolute local path of the copy
  bool Skip = false; // a copy is already in place
};

// Plans every file, in the given order. Never fails: problems with the
// destination show when copying. A null journal neither finds nor records.
// The files move into the plan's items: a caller done with its list passes
// it with std::move.
std::vector<planItem> buildPlan(std::vector<MediaFile> files, const std::string& dest, const Layout& layout,
                                bool overwrite, const journalPtr& journal, bool includeEdited);

// The bytes to copy: the sizes of the items not skipped.
int64_t planBytes(const std::vector<planItem>& items);

// `path` when `accept` takes it, else the first of path_1, path_2 ... (before
// the extension) that it takes; the unchanged path when none of 99999 is.
std::string withSuffix(const std::string& path, const std::function<bool(const std::string&)>& accept);

// At most 8 ASCII letters and digits of an ID, for a made-up name; "0" when none.
std::string shortID(std::string_view id);

// The device-path suffixes that key an edited photo's companions.
inline constexpr const char* kEditedSuffix = "#edited";
inline constexpr const char* kAdjustSuffix = "#aae";

}  // namespace lumen
