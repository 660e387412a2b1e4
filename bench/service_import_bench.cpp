// The session service against the simulated phone shaped like USB 2: the
// connect time, an import of a mixed roll through the API (MB/s, files/s)
// next to the command-line backup of the same roll in the same run, the
// cancel latency during an import and the disconnect latency while the
// worker is busy. Prints its figures; fails on no timing.
//
//   service_import_bench [path/to/lumenbox] [--files N] [--rounds N] [--dest-root DIR]
//
// --dest-root puts the backups in DIR (for example on a tmpfs, where the
// file system's own costs drop out of the comparison) and removes each one
// once measured.
//
// Each round backs the same roll up twice into fresh folders, once with the
// command line and once through the API, one right after the other, so the
// two meet the same machine load; which goes first alternates, since the
// second run finds a file system with more recently deleted files. The
// medians of the rounds are printed last. A follower reads the event bus
// throughout, as a window following the import would.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/backend_hooks.h"
#include "library/device_afc.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "service/http_server.h"
#include "service/import_runner.h"
#include "service/route_table.h"
#include "service/server.h"
#include "sim_process.h"
#include "worker/worker.h"

namespace fs = std::filesystem;
using namespace lumen;
using clk = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kUDID = "00008110-00BE0C4BE0C4BE0C";

