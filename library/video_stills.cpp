// The video sources of a connection view: the phone's own preview still of
// a video (under /PhotoData/Metadata or the key-frame cache), and the three
// pieces of a large USB video whose movie box lies at its end, from which a
// poster frame can be decoded without reading the whole file.
#include <cstring>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "library/device_afc.h"
#include "library/media.h"
#include "library/media_services.h"
#include "library/phone_thumbs.h"

namespace lumen {
namespace {

// Finds picture data for a video without fetching the whole file. videoPreviewOn looks for a
// finished JPEG on the phone, while VideoPosterParts collects head, tail and middle for a decoder,
// and goes ahead only if firstCompleteMoov finds the movie box in the tail and not in the head.
// Cheap tests come first, so an unsuitable video costs few reads. The be helper reads big-endian
// numbers without a bounds check: its callers make sure the bytes exist.
uint64_t be(std::span<const uint8_t> b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// pos is the offset of the box's size field, not of its name. size covers the whole box, including
// the header of 8 or 16 bytes.
struct moovAt {
  size_t pos = 0;
  uint64_t size = 0;
  size_t header = 8;
};

// The first complete "moov" at any byte offset: a size above 7 that ends
// inside the buffer (the 64-bit form when the 32-bit size is 1 and 16 bytes
// are there).
std::optional<moovAt> firstCompleteMoov(std::span<const uint8_t> buf) {
  // The search moves byte by byte because a tail starts at an arbitrary place in the file, where
  // there is no box boundary to walk from.
  for (size_t o = 0; o + 8 <= buf.size(); o++) {
    if (buf[o + 4] != 'm' || std::memcmp(buf.data() + o + 4, "moov", 4) != 0) continue;
    uint64_t size = be(buf, o, 4);
    size_t header = 8;
    // With fewer than 16 bytes left the size stays 1 and fails the test below. A chance "moov" in
    // media data with an impossible size is passed over too, and the search goes on.
    if (size == 1 && o + 16 <= buf.size()) {
      size = be(buf, o + 8, 8);
      header = 16;
    }
    if (size > 7 && size <= buf.size() - o) return moovAt{o, size, header};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::span<const uint8_t>> moovPayloadIn(std::span<const uint8_t> buf) {
  auto m = firstCompleteMoov(buf);
  // A 64-bit size from 8 to 15 passes the search but is shorter than its 16-byte header, and the
  // subtraction below would wrap.
  if (!m || m->size < m->header) return std::nullopt;
  return buf.subspan(m->pos + m->header, static_cast<size_t>(m->size) - m->header);
}

Result<Bytes> videoPreviewOn(afcDevice& dev, afcClient& conn, const Context& ctx, const std::string& path) {
  std::string ext = lowerExt(path);
  if (ext != ".mp4" && ext != ".m4v" && ext != ".mov") return fail(errNoThumbnail());
  devPathParts p = splitDevPath(path);
  std::string stem = p.base.substr(0, p.base.size() - nameExt(p.base).size());
  // With directory /DCIM/100APPLE and stem IMG_0001 the first path is
  // /PhotoData/Metadata/DCIM/100APPLE/IMG_0001.JPG. The second uses the full file name, extension
  // included, as a folder.
  const std::string candidates[] = {
      "/PhotoData/Metadata" + p.dir + "/" + stem + ".JPG",
      "/PhotoData/Thumbnails/VideoKeyFrames" + p.dir + "/" + p.base + "/LocalVideoKeyFrame.jpg",
  };
  // A failed read is kept rather than returned, so the next candidate still gets its turn. It is
  // reported only when no candidate delivers; a candidate that fails stat counts as absent.
  Error lastReadErr;
  for (const auto& c : candidates) {
    auto st = conn.stat(c);
    if (!st || st->IsDir || st->Size < 1 || st->Size > kPhoneThumbMax) continue;
    auto data = readKnownSize(dev, conn, ctx, c, st->Size, kPhoneThumbMax);
    if (!data) {
      lastReadErr = data.error();
      continue;
    }
    if (data->empty()) continue;
    Debugf("video preview: {} <- {} ({})", path, c, humanBytes(static_cast<int64_t>(data->size())));
    return std::move(*data);
  }
  if (lastReadErr) return fail(lastReadErr);
  return fail(errNoThumbnail());
}

Result<Bytes> afcView::VideoPreviewImage(const Context& ctx, const std::string& path) {
  return videoPreviewOn(*d_, *plane_, ctx, path);
}

Result<videoParts> afcView::VideoPosterParts(const Context&, const std::string& path) {
  if (!classifyName(baseDevName(path)).kind.isVideo() || Info().Wifi) return fail(errNoThumbnail());
  int64_t size = TRY(fileSizeAt(path));
  // The tail offset below is size - kPosterTail, so this minimum must not be less than kPosterTail
  // or the offset could turn negative.
  if (size <= kPosterPartsMinSize) return fail(errNoThumbnail());

  Bytes head = TRY(readHead(*plane_, path, 0, kPosterHead));
  if (firstCompleteMoov(head)) {
    Debugf("video poster parts: {} keeps its moov at the front; partial data cannot be decoded", path);
    return fail(errNoThumbnail());
  }
  Bytes tail = TRY(readHead(*plane_, path, size - kPosterTail, kPosterTail));
  if (!firstCompleteMoov(tail)) {
    Debugf("video poster parts: no complete moov in the last {} bytes of {}", kPosterTail, path);
    return fail(errNoThumbnail());
  }
  if (auto moov = moovPayloadIn(tail)) {
    const mediaServices& m = d_->session().media();
    // A missing hook is treated as a failed check, so without a movie reader only a system decoder
    // lets the video through.
    Result<> track = m.checkVideoTrack ? m.checkVideoTrack(*moov, size)
                                       : Result<>(fail(newError("no movie reader is installed")));
    bool systemDecoder = m.hasSystemVideoDecoder && m.hasSystemVideoDecoder();
    // Settled before the middle is read, so a video that cannot be decoded does not cost that
    // transfer.
    if (!track && !systemDecoder) {
      Debugf("video poster parts: {} is not HEVC the built-in decoder can handle ({}), and this machine has no "
             "system video decoder",
             path, track.error());
      return fail(errNoThumbnail());
    }
  }
  // Starts where the head ends, so the two form one unbroken range.
  Bytes middle = TRY(readHead(*plane_, path, kPosterHead, kPosterMiddle));
  Debugf("video poster parts: {} is {}; reading {} of head + {} of tail", path, humanBytes(size),
         humanBytes(kPosterHead + kPosterMiddle), humanBytes(kPosterTail));
  videoParts out;
  out.size = size;
  // Each part carries its own file offset. They are listed as head, tail, middle, so a consumer
  // must go by the offsets and not by the order.
  out.parts.push_back({0, std::move(head)});
  out.parts.push_back({size - kPosterTail, std::move(tail)});
  out.parts.push_back({kPosterHead, std::move(middle)});
  return out;
}

}  // namespace lumen
