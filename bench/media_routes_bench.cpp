// Figures of the browsing and media routes against the simulated phone
// shaped like USB 2 (see media_routes.cmake). The clients are curl and a
// small Python event-stream reader; prints, never fails on timing.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame/backend_hooks.h"
#include "frame/format.h"
#include "library/device_afc.h"
#include "media/media_services.h"
#include "media/mp4parse.h"
#include "media/thumb.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "service/http_server.h"
#include "service/media_caches.h"
#include "service/route_table.h"
#include "service/server.h"
#include "bench/bench_tools.h"
#include "sim_process.h"
#include "worker/worker.h"

using namespace lumen;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

namespace {

using namespace lumen::bench;

constexpr int64_t MiB = 1 << 20;
// The two UDIDs differ only in their last digit and stand for two phones in one scenario: this one
// serves plain folders without a Photos library, the next one a roll with its library. The lambda
// `use` picks between them by these strings.
constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";
constexpr const char* kUDIDLibrary = "00008110-001A2B3C4D5E6F71";
// The same value goes to the Server and, through the `url` lambda, into the `t` parameter of each
// request, so both ends change together.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Prints the seconds to the first "entries" event that carries a file and to
// the "done" event, and the files seen.
constexpr const char* kStreamTimer = R"PY(
import json, sys, time, urllib.request
t0 = time.monotonic()
first, files = None, 0
with urllib.request.urlopen(sys.argv[1], timeout=600) as r:
    name = None
    for raw in r:
        line = raw.decode("utf-8").rstrip("\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: ") and name == "entries":
            n = len(json.loads(line[6:]).get("files") or [])
            if n and first is None:
                first = time.monotonic() - t0
            files += n
        elif line.startswith("data: ") and name == "done":
            print(json.dumps({"first": first, "end": time.monotonic() - t0, "files": files}))
            break
)PY";

// Times are in seconds, as curl prints them. The fields stay zero when curl gives no output to
// parse.
struct curlTimes {
  double firstByte = 0, total = 0;
  int64_t bytes = 0;
  int status = 0;
};

