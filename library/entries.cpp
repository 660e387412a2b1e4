// DirEntry and MediaFile: JSON forms, JSON times and the listing order.
#include "library/entries.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "frame/format.h"
#include "frame/number_json.h"

namespace lumen {
namespace {

using nlohmann::ordered_json;

// One template serves both JSON types. An ordered_json keeps the keys in the order assigned here,
// while a plain nlohmann::json sorts them by name, so the order of these lines matters only for
// the former.
template <typename J>
void writeDirEntry(J& j, const DirEntry& e) {
  j = J::object();
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["isDir"] = e.IsDir;
  j["size"] = e.Size;
  j["mtime"] = jsonTime(e.ModTime);
  j["birthTime"] = jsonTime(e.BirthTime);
  // Optional keys are dropped at their default value, and dirEntryFromJSON leaves a field at that
  // same default when its key is absent, so both forms read back alike.
  if (e.Nlink != 0) j["nlink"] = e.Nlink;
  j["kind"] = e.Kind.value;
  if (e.CloudOnly) j["cloudOnly"] = true;
  if (!e.PairID.empty()) j["pairId"] = e.PairID;
  if (!e.EditedID.empty()) j["editedId"] = e.EditedID;
  if (e.EditedSize != 0) j["editedSize"] = e.EditedSize;
  if (!e.AdjustID.empty()) j["adjustId"] = e.AdjustID;
  if (e.AdjustSize != 0) j["adjustSize"] = e.AdjustSize;
}

// DevPath is not among the keys, so a MediaFile read back from this form has it empty and only ID
// can still carry the path.
template <typename J>
void writeMediaFile(J& j, const MediaFile& f) {
  j = J::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["size"] = f.Size;
  j["mtime"] = jsonTime(f.ModTime);
  j["kind"] = f.Kind.value;
  if (!f.PairID.empty()) j["pairId"] = f.PairID;
  if (!f.EditedID.empty()) j["editedId"] = f.EditedID;
  if (f.EditedSize != 0) j["editedSize"] = f.EditedSize;
  if (!f.AdjustID.empty()) j["adjustId"] = f.AdjustID;
  if (f.AdjustSize != 0) j["adjustSize"] = f.AdjustSize;
  if (f.LiveVideoOriginal) j["liveVideoOriginal"] = true;
  if (f.BackedUp) j["backedUp"] = true;
}

// Non-throwing field readers: a missing or null key leaves the field as it is.
struct jsonReader {
  // Held by reference, so the JSON value must outlive the reader.
  const nlohmann::json& j;
  Error err;

