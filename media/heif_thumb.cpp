// The HEIF embedded thumbnail (see heif_thumb.h).
#include "media/heif_thumb.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "media/frame_scale.h"
#include "media/hevc_params.h"
#include "media/image_codecs.h"

namespace lumen {

namespace {

// Builds a small HEIF around a photo's embedded thumbnail, using the photo's first bytes and at
// most one further read, then decodes it to a JPEG. Extraction copies the container head,
// zero-fills up to the thumbnail item and appends the item's bytes, so the item keeps its file
// offset and the copied location table still holds; only the `pitm` id and the size field after
// the head are rewritten. Decoding needs nothing but that buffer: the properties supply decoder
// configurations, rotation and aperture, the primary item supplies the sample, and the first
// configuration that yields a picture wins.
constexpr int kThumbJPEGQuality = 82;

// Applies only to items named by a `thmb` reference; the fallback choice accepts `hvc1` alone.
bool isThumbItemType(const std::string& t) {
  static const std::set<std::string> kinds = {"av01", "avc1", "grid", "hev1", "hvc1", "jpeg", "png "};
  return kinds.count(t) > 0;
}

// The box walk stops at the first box that does not fit, so the largest end is where that box
// begins. Without boxes the result is 0.
int64_t headEnd(const std::vector<heifBox>& boxes) {
  int64_t end = 0;
  for (auto& b : boxes) end = std::max(end, b.end());
  return end;
}

// Points the `pitm` box of the assembled file at `id`.
bool rewritePrimary(Bytes& data, const heifBox& pitm, uint32_t id) {
  if (pitm.payload < 0 || static_cast<uint64_t>(pitm.payload) >= data.size()) return false;
  int v = data[static_cast<size_t>(pitm.payload)] & 0x0F;
  size_t at = static_cast<size_t>(pitm.payload) + 4;
  // After the four version and flag bytes, version 0 holds a 16-bit big-endian id and version 1 a
  // 32-bit one; id 300 in version 0 is written as 01 2C. Other versions leave the data untouched
  // and fail.
  if (v == 0) {
    if (data.size() < at + 2) return false;
    data[at] = static_cast<uint8_t>(id >> 8);
    data[at + 1] = static_cast<uint8_t>(id);
    return true;
  }
  if (v == 1) {
    if (data.size() < at + 4) return false;
    for (int i = 0; i < 4; i++) data[at + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    return true;
  }
  return false;
}

}  // namespace

std::optional<uint32_t> heifPickThumbnailItem(std::span<const uint8_t> head, const heifItemTypeTable& types,
                                              const heifBox* iref, uint32_t primary) {
  std::optional<heifRefTable> refs;
  if (iref) refs = heifReferences(head, *iref);
  if (refs) {
    std::optional<uint32_t> best;
    if (auto it = refs->find("thmb"); it != refs->end()) {
      for (auto& r : it->second) {
        auto t = types.find(r.from);
        // Requiring an entry in `types` is what lets types.at() below succeed. Among several
        // candidates the highest id wins, whatever order the references come in.
        if (t != types.end() && isThumbItemType(t->second) && (!best || r.from > *best)) best = r.from;
      }
    }
    if (best) {
      Debugf("HEIC extract: picked item #{} via the iref thmb relation ({})", *best, types.at(*best));
      return best;
    }
  }
  // Without a usable `thmb` reference, take the highest `hvc1` item that is neither the primary
  // nor an input of a derived image. With primary grid 1 built from tiles 2 to 49 and a separate
  // `hvc1` item 50, the tiles are excluded and 50 is picked.
  std::set<uint32_t> excluded = {primary};
  if (refs) {
    if (auto it = refs->find("dimg"); it != refs->end()) {
      for (auto& r : it->second) excluded.insert(r.tos.begin(), r.tos.end());
    }
  }
  std::optional<uint32_t> best;
  for (auto& [id, typ] : types) {
    if (typ == "hvc1" && !excluded.count(id) && (!best || id > *best)) best = id;
  }
  if (best) Debugf("HEIC extract: picked #{} as the unreferenced standalone image item", *best);
  return best;
}

std::optional<heifThumbnail> extractHEIFThumbnail(std::span<const uint8_t> head, int64_t fileSize,
                                                  const rangedReadFn& read) {
  int64_t headSize = static_cast<int64_t>(head.size());
  auto top = heifBoxes(head, 0, headSize);
  if (!top) return std::nullopt;
  const heifBox* meta = heifFindLast(*top, "meta");
  if (!meta) return std::nullopt;
  int64_t headLen = headEnd(*top);
  // The walk must have stopped at an `mdat`. If the head contains the whole `mdat`, headLen lies
  // beyond it and this looks at whatever follows. The 8 spare bytes keep the compared type field
  // inside the buffer.
  if (headLen > headSize - 8 || std::memcmp(head.data() + headLen + 4, "mdat", 4) != 0) return std::nullopt;
  auto kids = heifFullBoxChildren(head, *meta);
  if (!kids) return std::nullopt;
  const heifBox* iinf = heifFind(*kids, "iinf");
  const heifBox* iloc = heifFind(*kids, "iloc");
  const heifBox* iref = heifFind(*kids, "iref");
  const heifBox* pitm = heifFind(*kids, "pitm");
  if (!iinf || !iloc || !pitm) return std::nullopt;
  auto types = heifItemTypes(head, *iinf);
  auto locs = heifItemLocations(head, *iloc);
  auto primary = heifPrimaryID(head, *pitm);
  if (!types || types->empty() || !locs || !primary) return std::nullopt;
  auto id = heifPickThumbnailItem(head, *types, iref, *primary);
  if (!id) return std::nullopt;

  // An item missing from the location table keeps this empty value and is refused below for having
  // no extents.
  heifItemLoc loc;
  if (auto it = locs->find(*id); it != locs->end()) loc = it->second;
  if (loc.extents.size() != 1 || loc.method != 0) {
    Debugf("HEIC extract: item #{} uses an unsupported location (method={} extents={})", *id, loc.method,
           loc.extents.size());
    return std::nullopt;
  }
  int64_t offset = loc.extents[0].off, length = loc.extents[0].length;
  if (length < 1 || length > kMaxThumbItemBytes) {
    Debugf("HEIC extract: item #{} has an implausible length ({} bytes); giving up", *id, length);
    return std::nullopt;
  }
  // Assembly copies the head and then resizes to `offset`; a smaller offset would cut the copied
  // head short.
  if (offset < headLen) {
    Debugf("HEIC extract: item #{} offset ({}) is inside the container head ({}); giving up", *id, offset, headLen);
    return std::nullopt;
  }
  // The assembled file is as long as the item's end: refuse an item that
  // the file cannot hold before allocating for it.
  if (fileSize <= 0 || offset > fileSize - length) {
    Debugf("HEIC extract: item #{} (offset {}, {} bytes) ends past the file ({} bytes); giving up", *id, offset,
           length, fileSize);
    return std::nullopt;
  }

  heifThumbnail t;
  t.ItemID = *id;
  t.Offset = offset;
  t.Length = length;
  t.HeadLen = headLen;
  // The item already lies within `head`, so no read is needed. With headLen 4000, offset 50000 and
  // length 9000, bytes 4000 to 49999 are zeros and the result is 59000 bytes long.
  if (offset <= headSize - length) {
    t.Data.reserve(static_cast<size_t>(offset + length));
    t.Data.assign(head.begin(), head.begin() + headLen);
    t.Data.resize(static_cast<size_t>(offset), 0);
    t.Data.insert(t.Data.end(), head.begin() + offset, head.begin() + offset + length);
  } else {
    // Starting from an error sends an empty `read` function down the same failure path as a failed
    // read.
    Result<Bytes> item = fail(newError("no ranged read"));
    if (read) item = read(offset, length);
    // A longer answer is accepted, since only the first `length` bytes are copied.
    if (!item || static_cast<int64_t>(item->size()) < length) {
      Error err = item ? errorf("short read ({} of {} bytes)", item->size(), length) : item.error();
      Debugf("HEIC extract: reading the thumbnail item failed (offset {}, {} bytes): {}", offset, length, err);
      return std::nullopt;
    }
    t.Data.reserve(static_cast<size_t>(offset + length));
    t.Data.assign(head.begin(), head.begin() + headLen);
    t.Data.resize(static_cast<size_t>(offset), 0);
    t.Data.insert(t.Data.end(), item->begin(), item->begin() + length);
  }
  if (static_cast<int64_t>(t.Data.size()) < headLen + 4) return std::nullopt;
  // The head's `mdat` header is not copied: the box after the head now has
  // size 0 and runs to the end of the file.
  std::fill_n(t.Data.begin() + headLen, 4, 0);
  // `pitm` was located in `head`, but its position is equally valid here because the head was
  // copied to offset 0.
  if (!rewritePrimary(t.Data, *pitm, *id)) return std::nullopt;
  Debugf("HEIC extract: item #{}, offset {}, {} bytes; container head {} bytes; assembled {} bytes", *id, offset,
         length, headLen, t.Data.size());
  return t;
}

namespace {

// One pass over the properties (all, or only the selected 0-based
// positions); false on a mirror property.
bool collectThumbProps(const std::vector<heifPropEntry>& list, const std::set<size_t>* selection,
                       heifThumbProps& out) {
  // Starting afresh keeps rotation and aperture from an earlier, selected pass out of a second
  // pass over everything.
  out = heifThumbProps{};
  for (size_t i = 0; i < list.size(); i++) {
    if (selection && !selection->count(i)) continue;
    const heifPropEntry& p = list[i];
    if (p.typ == "imir") return false;
    if (p.typ == "irot" && !p.data.empty()) {
      out.rotation = heifIrotDegrees(p.data);
    } else if (p.typ == "clap") {
      // An unreadable aperture leaves an earlier one in place; otherwise the last one wins, as
      // with rotation.
      if (auto c = parseHeifClap(p.data)) out.clap = c;
    } else if (p.typ == "hvcC") {
      out.hvcC.emplace_back(p.data.begin(), p.data.end());
    }
  }
  return true;
}

}  // namespace

std::optional<heifThumbProps> parseHeifThumbProps(std::span<const uint8_t> file) {
  auto meta = heifLastMetaChildren(file);
  if (!meta) return std::nullopt;
  const heifBox* iprp = heifFind(meta->children, "iprp");
  if (!iprp) return std::nullopt;
  auto iprpKids = heifBoxes(file, iprp->payload, iprp->end());
  if (!iprpKids) return std::nullopt;
  const heifBox* ipco = heifFind(*iprpKids, "ipco");
  if (!ipco) return std::nullopt;
  auto entries = heifBoxes(file, ipco->payload, ipco->end());
  if (!entries || entries->empty()) return std::nullopt;
  std::vector<heifPropEntry> list;
  for (auto& e : *entries) {
    // Every `ipco` child is kept, even of unknown type, because associations refer to properties
    // by position.
    list.push_back({e.typ, file.subspan(static_cast<size_t>(e.payload), static_cast<size_t>(e.end() - e.payload))});
  }

  std::optional<std::set<size_t>> selection;
  const heifBox* ipma = heifFind(*iprpKids, "ipma");
  const heifBox* pitm = heifFind(meta->children, "pitm");
  if (ipma && pitm) {
    if (auto primary = heifPrimaryID(file, *pitm)) {
      auto idx = heifItemPropertyIndices(file, *ipma, *primary);
      if (idx && !idx->empty()) {
        selection.emplace();
        // Associations count from 1 and the list from 0, so {1, 3} selects positions 0 and 2.
        // Index 0 wraps to the largest size_t and matches nothing.
        for (uint16_t i : *idx) selection->insert(static_cast<size_t>(i) - 1);
      }
    }
  }
  heifThumbProps props;
  if (!collectThumbProps(list, selection ? &*selection : nullptr, props)) return std::nullopt;
  // When the primary's own properties hold no `hvcC`, all properties are used instead, so rotation
  // and aperture may then come from any item, and a mirror anywhere fails the parse.
  if (selection && props.hvcC.empty() && !collectThumbProps(list, nullptr, props)) return std::nullopt;
  if (props.hvcC.empty()) return std::nullopt;
  return props;
}

void heifThumbProps::applyAperture(hevcPicture& pic) const {
  if (!clap) return;
  int64_t W = pic.codedWidth, H = pic.codedHeight;
  if (W < 1 || H < 1) return;
  // Fractions are cut to whole pixels and a zero denominator counts as 1. An empty or oversized
  // aperture leaves the decoder's window unchanged.
  int64_t cw = clap->wn / (clap->wd ? clap->wd : 1u);
  int64_t ch = clap->hn / (clap->hd ? clap->hd : 1u);
  if (cw == 0 || ch == 0 || cw > W || ch > H) return;
  // Offsets are measured from the centred position: width 320, aperture 300 and offset -4 give 10
  // - 4 = 6. The clamp below keeps the window inside the coded picture.
  int64_t x = (W - cw) / 2 + clap->hon / (clap->hod <= 0 ? 1 : clap->hod);
  int64_t y = (H - ch) / 2 + clap->von / (clap->vod <= 0 ? 1 : clap->vod);
  pic.cropX = static_cast<int>(std::clamp<int64_t>(x, 0, W - cw));
  pic.cropY = static_cast<int>(std::clamp<int64_t>(y, 0, H - ch));
  pic.cropW = static_cast<int>(cw);
  pic.cropH = static_cast<int>(ch);
}

Result<heifThumbPicture> heifDecodeThumbPicture(std::span<const uint8_t> file) {
  auto props = parseHeifThumbProps(file);
  if (!props) return fail(errNotHEICThumb());
  auto item = heifPrimaryItemBytes(file);
  if (!item) return fail(errNotHEICThumb());
  // A configuration that fails to parse, open or produce a picture just gives way to the next.
  for (auto& cfg : props->hvcC) {
    hevcParamSets params;
    if (!parseHvcC(cfg, params)) continue;
    hevcDecoder dec(params, 0);
    if (!dec.init()) continue;
    auto pics = dec.feedSample(*item);
    // The decoder may hold back a lone picture for output ordering, so it is flushed when feeding
    // returns none.
    if (pics.empty()) pics = dec.flush();
    if (pics.empty()) continue;
    hevcPicturePtr pic = pics.back();
    props->applyAperture(*pic);
    return heifThumbPicture{pic, props->rotation};
  }
  return fail(errNotHEICThumb());
}

Result<Bytes> hevcPictureToThumbJPEG(const hevcPicture& pic, int rotation, int longSide) {
  auto img = TRY(previewFrameSize(pic, rotation, longSide));
  return encodeYCbCrJPEG(img, kThumbJPEGQuality);
}

Result<Bytes> decodeHEIFThumbWithHEVC(std::span<const uint8_t> file, int longSide) {
  auto t = TRY(heifDecodeThumbPicture(file));
  // `t` holds the picture until encoding ends, which keeps its planes valid.
  return hevcPictureToThumbJPEG(*t.pic, t.rotation, longSide);
}

}  // namespace lumen
