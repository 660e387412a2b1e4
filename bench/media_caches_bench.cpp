// Figures of the media caches against the simulated phone shaped like USB 2
// (see media_caches.cmake). Prints, never fails on timing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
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
#include "media/videostream.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "bench/bench_tools.h"
#include "sim_process.h"
#include "worker/worker.h"

using namespace lumen;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

namespace {

using namespace lumen::bench;

constexpr int64_t MiB = 1 << 20;
constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";

// Adds up what the phone reports when a connection ends. A connection that is still open counts
// for nothing, so the device has to be closed before its traffic shows here.
int64_t phoneBytesSent(const SimPhone& sim) {
  int64_t total = 0;
  for (const auto& line : sim.events("afc.disconnect")) {
    // With exceptions turned off, a line that is not valid JSON yields a discarded value, which
    // the next check skips.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("bytes_sent") && j["bytes_sent"].is_number_integer())
      total += j["bytes_sent"].get<int64_t>();
  }
  return total;
}

// Linux gives ru_maxrss in KiB. It is the highest value since the process started and never falls,
// so earlier stages count too; child processes such as ffmpeg do not.
long peakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Opens the session with the media layer's services and hands the device to a new worker, or
// returns null. main calls it again after the poster stage, because disconnect stops the worker
// for good.
std::shared_ptr<deviceWorker> connectWorker() {
  auto dev = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders(), systemClock(), mediaLayerServices());
  if (!dev) {
    std::fprintf(stderr, "open: %s\n", dev.error().text().c_str());
    return nullptr;
  }
  auto w = startWorker();
  std::shared_ptr<Device> d = *dev;
  auto r = callVoid(*w, [&](deviceHolder& h) -> Result<> {
    h.setDevice(d);
    return ok();
  });
  if (!r) return nullptr;
  return w;
}

// Closes the device in a call on the worker, empties the holder and then stops the worker. The
// order matters: a stopped worker could no longer run the call.
void disconnect(deviceWorker& w) {
  (void)callVoid(w, [](deviceHolder& h) -> Result<> {
    if (auto d = h.device()) d->Close();
    h.setDevice(nullptr);
    return ok();
  });
  w.stop();
}

}  // namespace