double secondsSince(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct api {
  std::string base;
  std::string post(const std::string& path, const std::string& body) const {
    return shell(fmt::format("curl -s --max-time 600 -X POST -H 'X-Auth-Token: {}' -d '{}' '{}{}'", kToken, body, base,
                             path));
  }
};

void waitImport(importRunner& r, const std::function<bool(const ImportProgress&)>& pred) {
  while (!pred(r.snapshot())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string loadAverage() {
  std::string text = shell("cat /proc/loadavg");
  auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return cut == std::string::npos ? text : text.substr(0, cut);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One backup of the roll: whole time, scan time (API only), bytes and files copied.
struct runFigures {
  double seconds = 0;
  double scanSeconds = 0;
  int64_t bytes = 0;
  int files = 0;
  int failed = 0;
  double mbps() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }
  double filesPerSecond() const { return seconds > 0 ? files / seconds : 0; }
};

int64_t treeBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() != ".drovelin.json") n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  int files = 2000;
  int rounds = 3;
  std::string destRoot;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dest-root" && i + 1 < argc) {
      destRoot = argv[++i];
    } else {
      bin = a;
    }
  }
  lumenbox::sim::SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "DeviceName": "Bench", "media_root": "media",
      "paired": {{"pair_record_out": "pair.plist"}}, "shaping": "usb2"}}]}})",
                           kUDID);
  lumenbox::sim::SimPhone sim(std::move(o));
  sim.buildRollHere("media", {"--files", std::to_string(files), "--small", "--live-pairs", "40", "--edits", "20",
                              "--large-mb", "16", "--large-count", "4"});
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
  setenv("DROVELIN_SETTINGS", sim.path("settings.json").c_str(), 1);
  setSystemPairRecordDir(sim.path("no-system-records"));
  resetBackendHooks();
  installProtocolHooks();
  installLibraryHooks();

  auto server = std::make_shared<Server>(kToken, startWorker(), Filter{}, Settings{});
  buildRoutes(*server);
  httpServerConfig cfg;
  auto http = std::make_unique<httpServer>(
      httpApp{[s = server](std::string_view m, std::string_view p) { return s->router().bodyLimitFor(m, p); },
              [s = server](Request& req, ResponseWriter& w) { s->serveHTTP(req, w); }},
      cfg);
  if (!http->listen("127.0.0.1", 0)) return 1;
  std::jthread serving([&] { (void)http->serve(); });
  api a{"http://" + http->address()};
  auto& runner = importRunnerOf(*server);
  std::string loadBefore = loadAverage();

  auto t = clk::now();
  std::string conn = a.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kUDID));
  double connectSeconds = secondsSince(t);

  // Reads every event, as a client following the import does.
  std::atomic<int64_t> eventsSeen{0};
  auto events = server->bus.subscribe();
  std::jthread follower([&](std::stop_token stop) {
    sseEvent ev;
    while (!stop.stop_requested()) {
      auto got = events->pop(Context::background(), std::chrono::milliseconds(100), ev);
      if (got == eventQueue::popped::event) eventsSeen++;
      if (got == eventQueue::popped::closed) return;
    }
  });

  auto destFor = [&](const std::string& name) {
    return destRoot.empty() ? sim.path(name) : (fs::path(destRoot) / name).string();
  };
  auto done = [&](const std::string& dest) {
    if (!destRoot.empty()) fs::remove_all(dest);
  };
  auto cliRun = [&](int round) {
    // The command line opens its own session beside the service's, as a
    // second program on the same phone would.
    runFigures c;
    std::string cliDest = destFor(fmt::format("cli-dest-{}", round));
    auto ct = clk::now();
    (void)shell(fmt::format("'{}' -no-debug -quiet -dest '{}' 2>&1", bin, cliDest));
    c.seconds = secondsSince(ct);
    c.bytes = fs::exists(cliDest) ? treeBytes(cliDest) : 0;
    done(cliDest);
    return c;
  };
  auto apiRun = [&](int round) {
    runFigures r;
    std::string dest = destFor(fmt::format("api-dest-{}", round));
    auto at = clk::now();
    a.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest));
    waitImport(runner, [](const ImportProgress& p) { return p.Phase == "copying" || !p.Running; });
    r.scanSeconds = secondsSince(at);
    waitImport(runner, [](const ImportProgress& p) { return !p.Running && p.Result; });
    r.seconds = secondsSince(at);
    auto last = runner.snapshot();
    r.bytes = treeBytes(dest);
    r.files = last.Result->Copied;
    r.failed = last.Result->Failed;
    done(dest);
    return r;
  };
  std::vector<runFigures> cliRuns, apiRuns;
  for (int round = 0; round < rounds; round++) {
    const bool cliFirst = round % 2 == 0;
    if (!bin.empty() && cliFirst) cliRuns.push_back(cliRun(round));
    apiRuns.push_back(apiRun(round));
    if (!bin.empty() && !cliFirst) cliRuns.push_back(cliRun(round));
    if (!bin.empty()) cliRuns.back().files = apiRuns.back().files;  // the same roll
  }

  // Cancel latency: a fresh import into another folder, cancelled mid-copy.
  a.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", destFor("cancel-dest")));
  waitImport(runner, [](const ImportProgress& p) { return p.DoneBytes > (8 << 20) || !p.Running; });
  t = clk::now();
  a.post("/api/import/cancel", "{}");
  waitImport(runner, [](const ImportProgress& p) { return !p.Running; });
  double cancelSeconds = secondsSince(t);

  // Disconnect latency while an import keeps the worker busy.
  a.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", destFor("disc-dest")));
  waitImport(runner, [](const ImportProgress& p) { return p.DoneBytes > (8 << 20) || !p.Running; });
  t = clk::now();
  a.post("/api/disconnect", "{}");
  double disconnectSeconds = secondsSince(t);
  done(destFor("cancel-dest"));
  done(destFor("disc-dest"));

  fmt::print("service import bench: {} files in the roll, simulated phone shaped usb2, {} round(s)\n", files, rounds);
  fmt::print("backups written under {}\n", destRoot.empty() ? sim.path("") : destRoot);
  fmt::print("load average before: {}, after: {}\n", loadBefore, loadAverage());
  fmt::print("connect: {:.3f} s ({})\n", connectSeconds, conn.find("\"root\"") != std::string::npos ? "ok" : conn);
  for (size_t i = 0; i < apiRuns.size(); i++) {
    const auto& r = apiRuns[i];
    fmt::print("round {}: API {} files, {:.1f} MB in {:.2f} s (scan {:.2f} s): {:.2f} MB/s, {:.0f} files/s (failed {})", i + 1,
               r.files, r.bytes / 1e6, r.seconds, r.scanSeconds, r.mbps(), r.filesPerSecond(), r.failed);
    if (i < cliRuns.size()) {
      const auto& c = cliRuns[i];
      fmt::print("; command line {:.1f} MB in {:.2f} s: {:.2f} MB/s, {:.0f} files/s ({} first)", c.bytes / 1e6,
                 c.seconds, c.mbps(), c.filesPerSecond(), i % 2 == 0 ? "command line" : "API");
    }
    fmt::print("\n");
  }
  auto med = [](const std::vector<runFigures>& runs, double (runFigures::*f)() const) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back((r.*f)());
    return median(v);
  };
  fmt::print("import through the API (median): {:.2f} MB/s, {:.0f} files/s\n", med(apiRuns, &runFigures::mbps),
             med(apiRuns, &runFigures::filesPerSecond));
  if (!cliRuns.empty()) {
    fmt::print("command-line backup of the same roll (median): {:.2f} MB/s, {:.0f} files/s\n",
               med(cliRuns, &runFigures::mbps), med(cliRuns, &runFigures::filesPerSecond));
  }
  fmt::print("events followed: {}\n", eventsSeen.load());
  fmt::print("cancel latency during an import: {:.3f} s\n", cancelSeconds);
  fmt::print("disconnect latency while the worker is busy: {:.3f} s\n", disconnectSeconds);

  follower.request_stop();
  follower.join();
  server->bus.unsubscribe(events);
  http->close();
  serving.join();
  server->worker->stop();
  return 0;
}
