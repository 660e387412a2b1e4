// The media layer's entries in the device library's services table.
#include "media/media_services.h"

#include "library/media_services.h"
#include "media/converters.h"
#include "media/heif_thumb.h"
#include "media/image_codecs.h"
#include "media/mp4parse.h"
#include "media/picture_ops.h"

namespace lumen {

// Fills a table of callables through which the device library reaches the media layer's parsers
// and decoders. The lambdas capture nothing and forward to free functions, narrowing the result
// where the table asks for less than the function gives. A call builds a new table, which is const
// once returned.
std::shared_ptr<const mediaServices> mediaLayerServices() {
  auto table = std::make_shared<mediaServices>();
  mediaServices& m = *table;
  m.extractHEIFThumbnail = [](byteSpan head, int64_t fileSize, const rangeReadFn& read) -> std::optional<Bytes> {
    auto t = extractHEIFThumbnail(head, fileSize, read);
    if (!t) return std::nullopt;
    return std::move(t->Data);
  };
  m.findEmbeddedJPEG = [](byteSpan data, int64_t minPixels) { return findEmbeddedJPEG(data, minPixels); };
  m.imageSize = [](byteSpan data) -> Result<imageDims> {
    auto cfg = TRY(decodeImageConfig(data));
    return imageDims{cfg.width, cfg.height};
  };
  // The parsed track is dropped and only success or the error is passed on, so a movie without
  // HEVC video fails here.
  m.checkVideoTrack = [](byteSpan moov, int64_t fileSize) -> Result<> {
    TRY(parseVideoTrackFromMoov(moov, fileSize));
    return ok();
  };
  m.hasSystemVideoDecoder = [] { return hasSystemVideoDecoder(); };
  m.decodePNGAtHeight = [](byteSpan data, const std::string& name, int height) {
    return decodePNGAtHeight(data, name, height);
  };
  m.decodeWithSystemTool = [](byteSpan data, const std::string& name, Duration limit, int px) {
    return decodeWithSystemTool(data, name, limit, px);
  };
  m.decodeHEIFThumbWithHEVC = [](byteSpan file, int longSide) { return decodeHEIFThumbWithHEVC(file, longSide); };
  m.hevcPosterOfBytes = [](byteSpan movie, int longSide) {
    // A stack reader is enough: the poster comes back as finished bytes before it goes out of
    // scope.
    memReadSeeker r(movie);
    return hevcPosterFromSeeker(&r, static_cast<int64_t>(movie.size()), longSide);
  };
  return table;
}

}  // namespace lumen
