// The built-in HEIF main-image decoder (see heicmain.h).
#include "media/heicmain.h"

#include <algorithm>
#include <cstring>

#include "frame/errcode.h"
#include "media/file_io.h"
#include "media/hevc_params.h"
#include "media/image_codecs.h"

namespace lumen {

namespace {

// Turns the primary item of a HEIF file into a JPEG. decodeMain drives the work: it reads the meta
// boxes, fetches the item's bytes, decodes them as one HEVC picture or as grid tiles placed on a
// canvas, then crops, rotates, shrinks and encodes. A sampleDepths value travels from the public
// entry points down to itemPicture and toRGBA, so the 8-bit and the deep converter share one path
// and differ in how they parse parameter sets and which pictures they refuse. itemPicture hands
// its picture over unreleased, and whoever converts it must call release() after toRGBA has read
// the planes.
Error mainErr() { return errHEIFMainUndecodable(); }

// The 8-bit full-range value of every sample value of one plane at `bits`:
// scaled by the depth and, for limited-range samples, expanded to full
// range (at depth b the limited range is 16..235 for luma and 16..240 for
// chroma, times 2^(b-8)). At 8 bits full range is the identity.
std::vector<uint8_t> sampleTable(int bits, bool limited, bool luma) {
  // The table has 2^bits entries, 1024 at 10 bits, so a sample value indexes it directly. `bits`
  // must be at least 8 or the shift for `step` would be negative; planesToRGBA checks for 8 to 16
  // before it builds a table.
  const int top = (1 << bits) - 1;
  const double step = static_cast<double>(1 << (bits - 8));  // one 8-bit step
  std::vector<uint8_t> t(static_cast<size_t>(top) + 1);
  for (int v = 0; v <= top; v++) {
    double f;
    if (limited) {
      // At 10 bits `step` is 4, so limited luma 64 gives 16 - 16 = 0 and 940 gives (235 - 16) *
      // 255 / 219 = 255. Chroma is stretched around its midpoint, so 512 gives 128.
      f = luma ? (v / step - 16) * 255.0 / 219.0 : (v / step - 128) * 255.0 / 224.0 + 128.0;
    } else {
      // Full-range chroma pivots on the midpoint too, which keeps neutral grey neutral: at 10 bits
      // 512 maps to exactly 128, and 1023 to about 255.4, which rounds to 255.
      f = luma ? v * 255.0 / top : (v - (top + 1) / 2) * 255.0 / top + 128.0;
    }
    // Limited-range codes outside the nominal range fall below 0 or above 255 (8-bit luma 0 gives
    // about -18.6), so the clamp has to come before the cast to a byte.
    t[static_cast<size_t>(v)] = static_cast<uint8_t>(std::clamp(std::lround(f), 0L, 255L));
  }
  return t;
}

// One plane's samples: one byte each at 8 bits, two (native order, as the
// decoder lays them out) above; values past the depth are clamped.
struct planeReader {
  // Points into the picture's own plane, so a reader must not outlive the picture's release.
  const uint8_t* base;
  ptrdiff_t stride;
  bool wide;
  std::vector<uint8_t> table;

