// The generic image decoder: the format by signature, then JPEG, PNG, GIF,
// WebP or BMP. Every decoder leaves a premultiplied RGBA picture; sizes come
// from the header and are checked by the callers (decodeBounded) before a
// full decode allocates anything.
#include <gif_lib.h>
#include <spng.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "media/image_codecs.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace lumen {

namespace {

// Largest picture any decoder here builds; decodeBounded refuses larger
// ones earlier with its own message.
constexpr int64_t kMaxDecodePixels = 50331648;

// The length test comes first, so memcmp does not read past the end of short input.
bool startsWith(std::span<const uint8_t> d, std::string_view sig, size_t at = 0) {
  return d.size() >= at + sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

void premultiply(rgbaImage& img) {
  for (int y = 0; y < img.height; y++) {
    uint8_t* p = img.row(y);
    for (int x = 0; x < img.width; x++, p += 4) {
      unsigned a = p[3];
      if (a == 255) continue;
      // Adding 127 rounds to the nearest value: 200 at alpha 128 is (25600 + 127) / 255 = 100.
      // Alpha 0 turns the colour to 0, and 255 is skipped above because it changes nothing.
      for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
    }
  }
}

// The product is taken in 64 bits, since two 32-bit sides can overflow an int. 8192 by 6144 is
// exactly the limit and passes; one more column fails.
bool sizeAllowed(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxDecodePixels; }

// PNG through spng.
struct spngCloser {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// The context reads from `data` without copying it, so the bytes must outlive the returned
// pointer. `ihdr` is filled on success, before any pixel is decoded.
Result<std::unique_ptr<spng_ctx, spngCloser>> openPNG(std::span<const uint8_t> data, spng_ihdr& ihdr) {
  std::unique_ptr<spng_ctx, spngCloser> ctx(spng_ctx_new(0));
  if (!ctx) return fail(newError("png: cannot start the decoder"));
  // Text and other ancillary chunks are not needed; keep them small.
  spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20);
  // A chunk with a wrong checksum is used all the same, so a bad CRC alone does not refuse the
  // picture.
  spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  if (int e = spng_set_png_buffer(ctx.get(), data.data(), data.size())) return fail(errorf("png: {}", spng_strerror(e)));
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return fail(errorf("png: {}", spng_strerror(e)));
  return ctx;
}

Result<rgbaImage> decodePNG(std::span<const uint8_t> data) {
  spng_ihdr ihdr{};
  auto ctx = TRY(openPNG(data, ihdr));
  // The header is enough for this test, so an oversized picture is refused before its buffer is
  // allocated.
  if (!sizeAllowed(ihdr.width, ihdr.height)) return fail(newError("png: picture too large"));
  size_t need = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &need)) return fail(errorf("png: {}", spng_strerror(e)));
  rgbaImage img = rgbaImage::make(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height));
  // spng writes `need` bytes of tightly packed rows, so the buffer has to match that size exactly.
  if (need != img.pix->size()) return fail(newError("png: unexpected image size"));
  // The TRNS flag applies the file's transparency chunk; without it, palette and colour-key
  // transparency would come out opaque. spng gives straight alpha, hence the premultiply
  // afterwards.
  if (int e = spng_decode_image(ctx.get(), img.pix->data(), need, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return fail(errorf("png: {}", spng_strerror(e)));
  }
  premultiply(img);
  return img;
}

// GIF through giflib: the first frame, drawn on the logical screen.

// giflib's text for an error code; it has none for codes it does not know.
std::string gifErrorText(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "error " + std::to_string(code);
}

