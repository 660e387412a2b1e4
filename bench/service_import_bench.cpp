// The session service against the simulated phone shaped like USB 2: the
// connect time, an import of a mixed roll through the API (MB/s, files/s)
// next to the command-line backup of the same roll in the same run, the
// cancel latency during an import and the disconnect latency while the
// worker is busy. Prints its figures; fails on no timing.
//
//   service_import_bench [path/to/lumenbox] [--files N]
#include <sys/wait.h>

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
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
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
  deviceFinders() = defaultTargetFinders();

  // The command-line backup of the same roll, first.
  double cliSeconds = 0;
  std::string cliDest = sim.path("cli-dest");
  if (!bin.empty()) {
    auto t = clk::now();
    int st = std::system(fmt::format("'{}' -no-debug -quiet -dest '{}' >/dev/null 2>&1", bin, cliDest).c_str());
    cliSeconds = secondsSince(t);
    if (st != 0) fmt::print("command-line backup failed (status {})\n", st);
  }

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

  auto t = clk::now();
  std::string conn = a.post("/api/connect", fmt::format(R"({{"device": "{}"}})", kUDID));
  double connectSeconds = secondsSince(t);

  std::string dest = sim.path("api-dest");
  t = clk::now();
  a.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", dest));
  waitImport(runner, [](const ImportProgress& p) { return !p.Running && p.Result; });
  double importSeconds = secondsSince(t);
  auto done = runner.snapshot();
  int64_t bytes = treeBytes(dest);
  int copied = done.Result->Copied;

  // Cancel latency: a fresh import into another folder, cancelled mid-copy.
  a.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", sim.path("cancel-dest")));
  waitImport(runner, [](const ImportProgress& p) { return p.DoneBytes > (8 << 20) || !p.Running; });
  t = clk::now();
  a.post("/api/import/cancel", "{}");
  waitImport(runner, [](const ImportProgress& p) { return !p.Running; });
  double cancelSeconds = secondsSince(t);

  // Disconnect latency while an import keeps the worker busy.
  a.post("/api/import", fmt::format(R"({{"all": true, "dest": "{}"}})", sim.path("disc-dest")));
  waitImport(runner, [](const ImportProgress& p) { return p.DoneBytes > (8 << 20) || !p.Running; });
  t = clk::now();
  a.post("/api/disconnect", "{}");
  double disconnectSeconds = secondsSince(t);

  fmt::print("service import bench: {} files in the roll, simulated phone shaped usb2\n", files);
  fmt::print("connect: {:.3f} s ({})\n", connectSeconds, conn.find("\"root\"") != std::string::npos ? "ok" : conn);
  fmt::print("import through the API: {} files, {:.1f} MB in {:.2f} s: {:.2f} MB/s, {:.0f} files/s (failed {})\n", copied,
             bytes / 1e6, importSeconds, bytes / 1e6 / importSeconds, copied / importSeconds, done.Result->Failed);
  if (cliSeconds > 0) {
    int64_t cliBytes = fs::exists(cliDest) ? treeBytes(cliDest) : 0;
    fmt::print("command-line backup of the same roll: {:.1f} MB in {:.2f} s: {:.2f} MB/s\n", cliBytes / 1e6, cliSeconds,
               cliBytes / 1e6 / cliSeconds);
  }
  fmt::print("cancel latency during an import: {:.3f} s\n", cancelSeconds);
  fmt::print("disconnect latency while the worker is busy: {:.3f} s\n", disconnectSeconds);

  http->close();
  serving.join();
  server->worker->stop();
  return 0;
}