// Builds the phone's files, then measures in an order that counts: cold thumbnails before warm
// ones, one poster before two at once, and the plain read before the stream that is compared with
// it.
int main(int argc, char** argv) {
  int64_t videoMiB = 500, posterMiB = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--video-mib") videoMiB = std::atoll(argv[i + 1]);
    if (k == "--poster-mib") posterMiB = std::atoll(argv[i + 1]);
  }
  char tmpl[] = "/tmp/lumenbox-caches-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::path root(tmpl);
  auto roll = root / "media/DCIM/100APPLE";
  std::filesystem::create_directories(roll);

  // 500 photos with the phone's own thumbnails.
  std::string thumb = (root / "thumb.jpg").string();
  if (run({"convert", "-size", "256x342", "plasma:fractal", "-quality", "80", thumb}) != 0) {
    std::fprintf(stderr, "ImageMagick could not make the thumbnail\n");
    return 1;
  }
  std::vector<std::string> ids;
  // One picture is copied 500 times, both as the photo and as its thumbnail, which lies in a
  // folder named after the photo. The ids are paths as the phone sees them, below its media root,
  // not paths in the temporary folder.
  for (int i = 1; i <= 500; ++i) {
    std::string name = fmt::format("IMG_{:04}.JPG", i);
    std::filesystem::copy_file(thumb, roll / name);
    auto tdir = root / "media/PhotoData/Thumbnails/V2/DCIM/100APPLE" / name;
    std::filesystem::create_directories(tdir);
    std::filesystem::copy_file(thumb, tdir / "5005.JPG");
    ids.push_back("/DCIM/100APPLE/" + name);
  }
  // A 1080p HEVC movie, index at the end, grown to the poster and stream sizes.
  std::string src = (root / "src.mov").string();
  // Ten frames are enough, because the size comes from the hole that grow puts into the media
  // data.
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", "10",
           "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1",
           "-pix_fmt", "yuv420p", "-f", "mov", src}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the movie\n");
    return 1;
  }
  // The hole keeps two 1 GiB movies from filling the disk. grow refuses media data that does not
  // fit a 32-bit box length, so --poster-mib 5000 ends the run here.
  for (const char* name : {"IMG_9001.MOV", "IMG_9002.MOV"})
    if (!grow(src, (roll / name).string(), posterMiB * MiB)) return 1;
  if (!grow(src, (roll / "IMG_9100.MOV").string(), videoMiB * MiB)) return 1;

  SimOptions o;
  // At 35,000,000 bytes a second the default 500 MiB, or 524,288,000 bytes, cannot arrive in less
  // than about 15.0 s.
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "media_root": "{}",
       "shaping": {{"bandwidth": 35000000, "latency_ms": 1}},
       "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
                           kUDID, (root / "media").string());
  SimPhone sim(std::move(o));
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
  setSystemPairRecordDir(sim.path("no-system-records"));
  resetBackendHooks();
  installProtocolHooks();
  installLibraryHooks();
  installSessionOpening(defaultTargetFinders(), mediaLayerServices());
  std::printf("simulated phone: 35 MB/s, 1 ms latency (USB 2 shape)\n");

  auto w = connectWorker();
  if (!w) return 1;
  auto ctx = Context::background();
  const std::string thumbsDir = (root / "thumbs").string();
  {
    // The folder is new, so no thumbnail can come from disk yet.
    thumbCache cold(w, thumbsDir);
    cold.setDevice(kUDID);
    auto t = steady::now();
    auto got = cold.GetMany(ctx, ids, 324, false);
    std::printf("first paint, 500 grid thumbnails, cold:  %zu in %.3fs\n", got.size(), since(t));
  }
  {
    // A new cache object over the same folder and device: nothing in the first one's memory
    // carries over, only what it left on disk. This block has to follow the cold one.
    thumbCache warm(w, thumbsDir);
    warm.setDevice(kUDID);
    auto t = steady::now();
    auto got = warm.GetMany(ctx, ids, 324, false);
    std::printf("first paint, 500 grid thumbnails, warm:  %zu in %.3fs (goal < 0.5s)\n", got.size(), since(t));
  }

  {
    thumbCache c(w, (root / "posters").string());
    c.setDevice(kUDID);
    int64_t before = phoneBytesSent(sim);
    auto t = steady::now();
    auto p = c.GetPoster(ctx, "/DCIM/100APPLE/IMG_9001.MOV", 324);
    // Taken before the disconnect and the pause, so neither counts as poster time.
    double sec = since(t);
    disconnect(*w);
    // The phone notes the end of a connection on its own side, after Close; the pause gives that
    // event time to appear before the bytes are added up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t sent = phoneBytesSent(sim) - before;
    std::printf("poster of a %lld MiB moov-at-end HEVC movie: %s in %.2fs, phone sent %s\n",
                static_cast<long long>(posterMiB), p ? humanBytes(int64_t(p->data.size())).c_str()
                                                     : p.error().text().c_str(),
                sec, humanBytes(sent).c_str());
  }
  w = connectWorker();
  if (!w) return 1;
  {
    // Another folder, since the poster of IMG_9001.MOV was just made in the first one and could be
    // found there.
    thumbCache c(w, (root / "posters2").string());
    c.setDevice(kUDID);
    long rssBefore = peakRSSMiB();
    auto t = steady::now();
    // The async policy forces a thread for each poster. The default policy may defer the work
    // until get(), which would run the two one after the other.
    auto a = std::async(std::launch::async, [&] { return c.GetPoster(ctx, "/DCIM/100APPLE/IMG_9001.MOV", 324); });
    auto b = std::async(std::launch::async, [&] { return c.GetPoster(ctx, "/DCIM/100APPLE/IMG_9002.MOV", 324); });
    // If the first poster fails, the second get() is skipped, but the future's destructor still
    // waits for its thread. The cache is declared before both futures and so outlives them.
    bool ok = a.get().has_value() && b.get().has_value();
    std::printf("two posters at once: %s in %.2fs, peak RSS %ld MiB (before %ld MiB; goal < 400 MB)\n",
                ok ? "both made" : "failed", since(t), peakRSSMiB(), rssBefore);
  }

  MediaFile f;
  f.ID = f.DevPath = "/DCIM/100APPLE/IMG_9100.MOV";
  f.Size = videoMiB * MiB;
  double plainSec = 0, streamSec = 0;
  {
    auto t = steady::now();
    int64_t got = 0;
    // Counts bytes and discards them, so this is the speed of the link and the AFC read alone. Its
    // time is the yardstick for the stream below.
    auto r = callBulkVoid(ctx, *w, bulkPriority::playing, false, [&](deviceHolder& h) -> Result<> {
      return h.device()->Download(ctx, f.ID, [&](std::span<const uint8_t> c) -> Result<> {
        got += int64_t(c.size());
        return ok();
      });
    });
    plainSec = since(t);
    std::printf("plain AFC read of %lld MiB: %.2fs, %.1f MB/s%s\n", static_cast<long long>(videoMiB), plainSec,
                double(got) / plainSec / 1e6, r ? "" : " (failed)");
  }
  {
    // Starts empty, so the stream cannot draw on segments from an earlier stage. It is declared
    // before the stream, which holds a pointer to it, and is therefore destroyed after it.
    videoSegCache segs(16);
    videoStream s(ctx, w, f, videoFileKey(kUDID, f), videoStreamOptions::fromTuning(), &segs);
    Bytes buf(256 << 10);
    int64_t got = 0;
    auto t = steady::now();
    for (;;) {
      auto r = s.Read(buf);
      // The bytes are added before the error is looked at, so a last read that brings both data
      // and the end is counted. The end of the file has to arrive as an error too, as nothing else
      // leaves the loop.
      got += int64_t(r.n);
      if (r.err) break;
    }
    streamSec = since(t);
    // The percentage compares times, which equals comparing rates when both runs read the whole
    // file: 15.0 s plain against 16.0 s streamed is 94%.
    std::printf("seekable stream, sequential %lld MiB: %.2fs, %.1f MB/s = %.0f%% of the plain read (goal >= 90%%)\n",
                static_cast<long long>(videoMiB), streamSec, double(got) / streamSec / 1e6,
                100.0 * plainSec / streamSec);
  }
  // The device closes while the phone still answers, and the folder goes last because the phone
  // serves its files from it.
  disconnect(*w);
  w.reset();
  sim.stop();
  std::filesystem::remove_all(root);
  return 0;
}
