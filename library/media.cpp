// The media rules: name classification, the scan filter, safe local names,
// destination layouts and device paths.
#include "library/media.h"

#include <clocale>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <unordered_set>

#include "frame/format.h"
#include "frame/layout_name.h"
#include "frame/utf8.h"

namespace lumen {
namespace {

// The three name tables, built once and only read afterwards.
const std::unordered_set<std::string_view>& photoExts() {
  // Entries are lower case with their dot, so a lookup matches only when the caller has folded the
  // extension first, as classifyName does.
  static const std::unordered_set<std::string_view> t{
      ".jpg", ".jpeg", ".jpe", ".png", ".heic", ".heif", ".gif", ".bmp", ".tif", ".tiff", ".webp",
      ".avif", ".dng", ".raw", ".cr2", ".cr3", ".nef", ".arw", ".orf", ".rw2", ".sr2"};
  return t;
}

const std::unordered_set<std::string_view>& videoExts() {
  static const std::unordered_set<std::string_view> t{".mov", ".mp4", ".m4v", ".avi", ".mpg",
                                                      ".mpeg", ".3gp", ".3gpp", ".mkv", ".wmv",
                                                      ".flv", ".ts", ".mts", ".m2ts"};
  return t;
}

const std::unordered_set<std::string_view>& reservedNames() {
  static const std::unordered_set<std::string_view> t{
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return t;
}

// The UTF-8 locale for Unicode case mapping, independent of the process
// locale; null when the C library has none (then only ASCII folds).
locale_t utf8Locale() {
  // Created on the first call and shared by later ones, so callers must not free it and must test
  // for null before using it.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Bytes of multi-byte UTF-8 characters lie at 0x80 or above and pass through untouched, so the
// length never changes.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Year of a time in the computer's local zone.
int localYear(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

// The zero test comes first, so an unset time is refused in every time zone. The 1990 limit uses
// the local year: 23:30 UTC on 31 December 1989 passes in a zone one hour ahead.
bool hasModTime(WallTime t) { return !isZeroTime(t) && localYear(t) >= 1990; }

std::string MediaKind::Label() const {
  if (value == "photo" || value == "video") return value;
  return "other";
}

std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII folds without the locale, so plain names work even when utf8Locale gives null.
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      i++;
      continue;
    }
    utf8Char ch = decodeUTF8(s, i);
    char32_t r = ch.r;
    size_t w = ch.width;
    // The mapping is one code point to one, but the new code point may take a different number of
    // bytes, so offsets into `s` don't hold in the result.
    if (loc && ch.valid) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    appendUTF8(out, r);
    i += w;
  }
  return out;
}

std::string_view nameExt(std::string_view name) {
  // `i` stands one past the character looked at, so the unsigned counter can stop at 0 without
  // wrapping. The result is a view into `name` and must not outlive it.
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view nameStem(std::string_view name) {
  // The extension is a suffix of the name, so the subtraction can't wrap. "a.tar.gz" gives
  // "a.tar", and ".profile" gives an empty stem.
  return name.substr(0, name.size() - nameExt(name).size());
}

kindOf classifyName(std::string_view name) {
  std::string ext = toLower(nameExt(name));
  if (photoExts().contains(ext)) return {kindPhoto, true};
  if (videoExts().contains(ext)) return {kindVideo, true};
  return {kindOther, false};
}

filterMatch Filter::Match(std::string_view name) const {
  // Extras win over both the mode and the tables: with ".jpg" listed, "a.jpg" is kept as kind
  // other even in mode "video".
  if (!extra.empty() && extra.contains(lowerName(nameExt(name)))) return {kindOther, true};
  kindOf k = classifyName(name);
  if (!k.media) return {kindOther, false};
  // A media file the mode turns down still reports its real kind: "a.mov" in mode "photo" gives
  // video with keep false.
  if (mode == "photo") return {k.kind, k.kind.isPhoto()};
  if (mode == "video") return {k.kind, k.kind.isVideo()};
  return {k.kind, true};
}

Result<Filter> newFilter(std::string_view mode, std::string_view ext) {
  Filter f;
  f.mode = lowerName(trimSpace(mode));
  if (f.mode.empty()) f.mode = "all";
  if (f.mode != "all" && f.mode != "photo" && f.mode != "video") {
    return fail(errorf("-mode must be all, photo or video (got {})", quote(f.mode)));
  }
  size_t start = 0;
  // An empty `ext` makes one pass with an empty piece, which is skipped. "PSD, .xmp," gives ".psd"
  // and ".xmp", and the empty piece after the last comma is dropped.
  while (start <= ext.size()) {
    size_t comma = ext.find(',', start);
    if (comma == std::string_view::npos) comma = ext.size();
    std::string piece = lowerName(trimSpace(ext.substr(start, comma - start)));
    if (!piece.empty()) {
      if (piece[0] != '.') piece.insert(piece.begin(), '.');
      f.extra.insert(std::move(piece));
    }
    start = comma + 1;
  }
  return f;
}

std::string Layout::dirFor(WallTime t, const MediaKind& kind) const {
  // "flat" and "media" are answered before the time is looked at, so files without a date never
  // land in "unknown-date" under them.
  if (value == "flat") return {};
  if (value == "media") {
    if (kind.isPhoto()) return "Photos";
    if (kind.isVideo()) return "Videos";
    return "Others";
  }
  if (isZeroTime(t)) return "unknown-date";
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1990) return "unknown-date";
  // For 5 March 2024 this gives "2024/2024-03-05", while the fall-through below gives "202403".
  // tm_mon counts from 0, hence the + 1.
  if (value == "date") return fmt::format("{:04d}/{:04d}-{:02d}-{:02d}", year, year, tm.tm_mon + 1, tm.tm_mday);
  return fmt::format("{:04d}{:02d}", year, tm.tm_mon + 1);
}

parsedLayout parseLayout(const std::string& text) {
  layoutName n = parseLayoutName(text);
  return {Layout{n.name}, n.err};
}

std::string sanitizeName(std::string_view name) {
  // Replace what common file systems refuse, character by character.
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    utf8Char ch = decodeUTF8(name, i);
    char32_t r = ch.r;
    size_t w = ch.width;
    // Advance before the switch, because the `continue` statements below skip the rest of the body
    // and would otherwise meet the same character forever.
    i += w;
    switch (r) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        out += '_';
        continue;
      default:
        break;
    }
    if (r < 32) {
      out += '_';
      continue;
    }
    appendUTF8(out, r);
  }
  // Windows drops trailing dots and spaces, so a name ending in them would
  // not round-trip; a bare "." or ".." can never survive this either.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Unicode white space around the name.
  out = trimUnicodeSpace(out);
  if (out.empty()) return {};
  // Tested after trimming, which can lay a reserved name bare: "con ." shrinks to "con" and
  // becomes "_con". The mark goes in front so the extension survives, as in "_aux.txt".
  if (reservedNames().contains(asciiUpper(nameStem(out)))) return "_" + out;
  return out;
}

std::string normalizeDevPath(std::string_view p) {
  std::string s = trimSpace(p);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  size_t b = s.find_first_not_of('/');
  // Nothing but slashes, or nothing at all, is the root.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  return "/" + s.substr(b, e - b + 1);
}

std::string parentDevPath(std::string_view p) {
  std::string n = normalizeDevPath(p);
  size_t i = n.rfind('/');
  // No slash means the root, and a slash at 0 means a top-level entry such as "/DCIM"; both have
  // an empty parent.
  if (i == std::string::npos || i == 0) return {};
  return n.substr(0, i);
}

std::string baseDevName(std::string_view p) {
  std::string n = normalizeDevPath(p);
  if (n.empty()) return {};
  // A normalised path that isn't empty starts with "/", so rfind finds one here.
  return n.substr(n.rfind('/') + 1);
}

bool lessEntryName(std::string_view a, std::string_view b) {
  std::string la = lowerName(a), lb = lowerName(b);
  // Names that differ only in case fall through to the byte order, "A.JPG" before "a.jpg", so only
  // identical names compare as equal and a sort gives one fixed order.
  if (la != lb) return la < lb;
  return a < b;
}

}  // namespace lumen
