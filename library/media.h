// The media rules: which names are photos or videos, which files a scan
// keeps, how a name from the phone becomes a safe local file name, which
// destination sub-folder a file goes to, and the one normal form of device
// paths. Pure functions; the three name tables are built once.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace lumen {

// A point in wall-clock time as listings carry it. The default value (the
// clock's epoch) stands for "never set"; see isZeroTime.
using WallTime = std::chrono::system_clock::time_point;

inline bool isZeroTime(WallTime t) { return t == WallTime{}; }

// Whether a listed time counts as known: set, and in 1990 or later. Phones
// report 1970 (or nothing) for files whose time they do not know.
bool hasModTime(WallTime t);

// "photo", "video" or "other". Any other value, the empty one included,
// labels as "other".
struct MediaKind {
  std::string value;

  MediaKind() = default;
  MediaKind(std::string v) : value(std::move(v)) {}   // NOLINT: a kind is its text
  MediaKind(const char* v) : value(v) {}              // NOLINT

  std::string Label() const;
  bool isPhoto() const { return value == "photo"; }
  bool isVideo() const { return value == "video"; }
  bool empty() const { return value.empty(); }

  friend bool operator==(const MediaKind& a, const MediaKind& b) { return a.value == b.value; }
  friend bool operator==(const MediaKind& a, std::string_view b) { return a.value == b; }
  friend bool operator==(const MediaKind& a, const std::string& b) { return a.value == b; }
  friend bool operator==(const MediaKind& a, const char* b) { return a.value == b; }
};

inline const MediaKind kindPhoto{"photo"};
inline const MediaKind kindVideo{"video"};
inline const MediaKind kindOther{"other"};

// The extension of a name: from its last dot (included) to the end, looking
// no further back than the last "/"; empty when there is no dot. "a." has
// ".", a hidden ".profile" has ".profile".
std::string_view nameExt(std::string_view name);
// The name without its extension.
std::string_view nameStem(std::string_view name);

struct kindOf {
  MediaKind kind;
  bool media = false;  // a photo or a video at all
};

// Classifies a name by its lower-cased extension.
kindOf classifyName(std::string_view name);

struct filterMatch {
  MediaKind kind;
  bool keep = false;
};

// Which files a scan keeps. A zero Filter keeps every photo and video.
struct Filter {
  std::string mode;             // "all", "photo" or "video"; empty = all
  std::set<std::string> extra;  // lower-case extensions with their dot, always kept (as kind other)

  filterMatch Match(std::string_view name) const;
};

// Builds a filter from the `mode` option and the comma list of `ext`.
// Fails with "-mode must be all, photo or video (got "<text>")".
Result<Filter> newFilter(std::string_view mode, std::string_view ext);

// The destination folder scheme: "month", "flat", "media" or "date".
struct Layout {
  std::string value = "month";

  // The sub-folder, relative to the destination, for a file of this time and
  // kind: empty for none; "date" gives two levels joined by "/".
  std::string dirFor(WallTime t, const MediaKind& kind) const;

  friend bool operator==(const Layout& a, const Layout& b) { return a.value == b.value; }
  friend bool operator==(const Layout& a, std::string_view b) { return a.value == b; }
  friend bool operator==(const Layout& a, const std::string& b) { return a.value == b; }
  friend bool operator==(const Layout& a, const char* b) { return a.value == b; }
};

inline const Layout layoutMonth{"month"};
inline const Layout layoutFlat{"flat"};
inline const Layout layoutMedia{"media"};
inline const Layout layoutDate{"date"};

struct parsedLayout {
  Layout layout;  // always usable: "month" when the text named no layout
  Error err;      // "-layout must be month (ym), flat, media (type) or date (got "<text>")"
};

// Reads a layout name given by a user, an option, a request or the settings.
parsedLayout parseLayout(const std::string& text);

// A file name every common file system accepts, or empty when nothing of it
// is left (the caller then names the file itself). Control characters and
// <>:"/\|?* become "_", trailing dots and spaces go, reserved device names
// (CON, COM1, ...) get a "_" in front. Every name that comes from the phone
// passes here before it becomes part of a local path.
std::string sanitizeName(std::string_view name);

// Device paths: "/"-separated paths on the phone.
// Trimmed, backslashes turned into "/", one leading "/", no trailing "/";
// the root is the empty string.
std::string normalizeDevPath(std::string_view p);
// The parent folder's normalised path; empty for a top-level entry or the root.
std::string parentDevPath(std::string_view p);
// The last component; empty for the root.
std::string baseDevName(std::string_view p);

// Lower-cases a name as Unicode text (Ä → ä); bytes that are not valid
// UTF-8 become U+FFFD, so two spellings of a broken name fold alike.
std::string lowerName(std::string_view s);

// The name order of listed entries: case-insensitive first, then bytes.
bool lessEntryName(std::string_view a, std::string_view b);

}  // namespace lumen
