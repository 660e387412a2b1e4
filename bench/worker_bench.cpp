// The device worker against the simulated phone shaped like USB 2 (40 MB/s,
// 1 ms per reply). Prints:
//   - the latency (median, 99th percentile) of small metadata requests (one
//     stat of a file on the front lane) while a large download runs on the
//     bulk plane at "user waiting", and while revives run back to back;
//   - the download's throughput alone and beside a stream of thumbnail-sized
//     reads at the "photo" priority.
// Goals: metadata p99 within 100 ms during the download; the download keeps
// 90% of its solo throughput beside the thumbnails. Nothing fails on timing.
//
//   worker_bench [--mb N (1024)] [--probe-ms N (20)] [--log PATH]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "library/device_afc.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "sim_process.h"
#include "worker/worker.h"

using namespace lumen;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

namespace {

using steady = std::chrono::steady_clock;
constexpr const char* kUDID = "00008110-00BE0C4B5E6F7081";
constexpr int kThumbFiles = 64;
constexpr size_t kThumbBytes = 16 * 1024;
constexpr const char* kBig = "/DCIM/100APPLE/IMG_0001.MOV";

double msOf(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct latency {
  double median = 0, p99 = 0, max = 0;
  size_t n = 0;
  int failed = 0;
};

latency summarise(std::vector<double> v, int failed) {
  latency l;
  l.failed = failed;
  l.n = v.size();
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  l.median = v[v.size() / 2];
  l.p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  l.max = v.back();
  return l;
}

// Small metadata requests, one every `every`, until `stop`.
latency probeMetadata(deviceWorker& w, const std::atomic<bool>& stop, std::chrono::milliseconds every) {
  std::vector<double> v;
  int failed = 0;
  workerDevice wd(w.shared());
  while (!stop) {
    auto t0 = steady::now();
    auto r = wd.DirStamp(Context::background(), "/DCIM/100APPLE/IMG_0002.JPG");
    if (r) {
      v.push_back(msOf(steady::now() - t0));
    } else {
      ++failed;
    }
    std::this_thread::sleep_for(every);
  }
  return summarise(std::move(v), failed);
}

// One thumbnail-sized read at "photo", as the thumbnail cache makes them.
Result<size_t> readThumb(deviceWorker& w, int i) {
  return callBulk<size_t>(Context::background(), w, bulkPriority::photo, true, [i](deviceHolder& h) -> Result<size_t> {
    auto dev = h.device();
    if (!dev) return fail(errSessionDown());
    size_t n = 0;
    TRY(dev->Download(Context::background(), fmt::format("/DCIM/100APPLE/IMG_{:04}.JPG", 2 + i % kThumbFiles),
                      [&](std::span<const uint8_t> d) -> Result<> {
                        n += d.size();
                        return ok();
                      }));
    return n;
  });
}

struct download {
  double seconds = 0;
  double mbps = 0;
  std::string err;
};

download runDownload(deviceWorker& w, int64_t bytes, std::atomic<bool>* started = nullptr) {
  workerDevice wd(w.shared());
  int64_t got = 0;
  auto t0 = steady::now();
  auto r = wd.Download(Context::background(), kBig, [&](std::span<const uint8_t> d) -> Result<> {
    got += static_cast<int64_t>(d.size());
    if (started) *started = true;
    return ok();
  });
  download out;
  out.seconds = std::chrono::duration<double>(steady::now() - t0).count();
  out.mbps = static_cast<double>(got) / 1e6 / out.seconds;
  if (!r) out.err = r.error().text();
  if (got != bytes) out.err += fmt::format(" (got {} of {} bytes)", got, bytes);
  return out;
}

void printLatency(const char* what, const latency& l) {
  fmt::print("{:<44} median {:7.2f} ms   p99 {:7.2f} ms   max {:7.2f} ms   ({} requests, {} failed)\n", what,
             l.median, l.p99, l.max, l.n, l.failed);
}

}  // namespace

int main(int argc, char** argv) {
  long mb = 1024;
  int probeMs = 20;
  std::string logPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mb")) mb = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--probe-ms")) probeMs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--log")) logPath = argv[i + 1];
  }
  if (!logPath.empty()) {
    if (auto r = StartDebugLog(logPath); !r) std::fprintf(stderr, "cannot open the log: %s\n", r.error().text().c_str());
  }
  if (mb < 1) mb = 1;
  const int64_t bigBytes = static_cast<int64_t>(mb) << 20;

  SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "DeviceName": "Bench", "media_root": "media",
                               "shaping": "usb2", "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
                           kUDID);
  std::mt19937 rng(1);
  for (int i = 0; i < kThumbFiles; ++i) {
    std::string data(kThumbBytes, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xff);
    o.files.emplace_back(fmt::format("media/DCIM/100APPLE/IMG_{:04}.JPG", 2 + i), data);
  }
  o.files.emplace_back("media/DCIM/100APPLE/IMG_0001.MOV", "");
  SimPhone sim(std::move(o));
  // The large file is sparse: its size costs no disk.
  {
    int fd = ::open(sim.path("media/DCIM/100APPLE/IMG_0001.MOV").c_str(), O_WRONLY);
    if (fd < 0 || ::ftruncate(fd, bigBytes) != 0) {
      std::fprintf(stderr, "cannot size the large file\n");
      return 1;
    }
    ::close(fd);
  }
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
  setSystemPairRecordDir(sim.path("no-system-records"));
  resetBackendHooks();
  installProtocolHooks();
  installLibraryHooks();

  auto opened = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders());
  if (!opened) {
    std::fprintf(stderr, "cannot open the simulated phone: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto w = startWorker();
  std::shared_ptr<Device> first = *opened;
  (void)callVoid(*w, [&](deviceHolder& h) -> Result<> {
    h.setDevice(first);
    h.revive = []() -> Result<std::shared_ptr<Device>> {
      auto d = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders());
      if (!d) return fail(d.error());
      return std::shared_ptr<Device>(*d);
    };
    return ok();
  });
  fmt::print("worker_bench: simulated phone shaped like USB 2 (40 MB/s, 1 ms per reply), download of {} MiB\n", mb);

  // Idle metadata latency, for reference.
  {
    std::atomic<bool> stop{false};
    std::jthread timer([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      stop = true;
    });
    printLatency("metadata, idle", probeMetadata(*w, stop, std::chrono::milliseconds(probeMs)));
  }

  // 1. The download alone.
  download solo = runDownload(*w, bigBytes);

  // 2. The download with metadata requests beside it.
  download withMeta;
  latency metaDuring;
  {
    std::atomic<bool> stop{false};
    std::jthread probe([&] { metaDuring = probeMetadata(*w, stop, std::chrono::milliseconds(probeMs)); });
    withMeta = runDownload(*w, bigBytes);
    stop = true;
  }
  printLatency("metadata, during the download", metaDuring);

  // 3. The download beside a stream of thumbnail-sized reads (four readers,
  // from the download's first chunk on: a read already running when the
  // download arrives would take the download in at its chunk boundary).
  download withThumbs;
  std::atomic<int> thumbs{0}, thumbFails{0};
  std::vector<double> thumbWait;
  {
    std::atomic<bool> stop{false}, started{false};
    std::mutex mu;
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&, r] {
        while (!started && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = r; !stop; i += 4) {
          auto t0 = steady::now();
          auto got = readThumb(*w, i);
          if (got && *got == kThumbBytes) {
            ++thumbs;
            std::lock_guard lk(mu);
            thumbWait.push_back(msOf(steady::now() - t0));
          } else {
            ++thumbFails;
          }
        }
      });
    }
    withThumbs = runDownload(*w, bigBytes, &started);
    stop = true;
  }
  // The solo figure is the better of a run before and one after, so the
  // order of the runs does not weigh on the comparison.
  download soloAgain = runDownload(*w, bigBytes);
  if (soloAgain.err.empty() && soloAgain.mbps > solo.mbps) solo = soloAgain;
  latency thumbLat = summarise(thumbWait, thumbFails);

  // 4. Metadata while revives run back to back.
  latency metaRevive;
  int revives = 0;
  {
    std::atomic<bool> stop{false};
    std::jthread probe([&] { metaRevive = probeMetadata(*w, stop, std::chrono::milliseconds(probeMs)); });
    auto until = steady::now() + std::chrono::seconds(5);
    while (steady::now() < until) {
      if (reviveViaMetadata(*w)) ++revives;
    }
    stop = true;
  }
  printLatency(fmt::format("metadata, during revives ({} in 5 s)", revives).c_str(), metaRevive);

  auto line = [](const char* what, const download& d) {
    fmt::print("{:<44} {:8.2f} MB/s   {:6.2f} s{}\n", what, d.mbps, d.seconds, d.err.empty() ? "" : "   error: " + d.err);
  };
  line("download alone (better of two runs)", solo);
  line("download beside metadata requests", withMeta);
  line("download beside thumbnail-sized reads", withThumbs);
  fmt::print("{:<44} {} reads of {} KiB; latency median {:.1f} ms, p99 {:.1f} ms, {} failed\n",
             "thumbnail-sized reads during the download", thumbs.load(), kThumbBytes / 1024, thumbLat.median,
             thumbLat.p99, thumbLat.failed);
  if (solo.mbps > 0) {
    fmt::print("{:<44} {:.1f} % (goal: at least 90 %)\n", "throughput kept beside the thumbnails",
               100.0 * withThumbs.mbps / solo.mbps);
  }
  fmt::print("{:<44} {:.2f} ms (goal: at most 100 ms)\n", "metadata p99 during the download", metaDuring.p99);

  w->stop();
  w.reset();
  setSystemPairRecordDir("");
  return 0;
}