struct gifSource {
  std::span<const uint8_t> data;
  // Bytes already handed out. It stays at or below data.size(), which keeps the subtraction in
  // gifRead from wrapping.
  size_t pos = 0;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<gifSource*>(g->UserData);
  // Near the end the count falls short of `n`, which is how giflib learns that the data has run
  // out. A negative `n` is taken as 0.
  size_t take = std::min(static_cast<size_t>(std::max(n, 0)), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

struct gifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// giflib keeps the pointer to `src` and reads through it on later calls, so `src` must outlive the
// handle. The callers declare it first, so it is destroyed last.
Result<std::unique_ptr<GifFileType, gifCloser>> openGIF(gifSource& src) {
  int err = 0;
  std::unique_ptr<GifFileType, gifCloser> g(DGifOpen(&src, gifRead, &err));
  if (!g) return fail(errorf("gif: {}", gifErrorText(err)));
  return g;
}

Result<rgbaImage> decodeGIF(std::span<const uint8_t> data) {
  gifSource src{data};
  auto g = TRY(openGIF(src));
  if (!sizeAllowed(g->SWidth, g->SHeight)) return fail(newError("gif: bad screen size"));
  // The canvas starts transparent, so whatever the frame does not cover or skips stays that way.
  rgbaImage img = rgbaImage::make(g->SWidth, g->SHeight);
  // Pixel indexes run from 0 to 255, so -1 matches none of them.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return fail(errorf("gif: {}", gifErrorText(g->Error)));
    if (type == TERMINATE_RECORD_TYPE) return fail(newError("gif: no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return fail(errorf("gif: {}", gifErrorText(g->Error)));
      // ext[0] is the block length, the low bit of ext[1] says whether a transparent index is
      // given, and ext[4] is that index. A block 4, 1, 10, 0, 7 makes index 7 transparent; a later
      // block without the bit sets it back to -1.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks have to be read up to the null that ends them, or the next record
      // type would be taken from the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return fail(errorf("gif: {}", gifErrorText(g->Error)));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return fail(errorf("gif: {}", gifErrorText(g->Error)));
    const GifImageDesc& d = g->Image;
    // The frame's own palette wins over the one shared by the whole file.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    // The frame's size is separate from the screen's and sets the length of the row buffer, so it
    // gets its own check.
    if (!cmap || !sizeAllowed(d.Width, d.Height)) return fail(newError("gif: bad frame"));
    std::vector<GifByteType> line(static_cast<size_t>(d.Width));
    auto put = [&](int row) {
      int y = d.Top + row;
      // A frame may reach outside the screen. Such a row is dropped only after readRow has decoded
      // it, because rows can be read only in sequence.
      if (y < 0 || y >= img.height) return;
      uint8_t* out = img.row(y);
      for (int i = 0; i < d.Width; i++) {
        int x = d.Left + i;
        int c = line[i];
        // Indexes beyond the palette are skipped like transparent ones, so they do not read past
        // the colour table.
        if (x < 0 || x >= img.width || c == transparent || c >= cmap->ColorCount) continue;
        const GifColorType& col = cmap->Colors[c];
        uint8_t* p = out + static_cast<size_t>(x) * 4;
        p[0] = col.Red;
        p[1] = col.Green;
        p[2] = col.Blue;
        // Alpha ends up as 255 or stays 0 with black, so the picture is already premultiplied.
        p[3] = 255;
      }
    };
    auto readRow = [&](int row) -> Result<> {
      if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return fail(errorf("gif: {}", gifErrorText(g->Error)));
      put(row);
      return ok();
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. With a height of 10 they are 0 and 8, then 4, then
      // 2 and 6, then 1, 3, 5, 7 and 9.
      static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++) {
        for (int row = start[pass]; row < d.Height; row += step[pass]) TRY(readRow(row));
      }
    } else {
      for (int row = 0; row < d.Height; row++) TRY(readRow(row));
    }
    // Returning inside the loop ends the decode at the first frame; later ones are not read.
    return img;
  }
}

Result<imageConfig> decodeGIFConfig(std::span<const uint8_t> data) {
  gifSource src{data};
  auto g = TRY(openGIF(src));
  return imageConfig{"gif", g->SWidth, g->SHeight};
}

// WebP through libwebp (still pictures).
Result<imageConfig> decodeWebPConfig(std::span<const uint8_t> data) {
  int w = 0, h = 0;
  if (!WebPGetInfo(data.data(), data.size(), &w, &h)) return fail(newError("webp: invalid format"));
  return imageConfig{"webp", w, h};
}

Result<rgbaImage> decodeWebP(std::span<const uint8_t> data) {
  auto cfg = TRY(decodeWebPConfig(data));
  if (!sizeAllowed(cfg.width, cfg.height)) return fail(newError("webp: picture too large"));
  rgbaImage img = rgbaImage::make(cfg.width, cfg.height);
  // Passing the buffer size and stride lets libwebp write straight into the picture. Its alpha is
  // straight, so premultiply follows.
  if (!WebPDecodeRGBAInto(data.data(), data.size(), img.pix->data(), img.pix->size(), static_cast<int>(img.stride))) {
    return fail(newError("webp: decode failed"));
  }
  premultiply(img);
  return img;
}

// BMP through stb_image.
Result<imageConfig> decodeBMPConfig(std::span<const uint8_t> data) {
  // stb takes the length as an int. decodeBMP comes through here first, so its own cast relies on
  // this test too.
  if (data.size() > INT32_MAX) return fail(newError("bmp: too large"));
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp)) {
    return fail(errorf("bmp: {}", stbi_failure_reason()));
  }
  return imageConfig{"bmp", w, h};
}

