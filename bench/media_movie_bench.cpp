// Posters of large videos from the phone. A 4K HEVC MOV made by ffmpeg
// (moov at the end) is grown to several sizes by extending its media data
// with a hole (every sample keeps its offset, the movie box moves to the
// end) and served by the simulated phone. For each size the poster is made
// as the program does it for a large video: the three pieces from the
// phone (VideoPosterParts), then the built-in HEVC poster over a sparse
// copy (decodeVideoParts). Prints the bytes the phone sent (its own count)
// and the time, the time of the poster over the local file alone, and
// `ffmpeg -frames:v 1` making a JPEG from the same local file.
//
//   media_movie_bench [--frames N] [--sizes-mib 300,1024,3500]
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
#include "media/converters.h"
#include "media/media_services.h"
#include "media/mp4parse.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "bench/bench_tools.h"
#include "sim_process.h"

using namespace lumen;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

namespace {

using namespace lumen::bench;

constexpr int64_t MiB = 1 << 20;

int64_t phoneBytesSent(const SimPhone& sim) {
  int64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    if (sim.events("afc.connect").size() == sim.events("afc.disconnect").size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& line : sim.events("afc.disconnect")) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("bytes_sent") && j["bytes_sent"].is_number_integer())
      total += j["bytes_sent"].get<int64_t>();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 10;
  std::vector<int64_t> sizesMiB = {300, 1024, 3500};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--frames") frames = std::atoi(argv[i + 1]);
    if (k == "--sizes-mib") {
      sizesMiB.clear();
      std::stringstream ss(argv[i + 1]);
      for (std::string part; std::getline(ss, part, ',');) sizesMiB.push_back(std::stoll(part));
    }
  }
  char tmpl[] = "/tmp/lumenbox-movie-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::path root(tmpl);
  std::filesystem::create_directories(root / "media/DCIM/100APPLE");
  std::string src = (root / "src.mov").string();
  auto t0 = steady::now();
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30", "-frames:v",
           std::to_string(frames), "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
           "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-f", "mov", src}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the 4K movie\n");
    return 1;
  }
  std::printf("4K HEVC MOV, %d frames, moov at the end: %s (made in %.1fs)\n", frames,
              humanBytes(static_cast<int64_t>(std::filesystem::file_size(src))).c_str(), since(t0));

  for (int64_t mib : sizesMiB) {
    std::string name = fmt::format("IMG_{:04}.MOV", mib);
    std::string local = (root / "media/DCIM/100APPLE" / name).string();
    if (!grow(src, local, mib * MiB)) {
      std::fprintf(stderr, "could not grow the movie to %lld MiB\n", static_cast<long long>(mib));
      continue;
    }
    SimOptions o;
    o.scenario = fmt::format(R"({{"phones": [{{"UDID": "00008110-001A2B3C4D5E6F70", "media_root": "{}",
                                 "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
                             (root / "media").string());
    SimPhone sim(std::move(o));
    setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
    setenv("HOME", sim.path("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
    setSystemPairRecordDir(sim.path("no-system-records"));
    resetBackendHooks();
    installProtocolHooks();
    installLibraryHooks();

    auto dev = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders(), systemClock(), mediaLayerServices());
    if (!dev) {
      std::fprintf(stderr, "open: %s\n", dev.error().text().c_str());
      return 1;
    }
    int64_t before = phoneBytesSent(sim);
    auto t = steady::now();
    auto parts = (*dev)->mainView()->VideoPosterParts(Context::background(), "/DCIM/100APPLE/" + name);
    double partsSec = since(t);
    std::string posterNote;
    double decodeSec = 0;
    int64_t partBytes = 0;
    if (parts)
      for (const auto& p : parts->parts) partBytes += static_cast<int64_t>(p.data.size());
    if (parts) {
      std::vector<filePiece> pieces;
      for (auto& p : parts->parts) pieces.push_back({p.off, std::move(p.data)});
      auto td = steady::now();
      auto jpeg = decodeVideoParts(parts->size, pieces, name, 768, [](const sampleReadFn& readAt, int64_t size, int px) {
        return hevcPosterFromReadAt(readAt, size, px);
      });
      decodeSec = since(td);
      posterNote = jpeg ? fmt::format("poster {}", humanBytes(static_cast<int64_t>(jpeg->size())))
                        : "no poster: " + jpeg.error().text();
    } else {
      posterNote = "no parts: " + parts.error().text();
    }
    (*dev)->Close();
    int64_t sent = phoneBytesSent(sim) - before;

    // The poster over the local file alone, and ffmpeg's first frame.
    auto tl = steady::now();
    auto f = fileReadSeeker::open(local);
    Result<Bytes> localPoster = f ? hevcPosterFromSeeker(f->get(), mib * MiB, 768) : Result<Bytes>(fail(f.error()));
    double localSec = since(tl);
    std::string ffOut = (root / "ff.jpg").string();
    auto tf = steady::now();
    int ffRc = run({"ffmpeg", "-v", "error", "-y", "-i", local, "-frames:v", "1", "-vf", "scale=768:-2", ffOut});
    double ffSec = since(tf);

    std::printf("%6lld MiB file: parts %.3fs + decode %.3fs = %.3fs; phone sent %lld bytes (%.3f MiB, file data "
                "%.3f MiB; goal <= 48 MiB of data); %s\n",
                static_cast<long long>(mib), partsSec, decodeSec, partsSec + decodeSec, static_cast<long long>(sent),
                static_cast<double>(sent) / MiB, static_cast<double>(partBytes) / MiB, posterNote.c_str());
    std::printf("%6s           local file: built-in poster %.3fs (%s); ffmpeg -frames:v 1 %.3fs (exit %d)\n", "",
                localSec, localPoster ? "ok" : localPoster.error().text().c_str(), ffSec, ffRc);
    std::filesystem::remove(local);
    setSystemPairRecordDir("");
  }
  std::filesystem::remove_all(root);
  return 0;
}
