// The Photos library index against the simulated phone at 1 ms per reply:
//   - the full read of a 50,000-asset library with one lane and with four
//     (time, AFC requests, peak memory of the read against the file size);
//   - the next session's load from the snapshot;
//   - the flat listing of 20,000 files with the index (full read included,
//     and with the snapshot);
//   - on the local file, the reader against libsqlite3 reading the same
//     columns of ZASSET (best of five).
// Every figure is printed; none is judged here.
//
//   photosdb_bench [--assets N] [--files N]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "library/device_afc.h"
#include "library/photosdb_load.h"
#include "library/photosdbindex.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "sim_process.h"

using namespace lumen;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;
namespace fs = std::filesystem;

namespace {

using steady = std::chrono::steady_clock;
constexpr const char* kUDID = "00008110-001A2B3C4D5E6F72";

double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

long statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

std::map<std::string, long> requestCounts(const SimPhone& sim) {
  std::map<std::string, long> out;
  for (const auto& line : sim.events("afc.disconnect")) {
    auto j = nlohmann::json::parse(line);
    for (auto& [op, n] : j["requests"].items()) out[op] += n.get<long>();
  }
  return out;
}

void settle(const SimPhone& sim) {
  for (int i = 0; i < 200; ++i) {
    if (sim.events("afc.connect").size() == sim.events("afc.disconnect").size()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<SimPhone> startPhone(const fs::path& media, int lanes) {
  // One lane: the phone refuses every AFC connection after the session's own.
  std::string faults = lanes == 1 ? R"(, "faults": [{"service": "lockdown", "kind": "refuse_start_service",
                                       "service_name": "com.apple.afc", "after": 1}])"
                                  : "";
  SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "device_id": 7, "media_root": "{}",
                               "paired": {{"pair_record_out": "pr.plist"}},
                               "shaping": {{"latency_ms": 1}}{}}}]}})",
                           kUDID, media.string(), faults);
  auto sim = std::make_unique<SimPhone>(std::move(o));
  setenv("USBMUXD_SOCKET_ADDRESS", sim->usbmuxAddress().c_str(), 1);
  setenv("HOME", sim->path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim->path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim->path("home/.cache").c_str(), 1);
  setenv("LUMENBOX_AFC_STAT_LANES", "4", 1);
  setSystemPairRecordDir(sim->path("no-system-records"));
  resetBackendHooks();
  installProtocolHooks();
  installLibraryHooks();
  return sim;
}

// One session: runs fn and prints its time and this session's requests.
template <typename F>
void session(const SimPhone& sim, const std::string& what, F&& fn) {
  settle(sim);
  auto before = requestCounts(sim);
  auto dev = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders());
  if (!dev) {
    fmt::print("{:<34} error: {}\n", what, dev.error().text());
    return;
  }
  (*dev)->session().statLanes();  // lanes open before the clock starts, as in a session that listed
  resetPeak();
  long base = statusKB("VmRSS:");
  auto t0 = steady::now();
  std::string detail = fn(**dev);
  double secs = since(t0);
  long peak = statusKB("VmHWM:");
  (*dev)->Close();
  settle(sim);
  long reqs = 0, reads = 0;
  for (auto& [op, n] : requestCounts(sim)) {
    reqs += n - before[op];
    if (op == "FileRead") reads = n - before[op];
  }
  fmt::print("{:<34} {:7.3f} s  {:7} AFC requests ({} FileRead)  peak +{:.1f} MiB  {}\n", what, secs, reqs, reads,
             (peak - base) / 1024.0, detail);
}

std::string loadIndex(afcDevice& d) {
  auto idx = d.listings().photoDBIndex(Context::background());
  if (!idx) return "error: " + idx.error().text();
  return fmt::format("{} entries", (*idx)->size());
}

// ---- the local file: our reader and libsqlite3 ----

const char* kColumns[] = {"ZDIRECTORY", "ZFILENAME",      "ZWIDTH",          "ZHEIGHT",    "ZDURATION",
                          "ZDATECREATED", "ZFAVORITE",    "ZPLAYBACKSTYLE",  "ZKINDSUBTYPE", "ZHASADJUSTMENTS",
                          "ZTRASHEDDATE", "ZVIDEOCPDURATIONVALUE"};

