// Image converters (see converters.h).
#include "media/converters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "frame/look_path.h"
#include "media/child_process.h"
#include "media/file_io.h"
#include "media/heicmain.h"
#include "media/image_codecs.h"
#include "media/picture_ops.h"

namespace lumen {

namespace {

// Turns image bytes or the pieces of a video into picture bytes by writing them to a temporary
// folder and trying decoders in turn until one gives a picture that is not blank.
// decodeWithSystemTool and decodeVideoParts prepare the input file and hand it to
// decodeWithDecoders, which runs each decoder through runImageDecoder under its own deadline.
// decodePNGAtHeight stands apart and chooses between sips and the in-process encoder itself. The
// decoders of one run share a folder, so the tempFolder object has to outlive the run; results are
// returned as bytes in memory and survive its removal.
constexpr auto kToolLimit = std::chrono::seconds(10);
constexpr int kBuiltinDefaultPx = 768;
constexpr int kBuiltinJPEGQuality = 82;

bool onPath(const char* tool) { return !lookPath(tool).empty(); }

// The result of unlink is ignored because a missing file is the normal case. What counts is that a
// leftover from an earlier run cannot be taken for this run's output.
void removeStale(const std::string& path) { ::unlink(path.c_str()); }

// The output file of a tool, when it is there and not empty.
std::optional<Bytes> readOutput(const std::string& path) {
  // A failed read and an empty file both give nullopt: a tool can exit with status 0 and still
  // write nothing, and the callers turn that into their own error.
  auto data = readWholeFile(path);
  if (!data || data->empty()) return std::nullopt;
  return std::move(*data);
}

Error toolFailed(const char* tool, const toolRun& run) {
  // The tool's output can be up to 1 MiB, so only its trimmed first line goes into the error.
  return errorf("{} failed: {} ({})", tool, run.err, trimForLog(run.output));
}

bool startsWith(std::span<const uint8_t> d, std::string_view sig) {
  // The size test comes first so that memcmp never reads past a short input.
  return d.size() >= sig.size() && std::memcmp(d.data(), sig.data(), sig.size()) == 0;
}

const std::string_view kPNGSignature("\x89PNG\r\n\x1A\n", 8);

}  // namespace

bool hasSystemVideoDecoder() { return onPath("sips") || onPath("qlmanage"); }

std::vector<imageDecoder> systemImageDecoders() {
  std::vector<imageDecoder> list;
  // List order is the order of trial: decodeWithDecoders stops at the first usable result.
  if (onPath("qlmanage")) list.push_back({"qlmanage", runQlmanageForThumb});
  if (onPath("sips")) list.push_back({"sips", runSips});
  list.push_back({"builtin-image", runBuiltinImage});
  // HEIF stills deeper than 8 bits, which the built-in HEVC path leaves to
  // the system's tools (builtin-image reads no HEIF at all).
  list.push_back({"builtin-heif-deep", runHEIFDeep});
  return list;
}

Result<Bytes> runImageDecoder(const std::string& /*label*/, const imageDecodeFn& run, const std::string& input,
                              const std::string& folder, int px, Duration limit) {
  // The limit is per decoder, not per list: four decoders with a limit of 10 seconds can take
  // about 40 seconds together.
  Context ctx = Context::withTimeout(Context::background(), limit);
  auto out = run(ctx, input, folder, px);
  ctx.cancel();
  return out;
}

Result<Bytes> runBuiltinImage(const Context& ctx, const std::string& input, const std::string& /*folder*/, int px) {
  // The context is looked at once, before the work starts; a decode already under way is not
  // stopped by the deadline.
  if (ctx.done()) return fail(ctx.err());
  auto data = TRY(readWholeFile(input));
  auto img = TRY(decodeBounded(data));
  // A px below 1 means the default long side of 768.
  return encodeJPEG(downscale(flatten(img), px < 1 ? kBuiltinDefaultPx : px), kBuiltinJPEGQuality);
}

Result<Bytes> runSips(const Context& ctx, const std::string& input, const std::string& folder, int px) {
  std::string out = folder + "/via-sips.jpg";
  removeStale(out);
  auto run = runTool(ctx, {"sips", "-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", std::to_string(px),
                           input, "--out", out});
  if (run.err) return fail(toolFailed("sips", run));
  if (auto data = readOutput(out)) return std::move(*data);
  return fail(newError("sips finished but produced nothing"));
}

Result<qlOutput> qlmanageThumbnail(const Context& ctx, const std::string& input, const std::string& folder, int px) {
  std::string dir = folder + "/ql";
  // EEXIST is accepted so that a folder left by an earlier call does not stop this one.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(errorf("mkdir {}: {}", dir, errnoText(errno)));
  auto run = runTool(ctx, {"qlmanage", "-t", "-s", std::to_string(px), "-o", dir, input});
  if (run.err) return fail(toolFailed("qlmanage", run));
  std::vector<std::string> pngs;
  std::error_code ec;
  // If the folder cannot be opened, the iterator starts at its end and the loop is skipped, so
  // that failure is reported below as no output.
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".png") pngs.push_back(e.path().string());
  }
  if (pngs.empty()) return fail(newError("qlmanage finished but produced nothing"));
  // Directory order is unspecified; sorting makes the choice repeatable when there are several
  // files.
  std::sort(pngs.begin(), pngs.end());
  auto data = readWholeFile(pngs.front());
  if (!data || data->empty()) return fail(newError("cannot read the qlmanage output"));
  // The path goes back with the bytes so that runQlmanage can pass the file to sips without
  // writing it again.
  return qlOutput{std::move(*data), pngs.front()};
}

