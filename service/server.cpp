// The Server's construction, its settings (live copy and ordered storing),
// the journal refresh, the one device scanner, the session-state payload and
// the per-launch random values.
#include "service/server.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/hex.h"
#include "discovery/wifi_addrs.h"

#include <nlohmann/json.hpp>

namespace lumen {

Server::Server(std::string tok, std::shared_ptr<deviceWorker> w, Filter filter, Settings settings)
    : token(std::move(tok)), worker(std::move(w)), settings_(std::move(settings)) {
  session.filter = std::move(filter);
}

Server::~Server() {
  // The import job refreshes the settings and the journal view when it
  // ends: it is cancelled and joined while every member is still here.
  imports.snapshot = nullptr;
  imports.runner.reset();
}

Settings Server::settingsCopy() const {
  std::shared_lock l(mu);
  return settings_;
}

std::vector<wifiAddress> Server::wifiAddrs() const {
  std::shared_lock l(mu);
  return settings_.WifiAddrs;
}

wifiAddress Server::rememberWifiAddr(const std::string& udid, const std::string& name, const std::string& addr) {
  // The discovery's rule: a refused address and an unchanged entry store
  // nothing, and a ninth phone pushes out the oldest.
  wifiAddress entry{udid, addr, name};
  bool changed = false;
  updateSettings([&](Settings& s) {
    auto next = rememberInList(s.WifiAddrs, udid, name, addr, entry);
    if (!next || !*next) return false;
    s.WifiAddrs = std::move(**next);
    changed = true;
    return true;
  });
  if (changed) rememberWifiAddrGlobal(entry.udid, entry.addr);
  return entry;
}

Settings Server::updateSettings(const std::function<bool(Settings&)>& change,
                                const std::function<void()>& beforeStore) {
  Settings copy;
  uint64_t seq = 0;
  {
    std::unique_lock l(mu);
    if (!change(settings_)) return settings_;
    seq = ++settingsSeq_;
    copy = settings_;
  }
  if (beforeStore) beforeStore();
  storeInOrder(copy, seq);
  return copy;
}

void Server::storeInOrder(const Settings& copy, uint64_t seq) {
  // Each copy holds every change made before it, so a copy older than one
  // already stored has nothing to add and is skipped: the file always ends
  // with the newest record.
  std::lock_guard l(storeMu_);
  if (seq <= storedSeq_) return;
  storeSettings(copy);
  storedSeq_ = seq;
}

void Server::refreshBacked(bool merge) {
  std::string dest;
  {
    std::shared_lock l(mu);
    dest = settings_.Dest;
  }
  std::unique_lock l(records.journalMu);
  if (dest.empty()) {
    records.journal.reset();
    records.journalDest.clear();
    return;
  }
  if (!records.journal || records.journalDest != dest) {
    records.journal = openJournal(dest);
    records.journalDest = dest;
    return;
  }
  if (merge) records.journal->mergeFromDisk();
}

std::shared_ptr<deviceScanner> Server::deviceScan() {
  std::call_once(scanOnce_, [this] {
    scanner_ = std::make_shared<deviceScanner>(
        [this](const std::string& topic, const deviceSnapshot& snap) { bus.publish(topic, nlohmann::ordered_json(snap)); },
        [this] { return wifiAddrs(); },
        [this](const std::string& udid, const std::string& name, const std::string& addr) {
          rememberWifiAddr(udid, name, addr);
        });
  });
  return scanner_;
}

nlohmann::ordered_json Server::stateSnapshot() {
  nlohmann::ordered_json j;
  std::string root;
  {
    std::shared_lock l(mu);
    j["connected"] = session.connected;
    j["device"] = session.info;
    j["root"] = session.connected ? session.root : std::string();
    j["path"] = session.path;
    j["count"] = listing.files.size();
    root = session.root;
  }
  auto dirs = nlohmann::ordered_json::array();
  if (!root.empty()) {
    if (auto page = listing.listings->Lookup(root)) {
      for (const auto& e : page->entries) {
        if (e.IsDir) dirs.push_back(e);
      }
    }
  }
  j["rootDirs"] = std::move(dirs);
  j["instance"] = serverInstance();
  j["sessionEpoch"] = worker ? worker->main().epoch.load() : uint64_t(0);
  return j;
}

Result<std::string> randomToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return fail(newError("cannot read the system random source"));
  return hexLower(b, sizeof b);
}

std::string newServerInstance() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) == 1) return hexLower(b, sizeof b);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

const std::string& serverInstance() {
  static const std::string id = newServerInstance();
  return id;
}

std::string defaultDest() {
  // Finding the Pictures folder may run a helper program, so the answer is
  // kept for as long as the variables it depends on stay the same.
  static std::mutex mu;
  static std::string key, value;
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "") + '\0';
  };
  std::string now = env("HOME") + env("XDG_CONFIG_HOME");
  std::lock_guard l(mu);
  if (now != key || value.empty()) {
    std::string pics = picturesDir();
    value = pics.empty() ? std::string() : joinPath(pics, "LumenBox");
    key = now;
  }
  return value;
}

}  // namespace lumen
