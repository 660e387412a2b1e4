// Settings file: read leniently (anything unreadable gives the empty record),
// written atomically under one process-wide lock.
#include "frame/settings_store.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/layout_name.h"
#include "frame/statefile.h"

namespace lumen {
namespace {

std::mutex settingsWriteMu;

// A settings file is a few hundred bytes; anything past this is not ours.
constexpr size_t kSettingsLimit = 4 << 20;

template <typename T>
void readField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();  // a wrong type throws; the caller turns that into "unreadable"
}

Settings fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "settings must be a JSON object", &j);
  Settings s;
  readField(j, "dest", s.Dest);
  readField(j, "layout", s.Layout);
  readField(j, "overwrite", s.Overwrite);
  readField(j, "lang", s.Lang);
  readField(j, "view", s.View);
  readField(j, "sortCol", s.SortCol);
  readField(j, "sortDesc", s.SortDesc);
  readField(j, "autostartDisabled", s.AutostartDisabled);
  if (auto it = j.find("wifiAddrs"); it != j.end() && !it->is_null()) {
    for (const auto& w : it->get<std::vector<nlohmann::json>>()) {
      wifiAddress a;
      readField(w, "udid", a.udid);
      readField(w, "addr", a.addr);
      readField(w, "name", a.name);
      s.WifiAddrs.push_back(std::move(a));
    }
  }
  return s;
}

}  // namespace

nlohmann::ordered_json settingsToJSON(const Settings& s) {
  nlohmann::ordered_json j;
  j["dest"] = s.Dest;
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
  try {
    return fromJSON(nlohmann::json::parse(*raw));
  } catch (const nlohmann::json::exception& e) {
    Debugf("cannot read the settings file; using defaults: {}", e.what());
    return {};
  }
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
  std::string body = settingsToJSON(s).dump(2) + "\n";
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
