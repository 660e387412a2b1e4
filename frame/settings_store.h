// The user's window-mode settings: the record, its file, normalising and the
// atomic save.
#pragma once

#include <string>
#include <vector>

namespace lumen {

// A remembered network address of a phone.
struct wifiAddress {
  std::string udid;
  std::string addr;
  std::string name;  // optional
  bool operator==(const wifiAddress&) const = default;
};

struct Settings {
  std::string Dest;
  std::string Layout;
  bool Overwrite = false;
  std::string Lang;
  std::string View;
  std::string SortCol;
  bool SortDesc = false;
  std::vector<wifiAddress> WifiAddrs;
  bool AutostartDisabled = false;
  bool operator==(const Settings&) const = default;
};

// $DROVELIN_SETTINGS (trimmed) or appConfigDir/settings.json; "" when unknown.
std::string settingsFilePath();
Settings loadStoredSettings();
Settings normalizeStoredSettings(Settings s);
// The record window mode starts with: the defaults (Pictures/LumenBox, the
// options' layout and overwrite), replaced whole by a stored record that names
// a destination; then normalised.
Settings startupSettings(const std::string& layoutOption, bool overwriteOption);
void storeSettings(const Settings& s);

}  // namespace lumen
