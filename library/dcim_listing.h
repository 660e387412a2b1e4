// Shared pieces of the DCIM listings: library keys, the DCIM key set and its
// fingerprint, the roll plan of the flat listing, and phone times as wall
// times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "frame/clock.h"
#include "library/entries.h"
#include "protocol/afc.h"

namespace lumen {

// A stored DCIM key set answers for this long.
inline constexpr Duration kDCIMSetTTL = std::chrono::seconds(300);
// Folders deeper than this below a scan's start are not read.
inline constexpr int kMaxScanDepth = 32;

// The library keys of every media file one flat listing found.
using dcimKeys = std::unordered_set<std::string>;

// The library key of a device path: the path without its leading "/"
// (DCIM/100APPLE/IMG_0001.HEIC), the key of the Photos library index.
std::string libraryKey(std::string_view devPath);

// The number of keys XOR the 64-bit FNV-1a hash of every key: independent
// of order, so two listings of the same files agree however they ran.
uint64_t dcimFingerprintOf(const dcimKeys& keys);

// The roll folders of the browse root in listing order (most recently
// changed first) and how many entries they hold; 0 when one roll's link
// count says nothing about its size.
struct rollPlan {
  std::vector<std::string> rolls;
  int estimate = 0;
};
rollPlan afcFlatPlan(const std::string& root, const std::vector<afcEntry>& top);

// A phone time as a wall time; the unknown time stays the zero time.
inline WallTime wallTimeOf(afcTime t) {
  if (t == afcTime{}) return WallTime{};
  return WallTime{std::chrono::duration_cast<WallTime::duration>(t.time_since_epoch())};
}

// `dir` and `name` joined with "/" (dir in its normal form; "/" for the top).
std::string joinDevPath(const std::string& dir, const std::string& name);

// The newest non-zero modification time of the entries that are not links.
WallTime newestEntryTime(const std::vector<afcEntry>& entries);

}  // namespace lumen
