// Image converters: turn bytes the program cannot show directly (HEIC
// stills, PNG screenshots, the pieces of a video, a phone's own thumbnail)
// into JPEG bytes for thumbnails and posters. System tools (`qlmanage`,
// `sips`) are used when they are on the search path, run as child processes
// under a time limit; the in-process decoders are always the last resort,
// and on this platform usually the only one. Every converter works in a
// temporary folder of its own ("drovelin-…" in the system's temporary
// folder) that is removed with its contents when the step ends. Results that
// come out as one flat colour never count.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "frame/clock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "media/hevc_sample.h"
#include "media/image.h"

namespace lumen {

// One converter: a label for logs and its run (context, input file,
// temporary folder, long side in pixels).
using imageDecodeFn =
    std::function<Result<Bytes>(const Context& ctx, const std::string& input, const std::string& folder, int px)>;
struct imageDecoder {
  std::string name;
  imageDecodeFn run;
};

// True when `sips` or `qlmanage` is on the search path.
bool hasSystemVideoDecoder();
// "qlmanage" and "sips" when present, then `builtin-image` and
// `builtin-heif-deep` (heicmain.h); built anew each call.
std::vector<imageDecoder> systemImageDecoders();

// Runs a converter under a fresh context that ends after `limit`.
Result<Bytes> runImageDecoder(const std::string& label, const imageDecodeFn& run, const std::string& input,
                              const std::string& folder, int px, Duration limit);

Result<Bytes> runBuiltinImage(const Context& ctx, const std::string& input, const std::string& folder, int px);
Result<Bytes> runSips(const Context& ctx, const std::string& input, const std::string& folder, int px);
struct qlOutput {
  Bytes png;
  std::string path;
};
Result<qlOutput> qlmanageThumbnail(const Context& ctx, const std::string& input, const std::string& folder, int px);
Result<Bytes> runQlmanageForThumb(const Context& ctx, const std::string& input, const std::string& folder, int px);
Result<Bytes> runQlmanage(const Context& ctx, const std::string& input, const std::string& folder, int px);

Result<Bytes> decodeWithSystemTool(std::span<const uint8_t> data, const std::string& name, Duration limit, int px);
Result<Bytes> decodePNGAtHeight(std::span<const uint8_t> data, const std::string& name, int height);
Result<Bytes> decodePNGBuiltin(std::span<const uint8_t> data, const imageConfig& cfg, int height);
Result<Bytes> decodeWithDecoders(const std::vector<imageDecoder>& list, const std::string& input,
                                 const std::string& folder, const std::string& name, Duration limit, int px);

// One piece of a large file read from the phone.
struct filePiece {
  int64_t offset = 0;
  Bytes data;
};
// The built-in poster step over a file: a reader of its bytes, its size and
// a long side. The MP4 side supplies it (track reader plus
// hevcPosterFromTrack); without one the system converters are tried alone.
using posterStepFn = std::function<Result<Bytes>(const sampleReadFn& readAt, int64_t size, int px)>;
// The poster of a large video from its head and tail pieces, written into a
// sparse copy of the file.
Result<Bytes> decodeVideoParts(int64_t size, const std::vector<filePiece>& pieces, const std::string& name, int px,
                               const posterStepFn& posterStep);

bool isBlankImage(std::span<const uint8_t> data);
std::string decoderExt(const std::string& name, std::span<const uint8_t> data);
std::string trimForLog(const std::string& text);

}  // namespace lumen
