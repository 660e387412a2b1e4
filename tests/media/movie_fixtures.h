// Movie fixtures made by ffmpeg (and exiftool) at test time, and the
// independent tools as oracles. Fixtures are made once into a folder of the
// build tree ("media-fixtures" beside the test binary's working folder) and
// shared by every test process; each is written under a temporary name and
// renamed, so parallel test processes never see half a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace lumen::testing {

struct toolRun {
  int status = -1;  // exit status, -1 when it could not run
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] from the PATH without a shell, capturing both outputs.
inline toolRun runTool(const std::vector<std::string>& argv) {
  auto r = runProcess(argv);
  return {r.status, std::move(r.out), std::move(r.err)};
}

inline std::string fixtureDir() {
  auto dir = std::filesystem::current_path() / "media-fixtures";
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The fixture `name`, made by `make(tmpPath)` when it does not exist yet.
template <typename Make>
std::string fixture(const std::string& name, Make make) {
  std::string path = fixtureDir() + "/" + name;
  if (std::filesystem::exists(path)) return path;
  std::string ext = std::filesystem::path(name).extension().string();
  std::string tmp = fixtureDir() + "/.tmp-" + std::to_string(::getpid()) + "-" + name;
  if (!make(tmp)) {
    std::filesystem::remove(tmp);
    ADD_FAILURE() << "could not make fixture " << name;
    return path;
  }
  std::filesystem::rename(tmp, path);
  return path;
}

inline bool ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runTool(argv);
  if (r.status != 0) ADD_FAILURE() << "ffmpeg failed: " << r.err;
  return r.status == 0;
}

// How a movie fixture is encoded.
struct movieRecipe {
  std::string codec = "libx265";  // or libx264
  std::string tag = "hvc1";       // sample entry type for HEVC
  bool faststart = false;         // moov at the front
  bool audioFirst = false;        // an audio track before the video
  bool tenBit = false;
  int rotation = 0;               // clockwise degrees, written by exiftool
  int frames = 12;
  std::string size = "160x96";
};

// A movie named `name` (its extension picks MP4 or MOV).
inline std::string movieFixture(const std::string& name, const movieRecipe& s) {
  return fixture(name, [&](const std::string& tmp) {
    std::vector<std::string> a;
    if (s.audioFirst) a = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
    a.insert(a.end(), {"-f", "lavfi", "-i", "testsrc=size=" + s.size + ":rate=24"});
    if (s.audioFirst) a.insert(a.end(), {"-map", "0:a", "-map", "1:v", "-c:a", "aac"});
    // With a second input, a frame count alone never ends the run: cut by time.
    if (s.audioFirst)
      a.insert(a.end(), {"-t", fmt::format("{:.3f}", s.frames / 24.0), "-c:v", s.codec});
    else
      a.insert(a.end(), {"-frames:v", std::to_string(s.frames), "-c:v", s.codec});
    if (s.codec == "libx265") a.insert(a.end(), {"-x265-params", "log-level=error", "-tag:v", s.tag});
    a.insert(a.end(), {"-pix_fmt", s.tenBit ? "yuv420p10le" : "yuv420p"});
    if (s.faststart) a.insert(a.end(), {"-movflags", "+faststart"});
    std::string ext = std::filesystem::path(name).extension().string();
    a.insert(a.end(), {"-f", ext == ".mov" ? "mov" : "mp4", tmp});
    if (!ffmpeg(a)) return false;
    if (s.rotation != 0) {
      auto r = runTool({"exiftool", "-q", "-overwrite_original", "-Rotation=" + std::to_string(s.rotation), tmp});
      if (r.status != 0) {
        ADD_FAILURE() << "exiftool failed: " << r.err;
        return false;
      }
    }
    return true;
  });
}

inline std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One video packet as ffprobe sees it, in decoding order.
struct probePacket {
  int64_t pos = -1, size = -1, duration = -1;
};

inline std::vector<probePacket> probeVideoPackets(const std::string& path) {
  auto r = runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                    "packet=pos,size,duration", "-of", "compact=p=0", path});
  std::vector<probePacket> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    probePacket p;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (v == "N/A") continue;
      if (k == "pos") p.pos = std::stoll(v);
      if (k == "size") p.size = std::stoll(v);
      if (k == "duration") p.duration = std::stoll(v);
    }
    out.push_back(p);
  }
  return out;
}

// The frame checksums of the first video stream, without the header lines.
inline std::string frameMD5(const std::string& path) {
  auto r = runTool({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"});
  std::string out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out += line + "\n";
  return out;
}

// What ffprobe complains about when it reads every packet of a file.
inline std::string probeErrors(const std::string& path) {
  auto r = runTool({"ffprobe", "-v", "error", "-show_packets", "-show_streams", path});
  return r.status == 0 ? r.err : "ffprobe exit " + std::to_string(r.status) + ": " + r.err;
}

}  // namespace lumen::testing