  uint8_t at(int x, int y) const {
    const uint8_t* row = base + static_cast<ptrdiff_t>(y) * stride;
    // No clamp is needed here: a byte is at most 255 and an 8-bit plane's table has 256 entries.
    if (!wide) return table[row[x]];
    uint16_t v;
    // memcpy avoids a misaligned 16-bit read; `x` counts samples, so the byte offset is twice as
    // large.
    std::memcpy(&v, row + static_cast<ptrdiff_t>(x) * 2, 2);
    return table[std::min<size_t>(v, table.size() - 1)];
  }
};

// The window of a 4:2:0 picture of 8 to 16 bits as opaque RGBA by the JFIF
// conversion, each sample brought to 8-bit full range first.
Result<rgbaImage> planesToRGBA(const hevcPicture* pic) {
  if (pic->chromaFormat != 1) return fail(newError("heif: only 4:2:0 is supported"));
  if (pic->lumaBits < 8 || pic->lumaBits > 16 || pic->chromaBits < 8 || pic->chromaBits > 16) {
    return fail(errorf("heif: {}-bit samples are not supported", std::max(pic->lumaBits, pic->chromaBits)));
  }
  int x0 = 0, y0 = 0, w = pic->codedWidth, h = pic->codedHeight;
  // The crop window replaces the coded size only if it is non-empty and no larger than the
  // picture. Its origin is not part of this test, so the loops below check each position against
  // the planes.
  if (pic->cropW > 0 && pic->cropH > 0 && pic->cropW <= pic->codedWidth && pic->cropH <= pic->codedHeight) {
    x0 = pic->cropX;
    y0 = pic->cropY;
    w = pic->cropW;
    h = pic->cropH;
  }
  if (w <= 0 || h <= 0) return fail(mainErr());
  // One operand is widened first so that the product cannot overflow an int, and the check comes
  // before the RGBA buffer is allocated.
  if (static_cast<int64_t>(w) * h > kMaxPicturePixels) {
    return fail(newError("heif: the tile is larger than the decode limit"));
  }
  const bool limited = pic->range == colorRange::limited;
  const planeReader Y{pic->planes[0], pic->lumaStride, pic->lumaBits > 8, sampleTable(pic->lumaBits, limited, true)};
  const auto chroma = sampleTable(pic->chromaBits, limited, false);
  const planeReader Cb{pic->planes[1], pic->chromaStride, pic->chromaBits > 8, chroma};
  const planeReader Cr{pic->planes[2], pic->chromaStride, pic->chromaBits > 8, chroma};
  rgbaImage img = rgbaImage::make(w, h);
  int lumaW = pic->codedWidth, lumaH = pic->codedHeight;
  // Chroma sizes round up so that an odd last luma column still has a chroma sample: 5 luma
  // columns give 3 chroma columns, and luma column 4 reads chroma column 2.
  int chromaW = (lumaW + 1) / 2, chromaH = (lumaH + 1) / 2;
  for (int y = 0; y < h; y++) {
    int sy = y0 + y;
    if (sy < 0 || sy >= lumaH || sy / 2 >= chromaH) continue;
    uint8_t* out = img.row(y);
    for (int x = 0; x < w; x++) {
      int sx = x0 + x;
      // Positions outside the planes stay transparent black.
      if (sx < 0 || sx >= lumaW || sx / 2 >= chromaW) continue;
      uint8_t* p = out + static_cast<size_t>(x) * 4;
      ycbcrToRGB(Y.at(sx, sy), Cb.at(sx / 2, sy / 2), Cr.at(sx / 2, sy / 2), p);
      p[3] = 255;
    }
  }
  return img;
}

// What a decode accepts: the built-in decoder takes 8-bit pictures only;
// the deep-still converter takes exactly the deeper ones (9 to 16 bits).
enum class sampleDepths { eightBit, deep };

Result<rgbaImage> toRGBA(const hevcPicture* pic, sampleDepths depths) {
  if (!pic || !pic->planes[0] || !pic->planes[1] || !pic->planes[2]) return fail(mainErr());
  // One plane above 8 bits makes the whole picture deep, so 8-bit luma with 10-bit chroma goes to
  // the deep converter.
  const bool deep = pic->lumaBits > 8 || pic->chromaBits > 8;
  if (depths == sampleDepths::eightBit && deep) return fail(newError("heif: 10-bit or higher is not supported"));
  if (depths == sampleDepths::deep && !deep) return fail(newError("heif: an 8-bit picture is the built-in decoder's"));
  return planesToRGBA(pic);
}

}  // namespace

std::optional<heifGrid> parseHeifGrid(std::span<const uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  // The low bit of the second byte selects 32-bit output sizes instead of 16-bit ones, hence 12
  // bytes in all instead of 8.
  bool wide = d[1] & 1;
  if (wide && d.size() < 12) return std::nullopt;
  heifGrid g;
  // The counts are stored less one: bytes 1 and 2 here mean 2 rows and 3 columns. Neither count
  // can therefore be zero, which later divisions by `columns` and `rows` rely on.
  g.rows = d[2] + 1;
  g.columns = d[3] + 1;
  auto be = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | d[at + i];
    return v;
  };
  int n = wide ? 4 : 2;
  g.outputWidth = be(4, n);
  g.outputHeight = be(4 + n, n);
  if (g.outputWidth == 0 || g.outputHeight == 0) return std::nullopt;
  return g;
}