  // Once err is set this finds nothing, which turns each later read into a no-op. The first bad
  // key is therefore the one reported, and callers need to test err only once, after the last
  // field.
  const nlohmann::json* find(const char* key) {
    if (err) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void bad(const char* key, const char* want) { err = errorf("JSON key {}: want {}", quote(key), want); }

  void str(const char* key, std::string& out) {
    if (auto* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad(key, "a string");
    }
  }
  void boolean(const char* key, bool& out) {
    if (auto* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad(key, "true or false");
    }
  }
  void i64(const char* key, int64_t& out) {
    if (auto* v = find(key)) {
      // A number with a fraction part, even 3.0, is a float to the JSON library and is refused
      // here rather than rounded.
      if (!v->is_number_integer()) return bad(key, "an integer");
      auto n = jsonInteger<int64_t>(*v, key);
      if (n) out = *n;
      else err = n.error();
    }
  }
  void time(const char* key, WallTime& out) {
    if (auto* v = find(key)) {
      if (!v->is_string()) return bad(key, "an RFC 3339 time");
      auto t = parseJSONTime(v->get_ref<const std::string&>());
      if (!t) err = wrap(t.error(), fmt::format("JSON key {}", quote(key)));
      else out = *t;
    }
  }
  // Unlike the other readers this assigns out in every case: after a missing key or an earlier
  // error it holds a kind made from empty text. The text itself is not checked against a list of
  // kinds.
  void kind(const char* key, MediaKind& out) {
    std::string s;
    str(key, s);
    out = MediaKind(std::move(s));
  }
};

}  // namespace

void to_json(ordered_json& j, const DirEntry& e) { writeDirEntry(j, e); }
void to_json(ordered_json& j, const MediaFile& f) { writeMediaFile(j, f); }
void to_json(nlohmann::json& j, const DirEntry& e) { writeDirEntry(j, e); }
void to_json(nlohmann::json& j, const MediaFile& f) { writeMediaFile(j, f); }

Result<DirEntry> dirEntryFromJSON(const nlohmann::json& j) {
  // Looking up a key in an array or a string finds nothing, so without this check such input would
  // pass as an entry with default fields.
  if (!j.is_object()) return fail(newError("a listed entry must be a JSON object"));
  DirEntry e;
  jsonReader r{j, {}};
  r.str("id", e.ID);
  r.str("name", e.Name);
  r.str("path", e.Path);
  r.boolean("isDir", e.IsDir);
  r.i64("size", e.Size);
  r.time("mtime", e.ModTime);
  r.time("birthTime", e.BirthTime);
  r.i64("nlink", e.Nlink);
  r.kind("kind", e.Kind);
  r.boolean("cloudOnly", e.CloudOnly);
  r.str("pairId", e.PairID);
  r.str("editedId", e.EditedID);
  r.i64("editedSize", e.EditedSize);
  r.str("adjustId", e.AdjustID);
  r.i64("adjustSize", e.AdjustSize);
  // On an error the partly filled entry is discarded, so a caller never sees half of one.
  if (r.err) return fail(r.err);
  return e;
}

Result<MediaFile> mediaFileFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail(newError("a media file must be a JSON object"));
  MediaFile f;
  jsonReader r{j, {}};
  r.str("id", f.ID);
  r.str("name", f.Name);
  r.i64("size", f.Size);
  r.time("mtime", f.ModTime);
  r.kind("kind", f.Kind);
  r.str("pairId", f.PairID);
  r.str("editedId", f.EditedID);
  r.i64("editedSize", f.EditedSize);
  r.str("adjustId", f.AdjustID);
  r.i64("adjustSize", f.AdjustSize);
  r.boolean("liveVideoOriginal", f.LiveVideoOriginal);
  r.boolean("backedUp", f.BackedUp);
  if (r.err) return fail(r.err);
  return f;
}

std::string jsonTime(WallTime t) {
  if (isZeroTime(t)) return "0001-01-01T00:00:00Z";
  // The offset is asked for at t, not for the present moment, so a summer photo written in winter
  // keeps its summer offset.
  return rfc3339Nano(t, localOffsetAt(t));
}

Result<WallTime> parseJSONTime(std::string_view s) {
  auto t = parseRFC3339(s);
  if (!t) return fail(errorf("not an RFC 3339 time: {}", quote(s)));
  // Tested before the range, so that the text jsonTime writes for an unset time reads back as
  // unset whatever inRange says of it.
  if (t->zero) return WallTime{};
  if (!t->inRange) return fail(errorf("time out of range: {}", quote(s)));
  return WallTime(t->at);
}

void sortEntries(std::vector<DirEntry>& entries) {
  // hasModTime reads the local zone; decide it once per entry, not per compare.
  struct keyed {
    bool dated;
    size_t index;
  };
  // Small keys are sorted in place of the entries, which carry many strings and are then moved
  // only once each.
  std::vector<keyed> keys(entries.size());
  for (size_t i = 0; i < entries.size(); i++) keys[i] = {hasModTime(entries[i].ModTime), i};
  std::stable_sort(keys.begin(), keys.end(), [&](const keyed& ka, const keyed& kb) {
    const DirEntry& a = entries[ka.index];
    const DirEntry& b = entries[kb.index];
    // Example: files A (undated), B (10:00), C (12:00) and D (12:00) with a folder Z come out as
    // Z, C, D, B, A. Equal times fall through to the name, and two undated entries compare by name
    // alone even if their ModTime values differ.
    if (a.IsDir != b.IsDir) return a.IsDir;
    if (ka.dated && kb.dated && a.ModTime != b.ModTime) return a.ModTime > b.ModTime;
    if (ka.dated != kb.dated) return ka.dated;
    return lessEntryName(a.Name, b.Name);
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  // The moves must wait until the sort has ended, because its comparison reads the entries through
  // their indexes. Each index occurs once in keys, so no entry is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace lumen
