// Settings file: read leniently (anything unreadable gives the empty record),
// written atomically under one process-wide lock.
#include "frame/settings_store.h"

#include "frame/settings_json.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/hex.h"
#include "frame/layout_name.h"
#include "frame/settings_json.h"
#include "frame/statefile.h"
#include "frame/utf8.h"

namespace lumen {
namespace {

std::mutex settingsWriteMu;

// A settings file is a few hundred bytes; anything past this is not ours.
constexpr size_t kSettingsLimit = 4 << 20;

// A destination path that is not valid UTF-8 cannot stand in a JSON string
// as it is: "dest" then holds its text with U+FFFD for each bad byte, and
// "destBytes" the path's bytes in hex, which a load prefers (frame/utf8.h).

// Reads the settings record; the first key of a wrong type is the error.
struct fieldReader {
  Error err;

  const nlohmann::json* find(const nlohmann::json& j, const char* key) {
    if (err) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const nlohmann::json& j, const char* key, std::string& out) {
    if (auto* v = find(j, key)) {
      if (v->is_string()) out = v->get<std::string>();
      else err = errorf("JSON key {}: want a string", quote(key));
    }
  }
  void flag(const nlohmann::json& j, const char* key, bool& out) {
    if (auto* v = find(j, key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else err = errorf("JSON key {}: want true or false", quote(key));
    }
  }
};

Result<Settings> fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail(newError("settings must be a JSON object"));
  Settings s;
  fieldReader r;
  r.text(j, "dest", s.Dest);
  r.text(j, "layout", s.Layout);
  r.flag(j, "overwrite", s.Overwrite);
  r.text(j, "lang", s.Lang);
  r.text(j, "view", s.View);
  r.text(j, "sortCol", s.SortCol);
  r.flag(j, "sortDesc", s.SortDesc);
  r.flag(j, "autostartDisabled", s.AutostartDisabled);
  std::string destHex;
  r.text(j, "destBytes", destHex);
  if (auto* list = r.find(j, "wifiAddrs")) {
    if (!list->is_array()) return fail(newError("JSON key \"wifiAddrs\": want a list"));
    for (const auto& w : *list) {
      if (!w.is_object()) return fail(newError("JSON key \"wifiAddrs\": want a list of objects"));
      wifiAddress a;
      r.text(w, "udid", a.udid);
      r.text(w, "addr", a.addr);
      r.text(w, "name", a.name);
      s.WifiAddrs.push_back(std::move(a));
    }
  }
  if (r.err) return fail(r.err);
  // The raw bytes count only while they still match the text beside them.
  if (auto raw = rawTextOf(s.Dest, destHex)) s.Dest = *raw;
  return s;
}


}  // namespace

nlohmann::ordered_json settingsToJSON(const Settings& s) {
  nlohmann::ordered_json j;
  j["dest"] = replaceBadUTF8(s.Dest);
  if (!validUTF8(s.Dest)) j["destBytes"] = hexLower(s.Dest);
  j["layout"] = s.Layout;
  j["overwrite"] = s.Overwrite;
  if (!s.Lang.empty()) j["lang"] = s.Lang;
  if (!s.View.empty()) j["view"] = s.View;
  if (!s.SortCol.empty()) j["sortCol"] = s.SortCol;
  if (s.SortDesc) j["sortDesc"] = true;
  if (!s.WifiAddrs.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& w : s.WifiAddrs) {
      nlohmann::ordered_json e;
      e["udid"] = w.udid;
      e["addr"] = w.addr;
      if (!w.name.empty()) e["name"] = w.name;
      arr.push_back(std::move(e));
    }
    j["wifiAddrs"] = std::move(arr);
  }
  if (s.AutostartDisabled) j["autostartDisabled"] = true;
  return j;
}

std::string settingsFilePath() {
  const char* env = std::getenv("DROVELIN_SETTINGS");
  if (env) {
    std::string p = trimSpace(env);
    if (!p.empty()) return p;
  }
  std::string dir = appConfigDir();
  return dir.empty() ? dir : joinPath(dir, "settings.json");
}

Settings loadStoredSettings() {
  std::string path = settingsFilePath();
  if (path.empty()) return {};
  auto raw = readFileLimited(path, kSettingsLimit);
  if (!raw) return {};
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded()) {
    Debugf("cannot read the settings file; using defaults: {}", "invalid JSON");
    return {};
  }
  auto s = fromJSON(j);
  if (!s) {
    Debugf("cannot read the settings file; using defaults: {}", s.error());
    return {};
  }
  return *s;
}

Settings normalizeStoredSettings(Settings s) {
  auto l = parseLayoutName(s.Layout);
  if (l.err) Debugf("stored archive layout {} is not usable; falling back to the default {}", quote(s.Layout), quote("month"));
  s.Layout = l.name;
  return s;
}

Settings startupSettings(const std::string& layoutOption, bool overwriteOption) {
  Settings s;
  std::string pics = picturesDir();
  s.Dest = pics.empty() ? "" : joinPath(pics, "LumenBox");
  s.Layout = layoutOption;
  s.Overwrite = overwriteOption;
  Settings stored = loadStoredSettings();
  if (!stored.Dest.empty()) s = stored;
  return normalizeStoredSettings(std::move(s));
}

void storeSettings(const Settings& s) {
  std::lock_guard lk(settingsWriteMu);
  std::string path = settingsFilePath();
  if (path.empty()) return;
  if (auto r = makeDirs(dirName(path), 0755); !r) {
    Debugf("cannot create the settings directory: {}", r.error());
    return;
  }
  // Every string is valid UTF-8 by now; replacing never applies, and dump never throws.
  std::string body = settingsToJSON(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // The shared writer names its temporary file "<path>.tmp-<pid>-<counter>"
  // and removes it when the write or the rename fails.
  if (auto r = writeFileAtomic(path, body, 0644); !r) {
    if (is(r.error(), errAtomicRename())) {
      Debugf("settings save failed: {}", r.error());
    } else {
      Debugf("cannot write the settings: {}", r.error());
    }
  }
}

}  // namespace lumen
