// DCIM listing speed against the simulated phone: a generated camera roll of
// 20,000 files (with edits and Live Photos) behind a link shaped to 1 ms per
// reply, listed with Scan (the command-line backup's walk) and with the flat
// listing, with one stat lane and with four. Prints the time and the number
// of AFC requests the phone answered (its own count per connection). The
// flat listing runs twice: with every size and time from stats, and with a
// Photos library index that knows every file (as a phone's library does).
//
//   listing_bench [--files N] [--rolls N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/backend_hooks.h"
#include "library/device_afc.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "sim_process.h"

using namespace lumen;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

namespace {

using steady = std::chrono::steady_clock;
constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";

// Requests per operation over every AFC connection that has closed.
std::map<std::string, long> requestCounts(const SimPhone& sim) {
  std::map<std::string, long> out;
  for (const auto& line : sim.events("afc.disconnect")) {
    auto j = nlohmann::json::parse(line);
    for (auto& [op, n] : j["requests"].items()) out[op] += n.get<long>();
  }
  return out;
}

// Waits until every AFC connection the phone saw has been counted.
void settle(const SimPhone& sim) {
  for (int i = 0; i < 200; ++i) {
    if (sim.events("afc.connect").size() == sim.events("afc.disconnect").size()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct figure {
  double seconds = 0;
  long files = 0;
  std::map<std::string, long> requests;
  std::string err;
};

long total(const std::map<std::string, long>& m) {
  long n = 0;
  for (auto& [op, c] : m) n += c;
  return n;
}

// Opens a session, runs `list`, closes it; the requests are those of this
// session alone (its opening's stats included).
template <typename F>
figure measure(const SimPhone& sim, F&& list) {
  figure f;
  settle(sim);
  auto before = requestCounts(sim);
  auto dev = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders());
  if (!dev) {
    f.err = dev.error().text();
    return f;
  }
  auto t0 = steady::now();
  auto r = list(**dev);
  f.seconds = std::chrono::duration<double>(steady::now() - t0).count();
  if (!r) f.err = r.error().text();
  else f.files = *r;
  (*dev)->Close();
  settle(sim);
  for (auto& [op, n] : requestCounts(sim)) f.requests[op] = n - before[op];
  return f;
}

void print(const char* what, int lanes, figure f) {
  if (!f.err.empty()) {
    fmt::print("{:<14} {} lane(s): error: {}\n", what, lanes, f.err);
    return;
  }
  fmt::print("{:<14} {} lane(s): {:6.3f} s  {:6} files  {:6} requests (GetFileInfo {}, ReadDirectory {})\n", what,
             lanes, f.seconds, f.files, total(f.requests), f.requests["GetFileInfo"], f.requests["ReadDirectory"]);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, rolls = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rolls") == 0) rolls = std::atoi(argv[i + 1]);
  }
  auto root = std::filesystem::temp_directory_path() / fmt::format("lumenbox-listing-bench-{}", ::getpid());
  std::filesystem::create_directories(root);
  auto t0 = steady::now();
  auto manifest = nlohmann::json::parse(SimPhone::buildRoll((root / "media").string(),
                      {"--rolls", std::to_string(rolls), "--files", std::to_string(files), "--small", "--edits", "40",
                       "--live-pairs", "100", "--no-thumbs", "--no-sqlite"}));
  // What the Photos library index knows of these files (its reader is not
  // part of this run): size and capture time of every one.
  photoMetaIndex index;
  for (const auto& f : manifest["files"]) {
    photoDBMeta m;
    m.Size = f["size"];
    m.TakenMs = static_cast<int64_t>(f["mtime"].get<double>() * 1000);
    if (f.contains("edited")) m.EditedSize = f["edited"]["size"];
    index[f["path"].get<std::string>()] = m;
  }
  fmt::print("camera roll: {} files in {} rolls, built in {:.1f} s; link shaped to 1 ms per reply\n", files, rolls,
             std::chrono::duration<double>(steady::now() - t0).count());

  for (int lanes : {1, 4}) {
    for (int mode : {0, 1, 2}) {
      // A fresh phone per run, so the one-lane phone's refusals (every AFC
      // connection after the session's own) start counting anew.
      std::string faults = lanes == 1 ? R"(, "faults": [{"service": "lockdown", "kind": "refuse_start_service",
                                           "service_name": "com.apple.afc", "after": 1}])"
                                      : "";
      SimOptions o;
      o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "device_id": 7, "media_root": "{}",
                                   "paired": {{"pair_record_out": "pr.plist"}},
                                   "shaping": {{"latency_ms": 1}}{}}}]}})",
                               kUDID, (root / "media").string(), faults);
      SimPhone sim(std::move(o));
      setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
      setenv("HOME", sim.path("home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
      setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
      setenv("LUMENBOX_AFC_STAT_LANES", "4", 1);  // the USB figure, pinned
      setSystemPairRecordDir(sim.path("no-system-records"));
      resetBackendHooks();
      installProtocolHooks();
      installLibraryHooks();

      if (mode == 0) {
        print("Scan", lanes, measure(sim, [](afcDevice& d) -> Result<long> {
                auto r = d.Scan(Context::background(), "", Filter{}, nullptr);
                if (!r) return fail(r.error());
                return static_cast<long>(r->size());
              }));
      } else {
        print(mode == 1 ? "flat listing" : "flat + index", lanes, measure(sim, [&](afcDevice& d) -> Result<long> {
                if (mode == 2) d.listings().adoptPhotoDB(index);
                auto n = d.ListAllStream(Context::background(),
                                         [](const DirEntry&, int, int) -> Result<> { return ok(); });
                if (!n) return fail(n.error());
                return static_cast<long>(*n);
              }));
      }
      setSystemPairRecordDir("");
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
