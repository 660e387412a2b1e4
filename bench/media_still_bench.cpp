// Still pictures: a 12 MP HEIC made with heif-enc (with a 320 px embedded
// thumbnail) to its thumbnail JPEG and to a 2560 px main-image JPEG, timed
// beside heif-thumbnailer and heif-convert doing the same jobs in the same
// run, with the bytes each built-in path reads from the file.
//
//   media_still_bench [--runs N] [--keep DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/look_path.h"
#include "media/heicmain.h"

using namespace lumen;

namespace {

using steady = std::chrono::steady_clock;

double msSince(steady::time_point t0) { return std::chrono::duration<double, std::milli>(steady::now() - t0).count(); }

// Runs the command through the shell with its output hidden. Callers compare the result with 0
// only, as it is the raw status of std::system and not a plain exit code.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A file that can't be opened gives empty Bytes, not an error.
Bytes readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it returns the
// upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Stops at the first run that fails and returns -1, dropping the times already taken; a printed
// -1.0 ms therefore means failure.
template <typename F>
double timeMedian(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto t0 = steady::now();
    if (!f()) return -1;
    t.push_back(msSince(t0));
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string keep;
  for (int i = 1; i < argc; i++) {
    // The value is consumed by ++i. Text that is no number becomes 0 and is raised to 1, so there
    // is at least one run to take the median of.
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
  }
  // A missing tool ends the bench with exit code 0, so it counts as skipped and not as failed.
  for (const char* tool : {"convert", "heif-enc", "heif-convert", "heif-thumbnailer"}) {
    if (lookPath(tool).empty()) {
      std::printf("media_still_bench: %s not found; skipped\n", tool);
      return 0;
    }
  }
  std::string dir = keep;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumenbox-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so `tmpl` is usable as a path only
    // after this call.
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  std::string heic = dir + "/photo-12mp.heic";
  // With --keep, a HEIC from an earlier run is used again, which saves the slow encoding.
  if (!std::filesystem::exists(heic)) {
    std::printf("making a 4032x3024 HEIC with heif-enc ...\n");
    std::string png = dir + "/photo-12mp.png";
    if (run("convert -size 4032x3024 gradient:orange-navy -depth 8 \\( -size 4032x3024 xc:none -fill "
            "'rgb(20,200,60)' -draw 'circle 1300,1500 2000,1500' \\) -composite -attenuate 0.2 +noise Gaussian "
            "-depth 8 -type TrueColor PNG24:" + png) != 0 ||
        run("heif-enc -q 85 -t 320 -o " + heic + " " + png) != 0) {
      std::printf("media_still_bench: cannot make the fixture\n");
      return 1;
    }
  }
  // The file is in memory before the clock starts, so the thumbnail figure below holds no disk
  // time.
  Bytes file = readAll(heic);
  int64_t size = static_cast<int64_t>(file.size());
  std::printf("fixture: %s, %.1f MiB, 4032x3024, thumbnail 320 px; median of %d runs\n\n", heic.c_str(),
              size / 1048576.0, runs);

  // Embedded thumbnail: a 64 KiB head, one ranged read, the decode.
  constexpr size_t kHead = 64 << 10;
  int64_t thumbBytes = 0;
  size_t thumbJPEG = 0;
  double ours = timeMedian(runs, [&] {
    // Set afresh in each run, so the printed count is that of one run and not a sum. A file over
    // 64 KiB whose thumbnail takes one read of 20000 bytes gives 65536 + 20000 = 85536.
    thumbBytes = static_cast<int64_t>(std::min(kHead, file.size()));
    auto t = extractHEIFThumbnail(std::span<const uint8_t>(file).first(std::min(kHead, file.size())), size,
                                  [&](int64_t off, int64_t n) -> Result<Bytes> {
                                    thumbBytes += n;
                                    return Bytes(file.begin() + off, file.begin() + off + n);
                                  });
    if (!t) return false;
    auto jpeg = decodeHEIFThumbWithHEVC(t->Data, 320);
    thumbJPEG = jpeg ? jpeg->size() : 0;
    return bool(jpeg);
  });
  // The tool's time includes starting a shell and the process, reading the file and writing the
  // PNG.
  double tool = timeMedian(runs, [&] { return run("heif-thumbnailer -s 320 " + heic + " " + dir + "/t.png") == 0; });
  std::printf("embedded thumbnail (320 px):\n");
  std::printf("  built-in:          %8.1f ms  (reads %lld bytes of the file: 64 KiB head + the item; JPEG %zu bytes)\n",
              ours, static_cast<long long>(thumbBytes), thumbJPEG);
  std::printf("  heif-thumbnailer:  %8.1f ms  (reads the whole file, %lld bytes; writes PNG)\n\n", tool,
              static_cast<long long>(size));

  size_t mainJPEG = 0;
  // Unlike the thumbnail path, this one is given the file's path, so reading the file is part of
  // its time.
  ours = timeMedian(runs, [&] {
    auto jpeg = runBuiltinHEICOriginal(Context::background(), heic, dir, 2560);
    mainJPEG = jpeg ? jpeg->size() : 0;
    return bool(jpeg);
  });
  tool = timeMedian(runs, [&] { return run("heif-convert -q 82 " + heic + " " + dir + "/m.jpg") == 0; });
  std::printf("main image (2560 px):\n");
  std::printf("  built-in:          %8.1f ms  (reads the whole file, %lld bytes; JPEG %zu bytes)\n", ours,
              static_cast<long long>(size), mainJPEG);
  std::printf("  heif-convert:      %8.1f ms  (full 4032x3024 JPEG; it has no size option)\n", tool);

  // A directory given with --keep stays, with its fixture and the tools' output; only the
  // temporary one is deleted.
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
