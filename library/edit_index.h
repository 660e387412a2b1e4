// Edited versions of photos. The phone leaves an edited photo's file in its
// roll untouched and keeps the rendering and the edit instructions under
// /PhotoData/Mutations/DCIM/<roll>/<stem>/Adjustments. One folder read per
// roll (the edit index) tells which photos have edits at all, so only those
// cost further requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"
#include "protocol/afc.h"

namespace lumen {

inline constexpr const char* kMutationsDCIM = "/PhotoData/Mutations/DCIM";
inline constexpr const char* kEditedRenderName = "FullSizeRender.jpg";
inline constexpr const char* kAdjustmentsName = "Adjustments.plist";
// A roll's edit index answers for this long.
inline constexpr Duration kEditIndexTTL = std::chrono::seconds(300);

// The names found in one roll's mutations folder, and when they were read.
struct editRollIndex {
  TimePoint at{};
  std::shared_ptr<const std::set<std::string>> names;
};

// "<roll>/<stem>" of a photo path under "/DCIM/" (inner folders kept);
// nullopt for any other path or an empty rest.
std::optional<std::string> mutationsRel(std::string_view devPath);
// The roll name of "/DCIM/<roll>"; nullopt for any other path.
std::optional<std::string> rollRel(std::string_view rollPath);

// What the edit folder of one photo holds, with the sizes of both files.
struct editFlags {
  std::string editedID;
  int64_t editedSize = 0;
  std::string adjustID;
  int64_t adjustSize = 0;
};

struct editFlagsResult {
  editFlags flags;  // what was found, also next to an error
  Error err;        // a failure other than "the phone has no such folder"
};

// Reads the edit folder of `devPath` on `conn`. `libEditedSize` is the
// rendering's size as the Photos library records it; 0 or less makes one
// stat of the rendering. The adjustments file is always stat-ed.
editFlagsResult editFlagsOn(afcClient& conn, const std::string& devPath, int64_t libEditedSize);

// Fills the edited-version fields of one entry on a session object's main
// connection and marks it checked; any other Device (a view, the worker-
// backed device) leaves it unchecked, because only the session's own task
// may use the main connection.
void markEntryEdited(Device& dev, DirEntry& entry);

// Fills the edited-version fields of every unchecked photo on a session
// object's main connection (the rendering's size always from a stat) and
// returns how many photos have an edited rendering; 0 and nothing done for
// any other Device. Stops early when ctx ends; those photos stay unchecked.
int markEdited(const Context& ctx, Device& dev, std::vector<MediaFile>& files);

}  // namespace lumen
