// Remembered Wi-Fi addresses: per phone the last network address at which it
// was reached (at most eight phones), kept in the user's settings, with the
// input check that every stored address passes, the normalising of a stored
// list, and the process-wide UDID -> address map for code without access to
// the settings. wifiAddrBook is the settings-backed list the session service
// owns; it takes the service's settings and lock, so the scanner's
// `remembered` and `remember` functions are its methods.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "frame/error.h"
#include "frame/settings_store.h"

namespace lumen {

class deviceScanner;

inline constexpr size_t kMaxWifiAddrs = 8;

Result<std::string> normalizeWifiAddrInput(const std::string& text);
std::vector<wifiAddress> normalizeWifiAddrs(const std::vector<wifiAddress>& list);

// The list after remembering (udid, name, address) in it: the address must
// pass the input check (errNotAnAddress otherwise); nullopt when the list
// already holds exactly that entry (nothing to store); the entry goes last,
// and a ninth phone pushes out the oldest. `stored` receives the entry.
Result<std::optional<std::vector<wifiAddress>>> rememberInList(const std::vector<wifiAddress>& list,
                                                               const std::string& udid, const std::string& name,
                                                               const std::string& addr, wifiAddress& stored);

void rememberWifiAddrGlobal(const std::string& udid, const std::string& addr);
void forgetWifiAddrGlobal(const std::string& udid);
std::string rememberedWifiAddrFor(const std::string& udid);

class wifiAddrBook {
 public:
  using saveFn = std::function<void(const Settings&)>;
  // `settings` and `mu` belong to the caller (the session service); `save`
  // writes the settings file (storeSettings by default).
  wifiAddrBook(Settings& settings, std::shared_mutex& mu, saveFn save = nullptr);

  // Normalises the stored list in memory (not saved) and fills the global map.
  void loadAtStart();
  std::vector<wifiAddress> wifiAddrs() const;
  // Stores (udid, address, name): the address must pass the input check
  // (errNotAnAddress otherwise, nothing stored); an unchanged entry stores
  // and saves nothing; a ninth phone evicts the oldest entry.
  Result<wifiAddress> rememberWifiAddr(const std::string& udid, const std::string& name, const std::string& addr);
  bool forgetWifiAddr(const std::string& udid);
  // Forgets everything known of a phone's network address: the stored entry,
  // the scanner's direct address (when a scanner is given), the hint and the
  // cached browse, so the next scan discovers it afresh.
  void forgetWifiIdentity(const std::string& udid, deviceScanner* scanner);

 private:
  Settings& settings_;
  std::shared_mutex& mu_;
  saveFn save_;
};

}  // namespace lumen
