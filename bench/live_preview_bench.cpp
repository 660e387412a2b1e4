// Frames per second of the live motion-JPEG preview on a 1080p HEVC movie
// (see live_preview.cmake). Prints, never fails on timing.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "frame/backend_hooks.h"
#include "frame/debuglog.h"
#include "library/device_afc.h"
#include "media/hevc_poster.h"
#include "media/live_preview.h"
#include "media/mp4parse.h"
#include "protocol/pair_record.h"
#include "protocol/protocol_hooks.h"
#include "service/http_server.h"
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

constexpr const char* kUDID = "00008110-001A2B3C4D5E6F70";
// The server is built with this token and the preview URL repeats it as its t parameter, so both
// uses have to name the same constant.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Reads the first three fields of /proc/loadavg, the averages over 1, 5 and 15 minutes. main
// prints them before and after the run, so figures taken on a busy machine can be recognised.
// Without that file the three stay empty.
std::string loadAverage() {
  std::string s = readAll("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {} on {} processors", a, b, c, std::thread::hardware_concurrency());
}

// Decoding every sample of the movie and encoding every picture as the
// preview does, with no pacing: what the machine can sustain.
void pipelineCapacity(const std::string& path, const livePreviewTuning& tune) {
  // A movie that cannot be opened or parsed only costs the capacity lines: main goes on to the
  // route either way.
  auto file = fileReadSeeker::open(path);
  if (!file) return;
  auto track = parseHEVCTrack(**file, *(*file)->size());
  if (!track) {
    std::fprintf(stderr, "parse: %s\n", track.error().text().c_str());
    return;
  }
  // Samples in a movie file hold length-prefixed NAL units and leave the parameter sets to the
  // track header, so the decoder needs both from the track before its first sample.
  hevcParamSets params;
  params.nalLenSize = track->nalLenSize;
  params.paramNals = track->paramNals;
  // Two passes over the same samples, each with a new decoder, because the first one has been
  // flushed. The difference is the cost of scaling and JPEG: 300 pictures in 2.0 s and then in 5.0
  // s mean 150 and 60 fps, so 10 ms a picture for the encoding.
  for (bool encode : {false, true}) {
    hevcDecoder dec(params, tune.threads);
    if (!dec.init()) return;
    int pictures = 0;
    int64_t jpegBytes = 0;
    auto handle = [&](std::vector<hevcPicturePtr> pics) {
      for (auto& p : pics) {
        pictures++;
        if (encode) {
          // A picture that fails to encode is still counted but adds no bytes, which lowers the
          // printed KB a frame.
          if (auto j = pictureToJPEGSize(*p, track->rotation, tune.maxPx)) jpegBytes += int64_t(j->size());
        }
        // Released in both passes and also after a failed encode, so no picture is held while the
        // next sample is fed.
        p->release();
      }
    };
    auto t = steady::now();
    for (const auto& s : track->samples) {
      // Reading is part of the timed loop. A failed read ends the pass early, and the figures then
      // cover the pictures decoded so far.
      auto bytes = readAtSeeker(**file, s.offset, s.size);
      if (!bytes) break;
      handle(dec.feedSample(*bytes));
    }
    // The decoder can hold pictures back for reordering. Without the flush the last ones would be
    // missing from both the count and the time, which is why the clock is read afterwards.
    handle(dec.flush());
    double sec = since(t);
    if (encode) {
      std::printf("capacity, decode + scale + JPEG (long side %dpx): %d pictures in %.2fs = %.0f fps, %.0f KB a frame\n",
                  tune.maxPx, pictures, sec, pictures / sec, pictures ? double(jpegBytes) / pictures / 1e3 : 0.0);
    } else {
      // The temporary string lives until the end of the whole printf statement, so its c_str()
      // stays valid for the call.
      std::printf("capacity, decode only (%s decoder threads):   %d pictures in %.2fs = %.0f fps\n",
                  tune.threads == 0 ? "one per processor" : std::to_string(tune.threads).c_str(), pictures, sec,
                  pictures / sec);
    }
  }
}

