// Shared pieces of the phone-side image sources (afc_thumbs.cpp,
// phone_thumbs.cpp, video_stills.cpp): the size limits, the name tests,
// the paths of the phone's own caches, and the reads they all use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"
#include "protocol/afc.h"

namespace lumen {

class afcDevice;

inline constexpr int64_t kHEIFHeadRead = 64 * 1024;
inline constexpr int64_t kFastHeadRead = 128 * 1024;  // and the fast path's whole-PNG limit
inline constexpr int64_t kFullHeadRead = 1 << 20;
inline constexpr int64_t kPhotoFullReadLimit = 8 << 20;
inline constexpr int64_t kVideoFullReadLimit = 32 << 20;
inline constexpr int64_t kPhoneThumbMax = 8 << 20;  // also the video preview still's limit
inline constexpr int kPhoneThumbMinSide = 32;
inline constexpr int64_t kBigThumbPhotoLimit = 64 << 20;
inline constexpr int64_t kBigThumbVideoLimit = 200 << 20;
inline constexpr int64_t kPosterPartsMinSize = 64 << 20;
inline constexpr int64_t kPosterHead = 1 << 20;
inline constexpr int64_t kPosterTail = 16 << 20;
inline constexpr int64_t kPosterMiddle = 31 << 20;

// Lower-cased extension tests on the last path element.
bool isHEIFName(std::string_view path);
bool isJPEGFile(std::string_view path);
bool isPNGName(std::string_view path);
std::string lowerExt(std::string_view path);

// The path cleaned with one leading "/", split into its folder ("" for a
// file at the top) and its base name.
struct devPathParts {
  std::string dir;
  std::string base;
};
devPathParts splitDevPath(std::string_view path);

// The larger of 768 and twice the height.
int thumbDecodeSize(int height);

// Up to `length` bytes of `path` from `offset`, on `conn`.
Result<Bytes> readHead(afcClient& conn, const std::string& path, int64_t offset, int64_t length);
// A file known to hold `size` bytes (1 to `limit`), read whole; a file that
// grew past the limit is refused rather than held.
Result<Bytes> readKnownSize(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path,
                            int64_t size, int64_t limit);

// The phone's own thumbnail of one file on `conn` (no fallbacks).
Result<cachedThumb> deviceCachedThumbAt(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path);
// That, and for a video the still of the same name.
Result<cachedThumb> deviceCachedThumbOn(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path);
// The phone's preview still of a video on `conn`.
Result<Bytes> videoPreviewOn(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path);

// The payload of the first complete "moov" box found at any byte of `buf`.
std::optional<std::span<const uint8_t>> moovPayloadIn(std::span<const uint8_t> buf);

}  // namespace lumen
