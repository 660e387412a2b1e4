// JSON forms of the Photos library facts.
#include "library/photo_meta.h"

#include "frame/format.h"
#include "frame/number_json.h"
#include <nlohmann/json.hpp>

namespace lumen {

// Converts Photos library facts to compact JSON and reads photoDBMeta back from it. The writers
// leave out zero, false and empty values, and the reader keeps a field's default when its key is
// absent or null, so an omitted value comes back unchanged. Reading stops at the first value of
// the wrong type or range and returns that error instead of a partly filled record.
void to_json(nlohmann::ordered_json& j, const photoDBMeta& m) {
  j = nlohmann::ordered_json::object();
  if (m.Width != 0) j["w"] = m.Width;
  if (m.Height != 0) j["h"] = m.Height;
  if (m.DurationMs != 0) j["dur"] = m.DurationMs;
  if (m.TakenMs != 0) j["taken"] = m.TakenMs;
  if (m.Favorite) j["fav"] = true;
  if (m.PlaybackStyle != 0) j["play"] = m.PlaybackStyle;
  if (m.KindSubtype != 0) j["sub"] = m.KindSubtype;
  if (m.Adjusted) j["adj"] = true;
  if (!m.Albums.empty()) j["albums"] = m.Albums;
  if (m.Trashed) j["trashed"] = true;
  if (m.Size != 0) j["bytes"] = m.Size;
  if (m.EditedSize != 0) j["edited"] = m.EditedSize;
}

// The byte size goes under "size" here but under "bytes" for photoDBMeta, so the two forms are not
// interchangeable: photoDBMetaFromJSON would ignore "size" and leave Size at 0.
void to_json(nlohmann::ordered_json& j, const cloudAsset& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["kind"] = a.Kind.value;
  if (a.Taken != 0) j["taken"] = a.Taken;
  if (a.W != 0) j["w"] = a.W;
  if (a.H != 0) j["h"] = a.H;
  if (a.Dur != 0) j["dur"] = a.Dur;
  if (a.Sub != 0) j["sub"] = a.Sub;
  if (a.Size != 0) j["size"] = a.Size;
  if (!a.Albums.empty()) j["albums"] = a.Albums;
}

Result<photoDBMeta> photoDBMetaFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail(newError("photo metadata must be a JSON object"));
  photoDBMeta m;
  // The range check follows the type of the field passed in, so one helper serves both int and
  // int64_t fields. A number written as 3.0 is a float in JSON terms and is refused.
  auto integer = [&](const char* key, auto& out) -> Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return ok();
    if (!it->is_number_integer()) return fail(errorf("JSON key {}: want an integer", quote(key)));
    out = TRY(jsonInteger<std::remove_reference_t<decltype(out)>>(*it, key));
    return ok();
  };
  auto boolean = [&](const char* key, bool& out) -> Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return ok();
    if (!it->is_boolean()) return fail(errorf("JSON key {}: want true or false", quote(key)));
    out = it->get<bool>();
    return ok();
  };
  TRY(integer("w", m.Width));
  TRY(integer("h", m.Height));
  TRY(integer("dur", m.DurationMs));
  TRY(integer("taken", m.TakenMs));
  TRY(boolean("fav", m.Favorite));
  TRY(integer("play", m.PlaybackStyle));
  TRY(integer("sub", m.KindSubtype));
  TRY(boolean("adj", m.Adjusted));
  // One entry that is not a string fails the whole record. Titles keep the order of the list;
  // nothing sorts them here.
  if (auto it = j.find("albums"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(newError("JSON key \"albums\": want a list of strings"));
    for (const auto& a : *it) {
      if (!a.is_string()) return fail(newError("JSON key \"albums\": want a list of strings"));
      m.Albums.push_back(a.get<std::string>());
    }
  }
  TRY(boolean("trashed", m.Trashed));
  TRY(integer("bytes", m.Size));
  TRY(integer("edited", m.EditedSize));
  return m;
}

}  // namespace lumen