// Opens the AFC session, starts a worker and puts the device into the worker's holder by a call
// that runs on the worker. Returns null if the opening or that call fails.
std::shared_ptr<deviceWorker> connectWorker() {
  auto dev = openAFCDevice("", afcSessionMode::normal, defaultTargetFinders());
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

// A duration as the log writes it ("9.97s", "850ms", "1m2.5s") in seconds.
double parseSeconds(const std::string& d) {
  std::smatch m;
  double total = 0;
  std::string rest = d;
  // "ms" has to come before "m": the first alternative that fits wins, and "850ms" would otherwise
  // read as 850 minutes. The anchor lets only text that starts with a number and unit count, so
  // "?" gives 0.
  static const std::regex part(R"(^([0-9.]+)(h|ms|m|s))");
  while (std::regex_search(rest, m, part)) {
    double v = std::stod(m[1]);
    std::string unit = m[2];
    // "1m2.5s" adds 60, then 2.5, for 62.5. The last branch is milliseconds: "850ms" gives 0.85.
    total += unit == "h" ? v * 3600 : unit == "m" ? v * 60 : unit == "s" ? v : v / 1000;
    // The match points into rest, so the number and the unit are copied out before rest is
    // replaced.
    rest = m.suffix();
  }
  return total;
}

}  // namespace