// Fetches `url` with curl and throws the body away, so the line asked for with -w is what
// `capture` returns. `extra` holds further curl options, such as a byte range, and goes in before
// the URL.
curlTimes timedGet(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w",
                                   "%{http_code} %{time_starttransfer} %{time_total} %{size_download}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  curlTimes t;
  // The extraction below must keep the order of the -w format: status, first byte, total, size.
  std::istringstream in(capture(argv));
  in >> t.status >> t.firstByte >> t.total >> t.bytes;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  int64_t videoMiB = 1024;
  // Options are read as pairs of name and value, so a lone last argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--files") files = std::atoi(argv[i + 1]);
    if (k == "--video-mib") videoMiB = std::atoll(argv[i + 1]);
  }
  char tmpl[] = "/tmp/lumenbox-routes-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::path root(tmpl);
  auto big = root / "media/DCIM/100APPLE";
  // The photos and the movie join the roll after the streamed listing, so
  // that listing holds exactly the big folder (the roll is listed whole).
  auto photos = root / "later/101APPLE";
  auto movies = root / "later/102APPLE";
  for (const auto& d : {big, photos, movies}) std::filesystem::create_directories(d);

  // One byte per file is enough, because the listing needs names and stats and not picture data.
  for (int i = 0; i < files; i++) std::ofstream(big / fmt::format("IMG_{:05}.JPG", i)) << "x";
  std::string thumb = (root / "thumb.jpg").string();
  capture({"convert", "-size", "256x342", "plasma:fractal", "-quality", "80", thumb});
  std::string ids;
  // Each photo gets a ready thumbnail in the phone's own thumbnail tree, in a folder named after
  // the photo: IMG_0001.JPG has its thumbnail at .../101APPLE/IMG_0001.JPG/5005.JPG. `ids`
  // collects the 50 phone paths, joined by commas, for the one batch request.
  for (int i = 1; i <= 50; ++i) {
    std::string name = fmt::format("IMG_{:04}.JPG", i);
    std::filesystem::copy_file(thumb, photos / name);
    auto tdir = root / "media/PhotoData/Thumbnails/V2/DCIM/101APPLE" / name;
    std::filesystem::create_directories(tdir);
    std::filesystem::copy_file(thumb, tdir / "5005.JPG");
    ids += (i > 1 ? "," : "") + std::string("/DCIM/101APPLE/") + name;
  }
  std::string src = (root / "src.mov").string();
  capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", "10",
           "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-pix_fmt",
           "yuv420p", "-f", "mov", src});
  // This is the path as the phone will show it. The file itself is made under later/ and gets this
  // path only with the rename further down.
  const std::string movie = "/DCIM/102APPLE/IMG_9100.MOV";
  if (!grow(src, (movies / "IMG_9100.MOV").string(), videoMiB * MiB)) {
    std::fprintf(stderr, "could not make the movie\n");
    return 1;
  }

  // A second phone with the same size of roll and the Photos library that
  // describes it, as a real phone has (sizes and dates need no stats).
  capture({"python3", std::string(LUMENBOX_SOURCE_DIR) + "/tests/sim/build_roll.py", "--out",
           (root / "library-media").string(), "--rolls", "1", "--files", std::to_string(files), "--small",
           "--no-thumbs", "--live-pairs", "0", "--edits", "0", "--manifest", (root / "roll.json").string()});

  // Braces are doubled because fmt reads single ones as placeholders; the phone receives plain
  // JSON.
  SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "media_root": "{}", "shaping": "usb2",
       "paired": {{"pair_record_out": "pr.plist"}}}},
       {{"UDID": "{}", "media_root": "{}", "shaping": "usb2", "paired": {{"pair_record_out": "pr2.plist"}}}}]}})",
                           kUDID, (root / "media").string(), kUDIDLibrary, (root / "library-media").string());
  SimPhone sim(std::move(o));
  // The environment must point at the simulated phone before a device is opened. HOME and the XDG
  // folders go into the simulator's directory too, which keeps the user's own configuration and
  // caches out of the run.
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
  setSystemPairRecordDir(sim.path("no-system-records"));
  resetBackendHooks();
  installProtocolHooks();
  installLibraryHooks();
  installSessionOpening(defaultTargetFinders(), mediaLayerServices());
  std::printf("simulated phone: USB 2 shape (40 MB/s, 1 ms)\n");

  auto w = startWorker();
  // Makes the phone `udid` the worker's device.
  auto use = [&w](const char* udid) {
    // The device is opened on the calling thread, and just the swap runs on the worker: the old
    // device is closed, then the new one is set. If opening fails, the worker keeps the device it
    // had.
    auto dev = openAFCDevice(udid, afcSessionMode::normal, defaultTargetFinders(), systemClock(), mediaLayerServices());
    if (!dev) {
      std::fprintf(stderr, "open %s: %s\n", udid, dev.error().text().c_str());
      return false;
    }
    std::shared_ptr<Device> d = *dev;
    (void)callVoid(*w, [&](deviceHolder& h) -> Result<> {
      if (auto old = h.device()) old->Close();
      h.setDevice(d);
      return ok();
    });
    return true;
  };
  // The phone with the library comes first, since the first streamed listing is meant to measure
  // it.
  if (!use(kUDIDLibrary)) return 1;

  auto server = std::make_shared<Server>(kToken, w, Filter{}, Settings{});
  startMediaCaches(*server, (root / "cache").string());
  // The thumbnail cache is set to the plain phone although the worker still holds the other one;
  // thumbnails are not requested until after the switch to kUDID.
  server->media.thumbs->setDevice(kUDID);
  buildRoutes(*server);
  {
    // No connect request is made here, so the session is marked as connected by hand, under the
    // server's mutex and before any request can arrive.
    std::unique_lock l(server->mu);
    server->session.connected = true;
    server->session.root = "/DCIM";
  }
  // Both handlers hold their own shared_ptr copy, so the Server lives as long as `http` keeps
  // them, whatever main does with its own pointer.
  httpServer http(httpApp{[s = server](std::string_view m, std::string_view p) { return s->router().bodyLimitFor(m, p); },
                          [s = server](Request& req, ResponseWriter& rw) { s->serveHTTP(req, rw); }},
                  httpServerConfig{});
  // Port 0 lets the system choose a free port, which is why the base URL is built from
  // http.address() only after listening.
  if (!http.listen("127.0.0.1", 0)) return 1;
  std::jthread serving([&http] { (void)http.serve(); });
  const std::string base = "http://" + http.address();
  auto url = [&base](const std::string& path, const std::string& query) {
    return base + path + "?t=" + kToken + (query.empty() ? "" : "&" + query);
  };

  const std::string script = (root / "stream.py").string();
  std::ofstream(script) << kStreamTimer;
  auto streamed = [&](const char* how) {
    auto out = capture({"python3", script, url("/api/browse/stream", "path=/DCIM/100APPLE")});
    auto j = nlohmann::json::parse(out, nullptr, false);
    // `first` is null when no entries event carried a file, and the output is empty when the
    // script failed; both cases end in the failure line below.
    if (j.is_object() && j["first"].is_number()) {
      std::printf("streamed listing of %d files, %s: first entry %.1f ms (goal < 100 ms), end %.2fs, %d files\n",
                  files, how, j["first"].get<double>() * 1000, j["end"].get<double>(), j["files"].get<int>());
    } else {
      std::printf("streamed listing %s failed: %s\n", how, out.c_str());
    }
  };
  streamed("with the Photos library");
  if (!use(kUDID)) return 1;
  // Both phones are asked for the same path. Without the purge, the second figure could come from
  // the listing kept for the first phone.
  server->listing.listings->Purge();
  streamed("without a library (every file stated)");
  // Source and target lie under the same temporary root, so the rename moves no data, even for the
  // large movie.
  std::filesystem::rename(photos, root / "media/DCIM/101APPLE");
  std::filesystem::rename(movies, root / "media/DCIM/102APPLE");
  // This reply is dropped: the folder is listed here so that its cost stays out of the batch
  // figures.
  timedGet(url("/api/browse", "path=/DCIM/101APPLE"));
  // Both passes send the identical request, so the warm one shows what the server kept from the
  // cold one.
  for (const char* pass : {"cold", "warm"}) {
    auto t = timedGet(url("/api/thumbs", "ids=" + ids));
    std::printf("batch of 50 thumbnails, %s: %d, %s in %.1f ms\n", pass, t.status, humanBytes(t.bytes).c_str(),
                t.total * 1000);
  }

  timedGet(url("/api/browse", "path=/DCIM/102APPLE"));
  // "-r -65536" is a suffix range. For 1024 MiB it covers bytes 1073676288 to 1073741823, the end
  // of the file, where this movie keeps its moov.
  auto tail = timedGet(url("/api/original", "id=" + movie), {"-r", "-65536"});
  std::printf("GET /api/original, last 64 KiB of a %lld MiB moov-at-end movie: %d, first byte after %.1f ms\n",
              static_cast<long long>(videoMiB), tail.status, tail.firstByte * 1000);
  auto remux = timedGet(url("/api/video-remux", "id=" + movie), {"-r", "0-65535"});
  std::printf("GET /api/video-remux, first 64 KiB of it (fast-start plan built): %d, first byte after %.1f ms\n",
              remux.status, remux.firstByte * 1000);
  // This must follow the request above, which builds the plan; run first, it would time the
  // building as well.
  auto remuxEnd = timedGet(url("/api/video-remux", "id=" + movie), {"-r", "-65536"});
  std::printf("GET /api/video-remux, last 64 KiB (plan cached): %d, first byte after %.1f ms\n", remuxEnd.status,
              remuxEnd.firstByte * 1000);

  double plainSec = 0;
  {
    auto ctx = Context::background();
    auto t = steady::now();
    int64_t got = 0;
    // The baseline reads the same movie through the worker's bulk path without HTTP or curl, and
    // just counts the bytes. `plainSec` lives outside this block because the last figure is
    // compared with it.
    auto r = callBulkVoid(ctx, *w, bulkPriority::playing, false, [&](deviceHolder& h) -> Result<> {
      return h.device()->Download(ctx, movie, [&](std::span<const uint8_t> c) -> Result<> {
        got += int64_t(c.size());
        return ok();
      });
    });
    plainSec = since(t);
    std::printf("plain AFC read of %lld MiB: %.2fs, %.1f MB/s%s\n", static_cast<long long>(videoMiB), plainSec,
                double(got) / plainSec / 1e6, r ? "" : " (failed)");
  }
  auto whole = timedGet(url("/api/original", "id=" + movie));
  // Both transfers cover the same movie, so the ratio of times is the ratio of speeds: 10 s plain
  // against 12.5 s over HTTP prints 80%. MB here means 10^6 bytes, so 1024 MiB count as about
  // 1073.7 MB.
  std::printf("GET /api/original, whole movie: %d, %.2fs, %.1f MB/s = %.0f%% of the plain read (goal >= 90%%)\n",
              whole.status, whole.total, double(whole.bytes) / whole.total / 1e6, 100.0 * plainSec / whole.total);

  // Shutdown runs from the outside in. Closing the listener lets serve() return so the join can
  // end; then the device is closed on the worker, while the worker still runs and the phone still
  // answers; the phone stops last, before its media folders are deleted.
  http.close();
  serving.join();
  (void)callVoid(*w, [](deviceHolder& h) -> Result<> {
    if (auto dv = h.device()) dv->Close();
    h.setDevice(nullptr);
    return ok();
  });
  w->stop();
  server.reset();
  sim.stop();
  std::filesystem::remove_all(root);
  return 0;
}