Result<rgbaImage> decodeBMP(std::span<const uint8_t> data) {
  auto cfg = TRY(decodeBMPConfig(data));
  if (!sizeAllowed(cfg.width, cfg.height)) return fail(newError("bmp: picture too large"));
  // stb decodes every declared row even when the file ends early, so a few
  // bytes could cost a full-size decode. Run-length coding, the densest a BMP
  // has, keeps at most 255 pixels in 2 bytes.
  if (int64_t(cfg.width) * cfg.height > int64_t(data.size()) * 128) {
    // For 1000 by 1000 pixels, 7812 bytes allow 999,936 and are refused, while 7813 allow
    // 1,000,064 and pass.
    return fail(newError("bmp: the file is too short for its picture size"));
  }
  int w = 0, h = 0, comp = 0;
  // The last 4 asks for RGBA whatever the file holds, so the result is w * h * 4 bytes and fits
  // the copy below; `comp` only reports the file's own channel count.
  std::unique_ptr<stbi_uc, void (*)(void*)> px(
      stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp, 4), stbi_image_free);
  if (!px) return fail(errorf("bmp: {}", stbi_failure_reason()));
  rgbaImage img = rgbaImage::make(w, h);
  std::memcpy(img.pix->data(), px.get(), img.pix->size());
  premultiply(img);
  return img;
}

}  // namespace

std::string sniffImageFormat(std::span<const uint8_t> d) {
  if (startsWith(d, "\xFF\xD8\xFF")) return "jpeg";
  if (startsWith(d, "\x89PNG\r\n\x1A\n")) return "png";
  if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "gif";
  // Bytes 4 to 7 hold the RIFF size and vary, so the second part is matched at offset 8.
  if (startsWith(d, "RIFF") && startsWith(d, "WEBPVP", 8)) return "webp";
  if (startsWith(d, "BM")) return "bmp";
  return "";
}

// Looser than sniffImageFormat: the third byte must exist but need not be 0xFF.
bool looksLikeJPEG(std::span<const uint8_t> d) { return d.size() > 2 && d[0] == 0xFF && d[1] == 0xD8; }

Result<imageConfig> decodeImageConfig(std::span<const uint8_t> data) {
  std::string f = sniffImageFormat(data);
  if (f == "jpeg") return decodeJPEGConfig(data);
  if (f == "png") {
    spng_ihdr ihdr{};
    // Only the header is wanted, so the context is freed at the end of this statement.
    TRY(openPNG(data, ihdr));
    // The sides are unsigned 32-bit; capping them keeps the cast to int from going negative.
    return imageConfig{"png", static_cast<int>(std::min<uint32_t>(ihdr.width, INT32_MAX)),
                       static_cast<int>(std::min<uint32_t>(ihdr.height, INT32_MAX))};
  }
  if (f == "gif") return decodeGIFConfig(data);
  if (f == "webp") return decodeWebPConfig(data);
  if (f == "bmp") return decodeBMPConfig(data);
  return fail(newError("image: unknown format"));
}

Result<rgbaImage> decodeImage(std::span<const uint8_t> data) {
  std::string f = sniffImageFormat(data);
  if (f == "jpeg") return decodeJPEG(data);
  if (f == "png") return decodePNG(data);
  if (f == "gif") return decodeGIF(data);
  if (f == "webp") return decodeWebP(data);
  if (f == "bmp") return decodeBMP(data);
  return fail(newError("image: unknown format"));
}

}  // namespace lumen