Result<Bytes> runQlmanageForThumb(const Context& ctx, const std::string& input, const std::string& folder, int px) {
  // The bytes stay PNG here; no conversion to JPEG follows.
  return TRY(qlmanageThumbnail(ctx, input, folder, px)).png;
}

Result<Bytes> runQlmanage(const Context& ctx, const std::string& input, const std::string& folder, int px) {
  auto ql = TRY(qlmanageThumbnail(ctx, input, folder, px));
  // The conversion to JPEG is optional: when sips is absent, fails or writes nothing, the PNG is
  // returned, so callers must accept either format.
  if (onPath("sips")) {
    std::string out = folder + "/via-ql.jpg";
    removeStale(out);
    auto run = runTool(ctx, {"sips", "-s", "format", "jpeg", "-Z", std::to_string(px), ql.path, "--out", out});
    if (!run.err) {
      if (auto data = readOutput(out)) return std::move(*data);
    }
  }
  return std::move(ql.png);
}

Result<Bytes> decodeWithDecoders(const std::vector<imageDecoder>& list, const std::string& input,
                                 const std::string& folder, const std::string& name, Duration limit, int px) {
  std::vector<std::string> records;
  for (auto& d : list) {
    auto out = runImageDecoder(d.name, d.run, input, folder, px, limit);
    // A failure is only recorded, so one broken decoder does not keep the later ones from being
    // tried.
    if (!out) {
      records.push_back(d.name + "\uFF08" + out.error().text() + "\uFF09");
    } else if (out->empty()) {
      records.push_back(d.name + "(no output)");
    } else if (isBlankImage(*out)) {
      // isBlankImage is also true for bytes that do not decode, so this record covers broken
      // output too.
      records.push_back(d.name + "(blank image produced)");
    } else {
      return std::move(*out);
    }
  }
  std::string joined;
  for (auto& r : records) joined += (joined.empty() ? "" : "; ") + r;
  Debugf("thumbnail decode: {} all failed — {}", name, joined);
  // The reasons go to the debug log alone; the caller gets the same general error whichever
  // decoders failed, and also for an empty list.
  return fail(errNoThumbnail());
}

Result<Bytes> decodeWithSystemTool(std::span<const uint8_t> data, const std::string& name, Duration limit, int px) {
  if (data.empty()) return fail(errNoThumbnail());
  // FF D8 opens a JPEG, which is returned unchanged: it is neither scaled to px nor tested for
  // blankness.
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) return Bytes(data.begin(), data.end());
  auto list = systemImageDecoders();
  auto folder = TRY(tempFolder::make("drovelin-thumb-"));
  std::string input = folder.join("head" + decoderExt(name, data));
  TRY(writeWholeFile(input, data, 0600));
  return decodeWithDecoders(list, input, folder.path(), name, limit, px);
}

