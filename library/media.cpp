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

namespace lumen {
namespace {

// The three name tables, built once and only read afterwards.
const std::unordered_set<std::string_view>& photoExts() {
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

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at s[i]; a byte that does not start a valid
// character decodes as U+FFFD with a width of one.
char32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  width = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1)) {
    width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;  // overlong or surrogate
    width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                 (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kReplacement;
    width = 4;
    return r;
  }
  return kReplacement;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The UTF-8 locale for Unicode case mapping, independent of the process
// locale; null when the C library has none (then only ASCII folds).
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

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
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      i++;
      continue;
    }
    size_t w;
    char32_t r = decodeRune(s, i, w);
    if (loc && r != kReplacement) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    appendRune(out, r);
    i += w;
  }
  return out;
}

std::string_view nameExt(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view nameStem(std::string_view name) {
  return name.substr(0, name.size() - nameExt(name).size());
}

kindOf classifyName(std::string_view name) {
  std::string ext = toLower(nameExt(name));
  if (photoExts().contains(ext)) return {kindPhoto, true};
  if (videoExts().contains(ext)) return {kindVideo, true};
  return {kindOther, false};
}

filterMatch Filter::Match(std::string_view name) const {
  if (!extra.empty() && extra.contains(lowerName(nameExt(name)))) return {kindOther, true};
  kindOf k = classifyName(name);
  if (!k.media) return {kindOther, false};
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
    size_t w;
    char32_t r = decodeRune(name, i, w);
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
    appendRune(out, r);
  }
  // Windows drops trailing dots and spaces, so a name ending in them would
  // not round-trip; a bare "." or ".." can never survive this either.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Unicode white space around the name.
  size_t b = 0;
  while (b < out.size()) {
    size_t w;
    char32_t r = decodeRune(out, b, w);
    if (!isUnicodeSpace(r)) break;
    b += w;
  }
  size_t e = out.size();
  while (e > b) {
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(out[s]) & 0xC0) == 0x80) s--;
    size_t w;
    char32_t r = decodeRune(out, s, w);
    if (s + w != e || !isUnicodeSpace(r)) break;
    e = s;
  }
  out = out.substr(b, e - b);
  if (out.empty()) return {};
  if (reservedNames().contains(asciiUpper(nameStem(out)))) return "_" + out;
  return out;
}

std::string normalizeDevPath(std::string_view p) {
  std::string s = trimSpace(p);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('/');
  return "/" + s.substr(b, e - b + 1);
}

std::string parentDevPath(std::string_view p) {
  std::string n = normalizeDevPath(p);
  size_t i = n.rfind('/');
  if (i == std::string::npos || i == 0) return {};
  return n.substr(0, i);
}

std::string baseDevName(std::string_view p) {
  std::string n = normalizeDevPath(p);
  if (n.empty()) return {};
  return n.substr(n.rfind('/') + 1);
}

bool lessEntryName(std::string_view a, std::string_view b) {
  std::string la = lowerName(a), lb = lowerName(b);
  if (la != lb) return la < lb;
  return a < b;
}

}  // namespace lumen
