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
#include "sim_process.h"

using namespace lumen;
using lumenbox::sim::SimOptions;
using lumenbox::sim::SimPhone;

namespace {

using steady = std::chrono::steady_clock;
constexpr int64_t MiB = 1 << 20;

double since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// The movie grown to `size` bytes with a hole in its media data.
bool grow(const std::string& src, const std::string& dst, int64_t size) {
  std::string f = readAll(src);
  auto boxes = splitBoxes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
  if (!boxes) return false;
  std::string head, moov;
  size_t pos = 0;
  int64_t mdatOff = -1;
  for (const auto& b : *boxes) {
    size_t end = static_cast<size_t>(b.payload.data() + b.payload.size() - reinterpret_cast<const uint8_t*>(f.data()));
    std::string whole = f.substr(pos, end - pos);
    if (b.typ == "moov") {
      moov = whole;
    } else {
      if (b.typ == "mdat") mdatOff = static_cast<int64_t>(head.size());
      head += whole;
    }
    pos = end;
  }
  if (mdatOff < 0 || moov.empty()) return false;
  int64_t mdatLen = size - static_cast<int64_t>(moov.size()) - mdatOff;
  if (mdatLen > 0xFFFFFFFFll) return false;
  head.replace(static_cast<size_t>(mdatOff), 4, be32(static_cast<uint32_t>(mdatLen)));
  { std::ofstream(dst, std::ios::binary) << head; }
  std::filesystem::resize_file(dst, static_cast<uintmax_t>(size - static_cast<int64_t>(moov.size())));
  std::ofstream(dst, std::ios::binary | std::ios::app) << moov;
  return true;
}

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
  installMediaServices();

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
    deviceFinders() = defaultTargetFinders();

    auto dev = openAFCDevice("", afcSessionMode::normal);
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