Result<Bytes> decodePNGBuiltin(std::span<const uint8_t> data, const imageConfig& cfg, int height) {
  // cfg carries the dimensions from the PNG header, which decodePNGAtHeight has already checked to
  // be positive.
  auto r = encodeJPEGAtHeight(data, cfg.width, cfg.height, height);
  if (!r.changed || isBlankImage(r.data)) return fail(errNoThumbnail());
  return std::move(r.data);
}

Result<Bytes> decodePNGAtHeight(std::span<const uint8_t> data, const std::string& name, int height) {
  if (height <= 0 || !startsWith(data, kPNGSignature)) return fail(errNoThumbnail());
  auto cfg = decodeImageConfig(data);
  if (!cfg || cfg->width <= 0 || cfg->height <= 0) return fail(errNoThumbnail());
  if (!onPath("sips")) return decodePNGBuiltin(data, *cfg, height);
  auto folder = TRY(tempFolder::make("drovelin-png-"));
  std::string input = folder.join("head" + decoderExt(name, data));
  TRY(writeWholeFile(input, data, 0600));
  std::string out = folder.join("via-sips-at-height.jpg");
  removeStale(out);
  std::vector<std::string> argv = {"sips", "-s", "format", "jpeg", "-s", "formatOptions", "80"};
  // Only shrinking is asked for: an image 1000 high gets the flag for height 400, while for height
  // 1200 it is converted at its own size.
  if (height < cfg->height) {
    argv.push_back("--resampleHeight");
    argv.push_back(std::to_string(height));
  }
  argv.insert(argv.end(), {input, "--out", out});
  Context ctx = Context::withTimeout(Context::background(), kToolLimit);
  auto run = runTool(ctx, argv);
  ctx.cancel();
  if (run.err) return fail(toolFailed("sips", run));
  if (auto jpeg = readOutput(out)) {
    if (isBlankImage(*jpeg)) return fail(errNoThumbnail());
    return std::move(*jpeg);
  }
  return fail(newError("sips finished but produced nothing"));
}

namespace {

// Writes the pieces into a sparse file of `size` bytes; false when a piece
// lies outside the file.
Result<bool> writeSparseCopy(const std::string& path, int64_t size, const std::vector<filePiece>& pieces) {
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, so no other file is truncated
  // through it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(errorf("open {}: {}", path, errnoText(errno)));
  // Each return after the open goes through here, so the descriptor is closed once. A close error
  // is reported only when there is no earlier error to hide.
  auto closeWith = [&](Result<bool> r) -> Result<bool> {
    if (::close(fd) != 0 && r) return fail(errorf("close {}: {}", path, errnoText(errno)));
    return r;
  };
  // Setting the length first keeps the pieces at their true offsets in a file of the full size;
  // the gaps between them read as zeros.
  if (::ftruncate(fd, size) != 0) return closeWith(fail(errorf("truncate {}: {}", path, errnoText(errno))));
  for (auto& p : pieces) {
    int64_t len = static_cast<int64_t>(p.data.size());
    // Subtracting instead of adding offset and length avoids overflow. With size 100 and offset
    // 90, 10 bytes fit and 11 give false.
    if (p.offset < 0 || p.offset > size || len > size - p.offset) return closeWith(false);
    size_t done = 0;
    // pwrite may take fewer bytes than asked, so the rest is sent again from where it stopped.
    while (done < p.data.size()) {
      ssize_t n = ::pwrite(fd, p.data.data() + done, p.data.size() - done, p.offset + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return closeWith(fail(errorf("write {}: {}", path, errnoText(errno))));
      done += static_cast<size_t>(n);
    }
  }
  return closeWith(true);
}

std::string lowerExtOr(const std::string& name, const std::string& fallback) {
  // The dot is looked for after the last slash only: "a/b.MOV" gives ".mov", while "dir.x/clip"
  // gives the fallback.
  std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? fallback : toLower(base.substr(dot));
}

}  // namespace

Result<Bytes> decodeVideoParts(int64_t size, const std::vector<filePiece>& pieces, const std::string& name, int px,
                               const posterStepFn& posterStep) {
  if (size <= 0 || pieces.empty()) return fail(errNoThumbnail());
  auto folder = TRY(tempFolder::make("drovelin-poster-"));
  std::string file = folder.join("poster" + lowerExtOr(name, ".mov"));
  bool inside = TRY(writeSparseCopy(file, size, pieces));
  if (!inside) return fail(errNoThumbnail());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // The reader borrows fd, which is closed right after posterStep returns, so posterStep must
    // not keep it for later use.
    sampleReadFn readAt = [fd, size](int64_t off, int64_t len) -> Result<Bytes> {
      if (off < 0 || len < 0 || off > size || len > size - off) return fail(newError("unexpected EOF"));
      Bytes out(static_cast<size_t>(len));
      size_t done = 0;
      while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errorf("read: {}", errnoText(errno)));
        if (n == 0) return fail(newError("unexpected EOF"));
        done += static_cast<size_t>(n);
      }
      return out;
    };
    // Starting as a failure lets a missing posterStep take the same path to the system decoders as
    // one that fails.
    Result<Bytes> poster = fail(errNoPosterFrame());
    if (posterStep) poster = posterStep(readAt, size, px);
    ::close(fd);
    if (poster) return std::move(*poster);
    Debugf("poster from parts: the built-in HEVC decoder produced no frame for {} ({}); falling back to the system "
           "decoder",
           name, poster.error());
  }
  return decodeWithDecoders(systemImageDecoders(), file, folder.path(), name, kToolLimit, px);
}

