// The HEIF embedded thumbnail: pick the thumbnail item in a file's first
// bytes, fetch just that item, and assemble a small HEIF in memory whose
// primary item is the thumbnail; then decode that file with the built-in
// HEVC path into a JPEG.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "frame/error.h"
#include "media/heif_boxes.h"
#include "media/hevc_decoder.h"
#include "media/image.h"

namespace lumen {

struct heifThumbnail {
  Bytes Data;           // the assembled HEIF file
  uint32_t ItemID = 0;  // the thumbnail item, now the primary item of Data
  int64_t Offset = 0;   // the item's offset in the photo's file (and in Data)
  int64_t Length = 0;
  int64_t HeadLen = 0;  // bytes of the head copied from the photo's file
};

struct heifThumbProps {
  std::vector<Bytes> hvcC;  // payloads in property order
  int rotation = 0;         // clockwise degrees
  std::optional<heifClap> clap;
  // Sets the picture's crop window from the clean aperture.
  void applyAperture(hevcPicture& pic) const;
};

// Reads `length` bytes at `offset` of the same file.
using rangedReadFn = std::function<Result<Bytes>(int64_t offset, int64_t length)>;

// The largest thumbnail item fetched from the file.
inline constexpr int64_t kMaxThumbItemBytes = 4 << 20;

// `head` is the file's first bytes and `fileSize` its listed size: an item
// that would end past the file is refused before anything is allocated.
// Every failure is "not found", with its reason in the debug log.
std::optional<heifThumbnail> extractHEIFThumbnail(std::span<const uint8_t> head, int64_t fileSize,
                                                  const rangedReadFn& read);

std::optional<uint32_t> heifPickThumbnailItem(std::span<const uint8_t> head, const heifItemTypeTable& types,
                                              const heifBox* iref, uint32_t primary);

std::optional<heifThumbProps> parseHeifThumbProps(std::span<const uint8_t> file);

struct heifThumbPicture {
  hevcPicturePtr pic;
  int rotation = 0;
};
Result<heifThumbPicture> heifDecodeThumbPicture(std::span<const uint8_t> file);
Result<Bytes> hevcPictureToThumbJPEG(const hevcPicture& pic, int rotation, int longSide);
// `longSide` of 0 or below means the configured preview size.
Result<Bytes> decodeHEIFThumbWithHEVC(std::span<const uint8_t> file, int longSide);

}  // namespace lumen
