// The HEIF box and item reader (see heif_boxes.h). Positions are signed
// 64-bit offsets into one buffer; every field read goes through the bounded
// helpers below, and sums of offsets and lengths are checked for overflow
// before they are compared with the buffer's length.
#include "media/heif_boxes.h"

#include <algorithm>
#include <limits>

#include "frame/bytes.h"
#include "frame/errcode.h"

namespace lumen {

namespace {

// Reads the box tree and item tables of a HEIF file held in one buffer. heifBoxes splits a range
// into boxes, and the table readers take the boxes found that way and return the primary id, item
// types, locations, references and properties. A caller chains them: meta children, then the
// primary id, then its location, then heifItemData for the bytes and heifPropertiesOf for the
// properties. Tables whose fields follow one another are read through fieldCursor, whose failure
// sticks, so one check covers a run of reads. Malformed input gives an empty optional or an error,
// though some readers keep what they read before the damage.
int64_t bufLen(bytesView b) { return static_cast<int64_t>(b.size()); }

// Whether [pos, pos + n) lies inside [0, limit).
bool fits(int64_t pos, int64_t n, int64_t limit) {
  // Compares `n` with the room left instead of adding `pos + n`, which could overflow for huge
  // values from a file. A range of length 0 that starts exactly at `limit` fits.
  return pos >= 0 && n >= 0 && pos <= limit && n <= limit - pos;
}

// A big-endian unsigned field of `n` bytes (0 to 15; longer fields keep
// their low 64 bits) at `pos`, bounded by `limit` and the buffer.
std::optional<uint64_t> beAt(bytesView b, int64_t pos, int n, int64_t limit) {
  // The caller's limit may come from a box's stated size, so it is cut to the buffer before use.
  limit = std::min(limit, bufLen(b));
  if (!fits(pos, n, limit)) return std::nullopt;
  uint64_t v = 0;
  // Bytes 0x01 0x02 give 1, then 1 * 256 + 2 = 258. With `n` of 0 the loop does not run and the
  // value is 0, which is how absent optional fields read.
  for (int i = 0; i < n; i++) v = (v << 8) | b[static_cast<size_t>(pos + i)];
  return v;
}

std::optional<uint64_t> beAt(bytesView b, int64_t pos, int n) { return beAt(b, pos, n, bufLen(b)); }

std::string typeAt(bytesView b, int64_t pos) {
  // Does no bounds check of its own: the caller must already know that 4 bytes exist at `pos`.
  return std::string(reinterpret_cast<const char*>(b.data()) + pos, 4);
}

// Reads consecutive fields with a running position and a sticky failure.
struct fieldCursor {
  bytesView buf;
  int64_t pos;
  int64_t limit;
  bool ok = true;
  // After the first failed read each later call returns 0 and the position stays put. A returned 0
  // may thus be a real value or a failure, so `ok` must be checked before the values are relied
  // on.
  uint64_t take(int n) {
    if (!ok) return 0;
    auto v = beAt(buf, pos, n, limit);
    if (!v) {
      ok = false;
      return 0;
    }
    pos += n;
    return *v;
  }
};

bool checkedAdd(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

std::optional<heifMeta> metaAndChildren(bytesView buf, bool last) {
  auto top = heifBoxes(buf, 0, bufLen(buf));
  if (!top) return std::nullopt;
  // `last` chooses between the first and the last top-level "meta" when a buffer has several.
  const heifBox* meta = last ? heifFindLast(*top, "meta") : heifFind(*top, "meta");
  if (!meta) return std::nullopt;
  auto kids = heifFullBoxChildren(buf, *meta);
  if (!kids) return std::nullopt;
  return heifMeta{*meta, std::move(*kids)};
}

}  // namespace

std::optional<std::vector<heifBox>> heifBoxes(bytesView buf, int64_t start, int64_t end) {
  if (start < 0 || end > bufLen(buf) || end < start) return std::nullopt;
  std::vector<heifBox> out;
  int64_t p = start;
  // Fewer than 8 bytes cannot hold a box header, so a short tail is ignored rather than treated as
  // an error.
  while (end - p >= 8) {
    int64_t size = static_cast<int64_t>(*beAt(buf, p, 4));
    int64_t header = 8;
    // A 32-bit size of 1 means that a 64-bit size follows the type, which makes the header 16
    // bytes. If fewer than 16 bytes remain, the size stays 1 and the check below ends the scan.
    if (size == 1 && end - p >= 16) {
      size = static_cast<int64_t>(*beAt(buf, p + 8, 8));
      header = 16;
    } else if (size == 0) {
      // Size 0 means that the box runs to the end of the enclosing range.
      size = end - p;
    }
    // A box smaller than its header or larger than the room left ends the scan, and the boxes
    // already found are still returned. A 64-bit size past the signed range turns negative and
    // stops here too. Accepted sizes are at least 8, so the loop moves forward each time.
    if (size < header || size < 8 || size > end - p) break;
    out.push_back(heifBox{typeAt(buf, p + 4), p, p + header, size});
    p += size;
  }
  return out;
}

std::optional<std::vector<heifBox>> heifFullBoxChildren(bytesView buf, const heifBox& box) {
  int64_t from = 0;
  // A full box has 4 bytes of version and flags before its children, and these are skipped.
  if (!checkedAdd(box.payload, 4, from)) return std::nullopt;
  return heifBoxes(buf, from, box.end());
}

std::optional<heifMeta> heifMetaChildren(bytesView buf) { return metaAndChildren(buf, false); }
std::optional<heifMeta> heifLastMetaChildren(bytesView buf) { return metaAndChildren(buf, true); }

const heifBox* heifFind(const std::vector<heifBox>& boxes, std::string_view typ) {
  for (auto& b : boxes) {
    if (b.typ == typ) return &b;
  }
  return nullptr;
}

const heifBox* heifFindLast(const std::vector<heifBox>& boxes, std::string_view typ) {
  for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
    if (it->typ == typ) return &*it;
  }
  return nullptr;
}

std::optional<uint32_t> heifPrimaryID(bytesView buf, const heifBox& pitm) {
  auto v = beAt(buf, pitm.payload, 1);
  if (!v) return std::nullopt;
  // The id takes 2 bytes when the low four bits of the first payload byte are 0, otherwise 4; both
  // widths are returned as 32 bits.
  auto id = beAt(buf, pitm.payload + 4, (*v & 0x0F) == 0 ? 2 : 4);
  if (!id) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

std::optional<heifItemTypeTable> heifItemTypes(bytesView buf, const heifBox& iinf) {
  if (!fits(iinf.payload, 4, bufLen(buf))) return std::nullopt;
  uint8_t version = buf[static_cast<size_t>(iinf.payload)];
  int countSize = version == 0 ? 2 : 4;
  auto count = beAt(buf, iinf.payload + 4, countSize);
  if (!count) return std::nullopt;
  heifItemTypeTable table;
  // Every entry takes at least 12 bytes, so the buffer bounds the count.
  table.reserve(static_cast<size_t>(std::min<uint64_t>(*count, buf.size() / 12)));
  int64_t p = iinf.payload + 4 + countSize;
  for (uint64_t i = 0; i < *count; i++) {
    auto size = beAt(buf, p, 4);
    // The 8 header bytes must fit before typeAt may read the type. One bad entry rejects the whole
    // table.
    if (!size || !fits(p, 8, bufLen(buf)) || typeAt(buf, p + 4) != "infe") return std::nullopt;
    int64_t sz = static_cast<int64_t>(*size);
    if (sz < 12 || !fits(p, sz, bufLen(buf))) return std::nullopt;
    uint8_t v = buf[static_cast<size_t>(p + 8)];
    if (v < 2) return std::nullopt;
    uint32_t id = 0;
    int64_t typePos = 0;
    // The id starts 12 bytes into the entry and is followed by a 2-byte field, then the type. A
    // 2-byte id puts the type at 16 and needs 20 bytes; a 4-byte id puts it at 18 and needs 22.
    // These minimum sizes, with the fits check above, make the unchecked reads below valid.
    if (v == 2) {
      if (sz < 20) return std::nullopt;
      id = static_cast<uint32_t>(*beAt(buf, p + 12, 2));
      typePos = p + 16;
    } else {
      if (sz < 22) return std::nullopt;
      id = static_cast<uint32_t>(*beAt(buf, p + 12, 4));
      typePos = p + 18;
    }
    // An id listed twice keeps the type of its last entry.
    table[id] = typeAt(buf, typePos);
    p += sz;
  }
  return table;
}

std::optional<heifLocationTable> heifItemLocations(bytesView buf, const heifBox& iloc) {
  fieldCursor c{buf, iloc.payload, bufLen(buf)};
  int version = static_cast<int>(c.take(1));
  c.take(3);
  uint64_t sizes = c.take(1);
  uint64_t sizes2 = c.take(1);
  // Each byte packs two field widths: 0x44 means 4-byte offsets and 4-byte lengths. A width of 0
  // means the field is absent and reads as 0.
  int offsetSize = static_cast<int>(sizes >> 4), lengthSize = static_cast<int>(sizes & 15);
  int baseSize = static_cast<int>(sizes2 >> 4);
  // The low half of the second byte is an index width in versions 1 and 2 only; elsewhere it is
  // ignored.
  int indexSize = (version == 1 || version == 2) ? static_cast<int>(sizes2 & 15) : 0;
  uint64_t count = c.take(version < 2 ? 2 : 4);
  if (!c.ok) return std::nullopt;
  heifLocationTable table;
  // The smallest entry is 6 bytes: a 2-byte id, a 2-byte reference index and a 2-byte extent
  // count. Dividing by that keeps a false count from reserving more than the buffer could hold.
  table.reserve(static_cast<size_t>(std::min<uint64_t>(count, buf.size() / 6)));
  // Fields may be zero bytes wide, so extents can take no room in the file:
  // the number kept is bounded by the box's size instead.
  uint64_t extentBudget = static_cast<uint64_t>(std::max<int64_t>(iloc.size, 0));
  for (uint64_t i = 0; i < count; i++) {
    uint32_t id = static_cast<uint32_t>(c.take(version < 2 ? 2 : 4));
    heifItemLoc loc;
    if (version == 1 || version == 2) loc.method = static_cast<uint8_t>(c.take(2) & 15);
    c.take(2);  // data_reference_index
    uint64_t base = c.take(baseSize);
    uint64_t extents = c.take(2);
    // The budget is shared by the items of the box: with a box of 100 bytes, an item with 60
    // extents leaves 40, and a following one with 50 is refused. The check precedes the reserve.
    if (!c.ok || extents > extentBudget) return std::nullopt;
    extentBudget -= extents;
    loc.extents.reserve(static_cast<size_t>(extents));
    for (uint64_t e = 0; e < extents; e++) {
      // The index is read just to move past it, so that the offset is taken from the right place.
      if (indexSize != 0) c.take(indexSize);
      uint64_t off = c.take(offsetSize);
      uint64_t len = c.take(lengthSize);
      if (!c.ok) return std::nullopt;
      // Offsets and lengths beyond the signed range, or whose sum overflows,
      // name no byte of any file.
      constexpr uint64_t maxPos = std::numeric_limits<int64_t>::max();
      int64_t sum = 0;
      if (base > maxPos || off > maxPos || len > maxPos ||
          !checkedAdd(static_cast<int64_t>(base), static_cast<int64_t>(off), sum)) {
        return std::nullopt;
      }
      loc.extents.push_back(heifExtent{sum, static_cast<int64_t>(len)});
    }
    table[id] = std::move(loc);
  }
  return table;
}

std::optional<heifRefTable> heifReferences(bytesView buf, const heifBox& iref) {
  auto kids = heifFullBoxChildren(buf, iref);
  if (!kids) return std::nullopt;
  heifRefTable table;
  for (auto& k : *kids) {
    // The payload must hold the 2-byte source id and the 2-byte count, so the two direct reads
    // below cannot come back empty.
    if (k.size < 10 || !fits(k.payload, 4, k.end())) return std::nullopt;
    heifRefs r;
    r.from = static_cast<uint32_t>(*beAt(buf, k.payload, 2));
    uint64_t n = *beAt(buf, k.payload + 2, 2);
    int64_t p = k.payload + 4;
    for (uint64_t i = 0; i < n; i++, p += 2) {
      auto to = beAt(buf, p, 2, k.end());
      // A list shorter than its count is kept as far as it goes; the ids are bounded by their own
      // box, so they cannot be taken from the next one.
      if (!to) break;
      r.tos.push_back(static_cast<uint32_t>(*to));
    }
    table[k.typ].push_back(std::move(r));
  }
  return table;
}

namespace {

// Reads one `ipma` entry at the cursor; false when it is cut short.
bool readAssocEntry(fieldCursor& c, int version, bool wide, uint32_t& id, std::vector<uint16_t>& out) {
  id = static_cast<uint32_t>(c.take(version == 0 ? 2 : 4));
  uint64_t n = c.take(1);
  out.clear();
  for (uint64_t i = 0; i < n && c.ok; i++) {
    uint64_t a = c.take(wide ? 2 : 1);
    // The top bit is a flag and not part of the index: 0x83 in the narrow form and 0x8003 in the
    // wide form both give index 3.
    out.push_back(static_cast<uint16_t>(wide ? (a & 0x7FFF) : (a & 0x7F)));
  }
  return c.ok;
}

}  // namespace

std::optional<heifAssocTable> heifAllPropertyIndices(bytesView buf, const heifBox& ipma) {
  fieldCursor c{buf, ipma.payload, std::min(ipma.end(), bufLen(buf))};
  int version = static_cast<int>(c.take(1));
  c.take(2);
  // The lowest flag bit selects 2-byte associations instead of 1-byte ones.
  bool wide = (c.take(1) & 1) != 0;
  uint64_t count = c.take(4);
  if (!c.ok) return std::nullopt;
  heifAssocTable table;
  // The smallest entry is 3 bytes, a 2-byte id and a 1-byte count, which bounds the reserve
  // whatever count is stated.
  table.reserve(static_cast<size_t>(std::min<uint64_t>(count, buf.size() / 3)));
  std::vector<uint16_t> idx;
  for (uint64_t i = 0; i < count; i++) {
    uint32_t id = 0;
    if (!readAssocEntry(c, version, wide, id, idx)) return std::nullopt;
    // Copied, not moved, because `idx` is reused for the next entry. A repeated id keeps its last
    // entry.
    table[id] = idx;
  }
  return table;
}

std::optional<std::vector<uint16_t>> heifItemPropertyIndices(bytesView buf, const heifBox& ipma, uint32_t want) {
  fieldCursor c{buf, ipma.payload, std::min(ipma.end(), bufLen(buf))};
  int version = static_cast<int>(c.take(1));
  c.take(2);
  bool wide = (c.take(1) & 1) != 0;
  uint64_t count = c.take(4);
  if (!c.ok) return std::nullopt;
  std::vector<uint16_t> idx;
  for (uint64_t i = 0; i < count; i++) {
    uint32_t id = 0;
    if (!readAssocEntry(c, version, wide, id, idx)) return std::nullopt;
    // Stops at the first entry for the id, so damage further on does not matter, unlike in
    // heifAllPropertyIndices, where a cut entry loses the whole table.
    if (id == want) return idx;
  }
  return std::nullopt;
}

std::optional<heifProps> parseHeifProps(bytesView buf, const std::vector<heifBox>& metaChildren) {
  const heifBox* iprp = heifFind(metaChildren, "iprp");
  if (!iprp) return std::nullopt;
  auto kids = heifBoxes(buf, iprp->payload, iprp->end());
  if (!kids) return std::nullopt;
  const heifBox* ipco = heifFind(*kids, "ipco");
  if (!ipco) return std::nullopt;
  auto entries = heifBoxes(buf, ipco->payload, ipco->end());
  if (!entries || entries->empty()) return std::nullopt;
  heifProps props;
  props.list.reserve(entries->size());
  // The order of the list must match the order in "ipco", since associations name properties by
  // their position there.
  for (auto& e : *entries) {
    props.list.push_back(heifPropEntry{e.typ, buf.subspan(static_cast<size_t>(e.payload),
                                                          static_cast<size_t>(e.end() - e.payload))});
  }
  // With no "ipma", or one that cannot be read, `assoc` stays empty and parsing still succeeds;
  // heifPropertiesOf then falls back to the full list.
  if (const heifBox* ipma = heifFind(*kids, "ipma")) props.assoc = heifAllPropertyIndices(buf, *ipma);
  return props;
}

Result<std::vector<uint8_t>> heifItemData(bytesView buf, uint8_t method, const std::vector<heifExtent>& extents,
                                          int64_t idatPayload) {
  if (extents.empty()) return fail(errHEIFMainUndecodable());
  // Method 0 takes offsets from the start of the buffer and method 1 from the "idat" payload, so
  // method 1 needs that box; a negative `idatPayload` says it is absent.
  if (method == 1 && idatPayload < 0) return fail(errHEIFMainUndecodable());
  if (method != 0 && method != 1) return fail(errHEIFMainUndecodable());
  // Check every extent before allocating; an item can never be larger than
  // the buffer that holds it.
  std::vector<int64_t> starts;
  starts.reserve(extents.size());
  int64_t total = 0;
  for (auto& e : extents) {
    int64_t pos = e.off;
    if (method == 1 && !checkedAdd(idatPayload, e.off, pos)) return fail(errHEIFMainUndecodable());
    if (pos < 0 || e.length < 1 || !fits(pos, e.length, bufLen(buf))) return fail(errHEIFMainUndecodable());
    // Extents may overlap, so fitting one by one does not bound their sum: in a 1000-byte buffer
    // two extents of 600 bytes each fit, but their total of 1200 is refused.
    if (!checkedAdd(total, e.length, total) || total > bufLen(buf)) return fail(errHEIFMainUndecodable());
    starts.push_back(pos);
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  for (size_t i = 0; i < extents.size(); i++) {
    auto from = buf.begin() + starts[i];
    out.insert(out.end(), from, from + extents[i].length);
  }
  return out;
}

std::optional<bytesView> heifPrimaryItemBytes(bytesView buf) {
  // Looks in the last "meta", while heifMetaChildren takes the first.
  auto meta = heifLastMetaChildren(buf);
  if (!meta) return std::nullopt;
  const heifBox* iloc = heifFind(meta->children, "iloc");
  const heifBox* pitm = heifFind(meta->children, "pitm");
  if (!iloc || !pitm) return std::nullopt;
  auto locs = heifItemLocations(buf, *iloc);
  auto id = heifPrimaryID(buf, *pitm);
  if (!locs || !id) return std::nullopt;
  auto it = locs->find(*id);
  // The result is one view into the buffer, so the item must be a single piece at a plain file
  // offset; items in several extents are left to heifItemData, which joins them.
  if (it == locs->end() || it->second.method != 0 || it->second.extents.size() != 1) return std::nullopt;
  const heifExtent& e = it->second.extents[0];
  if (e.length <= 0 || !fits(e.off, e.length, bufLen(buf))) return std::nullopt;
  // Nothing is copied, so the view is valid only as long as the caller's buffer.
  return buf.subspan(static_cast<size_t>(e.off), static_cast<size_t>(e.length));
}

std::optional<heifClap> parseHeifClap(bytesView data) {
  // Eight 4-byte fields make 32 bytes; with this check the reads below need no checks of their
  // own.
  if (data.size() < 32) return std::nullopt;
  ByteReader r(data);
  heifClap c;
  c.wn = r.u32be();
  c.wd = r.u32be();
  c.hn = r.u32be();
  c.hd = r.u32be();
  // The last four fields are signed, since an offset may point left or up from the centre.
  c.hon = static_cast<int32_t>(r.u32be());
  c.hod = static_cast<int32_t>(r.u32be());
  c.von = static_cast<int32_t>(r.u32be());
  c.vod = static_cast<int32_t>(r.u32be());
  return c;
}

int heifIrotDegrees(bytesView data) {
  if (data.empty()) return 0;
  // The file counts quarter turns anticlockwise and the result is clockwise: 1 gives 360 - 90 =
  // 270 and 3 gives 90. The final remainder turns 360, the result for 0, into 0.
  return (360 - 90 * (data[0] & 3)) % 360;
}

std::vector<heifPropEntry> heifPropertiesOf(const heifProps& props, uint32_t id) {
  std::vector<heifPropEntry> out;
  if (props.assoc) {
    auto it = props.assoc->find(id);
    if (it != props.assoc->end()) {
      for (uint16_t i : it->second) {
        // Indices start at 1, so index 3 is list[2]. Index 0 means no property, and it is dropped
        // along with indices past the end.
        if (i >= 1 && i <= props.list.size()) out.push_back(props.list[i - 1]);
      }
    }
  }
  // An item without usable associations gets the file's whole property list, so a caller may see
  // properties that belong to other items.
  if (out.empty()) out = props.list;
  return out;
}

}  // namespace lumen