// Compares the darkest and brightest of a coarse grid of samples. Only brightness counts, so two
// colours of equal luma look blank; an image that cannot be decoded counts as blank too.
bool isBlankImage(std::span<const uint8_t> data) {
  auto img = decodeBounded(data);
  if (!img || img->width <= 0 || img->height <= 0) return true;
  // About 64 samples along the long side are enough: 4000x3000 gives step 62, hence 65 by 49
  // samples. Below 128 pixels the step is 1 and each pixel is read.
  int step = std::max(1, std::max(img->width, img->height) / 64);
  int lo = 255, hi = 0;
  for (int y = 0; y < img->height; y += step) {
    const uint8_t* row = img->row(y);
    for (int x = 0; x < img->width; x += step) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      // Multiplying by 257 widens 8 bits to 16 (255 becomes 65535); the division by 256 below
      // brings luma back to 0..255.
      int64_t r = p[0] * 257, g = p[1] * 257, b = p[2] * 257;
      int luma = static_cast<int>(((299 * r + 587 * g + 114 * b) / 1000) / 256);
      lo = std::min(lo, luma);
      hi = std::max(hi, luma);
    }
  }
  // A spread of 100 to 104 is still blank, 100 to 105 is not, which leaves room for slight
  // compression noise.
  return hi - lo < 5;
}

std::string decoderExt(const std::string& name, std::span<const uint8_t> data) {
  size_t slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) {
    std::string ext = base.substr(dot);
    // The name wins over the content when its extension is at most 8 characters long, dot
    // included: "photo.JPEG" gives ".jpeg". A longer one is ignored and the bytes decide.
    if (ext.size() >= 1 && ext.size() <= 8 && ext.find('\\') == std::string::npos) return toLower(ext);
  }
  std::string f = sniffImageFormat(data);
  if (f == "gif") return ".gif";
  if (f == "png") return ".png";
  if (f == "jpeg") return ".jpg";
  if (f == "webp") return ".webp";
  // The lengths are given because both TIFF signatures contain a zero byte, where a plain literal
  // would end.
  if (startsWith(data, std::string_view("II*\0", 4)) || startsWith(data, std::string_view("MM\0*", 4))) {
    return ".tiff";
  }
  return ".heic";
}

std::string trimForLog(const std::string& text) {
  // Trimming before the line is cut keeps leading blank lines from leaving an empty result.
  std::string t = trimSpace(text);
  size_t nl = t.find_first_of("\r\n");
  if (nl != std::string::npos) t = trimSpace(t.substr(0, nl));
  // Count characters, not bytes: cut after the 160th code point.
  size_t chars = 0, i = 0;
  for (; i < t.size(); i++) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut falls between characters. A
    // text of exactly 160 characters runs to the end and gets no ellipsis.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (chars == 160) break;
      chars++;
    }
  }
  if (i < t.size()) return t.substr(0, i) + "…";
  return t;
}

}  // namespace lumen