// A checksum of what was read, so neither side can skip work. Numbers are
// summed as whole floats: a REAL column stores whole values as integers on
// disk, which the reader hands out as they are and libsqlite3 as floats.
long readOurs(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto src = sqliteSource::open([fd](int64_t off, int len) -> Result<std::string> {
    std::string out(static_cast<size_t>(len), '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), off);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  });
  long sum = 0;
  if (src) {
    auto t = (*src)->findTable("ZASSET");
    auto cols = parseTableColumns(t->sql);
    std::vector<int> idx;
    for (const char* c : kColumns) idx.push_back(columnIndex(cols, c));
    (void)(*src)->forEachRow(t->root, [&](int64_t, std::span<const sqliteValue> v) -> Result<> {
      for (int i : idx) {
        if (i < 0 || static_cast<size_t>(i) >= v.size()) continue;
        sum += v[i].kind == 't' ? static_cast<long>(v[i].b.size()) : static_cast<long>(v[i].asFloat());
      }
      return ok();
    });
  }
  ::close(fd);
  return sum;
}

long readLibSQLite(const std::string& path) {
  sqlite3* db = nullptr;
  long sum = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < std::size(kColumns); ++i) sql += (i ? ", " : "") + std::string(kColumns[i]);
    sql += " FROM ZASSET";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
          int t = sqlite3_column_type(st, i);
          if (t == SQLITE_TEXT) {
            sum += sqlite3_column_bytes(st, i);
          } else if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
            sum += static_cast<long>(sqlite3_column_double(st, i));
          }
        }
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return sum;
}

template <typename F>
double bestOf(int n, F&& f, long& sum) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) {
    auto t0 = steady::now();
    sum = f();
    best = std::min(best, since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int assets = 50000, files = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--assets") == 0) assets = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
  }
  auto root = fs::temp_directory_path() / fmt::format("lumenbox-photosdb-bench-{}", ::getpid());
  fs::create_directories(root);
  // PHOTOSDB_BENCH_LOG=path keeps the program's debug log of the run there.
  if (const char* log = std::getenv("PHOTOSDB_BENCH_LOG")) (void)StartDebugLog(log);

  // ---- a 50,000-asset library (no media files) ----
  auto t0 = steady::now();
  SimPhone::buildRoll((root / "big").string(), {"--files", std::to_string(assets), "--library-only", "--live-pairs",
                                                 "2000", "--edits", "500", "--cloud", "100", "--trashed", "50"});
  const std::string db = (root / "big/PhotoData/Photos.sqlite").string();
  const double mib = static_cast<double>(fs::file_size(db)) / (1 << 20);
  fmt::print("library: {} assets, {:.1f} MiB, built in {:.1f} s; link shaped to 1 ms per reply\n", assets, mib,
             since(t0));

  for (int lanes : {1, 4}) {
    auto sim = startPhone(root / "big", lanes);
    session(*sim, fmt::format("full read, {} lane(s)", lanes), loadIndex);
    if (lanes == 4) session(*sim, "next session: snapshot hit", loadIndex);
    setSystemPairRecordDir("");
  }
  fmt::print("(peak memory of the read against the database's {:.1f} MiB: goal under {:.1f} MiB)\n", mib, 3 * mib);

  // ---- the flat listing of 20,000 files with the index ----
  t0 = steady::now();
  SimPhone::buildRoll((root / "roll").string(), {"--rolls", "10", "--files", std::to_string(files), "--small",
                                                  "--edits", "40", "--live-pairs", "100", "--no-thumbs"});
  fmt::print("camera roll: {} files with their library, built in {:.1f} s\n", files, since(t0));
  {
    auto sim = startPhone(root / "roll", 4);
    auto list = [](afcDevice& d) -> std::string {
      auto n = d.ListAllStream(Context::background(), [](const DirEntry&, int, int) -> Result<> { return ok(); });
      if (!n) return "error: " + n.error().text();
      return fmt::format("{} files", *n);
    };
    session(*sim, "flat listing + full library read", list);
    session(*sim, "flat listing + snapshot", list);
    setSystemPairRecordDir("");
  }

  // ---- the local file ----
  long ours = 0, theirs = 0;
  double tOurs = bestOf(5, [&] { return readOurs(db); }, ours);
  double tTheirs = bestOf(5, [&] { return readLibSQLite(db); }, theirs);
  fmt::print("local ZASSET, {} columns: reader {:.3f} s, libsqlite3 {:.3f} s ({:.2f}x){}\n", std::size(kColumns),
             tOurs, tTheirs, tOurs / tTheirs, ours == theirs ? "" : " CHECKSUMS DIFFER");

  fs::remove_all(root);
  return 0;
}
