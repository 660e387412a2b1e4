// The session object of window mode. The Server owns the event bus, the
// device worker, the connected phone's state, the listings, the caches, the
// import runner, the live settings and the destination's journal, and serves
// them in-process to the window and over the loopback HTTP API. Its state is
// grouped by the part of the service that owns it, each group in a header
// of its own; this header adds the settings, the token and the HTTP entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "frame/settings_store.h"
#include "service/device_session_state.h"
#include "discovery/devicescan.h"
#include "service/event_bus.h"
#include "service/http_router.h"
#include "service/import_state.h"
#include "service/listing_state.h"
#include "service/media_state.h"
#include "service/records_state.h"
#include "worker/worker.h"

namespace lumen {

class Server {
 public:
  // `token` is the per-launch API token; `worker` the running device worker
  // (none in tests of the HTTP layer); `settings` the start-up record.
  Server(std::string token, std::shared_ptr<deviceWorker> worker, Filter filter, Settings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set once at start-up, read without a lock.
  const std::string token;
  std::shared_ptr<deviceWorker> worker;
  eventBus bus;
  std::atomic<int64_t> uiClients{0};  // the window and each open event stream

  // The system openers (file, folder, web address).
  std::function<Result<>(const std::string&)> openFile, openDir, openURL;

  // `mu` guards the settings and the session and listing groups.
  mutable std::shared_mutex mu;
  deviceSessionState session;  // guarded by mu (connectMu inside)
  listingState listing;        // guarded by mu
  recordsState records;        // guarded by its journalMu
  importState imports;
  mediaState media;

  // Settings (read under mu).
  Settings settingsCopy() const;
  std::vector<wifiAddress> wifiAddrs() const;
  wifiAddress rememberWifiAddr(const std::string& udid, const std::string& name, const std::string& addr);

  // In-process setters; each applies its change to the latest record and
  // stores the whole record, so concurrent changes are never lost and the
  // file ends with the newest record.
  Result<std::string> setDest(const std::string& path);
  void setPrefs(const std::string& layout, bool overwrite);
  void setLang(const std::string& lang);
  void setView(const std::string& view);
  void setSort(const std::string& col, bool desc);
  // Changes the settings under the write lock with `change`, runs
  // `beforeStore` (outside the lock), then stores the copy in order.
  // `change` returns false when nothing changed (then nothing is stored).
  Settings updateSettings(const std::function<bool(Settings&)>& change,
                          const std::function<void()>& beforeStore = nullptr);

  // Opens the destination's journal when it changed and, with `merge`,
  // takes in what other processes wrote to it.
  void refreshBacked(bool merge);

  // The session's one device scanner, made on first use; it publishes its
  // "devices" events on the bus and keeps learned Wi-Fi addresses in the settings.
  std::shared_ptr<deviceScanner> deviceScan();

  // The session-state payload of the "state" event.
  nlohmann::ordered_json stateSnapshot();

  // The route table; later parts add their routes through routeRegistrars().
  httpRouter& router() { return router_; }
  // One request of the HTTP API: the request log around the route table.
  void serveHTTP(Request& req, ResponseWriter& w);
  // One request of the program's own URL scheme (no token, no request log).
  void handleVideoScheme(Request& req, ResponseWriter& w);

 private:
  void storeInOrder(const Settings& copy, uint64_t seq);

  Settings settings_;      // guarded by mu
  uint64_t settingsSeq_ = 0;  // guarded by mu: one more per change
  std::mutex storeMu_;     // orders the writes of the settings file
  uint64_t storedSeq_ = 0;  // guarded by storeMu_

  std::once_flag scanOnce_;
  std::shared_ptr<deviceScanner> scanner_;

  httpRouter router_;
};

// The per-process instance id, made once: 16 lowercase hexadecimal digits
// from the random source, else the time in Unix nanoseconds.
const std::string& serverInstance();
std::string newServerInstance();
// 16 random bytes as 32 lowercase hexadecimal digits.
Result<std::string> randomToken();
// The home folder joined with "Pictures" and "LumenBox"; "" when unknown.
std::string defaultDest();

}  // namespace lumen