// Makes a movie, measures how fast this machine decodes and encodes it unpaced, then streams the
// same file through phone, worker and HTTP server. The first figure is the ceiling to hold the
// second against.
int main(int argc, char** argv) {
  int seconds = 10, rate = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    // Text that is not a number gives 0 from atoi and is raised to 1, so the movie has at least
    // one frame. The defaults make 10 * 30 = 300 frames.
    if (k == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--rate") rate = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* tmpEnv = std::getenv("TMPDIR");
  // mkdtemp writes the final name over the X characters, so the path is built from the string only
  // after the call.
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/lumenbox-preview-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path root(tmpl);
  auto roll = root / "media/DCIM/100APPLE";
  std::filesystem::create_directories(roll);
  const std::string movie = (roll / "IMG_0001.MOV").string();
  std::printf("load before: %s\n", loadAverage().c_str());
  auto made = steady::now();
  // A missing ffmpeg ends here too, since run then returns 127. No faststart is asked for, so the
  // movie box lands behind the media data and a reader has to fetch it from the end.
  if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc2=size=1920x1080:rate={}", rate),
           "-frames:v", std::to_string(seconds * rate), "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
           "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-f", "mov", movie}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the movie\n");
    return 1;
  }
  std::printf("movie: 1920x1080 HEVC 8-bit, %d fps, %d s, %.1f MB (made in %.1fs)\n", rate, seconds,
              double(std::filesystem::file_size(movie)) / 1e6, since(made));

  const livePreviewTuning& tune = livePreviewSettings();
  pipelineCapacity(movie, tune);

  // The real route: the phone's file read through the simulated phone,
  // decoded, paced and sent over HTTP, read by ffmpeg's motion-JPEG demuxer.
  SimOptions o;
  o.scenario = fmt::format(R"({{"phones": [{{"UDID": "{}", "media_root": "{}",
       "shaping": {{"bandwidth": 35000000, "latency_ms": 1}},
       "paired": {{"pair_record_out": "pr.plist"}}}}]}})",
                           kUDID, (root / "media").string());
  SimPhone sim(std::move(o));
  // The environment has to point at the simulated phone before connectWorker opens the device.
  setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxAddress().c_str(), 1);
  setenv("HOME", sim.path("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sim.path("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sim.path("home/.cache").c_str(), 1);
  setenv("DROVELIN_SETTINGS", (root / "settings.json").c_str(), 1);
  setSystemPairRecordDir(sim.path("no-system-records"));
  resetBackendHooks();
  installProtocolHooks();
  installLibraryHooks();
  std::printf("simulated phone: 35 MB/s, 1 ms latency (USB 2 shape)\n");

  auto w = connectWorker();
  if (!w) return 1;
  // The route's own timings reach this program only through the debug log, so logging has to start
  // before the request is made.
  const std::string log = (root / "debug.log").string();
  (void)StartDebugLog(log);
  {
    auto server = std::make_shared<Server>(kToken, w, Filter{}, Settings{});
    buildRoutes(*server);
    MediaFile f;
    f.ID = f.DevPath = "/DCIM/100APPLE/IMG_0001.MOV";
    f.Name = "IMG_0001.MOV";
    f.Size = int64_t(std::filesystem::file_size(movie));
    f.Kind = kindVideo;
    {
      // No listing is run here. The movie is entered by hand in both the map and the order list,
      // under the server's lock, so that the id in the URL can be found.
      std::unique_lock l(server->mu);
      server->listing.byID[f.ID] = f;
      server->listing.byIDOrder.push_back(f.ID);
    }
    httpServer http(httpApp{[server](std::string_view m, std::string_view p) { return server->router().bodyLimitFor(m, p); },
                            [server](Request& req, ResponseWriter& rw) { server->serveHTTP(req, rw); }});
    // Port 0 lets the system pick a free port, so the URL can be built only after listen has
    // succeeded.
    if (!http.listen("127.0.0.1", 0)) return 1;
    std::jthread serving([&] { (void)http.serve(); });
    std::string url = fmt::format("http://{}/api/video-preview?id={}&t={}", http.address(), f.ID, kToken);
    auto t = steady::now();
    int rc = run({"ffmpeg", "-v", "error", "-f", "mpjpeg", "-i", url, "-f", "null", "-"});
    double sec = since(t);
    // serve blocks on its own thread until the server is closed, so joining before this would wait
    // forever.
    http.close();
    serving.join();

    std::string text = readAll(log);
    std::smatch m;
    long frames = 0, pictures = 0, gaps = 0;
    // The "?" values stay when the log lacks the expected lines. They parse as 0 seconds, and the
    // rate is then printed as 0.0 instead of being divided by zero.
    std::string streamed = "?", maxGap = "?", shares, startup = "?";
    if (std::regex_search(text, m, std::regex(R"(clock anchored at content \S+ \(startup (\S+)\))"))) startup = m[1];
    // The pattern follows the wording of the log line; if that wording changes, the figures fall
    // back to their defaults without an error. "frames 290 of 300 pictures, gaps>1.5x 2, max gap
    // 80ms," gives 290, 300, 2 and "80ms".
    if (std::regex_search(text, m,
                          std::regex(R"(done in (\S+) \(content \S+\) — (read .*\)), frames (\d+) of (\d+) pictures, gaps>1\.5x (\d+), max gap (\S+),)"))) {
      streamed = m[1];
      shares = m[2];
      frames = std::stol(m[3]);
      pictures = std::stol(m[4]);
      gaps = std::stol(m[5]);
      maxGap = m[6];
    }
    double streamedSec = parseSeconds(streamed);
    std::printf("route, GET /api/video-preview read by ffmpeg -f mpjpeg (exit %d), target %d fps:\n", rc, tune.fps);
    // The rate counts from the first frame: start-up (the movie box, the
    // first reads and decodes) is printed on its own line.
    double playing = streamedSec - parseSeconds(startup);
    // With 290 frames, a stream of 10.2 s and a start-up of 0.5 s, the playing time is 9.7 s and
    // the rate 29.9 fps.
    std::printf("  %ld frames of %ld pictures in %.2fs from the first frame = %.1f fps (goal >= 30; source %d fps)\n",
                frames, pictures, playing, playing > 0 ? frames / playing : 0.0, rate);
    std::printf("  first frame after %s, whole stream %s; the client's whole run %.2fs (ffmpeg start and probe included)\n",
                startup.c_str(), streamed.c_str(), sec);
    std::printf("  time shares: %s; gaps > 1.5 frames: %ld, longest %s\n", shares.c_str(), gaps, maxGap.c_str());
  }
  StopDebugLog();
  std::printf("load after: %s\n", loadAverage().c_str());
  (void)callVoid(*w, [](deviceHolder& h) -> Result<> {
    // The device is closed on the worker that holds it, while the worker and the phone still run;
    // both are stopped afterwards, and the phone's files are removed last.
    if (auto d = h.device()) d->Close();
    h.setDevice(nullptr);
    return ok();
  });
  w->stop();
  w.reset();
  sim.stop();
  std::filesystem::remove_all(root);
  return 0;
}
