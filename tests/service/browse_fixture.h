// A Server with its routes on a loopback port, connected through a running
// device worker to the simulated phone, and an outside event-stream reader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/debuglog.h"
#include "library/device_afc.h"
#include "../library/sim_device.h"
#include "../worker/worker_testutil.h"
#include "service_fixture.h"
#include "sim_process.h"
#include "worker/worker.h"

namespace lumen::svctest {

// The phone's Device without its flat browsing: folders list one by one.
class folderDevice final : public Device {
 public:
  explicit folderDevice(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  void Close() override { d_->Close(); }
  Result<WallTime> DirStamp(const Context& ctx, const std::string& p) override { return d_->DirStamp(ctx, p); }
  Result<> Download(const Context& ctx, const std::string& p, const byteSink& s) override {
    return d_->Download(ctx, p, s);
  }
  DeviceInfo Info() override { return d_->Info(); }
  Result<std::vector<DirEntry>> ListDir(const Context& ctx, const std::string& p) override {
    return d_->ListDir(ctx, p);
  }
  Result<int> ListDirStream(const Context& ctx, const std::string& p, int offset, int limit,
                            const entrySink& sink) override {
    return d_->ListDirStream(ctx, p, offset, limit, sink);
  }
  Result<std::string> Root(const Context& ctx) override { return d_->Root(ctx); }
  Result<std::vector<MediaFile>> Scan(const Context& ctx, const std::string& start, const Filter& f,
                                      const ScanProgress& p) override {
    return d_->Scan(ctx, start, f, p);
  }
  Result<Bytes> Thumbnail(const Context& ctx, const std::string& p) override { return d_->Thumbnail(ctx, p); }

 private:
  std::shared_ptr<Device> d_;
};

struct browsePhone {
  // `files` are paths under the phone's media root with their contents.
  // `faults`: the phone's fault list as JSON text (see tests/sim/README.md).
  // `setup` fills more of the Server's seams before it serves; `media` is
  // what the session decodes pictures with (null: no media layer).
  browsePhone(const std::vector<std::pair<std::string, std::string>>& files, bool flat, int latencyMs = 1,
              const std::string& faults = "[]", const std::function<void(apiServer&)>& setup = nullptr,
              std::shared_ptr<const mediaServices> media = nullptr) {
    lumenbox::sim::SimOptions o;
    o.scenario = fmt::format(
        R"({{"phones": [{{"UDID": "00008110-00AA11BB22CC33DD", "DeviceName": "Sim", "media_root": "media",
             "afc": {{"log_requests": true}},
             "shaping": {{"bandwidth": 40000000, "latency_ms": {}}}, "faults": {},
             "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
        latencyMs, faults);
    for (const auto& [p, data] : files) o.files.emplace_back("media/" + p, data);
    o.files.emplace_back("media/DCIM/.keep", "");
    sim = std::make_unique<lumenbox::sim::SimPhone>(std::move(o));
    useSimPhone(*sim);
    auto dev = openSimDevice(systemClock(), media);
    if (!dev) return;
    w = startWorker();
    std::shared_ptr<Device> d = dev;
    if (!flat) d = std::make_shared<folderDevice>(dev);
    testing::connect(*w, d);
    api = std::make_unique<apiServer>(httpTimeouts{}, Settings{}, [&](apiServer& a) {
      a.server->worker = w;
      a.server->session.connected = true;
      a.server->session.root = "/DCIM";
      if (setup) setup(a);
    });
    debugLog.emplace(api->dir.path());
  }
  ~browsePhone() {
    debugLog.reset();
    api.reset();
    w.reset();
    setSystemPairRecordDir("");
  }

  Server& server() { return *api->server; }
  std::string log() const { return debugLog ? debugLog->text() : std::string(); }
  // How often the phone was asked to read the folder `path`.
  size_t countReads(const std::string& path) const {
    size_t n = 0;
    for (const auto& line : sim->events("afc.request")) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("op", "") == "ReadDirectory" && j.value("path", "") == path) n++;
    }
    return n;
  }
  nlohmann::json getJSON(const std::string& target, int* status = nullptr) {
    auto r = curl(api->dir.path(), {"-w", "\n%{http_code}", api->url(target)});
    auto cut = r.out.rfind('\n');
    if (status) *status = cut == std::string::npos ? -1 : std::atoi(r.out.c_str() + cut + 1);
    return nlohmann::json::parse(r.out.substr(0, cut), nullptr, false);
  }

  std::unique_ptr<lumenbox::sim::SimPhone> sim;
  std::shared_ptr<deviceWorker> w;
  std::unique_ptr<apiServer> api;
  // The debug log, written in the server's folder so waits that watch it wake.
  std::optional<testing::logCapture> debugLog;
};

// Reads a server-sent event stream and prints one JSON line per event
// ({"event", "data"}) or comment ({"comment"}). Arguments: the URL, and
// optionally the number of events after which it leaves.
inline constexpr const char* kSSEReader = R"PY(
import json, sys, urllib.request
url = sys.argv[1]
leave = int(sys.argv[2]) if len(sys.argv) > 2 else 0
seen = 0
with urllib.request.urlopen(url, timeout=30) as r:
    print(json.dumps({"status": r.status, "type": r.headers.get("Content-Type")}), flush=True)
    name, data = None, []
    for raw in r:
        line = raw.decode("utf-8").rstrip("\n")
        if line.startswith(":"):
            print(json.dumps({"comment": line[1:].strip()}), flush=True)
        elif line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data.append(line[6:])
        elif line == "" and name is not None:
            print(json.dumps({"event": name, "data": json.loads("\n".join(data))}), flush=True)
            name, data = None, []
            seen += 1
            if leave and seen >= leave:
                sys.exit(0)
)PY";

struct sseEventSeen {
  std::string name;
  nlohmann::json data;
};

inline std::vector<sseEventSeen> parseSSELines(const std::string& out, int* status = nullptr) {
  std::vector<sseEventSeen> evs;
  size_t at = 0;
  while (at < out.size()) {
    auto nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    auto j = nlohmann::json::parse(out.substr(at, nl - at), nullptr, false);
    at = nl + 1;
    if (!j.is_object()) continue;
    if (j.contains("status")) {
      if (status) *status = j["status"].get<int>();
    } else if (j.contains("event")) {
      evs.push_back({j["event"].get<std::string>(), j["data"]});
    } else if (j.contains("comment")) {
      evs.push_back({":" + j["comment"].get<std::string>(), nullptr});
    }
  }
  return evs;
}

}  // namespace lumen::svctest
