// AFC throughput against the simulated phone: MB/s reading one large file
// with 1 MiB and 4 MiB chunks on an unshaped link and on a link shaped to
// 40 MB/s with 1 ms latency, and the time to stat 20,000 names with
// pipelines of 1, 24 and 96 requests per write at 1 ms latency.
//
//   afc_bench [--size-mb N] [--names N]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "afc_sim_support.h"
#include "protocol/afc.h"

using namespace lumen;
using namespace lumen::testing;

namespace {

using steady = std::chrono::steady_clock;

double secondsSince(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// Writes a file of `mb` MiB of non-repeating bytes.
void makeFile(const std::string& path, size_t mb) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> block(1 << 20);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < mb; i++) {
    for (size_t k = 0; k < block.size(); k += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + k, &x, 8);
    }
    if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
  }
  ::close(fd);
}

struct readFigure {
  double mbps = 0;
  uint64_t bytes = 0;
  std::string err;
};

// One whole-file read as a download does it: open, stream to the end, close.
readFigure readOnce(afcClient& c, const std::string& path, int64_t chunk, uint64_t expectBytes) {
  readFigure f;
  auto h = c.fileOpen(path);
  if (!h) return {0, 0, h.error().text()};
  auto t0 = steady::now();
  auto r = c.streamFile(*h, chunk, [&](std::span<const uint8_t> b) -> Result<> {
    f.bytes += b.size();
    return ok();
  });
  double s = secondsSince(t0);
  c.fileClose(*h);
  if (!r) f.err = r.error().text();
  if (r && f.bytes != expectBytes) f.err = fmt::format("read {} bytes, the file has {}", f.bytes, expectBytes);
  f.mbps = double(f.bytes) / 1e6 / s;
  return f;
}

void printRead(const char* link, const char* how, int64_t chunk, const readFigure& f, double linkMBps) {
  std::printf("  %-10s %-22s chunk %2lld MiB: %8.1f MB/s", link, how, static_cast<long long>(chunk >> 20), f.mbps);
  if (linkMBps > 0) std::printf("  (%5.1f%% of %.0f MB/s)", 100.0 * f.mbps / linkMBps, linkMBps);
  if (!f.err.empty()) std::printf("  ERROR: %s", f.err.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMB = 200;
  size_t names = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mb")) sizeMB = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--names")) names = std::stoul(argv[i + 1]);
  }

  auto sim = startSim();
  const std::string media = sim->path("media");
  makeFile(media + "/big.mov", sizeMB);
  std::filesystem::create_directories(media + "/DCIM/100APPLE");
  std::vector<std::string> paths;
  for (size_t i = 0; i < names; i++) {
    auto rel = fmt::format("DCIM/100APPLE/IMG_{:05}.HEIC", i);
    int fd = ::open((media + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::close(fd);
    paths.push_back("/" + rel);
  }

  auto c = simAFC();
  if (!c) {
    std::fprintf(stderr, "cannot open AFC: %s\n", c.error().text().c_str());
    return 1;
  }
  afcClient& afc = **c;

  std::printf("AFC read of one %zu MiB file\n", sizeMB);
  struct shaping {
    const char* name;
    nlohmann::json spec;
    double mbps;
  };
  const shaping links[] = {
      {"unshaped", {{"bandwidth", 0}, {"latency_ms", 0}}, 0},
      {"40MB/s+1ms", {{"bandwidth", 40000000}, {"latency_ms", 1}}, 40},
  };
  for (auto& l : links) {
    simControl(*sim, {{"cmd", "set_shaping"}, {"udid", kSimUDID}, {"shaping", l.spec}});
    for (int64_t chunk : {int64_t(1) << 20, int64_t(4) << 20}) {
      afc.setYield(nullptr);
      printRead(l.name, "pipelined (2 in flight)", chunk, readOnce(afc, "/big.mov", chunk, uint64_t(sizeMB) << 20), l.mbps);
      // With a yield hook the reads go one at a time, as on the bulk plane.
      afc.setYield([] {});
      printRead(l.name, "one at a time + yield", chunk, readOnce(afc, "/big.mov", chunk, uint64_t(sizeMB) << 20), l.mbps);
    }
  }
  afc.setYield(nullptr);

  std::printf("\nGetFileInfo of %zu names at 1 ms latency\n", names);
  simControl(*sim, {{"cmd", "set_shaping"}, {"udid", kSimUDID}, {"shaping", {{"bandwidth", 0}, {"latency_ms", 1}}}});
  double base = 0;
  for (int p : {1, 24, 96}) {
    auto t0 = steady::now();
    auto r = afc.statMany(paths, p);
    double s = secondsSince(t0);
    if (p == 1) base = s;
    std::printf("  pipeline %2d: %7.2f s  (%8.0f stats/s)", p, s, double(names) / s);
    if (p > 1 && base > 0) std::printf("  %5.1fx faster than one at a time", base / s);
    if (!r) std::printf("  ERROR: %s", r.error().text().c_str());
    std::printf("\n");
  }
  return 0;
}