std::vector<uint32_t> heifGridTiles(std::span<const uint8_t> file, const std::vector<heifBox>& metaChildren,
                                    uint32_t gridID) {
  const heifBox* iref = heifFind(metaChildren, "iref");
  if (!iref) return {};
  auto refs = heifReferences(file, *iref);
  if (!refs) return {};
  auto it = refs->find("dimg");
  if (it == refs->end()) return {};
  for (auto& r : it->second) {
    if (r.from == gridID && !r.tos.empty()) return r.tos;
  }
  return {};
}

tileSize heifTileSize(const heifProps& props, const std::vector<uint32_t>& tiles, const heifGrid& grid) {
  // The first tile with a usable "ispe" sets the size for the whole grid. Its width and height
  // follow 4 leading bytes, and a size with a zero side is passed over.
  for (uint32_t t : tiles) {
    for (auto& p : heifPropertiesOf(props, t)) {
      if (p.typ != "ispe" || p.data.size() < 12) continue;
      uint32_t w = 0, h = 0;
      for (int i = 0; i < 4; i++) {
        w = (w << 8) | p.data[4 + i];
        h = (h << 8) | p.data[8 + i];
      }
      if (w != 0 && h != 0) return {w, h};
    }
  }
  // With no stated tile size, the output size is divided by the grid and rounded up: 1000 pixels
  // over 3 columns give 1002 / 3 = 334, so the tiles still cover the full width.
  return {(static_cast<int64_t>(grid.outputWidth) + grid.columns - 1) / grid.columns,
          (static_cast<int64_t>(grid.outputHeight) + grid.rows - 1) / grid.rows};
}

namespace {

Result<hevcPicturePtr> itemPicture(std::span<const uint8_t> item, const std::vector<heifPropEntry>& props,
                                   sampleDepths depths) {
  // A configuration that fails to parse, to start a decoder or to yield a picture is skipped, and
  // the next "hvcC" gets its turn; the error comes after the last one.
  for (auto& p : props) {
    if (p.typ != "hvcC") continue;
    hevcParamSets params;
    auto parsed = depths == sampleDepths::eightBit ? parseHvcC(p.data, params) : parseHvcCDeep(p.data, params);
    if (!parsed) continue;
    hevcDecoder dec(params, 1);
    if (!dec.init()) continue;
    auto pics = dec.feedSample(item);
    // A decoder may hold its picture back for reordering, so an empty result is followed by a
    // flush.
    if (pics.empty()) pics = dec.flush();
    if (pics.empty()) continue;
    // If the item yields several pictures, the last one is kept and passed to the caller, who must
    // release it; the earlier ones are released here.
    for (size_t i = 0; i + 1 < pics.size(); i++) pics[i]->release();
    return pics.back();
  }
  return fail(mainErr());
}

}  // namespace

Result<hevcPicturePtr> decodeHEIFItemPicture(std::span<const uint8_t> item, const std::vector<heifPropEntry>& props) {
  return itemPicture(item, props, sampleDepths::eightBit);
}

Result<rgbaImage> pictureToRGBA(const hevcPicture* pic) { return toRGBA(pic, sampleDepths::eightBit); }

Result<rgbaImage> deepPictureToRGBA(const hevcPicture* pic) { return toRGBA(pic, sampleDepths::deep); }

Result<heifOrientation> heifRotationAndClap(const std::vector<heifPropEntry>& props) {
  heifOrientation o;
  for (auto& p : props) {
    if (p.typ == "clap") {
      // An aperture that fails to parse is ignored, and a later valid one replaces an earlier one.
      if (auto c = parseHeifClap(p.data)) o.clap = c;
    } else if (p.typ == "imir") {
      return fail(mainErr());
    } else if (p.typ == "irot" && !p.data.empty()) {
      o.rotation = heifIrotDegrees(p.data);
    }
  }
  return o;
}

