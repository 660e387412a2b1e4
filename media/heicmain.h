// The built-in HEIF main-image decoder (`builtin-heic`): the primary image
// of a HEIF file, one coded item or a grid of coded tiles, with its clean
// aperture and rotation, shrunk to a long side and encoded as JPEG. Only
// 8-bit 4:2:0 HEVC is decoded; anything else is refused with an error so
// the caller can move on to another converter.
//
// This is also the media library's chief header for the still-picture
// paths other subsystems call: the embedded thumbnail, the picture
// operations, the converters and the video poster step.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "media/converters.h"
#include "media/heif_boxes.h"
#include "media/heif_thumb.h"
#include "media/hevc_decoder.h"
#include "media/hevc_poster.h"
#include "media/hevc_sample.h"
#include "media/image.h"
#include "media/picture_ops.h"

namespace lumen {

// The long side of a main image when the caller gives none.
inline constexpr int kMainImageLongSide = 2560;
inline constexpr int kMainJPEGQuality = 82;

struct heifGrid {
  int rows = 0, columns = 0;
  uint32_t outputWidth = 0, outputHeight = 0;
};

std::optional<heifGrid> parseHeifGrid(std::span<const uint8_t> data);

// The grid's tile ids in order (the first "dimg" reference from it that
// names any), or empty.
std::vector<uint32_t> heifGridTiles(std::span<const uint8_t> file, const std::vector<heifBox>& metaChildren,
                                    uint32_t gridID);

struct tileSize {
  int64_t width = 0, height = 0;
};
tileSize heifTileSize(const heifProps& props, const std::vector<uint32_t>& tiles, const heifGrid& grid);

// Decodes one coded item with the first "hvcC" among its properties that
// gives a picture.
Result<hevcPicturePtr> decodeHEIFItemPicture(std::span<const uint8_t> item, const std::vector<heifPropEntry>& props);

// The picture's window as opaque RGBA by the JFIF full-range conversion
// (limited-range samples, when the bitstream says so, expanded first).
Result<rgbaImage> pictureToRGBA(const hevcPicture* pic);

struct heifOrientation {
  int rotation = 0;  // clockwise degrees
  std::optional<heifClap> clap;
};
// Rotation and aperture of the listed properties; a mirror is an error.
Result<heifOrientation> heifRotationAndClap(const std::vector<heifPropEntry>& props);
rgbaImage heifCropToClap(const rgbaImage& img, const std::optional<heifClap>& clap);
rgbaImage heifRotateRGBA(const rgbaImage& img, int degrees);

// Decodes and places every tile on an output-size canvas.
Result<rgbaImage> heifStitchGrid(std::span<const uint8_t> file, const heifProps& props,
                                 const heifLocationTable& locs, int64_t idatPayload, const heifGrid& grid,
                                 const std::vector<uint32_t>& tiles);

// `longSide` of 0 or below means 2560.
Result<Bytes> decodeHEIFMainWithHEVC(std::span<const uint8_t> file, int longSide);
// The converter entry: reads the file at `path` (the folder is not used).
Result<Bytes> runBuiltinHEICOriginal(const Context& ctx, const std::string& path, const std::string& folder,
                                     int longSide);

// Deep stills. The built-in decoder above refuses pictures of more than 8
// bits so that the system's image tools can take them; where those tools
// are missing, this converter takes their place for exactly those stills
// (10- and 12-bit HEVC, what an encoder makes of a 16-bit source; 8-bit
// ones are refused, they are the built-in decoder's): the same items,
// grids, aperture and rotation, every sample brought to 8-bit full range
// by its own depth and range before the JFIF conversion.
Result<Bytes> decodeHEIFMainDeep(std::span<const uint8_t> file, int longSide);
// Its picture conversion: pictureToRGBA for pictures of 9 to 16 bits (an
// 8-bit picture is refused).
Result<rgbaImage> deepPictureToRGBA(const hevcPicture* pic);
// Its converter entry (`builtin-heif-deep`), like runBuiltinHEICOriginal.
Result<Bytes> runHEIFDeep(const Context& ctx, const std::string& path, const std::string& folder, int px);

}  // namespace lumen