rgbaImage heifCropToClap(const rgbaImage& img, const std::optional<heifClap>& clap) {
  if (!clap) return img;
  int64_t W = img.width, H = img.height;
  // The quotients are whole pixels, rounded down, and a zero denominator counts as 1. An aperture
  // that is empty or larger than the image leaves the image as it is.
  int64_t cw = clap->wn / (clap->wd ? clap->wd : 1u);
  int64_t ch = clap->hn / (clap->hd ? clap->hd : 1u);
  if (cw == 0 || ch == 0 || cw > W || ch > H) return img;
  // The offset is measured from the centred position: width 100, aperture 90 and offset 2/1 give x
  // = 5 + 2 = 7. The clamp then keeps x within 0 to 10, so the window stays inside the image.
  int64_t x = (W - cw) / 2 + clap->hon / (clap->hod <= 0 ? 1 : clap->hod);
  int64_t y = (H - ch) / 2 + clap->von / (clap->vod <= 0 ? 1 : clap->vod);
  x = std::clamp<int64_t>(x, 0, W - cw);
  y = std::clamp<int64_t>(y, 0, H - ch);
  return img.sub(static_cast<int>(x), static_cast<int>(y), static_cast<int>(cw), static_cast<int>(ch));
}

rgbaImage heifRotateRGBA(const rgbaImage& img, int degrees) {
  degrees %= 360;
  if (degrees < 0) degrees += 360;
  switch (degrees) {
    // 6, 3 and 8 are the EXIF orientation values for clockwise turns of 90, 180 and 270 degrees.
    // Other angles return the image unturned.
    case 90: return orientRGBA(img, 6);
    case 180: return orientRGBA(img, 3);
    case 270: return orientRGBA(img, 8);
    default: return img;
  }
}

namespace {

Result<rgbaImage> stitchGrid(std::span<const uint8_t> file, const heifProps& props, const heifLocationTable& locs,
                             int64_t idatPayload, const heifGrid& grid, const std::vector<uint32_t>& tiles,
                             sampleDepths depths) {
  rgbaImage canvas = rgbaImage::make(static_cast<int>(grid.outputWidth), static_cast<int>(grid.outputHeight));
  tileSize ts = heifTileSize(props, tiles, grid);
  size_t count = static_cast<size_t>(grid.rows) * grid.columns;
  for (size_t i = 0; i < count && i < tiles.size(); i++) {
    auto loc = locs.find(tiles[i]);
    if (loc == locs.end()) return fail(mainErr());
    auto bytes = TRY(heifItemData(file, loc->second.method, loc->second.extents, idatPayload));
    auto pic = TRY(itemPicture(bytes, heifPropertiesOf(props, tiles[i]), depths));
    auto tile = toRGBA(pic.get(), depths);
    // Released before the error check, so that a failed conversion gives the picture back as well.
    pic->release();
    if (!tile) return fail(tile.error());
    // Tiles run row by row: with 4 columns of 512-pixel tiles, tile 5 is in column 1 of row 1, at
    // left 512 and top 512.
    int64_t left = ts.width * static_cast<int64_t>(i % grid.columns);
    int64_t top = ts.height * static_cast<int64_t>(i / grid.columns);
    // Tiles wholly beyond the canvas are dropped, but after decoding, so a broken one still fails
    // the image. Others are cut at the right and bottom edges: at left 1536 on a canvas 1900 wide,
    // 364 columns are copied.
    if (left >= canvas.width || top >= canvas.height) continue;
    int64_t w = std::min<int64_t>(tile->width, canvas.width - left);
    int64_t h = std::min<int64_t>(tile->height, canvas.height - top);
    for (int64_t y = 0; y < h; y++) {
      std::memcpy(canvas.row(static_cast<int>(top + y)) + left * 4, tile->row(static_cast<int>(y)),
                  static_cast<size_t>(w) * 4);
    }
  }
  return canvas;
}

}  // namespace

Result<rgbaImage> heifStitchGrid(std::span<const uint8_t> file, const heifProps& props, const heifLocationTable& locs,
                                 int64_t idatPayload, const heifGrid& grid, const std::vector<uint32_t>& tiles) {
  return stitchGrid(file, props, locs, idatPayload, grid, tiles, sampleDepths::eightBit);
}

namespace {

Result<Bytes> decodeMain(std::span<const uint8_t> file, int longSide, sampleDepths depths) {
  if (longSide <= 0) longSide = kMainImageLongSide;
  auto meta = heifMetaChildren(file);
  if (!meta) return fail(mainErr());
  const heifBox* iinf = heifFind(meta->children, "iinf");
  const heifBox* iloc = heifFind(meta->children, "iloc");
  const heifBox* pitm = heifFind(meta->children, "pitm");
  if (!iinf || !iloc || !pitm) return fail(mainErr());
  auto types = heifItemTypes(file, *iinf);
  auto locs = heifItemLocations(file, *iloc);
  auto primary = heifPrimaryID(file, *pitm);
  if (!types || types->empty() || !locs || !primary) return fail(mainErr());
  auto primaryLoc = locs->find(*primary);
  if (primaryLoc == locs->end()) return fail(mainErr());
  auto props = parseHeifProps(file, meta->children);
  if (!props) return fail(mainErr());
  auto primaryProps = heifPropertiesOf(*props, *primary);
  auto orient = TRY(heifRotationAndClap(primaryProps));
  const heifBox* idat = heifFind(meta->children, "idat");
  // -1 means there is no "idat" box; heifItemData then refuses items whose extents are relative to
  // it.
  int64_t idatPayload = idat ? idat->payload : -1;

  auto bytes = TRY(heifItemData(file, primaryLoc->second.method, primaryLoc->second.extents, idatPayload));
  rgbaImage img;
  auto type = types->find(*primary);
  if (type != types->end() && type->second == "grid") {
    auto grid = parseHeifGrid(bytes);
    if (!grid) return fail(mainErr());
    uint64_t area = static_cast<uint64_t>(grid->outputWidth) * grid->outputHeight;
    // Checked before stitchGrid allocates the canvas from sizes the file supplies; the 64-bit
    // product of two 32-bit sizes cannot wrap.
    if (area > static_cast<uint64_t>(kMaxPicturePixels)) return fail(mainErr());
    auto tiles = heifGridTiles(file, meta->children, *primary);
    // Too few tile ids would leave holes in the canvas, so the grid is refused; surplus ids are
    // ignored by stitchGrid.
    if (tiles.size() < static_cast<size_t>(grid->rows) * grid->columns) return fail(mainErr());
    img = TRY(stitchGrid(file, *props, *locs, idatPayload, *grid, tiles, depths));
  } else {
    auto pic = TRY(itemPicture(bytes, primaryProps, depths));
    auto rgba = toRGBA(pic.get(), depths);
    pic->release();
    if (!rgba) return fail(rgba.error());
    img = std::move(*rgba);
  }
  // The crop comes first because the aperture is applied to the unrotated width and height, which
  // a quarter turn would swap.
  img = heifRotateRGBA(heifCropToClap(img, orient.clap), orient.rotation);
  return encodeJPEG(downscale(img, longSide), kMainJPEGQuality);
}

}  // namespace

Result<Bytes> decodeHEIFMainWithHEVC(std::span<const uint8_t> file, int longSide) {
  return decodeMain(file, longSide, sampleDepths::eightBit);
}

Result<Bytes> decodeHEIFMainDeep(std::span<const uint8_t> file, int longSide) {
  return decodeMain(file, longSide, sampleDepths::deep);
}

Result<Bytes> runBuiltinHEICOriginal(const Context& ctx, const std::string& path, const std::string& /*folder*/,
                                     int longSide) {
  // Cancellation is checked once, before the file is read; the decode itself does not look at the
  // context.
  if (ctx.done()) return fail(ctx.err());
  auto data = TRY(readWholeFile(path));
  return decodeHEIFMainWithHEVC(data, longSide);
}

Result<Bytes> runHEIFDeep(const Context& ctx, const std::string& path, const std::string& /*folder*/, int px) {
  if (ctx.done()) return fail(ctx.err());
  auto data = TRY(readWholeFile(path));
  return decodeHEIFMainDeep(data, px);
}

}  // namespace lumen
